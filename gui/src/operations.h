// The start and cancel of an operation, and the workers that run the
// engine's pipelines and report back by posting closures to the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app.h"

namespace controller {

struct PickerState;
struct DestState;
struct PasswordUiState;

// Shared with the workers.
struct EncryptionState {
    std::mutex mutex;
    std::shared_ptr<std::atomic<bool>> cancel_flag;  // guarded by `mutex`
    std::atomic<bool> running{false};

    void set_flag(std::shared_ptr<std::atomic<bool>> flag);
    std::shared_ptr<std::atomic<bool>> take_flag();
    // Raises the current operation's flag, if any.
    void cancel();
};

// The worker thread of the current (or last) operation, UI thread only. Joined
// before the next start and on release, after raising the cancel flag, so no
// worker outlives the controller.
struct WorkerSlot {
    std::shared_ptr<EncryptionState> operation;
    std::thread thread;
    void join();
    ~WorkerSlot();
};

struct OperationContext {
    WeakApp weak_app;
    std::shared_ptr<EncryptionState> operation;
    std::shared_ptr<WorkerSlot> worker;
    std::shared_ptr<PasswordUiState> passwords;
    std::shared_ptr<PickerState> picker;
    std::shared_ptr<DestState> dest;
};

void start_encryption(const OperationContext& ctx);
void start_decryption(const OperationContext& ctx);
void show_result(App& app, bool success, const std::string& title, const std::string& detail);

// The system's secure random source answers (checked before each operation, so
// that its failure becomes a result instead of an abort deep in the engine).
bool random_source_available();

// 100 when total is 0, else done / total in percent, rounded half away from zero.
int progress_percent(std::uint64_t done, std::uint64_t total);
std::string chunk_label(std::uint64_t chunk_index, std::uint64_t chunk_count);

}  // namespace controller
