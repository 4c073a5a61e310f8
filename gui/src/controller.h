// The application controller: the state shared by the handlers of the App
// callbacks, the handlers themselves, the window hook for dropped files and the
// operation workers. Everything but the workers runs on the UI thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QObject>
#include <QPointer>

#include "app.h"
#include "fs_browser.h"
#include "path_rules.h"
#include "pipeline.h"
#include "wiped_text.h"

namespace controller {

namespace fs = std::filesystem;

// ---- state objects ----

struct PickerState {
    QPointer<FileEntryModel> entries;
    QPointer<SelectedItemModel> selection;
    fs::path current_dir;
    std::optional<int> range_anchor;
    // Set when a double click has just entered a folder: the release that ends
    // that double click must not tick a row of the new listing.
    bool swallow_next_pointer = false;
};

struct DestState {
    QPointer<FileEntryModel> entries;
    fs::path current_dir;
    std::string output_name;
    std::optional<fs::path> chosen_destination;
    // Why the confirmed destination cannot be used (no folder, unsafe name).
    std::optional<std::string> chosen_error;
};

struct PasswordUiState {
    WipedText password_text;
    WipedText confirm_text;
};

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

// ---- pure rules ----

// Output proposed for the inputs: "<name>.enc" beside a single input, or
// "archive.enc" beside the first of several.
std::string default_output_path(const std::vector<std::string>& paths,
                                path_rules::PathStyle style = path_rules::NATIVE);
// "<stem>_dechiffre" beside the container.
std::string default_decrypt_dir(std::string_view container, path_rules::PathStyle style = path_rules::NATIVE);
// A name that joined to a folder stays a child of it: one plain component.
bool is_plain_name(std::string_view name, path_rules::PathStyle style = path_rules::NATIVE);
bool is_absolute(std::string_view path, path_rules::PathStyle style = path_rules::NATIVE);
// The French error line for an output that cannot be written, or none.
std::optional<std::string> destination_error(std::string_view folder, std::string_view name, bool encrypting,
                                             path_rules::PathStyle style = path_rules::NATIVE);
// 100 when total is 0, else done / total in percent, rounded half away from zero.
int progress_percent(std::uint64_t done, std::uint64_t total);
std::string chunk_label(std::uint64_t chunk_index, std::uint64_t chunk_count);
// CORVANE_GUI_DEMO_SCREEN: an optional sign and decimal digits only, in int range.
std::optional<int> parse_demo_screen(std::string_view value);

// ---- conversions ----

FileEntry entry_info_to_ui(const fs_browser::EntryInfo& info);
QString qtext(std::string_view utf8);
std::string utf8(const QString& text);
fs::path to_path(const QString& text);
QString path_qtext(const fs::path& path);

// ---- browsing ----

// Both answer whether the folder was listed.
bool navigate_to(App& app, PickerState& picker, const fs::path& folder);
bool navigate_dest_to(App& app, DestState& dest, const fs::path& folder);
// Typed path: trimmed, must exist and be a folder; the error goes to the line.
void submit_picker_path(App& app, PickerState& picker, const QString& text);
void submit_dest_path(App& app, DestState& dest, const QString& text);
void picker_go_up(App& app, PickerState& picker);
void dest_go_up(App& app, DestState& dest);
void dest_open(App& app, const PickerState& picker, DestState& dest);

// ---- selection ----

void toggle_single(PickerState& picker, int row, bool value);
int count_selected(const PickerState& picker);
void add_paths_to_selection(PickerState& picker, const std::vector<fs::path>& paths);
void picker_row_pointer(App& app, PickerState& picker, int row, bool control, bool shift);
void picker_validate(PickerState& picker);

// Window-event hook: every dropped file or folder goes to the selection.
class DropHook : public QObject {
    Q_OBJECT
public:
    DropHook(std::shared_ptr<PickerState> picker, QObject* parent);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<PickerState> picker_;
};

// ---- passwords ----

void update_password_display(App& app, const PasswordUiState& passwords);

// ---- operations ----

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

// Test seam: replaces the pipeline calls of the workers (null restores them).
using EncryptRunner = std::function<std::expected<std::vector<pipeline::ArchiveWarning>, pipeline::PipelineError>(
    const std::vector<fs::path>&, const fs::path&, std::string_view, const pipeline::ProgressSink&)>;
using DecryptRunner = std::function<std::expected<std::vector<pipeline::ArchiveWarning>, pipeline::PipelineError>(
    const fs::path&, const fs::path&, std::string_view, const pipeline::ProgressSink&)>;
void set_runners_for_tests(EncryptRunner encrypt, DecryptRunner decrypt);
// Test seam: replaces the check of the system's random source (null restores it).
void set_random_probe_for_tests(std::function<bool()> probe);
// The system's secure random source answers (checked before each operation, so
// that its failure becomes a result instead of an abort deep in the engine).
bool random_source_available();

// ---- the whole controller ----

// Owns the state objects, registers the 23 handlers on an App and installs the
// drop hook on its window (when it has one).
class Controller {
public:
    explicit Controller(App& app);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Built-in licence data and engine version into the App.
    static void load_licence_data(App& app);
    // The three demonstration variables, read through `getenv` (tests pass their own).
    void apply_demo_variables(const std::function<std::optional<std::string>(const char*)>& getenv);
    // Raises the cancel flag of a running operation and waits for its worker.
    void shutdown();

    PickerState& picker() { return *picker_; }
    DestState& dest() { return *dest_; }
    PasswordUiState& passwords() { return *passwords_; }
    EncryptionState& operation() { return *operation_; }

private:
    App& app_;
    std::shared_ptr<PickerState> picker_;
    std::shared_ptr<DestState> dest_;
    std::shared_ptr<PasswordUiState> passwords_;
    std::shared_ptr<EncryptionState> operation_;
    std::shared_ptr<WorkerSlot> worker_;
    QPointer<DropHook> hook_;
};

// Environment lookup for the demonstration variables: unset or not valid Unicode
// (bad UTF-8 bytes, or UTF-16 with an unpaired surrogate on Windows) gives none.
std::optional<std::string> system_getenv(const char* name);

}  // namespace controller
