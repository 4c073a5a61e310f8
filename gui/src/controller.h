// The application controller: the state objects the handlers of the App
// callbacks share, their registration, the window hook for dropped files and
// the demonstration variables. Everything but the workers runs on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPointer>

#include "app.h"
#include "destination.h"
#include "operations.h"
#include "password_display.h"
#include "picker.h"

namespace controller {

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
    // Picker models and state, the drop hook, and the handlers that browse and select sources.
    void set_up_picker();
    // Destination model and state, and the handlers that browse and name the output.
    void set_up_destination();
    // The handlers that take passwords and start and cancel operations.
    void set_up_operations();

    App& app_;
    std::shared_ptr<PickerState> picker_;
    std::shared_ptr<DestState> dest_;
    std::shared_ptr<PasswordUiState> passwords_;
    std::shared_ptr<EncryptionState> operation_;
    std::shared_ptr<WorkerSlot> worker_;
    QPointer<DropHook> hook_;
};

}  // namespace controller
