/*
 * Starts encryption and decryption from the UI: the password, the selection and the destination
 * are checked on the UI thread, then the engine runs on one worker thread per operation.
 * EncryptionState is shared by both threads. Its `running` flag stops a second start, and its
 * cancel flag reaches the engine through the return value of the progress sink. The worker reports
 * progress and its final outcome by posting closures to the application object, and each closure
 * first checks through the WeakApp that the App still exists. WorkerSlot joins the previous thread
 * before each launch, and on destruction it raises the cancel flag before joining.
 */
#include "operations.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <variant>

#include "crypto.h"
#include "destination.h"
#include "folder_listing.h"
#include "fs_browser.h"
#include "path_text.h"
#include "operation_seams.h"
#include "password_display.h"
#include "password_policy.h"
#include "picker.h"
#include "result_texts.h"
#include "ui_text.h"
#include "wiped_text.h"

namespace controller {

namespace fs = std::filesystem;

// ---- shared operation state ----

void EncryptionState::set_flag(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard lock(mutex);
    cancel_flag = std::move(flag);
}

std::shared_ptr<std::atomic<bool>> EncryptionState::take_flag() {
    std::lock_guard lock(mutex);
    // std::exchange hands back the flag and leaves nullptr behind, so a cancel() after the
    // operation has finished finds nothing to raise.
    return std::exchange(cancel_flag, nullptr);
}

void EncryptionState::cancel() {
    std::lock_guard lock(mutex);
    // Only raises the flag. The worker sees it at its next progress report, where report_progress
    // returns false to the engine. The mutex stops set_flag or take_flag from swapping the pointer
    // during the store.
    if (cancel_flag) cancel_flag->store(true);
}

void WorkerSlot::join() {
    if (thread.joinable()) thread.join();
}

WorkerSlot::~WorkerSlot() {
    // Cancel is raised before the join, so the worker's next progress report answers false.
    if (operation) operation->cancel();
    join();
}

// ---- seams ----

namespace {

EncryptRunner& encrypt_runner() {
    static EncryptRunner runner;
    return runner;
}
DecryptRunner& decrypt_runner() {
    static DecryptRunner runner;
    return runner;
}
std::function<bool()>& random_probe() {
    static std::function<bool()> probe;
    return probe;
}

}  // namespace

void set_runners_for_tests(EncryptRunner encrypt, DecryptRunner decrypt) {
    encrypt_runner() = std::move(encrypt);
    decrypt_runner() = std::move(decrypt);
}

void set_random_probe_for_tests(std::function<bool()> probe) { random_probe() = std::move(probe); }

// A probe set for tests replaces the crypto library check entirely.
bool random_source_available() { return random_probe() ? random_probe()() : crypto::random_available(); }

// ---- progress and results ----

int progress_percent(std::uint64_t done, std::uint64_t total) {
    // A zero total counts as finished. Otherwise done 1 of total 3 gives 33.3, rounded to 33, and
    // 2 of 3 gives 67. A done larger than total is not cut to 100, only clamped at 255 (5 of 2
    // gives 250).
    if (total == 0) return 100;
    const double pct = std::round(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    return static_cast<int>(std::clamp(pct, 0.0, 255.0));
}

std::string chunk_label(std::uint64_t chunk_index, std::uint64_t chunk_count) {
    // chunk_index is zero-based and is shown one-based: index 0 of 4 gives "Chunk 1 / 4".
    return "Chunk " + std::to_string(chunk_index + 1) + " / " + std::to_string(chunk_count);
}

void show_result(App& app, bool success, const std::string& title, const std::string& detail) {
    app.set_result_success(success);
    app.set_result_title(qtext(title));
    app.set_result_detail(qtext(detail));
}

namespace {

void refuse(App& app, const result_texts::ResultText& text) {
    show_result(app, false, text.title, text.detail);
    app.set_current_screen(Screen::Result);
}

// Back to the destination screen with the reason on its error line. The
// re-created name field starts from dest_filename, so it must show the refused
// name the controller still holds, not an older proposal.
void refuse_destination(App& app, const DestState& dest, const std::string& error) {
    // The name field is reset only when a destination was confirmed; otherwise it is left as it
    // is.
    if (dest.chosen_destination) app.set_dest_filename(qtext(dest.output_name));
    app.set_dest_error(qtext(error));
    app.set_current_screen(Screen::Destination);
}

using PipelineResult = std::expected<std::vector<pipeline::ArchiveWarning>, pipeline::PipelineError>;
struct InternalFailure {
    std::string what;
};
using Outcome = std::variant<PipelineResult, InternalFailure>;

// Runs `fn` on the UI thread later; dropped when there is no application object
// (the closure itself checks that the window still exists).
template <typename F>
void post_to_ui(F&& fn) {
    // A queued invokeMethod on the application object runs the functor on that object's thread,
    // the UI thread, once its event loop reaches the call.
    if (QCoreApplication* qapp = QCoreApplication::instance())
        QMetaObject::invokeMethod(qapp, std::forward<F>(fn), Qt::QueuedConnection);
}

void finish_operation(const WeakApp& weak, EncryptionState& operation, const Outcome& outcome,
                      const fs::path& destination, bool encrypting) {
    App* app = weak.get();
    // When the App is gone nothing here runs, including the reset of `running` and of the flag
    // below.
    if (app == nullptr) return;
    operation.running.store(false);
    // Dropping the flag stops a later cancel() from writing to the finished operation's flag.
    operation.take_flag();
    result_texts::ResultText text;
    bool success = false;
    if (const auto* failure = std::get_if<InternalFailure>(&outcome)) {
        text = result_texts::internal_failure(failure->what);
    } else {
        const PipelineResult& result = std::get<PipelineResult>(outcome);
        if (result) {
            success = true;
            text = encrypting ? result_texts::encrypt_success(destination, *result)
                              : result_texts::decrypt_success(destination);
        } else if (const format::FormatError* f = result.error().format_error();
                   f != nullptr && f->kind() == format::FormatError::Kind::Cancelled) {
            text = result_texts::cancelled(encrypting);
        } else {
            text = result_texts::describe_pipeline_error(result.error());
        }
    }
    show_result(*app, success, text.title, text.detail);
    app->set_current_screen(Screen::Result);
}

struct Job {
    bool encrypting = true;
    std::vector<fs::path> inputs;  // the container alone when decrypting
    fs::path destination;
    // Moved in from the UI copy; run_worker clears it once the outcome is posted.
    WipedText password;
    WeakApp weak_app;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    std::shared_ptr<EncryptionState> operation;
    // Test stand-ins for the engine, copied on the UI thread at the start.
    EncryptRunner encrypt_runner;
    DecryptRunner decrypt_runner;
};

// On the UI thread, for each progress report; nothing once the window is gone.
void apply_progress(const WeakApp& weak, int percent, const QString& label) {
    if (App* app = weak.get()) {
        app->set_progress_percent(percent);
        app->set_progress_chunk_label(label);
    }
}

// Runs on the worker thread. The label is built here and moved into the closure, so the UI thread
// only applies the values. The return value tells the engine to go on while the cancel flag is not
// raised.
bool report_progress(const WeakApp& weak, const std::atomic<bool>& cancel_flag, const format::ProgressUpdate& u) {
    const int percent = progress_percent(u.bytes_done, u.bytes_total);
    QString label = qtext(chunk_label(u.chunk_index, u.chunk_count));
    post_to_ui([weak, percent, label = std::move(label)] { apply_progress(weak, percent, label); });
    return !cancel_flag.load();
}

Outcome encrypt_with(const Job& job, const format::ProgressSink& sink) {
    // A runner is set only when a test installed one; launch copied it into the job, so a seam
    // changed during the run does not affect this job.
    if (job.encrypt_runner) return job.encrypt_runner(job.inputs, job.destination, job.password.view(), sink);
    return pipeline::encrypt_paths_with_progress(job.inputs, job.destination, job.password.view(),
                                                 crypto::DEFAULT_KDF_PARAMS, sink);
}

Outcome decrypt_with(const Job& job, const format::ProgressSink& sink) {
    // front() is the single container that start_decryption requires before launching.
    if (job.decrypt_runner) return job.decrypt_runner(job.inputs.front(), job.destination, job.password.view(), sink);
    return pipeline::decrypt_to_dir_with_progress(job.inputs.front(), job.destination, job.password.view(), sink);
}

// The body both workers share: the engine call `run`, its failures caught,
// the outcome posted to the UI thread.
void run_worker(Job job, Outcome (*run)(const Job&, const format::ProgressSink&)) {
    // The empty InternalFailure is what remains when the thrown object is not a std::exception.
    Outcome outcome = InternalFailure{};
    try {
        // Checked before the engine starts, so a missing entropy source becomes a result screen.
        if (!random_source_available()) {
            outcome = InternalFailure{"source d'entropie du système indisponible"};
        } else {
            const WeakApp weak = job.weak_app;
            // The sink holds its own shared_ptr to the flag, so take_flag clearing
            // EncryptionState's pointer does not leave the sink dangling.
            const std::shared_ptr<std::atomic<bool>> flag = job.cancel_flag;
            const format::ProgressSink sink = [weak, flag](format::ProgressUpdate u) {
                return report_progress(weak, *flag, u);
            };
            outcome = run(job, sink);
        }
    } catch (const std::bad_alloc&) {
        outcome = InternalFailure{"mémoire insuffisante"};
    } catch (const std::exception& e) {
        outcome = InternalFailure{e.what()};
    } catch (...) {
        outcome = InternalFailure{};
    }
    try {
        // If posting throws, the outcome is lost and the screen is not updated, but the password
        // below is still cleared.
        post_to_ui(
            [weak = job.weak_app, operation = job.operation, outcome = std::make_shared<Outcome>(std::move(outcome)),
             destination = job.destination,
             encrypting = job.encrypting] { finish_operation(weak, *operation, *outcome, destination, encrypting); });
    } catch (...) {
        // Nothing can reach the UI any more; the job is released below all the same.
    }
    // Wipes the job's copy of the password on the worker before the job is destroyed.
    job.password.clear();
}

void run_encrypt_worker(Job job) { run_worker(std::move(job), encrypt_with); }

void run_decrypt_worker(Job job) { run_worker(std::move(job), decrypt_with); }

// The common start steps: a fresh cancel flag, `running`, progress reset, the worker.
void launch(App& app, const OperationContext& ctx, bool encrypting, std::vector<fs::path> inputs, fs::path destination,
            WipedText password) {
    ctx.worker->join();  // the previous worker has posted its completion already
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // Each operation gets a fresh flag, so a cancel raised for the previous run cannot stop this
    // one.
    ctx.operation->set_flag(flag);
    ctx.operation->running.store(true);
    app.set_progress_percent(0);
    app.set_progress_chunk_label(QString());
    Job job;
    job.encrypting = encrypting;
    job.inputs = std::move(inputs);
    job.destination = std::move(destination);
    job.password = std::move(password);
    job.weak_app = app.as_weak();
    job.cancel_flag = flag;
    job.operation = ctx.operation;
    // The seams are read here on the UI thread, not by the worker.
    job.encrypt_runner = encrypt_runner();
    job.decrypt_runner = decrypt_runner();
    ctx.worker->operation = ctx.operation;
    try {
        // std::thread reports a thread that cannot start with std::system_error. The catch undoes
        // `running` and the flag so that a later start is not blocked.
        ctx.worker->thread = std::thread(encrypting ? run_encrypt_worker : run_decrypt_worker, std::move(job));
    } catch (const std::system_error& e) {
        ctx.operation->running.store(false);
        ctx.operation->take_flag();
        refuse(app, result_texts::internal_failure(e.what()));
    }
}

// Converts the selection rows' text into paths. Without a selection model the list is empty, which
// the callers refuse.
std::vector<fs::path> selected_paths(const PickerState& picker) {
    std::vector<fs::path> paths;
    if (picker.selection)
        for (const SelectedItem& item : picker.selection->rows()) paths.push_back(to_path(item.path));
    return paths;
}

// The destination to use, or the reason it cannot be: the confirmed one, else
// the default beside the input.
std::expected<fs::path, std::string> destination_for(const DestState& dest, const fs::path& fallback, bool encrypting) {
    // A confirmed destination that carries an error is refused with that error; the default is not
    // used in its place.
    if (dest.chosen_destination) {
        if (dest.chosen_error) return std::unexpected(*dest.chosen_error);
        return *dest.chosen_destination;
    }
    const std::string text = fs_browser::path_text(fallback);
    // The default path is split into folder and name so destination_error can check it. A missing
    // part becomes the empty string.
    const std::string folder = path_rules::parent(text, path_rules::NATIVE).value_or("");
    const std::string name = path_rules::file_name(text, path_rules::NATIVE).value_or("");
    if (auto error = destination_error(folder, name, encrypting)) return std::unexpected(*error);
    return fallback;
}

}  // namespace

void start_encryption(const OperationContext& ctx) {
    App* app = ctx.weak_app.get();
    if (app == nullptr) return;
    // A start while an operation is running is ignored without any message.
    if (ctx.operation->running.load()) return;
    // The passwords are copied, so the fields can keep changing while the worker uses its own
    // copy.
    WipedText password = ctx.passwords->password_text.copy();
    WipedText confirm = ctx.passwords->confirm_text.copy();
    if (auto verdict = password_policy::validate_new_password(password.view(), confirm.view()); !verdict)
        return refuse(*app, result_texts::password_refused(verdict.error()));
    std::vector<fs::path> paths = selected_paths(*ctx.picker);
    if (paths.empty()) return refuse(*app, result_texts::encrypt_empty_selection());
    std::vector<std::string> texts;
    for (const fs::path& p : paths) texts.push_back(fs_browser::path_text(p));
    // The default output path is derived from the text of all the selected paths.
    auto destination = destination_for(*ctx.dest, path_text::path_from_utf8(default_output_path(texts)), true);
    if (!destination) return refuse_destination(*app, *ctx.dest, destination.error());
    launch(*app, ctx, true, std::move(paths), std::move(*destination), std::move(password));
}

void start_decryption(const OperationContext& ctx) {
    App* app = ctx.weak_app.get();
    if (app == nullptr) return;
    if (ctx.operation->running.load()) return;
    WipedText password = ctx.passwords->password_text.copy();
    if (password.empty()) return refuse(*app, result_texts::decrypt_password_required());
    std::vector<fs::path> paths = selected_paths(*ctx.picker);
    if (paths.empty()) return refuse(*app, result_texts::decrypt_empty_selection());
    // Decryption takes exactly one container.
    if (paths.size() > 1) return refuse(*app, result_texts::decrypt_several_items());
    // The status follows links, so a link to a folder is refused too. When the status cannot be
    // read, the start goes on.
    if (const auto st = folder_listing::status_following_links(paths.front()); st && st->is_dir)
        return refuse(*app, result_texts::decrypt_folder_selected());
    auto destination = destination_for(
        *ctx.dest, path_text::path_from_utf8(default_decrypt_dir(fs_browser::path_text(paths.front()))), false);
    if (!destination) return refuse_destination(*app, *ctx.dest, destination.error());
    launch(*app, ctx, false, std::move(paths), std::move(*destination), std::move(password));
}

}  // namespace controller
