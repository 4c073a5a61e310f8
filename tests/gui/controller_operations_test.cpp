// Operations through App: the refusal order of the start handlers, a real
// encryption and decryption, cancellation, a start while one runs, progress
// reports, a worker's internal failure and closing while a worker runs.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app.h"
#include "controller.h"
#include "operation_seams.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Strong enough to pass the encryption strength check; "court" is refused at 5 characters against
// a minimum of 12. Every encryption here types it twice, so password and confirmation match.
const QString STRONG = "Xk9#mQ2$vL7!pR4z";
// Two minutes, in milliseconds. Used only where the real engine runs over multi-megabyte files;
// runs with a test runner use QTRY's default timeout.
constexpr int LONG_WAIT = 120000;

using test_support::pseudo_random_bytes;
using test_support::read_bytes;
using test_support::read_file;
using test_support::write_file;

// The engine's temporaries in `dir`, for QCOMPARE to print.
QStringList leftovers(const fs::path& dir) {
    // Converted to a QStringList so that a failing QCOMPARE against an empty list prints the names
    // of the leftover files.
    QStringList out;
    for (const auto& name : test_support::temp_leftovers(dir)) out << QString::fromStdString(name);
    return out;
}

// An App with a Controller bound to it. Members are destroyed in reverse order, so control goes
// before app. The closing test relies on this: the controller's destruction waits for its worker
// while the App still exists.
struct Session {
    App app;
    controller::Controller control{app};

    // Goes through controller::add_paths_to_selection on the picker rather than filling the App's
    // list directly.
    void select(const std::vector<fs::path>& paths) { controller::add_paths_to_selection(control.picker(), paths); }
    // Removes index 0 until the list is empty; index 0 is valid whenever the size is positive.
    void clear_selection() {
        while (app.selected_items()->size() > 0) app.remove_selected_item(0);
    }
    // A mode card, then the passwords typed.
    void mode(bool encrypt, const QString& password, const QString& confirm = {}) {
        // Sets the flag, then raises mode_changed explicitly, before editing the two password
        // fields. The confirmation defaults to empty, which is what the decryption cases type.
        app.set_is_encrypt_mode(encrypt);
        app.mode_changed();
        app.password_edited(password);
        app.confirm_edited(confirm);
    }
    // "Enregistrer" as the root window raises it.
    void confirm_and_start() {
        // Sets screen 2 before calling a start handler, so a test can see whether the handler
        // moved it. A refusal goes to 3 or stays at 4; a started worker leaves it at 2.
        app.dest_confirm();
        app.set_current_screen(2);
        // The handler is chosen from the mode flag set in mode(), not from the screen.
        if (app.get_is_encrypt_mode())
            app.start_encryption();
        else
            app.start_decryption();
    }
    // An encryption of `inputs` with a strong password, into the destination offered.
    void encrypt(const std::vector<fs::path>& inputs) {
        // select comes before dest_open because the offered name depends on the selection: two
        // items give "archive.enc", a container "archive_dechiffre".
        mode(true, STRONG, STRONG);
        select(inputs);
        app.dest_open();
        confirm_and_start();
    }
    // Read atomically, since the worker thread changes it. It is true from a start until the
    // completion has been handled.
    bool running() { return control.operation().running.load(); }
};

using Warnings = std::vector<pipeline::ArchiveWarning>;
using Result = std::expected<Warnings, pipeline::PipelineError>;

// Engine stand-in: reports `chunks` equal chunks, then ends.
controller::EncryptRunner reporting_runner(std::uint64_t chunks, std::uint64_t total) {
    // Captured by value; the inputs, destination and password are ignored. Chunk i reports done =
    // total*(i+1)/chunks. For example, with 3 chunks of 3*1048576 bytes, done is 1048576, 2097152
    // and 3145728, which the controller shows as 33, 67 and 100.
    return [=](const std::vector<fs::path>&, const fs::path&, std::string_view,
               const pipeline::ProgressSink& sink) -> Result {
        // A false return from the sink means cancellation, answered with the Cancelled error the
        // real engine would give.
        for (std::uint64_t i = 0; i < chunks; ++i)
            if (!sink({i, chunks, total * (i + 1) / chunks, total}))
                return std::unexpected(
                    pipeline::PipelineError(format::FormatError(format::FormatError::Kind::Cancelled)));
        // Success with no archive warnings.
        return Warnings{};
    };
}

}  // namespace

// QTest runs each private slot as a test. A slot named with _data fills the rows for the slot of
// the same name, and cleanup runs after every test.
class ControllerOperationsTest : public QObject {
    Q_OBJECT

private slots:
    // Puts back both runners and the random probe. Later tests that set nothing, such as
    // destination_that_is_an_input_is_refused and real_encryption_then_decryption, expect the real
    // engine and a real probe.
    void cleanup() {
        controller::set_runners_for_tests(nullptr, nullptr);
        controller::set_random_probe_for_tests(nullptr);
    }

    // The rows fix the rounding. 0/0 counts as complete. 5/8 is 62.5 and rounds up to 63. 1/200 is
    // exactly half a percent and gives 1, while 1/400 gives 0.
    void percentages_data() {
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty plaintext") << quint64(0) << quint64(0) << 100;
        QTest::newRow("5/8 rounds half up") << quint64(5) << quint64(8) << 63;
        QTest::newRow("1/3") << quint64(1) << quint64(3) << 33;
        QTest::newRow("2/3") << quint64(2) << quint64(3) << 67;
        QTest::newRow("all") << quint64(3) << quint64(3) << 100;
        QTest::newRow("none") << quint64(0) << quint64(10) << 0;
        QTest::newRow("half of a percent") << quint64(1) << quint64(200) << 1;
        QTest::newRow("quarter of a percent") << quint64(1) << quint64(400) << 0;
        // 2^62 times 100 exceeds the 64-bit range, so this row holds progress_percent to a
        // computation that gives 50 without that product overflowing.
        QTest::newRow("huge") << (quint64(1) << 62) << (quint64(1) << 63) << 50;
    }
    void percentages() {
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(int, expected);
        QCOMPARE(controller::progress_percent(done, total), expected);
        // Chunk indices are zero-based and shown one-based: index 2 of 10 reads "Chunk 3 / 10".
        QCOMPARE(QString::fromStdString(controller::chunk_label(2, 10)), QStringLiteral("Chunk 3 / 10"));
    }

    // Screen 3 means a refusal written as a result, with a title and detail. Screen 4 means the
    // destination screen kept with an error line, where the title and detail columns go unused.
    // The rows fix which check wins when several fail at once.
    void refusal_order_data() {
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("selection");  // "", "file", "two", "folder", "missing"
        QTest::addColumn<bool>("at_drive_list");
        QTest::addColumn<int>("screen");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        // Shared title; the detail differs per mode.
        const QString sel_none = "Aucun fichier sélectionné";
        // The selection is empty too, yet the password refusal is shown, so strength is checked
        // before the selection.
        QTest::newRow("enc: weak password, selection not looked at")
            << true << "court"
            << "court"
            << "" << false << 3 << "Mot de passe refusé"
            << "mot de passe trop court : 5 caractère(s), minimum requis 12";
        // The confirmation differs by one trailing character.
        QTest::newRow("enc: mismatch") << true << STRONG << STRONG + "!"
                                       << "file" << false << 3 << "Mot de passe refusé"
                                       << "les deux saisies du mot de passe ne correspondent pas";
        QTest::newRow("enc: empty selection") << true << STRONG << STRONG << "" << false << 3 << sel_none
                                              << "Choisissez au moins un fichier ou un dossier avant de continuer.";
        // Password and selection are valid, so only the destination can refuse.
        QTest::newRow("enc: destination at the drive list") << true << STRONG << STRONG << "file" << true << 4 << ""
                                                            << "";
        // Two items are selected, which would be refused, but the empty password is reported
        // first.
        QTest::newRow("dec: empty password first") << false << ""
                                                   << ""
                                                   << "two" << false << 3 << "Mot de passe requis"
                                                   << "Saisissez le mot de passe de l'archive.";
        // A one-character password passes in decryption; no strength rule applies there.
        QTest::newRow("dec: empty selection")
            << false << "x"
            << ""
            << "" << false << 3 << sel_none << "Choisissez une archive .enc à déchiffrer avant de continuer.";
        QTest::newRow("dec: two items") << false << "x"
                                        << ""
                                        << "two" << false << 3 << "Sélection invalide"
                                        << "Sélectionnez une seule archive .enc à la fois.";
        QTest::newRow("dec: a folder") << false << "x"
                                       << ""
                                       << "folder" << false << 3 << "Sélection invalide"
                                       << "Sélectionnez un fichier .enc, pas un dossier.";
        QTest::newRow("dec: destination at the drive list") << false << "x"
                                                            << ""
                                                            << "file" << true << 4 << ""
                                                            << "";
    }
    // Any start that got past every check would start a worker, so !running() in every row shows
    // that each refusal happens before a worker exists.
    void refusal_order() {
        QFETCH(bool, encrypt);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, selection);
        QFETCH(bool, at_drive_list);
        QFETCH(int, screen);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        // Two small .enc files, enough for the one-file and two-file selections.
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        write_file(dir / "a.enc", "x");
        write_file(dir / "b.enc", "y");
        // Generic lambdas that accept any runner arguments and succeed, so no row reaches the real
        // engine.
        controller::set_runners_for_tests([](auto&&...) -> Result { return Warnings{}; },
                                          [](auto&&...) -> Result { return Warnings{}; });
        Session s;
        s.mode(encrypt, password, confirm);
        if (selection == "file") s.select({dir / "a.enc"});
        if (selection == "two") s.select({dir / "a.enc", dir / "b.enc"});
        if (selection == "folder") s.select({dir});
        s.app.dest_open();
        // Navigating to an empty path leaves the destination at the drive list, with no folder
        // open.
        if (at_drive_list) s.app.dest_navigate(QString());
        // A sentinel: if it survives, no result was written.
        s.app.set_result_title("before");
        s.confirm_and_start();
        QCOMPARE(s.app.current_screen(), screen);
        QVERIFY(!s.running());
        if (screen == 3) {
            QVERIFY(!s.app.result_success());
            QCOMPARE(s.app.result_title(), title);
            QCOMPARE(s.app.result_detail(), detail);
        } else {
            // Back on the destination screen with the reason on its line; no result written.
            QCOMPARE(s.app.result_title(), QStringLiteral("before"));
            QVERIFY(s.app.dest_error().startsWith("Ouvrez d'abord un dossier de destination"));
        }
    }

    // Every refused name must keep the flow on screen 4 without calling the runner. ran records
    // any call; the decryption runner stays unset since only encryption is used.
    void unsafe_output_name_is_refused() {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        write_file(dir / "in.txt", "x");
        fs::create_directory(dir / "sub");
        bool ran = false;
        controller::set_runners_for_tests(
            [&](auto&&...) -> Result {
                ran = true;
                return Warnings{};
            },
            nullptr);
        Session s;
        s.mode(true, STRONG, STRONG);
        s.select({dir / "in.txt"});
        s.app.dest_open();
        // An empty name, the two dot names, and names with a slash that would reach into a
        // subfolder or the parent.
        for (const QString& name :
             {QString(), QString("."), QString(".."), QString("sub/x.enc"), QString("../x.enc")}) {
            s.app.dest_filename_edited(name);
            s.confirm_and_start();
            QCOMPARE(s.app.current_screen(), 4);
            QVERIFY(s.app.dest_error().startsWith("Nom de fichier invalide"));
        }
        // Cut at its NUL, this name is the input itself.
        s.app.dest_filename_edited(QString("in.txt") + QChar(0) + ".enc");
        s.confirm_and_start();
        QCOMPARE(s.app.current_screen(), 4);
        QCOMPARE(s.app.dest_error(), QStringLiteral("Nom de fichier invalide : le nom contient un caractère nul."));
        // The name is kept as typed, NUL included, so the user can correct it.
        QCOMPARE(s.app.dest_filename(), QString("in.txt") + QChar(0) + ".enc");
        QVERIFY(!ran);
        // The input is untouched after all these refusals.
        QCOMPARE(read_file(dir / "in.txt"), std::string("x"));
        s.app.dest_filename_edited("ok.enc");
        s.confirm_and_start();
        // QTRY, because the runner runs on the worker and the completion reaches the screen
        // through the event loop.
        QTRY_COMPARE(s.app.current_screen(), 3);
        QVERIFY(ran);
    }

    // The output name typed over the selected file itself: refused by the engine, in French, file intact.
    void destination_that_is_an_input_is_refused() {
        // No runner is set, so the real engine decides; the front checks let this name through.
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        write_file(dir / "doc.txt", "texte en clair");
        Session s;
        s.mode(true, STRONG, STRONG);
        s.select({dir / "doc.txt"});
        s.app.dest_open();
        s.app.dest_filename_edited("doc.txt");
        s.confirm_and_start();
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        QVERIFY(!s.app.result_success());
        QCOMPARE(s.app.result_title(), QStringLiteral("Destination invalide"));
        // The detail names the clashing path.
        QVERIFY2(s.app.result_detail().contains(QString::fromStdString((dir / "doc.txt").string())),
                 qPrintable(s.app.result_detail()));
        QCOMPARE(read_file(dir / "doc.txt"), std::string("texte en clair"));
        QCOMPARE(leftovers(dir), QStringList());
    }

    // The tree holds an empty folder, a large file, a small one and a symbolic link, which the
    // engine skips.
    void real_encryption_then_decryption() {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        fs::create_directories(dir / "src" / "docs" / "empty");
        // 3 MiB plus 17 bytes, so the size is not a round number of mebibytes.
        const test_support::Bytes big = pseudo_random_bytes(3 * 1024 * 1024 + 17);
        write_file(dir / "src" / "docs" / "big.bin", big);
        write_file(dir / "src" / "note.txt", "bonjour");
        fs::create_symlink(dir / "src" / "note.txt", dir / "src" / "docs" / "lien");

        Session s;
        QList<int> percents;
        // Records every percent emitted, to check the sequence as well as the final value.
        connect(&s.app, &App::progress_percentChanged, this, [&] { percents << s.app.progress_percent(); });
        s.mode(true, STRONG, STRONG);
        s.select({dir / "src" / "docs", dir / "src" / "note.txt"});
        s.app.dest_open();
        // Two items give the default name "archive.enc". The container lands in src, the folder
        // holding both items.
        QCOMPARE(s.app.dest_filename(), QStringLiteral("archive.enc"));
        s.confirm_and_start();
        // Still on the progress screen and running right after the start: the start handler
        // returns while the worker is busy.
        QCOMPARE(s.app.current_screen(), 2);
        QVERIFY(s.running());
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        const fs::path container = dir / "src" / "archive.enc";
        QVERIFY2(s.app.result_success(), qPrintable(s.app.result_detail()));
        QCOMPARE(s.app.result_title(), QStringLiteral("Chiffrement réussi"));
        // The link was left out: counted in the detail and listed below it.
        QCOMPARE(s.app.result_detail(), "Fichier créé : " + QString::fromStdString(container.string()) +
                                            " (1 élément(s) ignoré(s), voir détails ci-dessous)\n\n" +
                                            QString::fromStdString((dir / "src" / "docs" / "lien").string()) +
                                            " : lien symbolique ignoré (non suivi)");
        QVERIFY(fs::exists(container));
        QVERIFY(!s.running());
        // The final report reads 100 and "Chunk 4 / 4". The recorded values never decrease and end
        // at 100.
        QCOMPARE(s.app.progress_percent(), 100);
        QCOMPARE(s.app.progress_chunk_label(), QStringLiteral("Chunk 4 / 4"));
        QVERIFY(percents.size() >= 2);
        QCOMPARE(percents.back(), 100);
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QCOMPARE(leftovers(dir / "src"), QStringList());

        // Back through the other mode, with the container alone in the selection.
        s.clear_selection();
        s.select({container});
        s.mode(false, STRONG);
        s.app.dest_open();
        // The output name is derived from the container's name "archive.enc".
        QCOMPARE(s.app.dest_filename(), QStringLiteral("archive_dechiffre"));
        percents.clear();
        s.confirm_and_start();
        QCOMPARE(percents.value(0, -1), 0);  // reset at the start
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        const fs::path out = dir / "src" / "archive_dechiffre";
        QVERIFY2(s.app.result_success(), qPrintable(s.app.result_detail()));
        QCOMPARE(s.app.result_title(), QStringLiteral("Déchiffrement réussi"));
        QCOMPARE(s.app.result_detail(), "Fichiers restitués dans : " + QString::fromStdString(out.string()));
        // The content round-trips, including the empty folder. The link is absent because it was
        // never archived.
        QVERIFY(read_bytes(out / "docs" / "big.bin") == big);
        QCOMPARE(read_file(out / "note.txt"), std::string("bonjour"));
        QVERIFY(fs::is_directory(out / "docs" / "empty"));
        QVERIFY(!fs::exists(out / "docs" / "lien"));
        QCOMPARE(leftovers(dir / "src"), QStringList());

        // A wrong password: the engine's refusal in French, and the next start works.
        s.mode(false, "pas le bon");
        s.app.dest_open();
        s.confirm_and_start();
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        QVERIFY(!s.app.result_success());
        QCOMPARE(s.app.result_title(), QStringLiteral("Mot de passe incorrect"));
        QCOMPARE(s.app.result_detail(), QStringLiteral("mot de passe incorrect"));

        // A selected container that no longer exists passes the checks; the engine says why.
        fs::remove(container);
        s.app.dest_open();
        s.confirm_and_start();
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        QCOMPARE(s.app.result_title(), QStringLiteral("Erreur système"));
        QCOMPARE(s.app.result_detail(), QStringLiteral("Fichier ou dossier introuvable."));
    }

    // Six MiB keeps the worker busy long enough for the cancel to land before the first chunk.
    void cancel_before_the_first_chunk() {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        write_file(dir / "data.bin", pseudo_random_bytes(6 * 1024 * 1024));
        // A file with the name the destination offers for data.bin; a cancelled run must leave it
        // as it was.
        write_file(dir / "data.bin.enc", "previous content");
        Session s;
        s.app.cancel_encryption();  // nothing runs: nothing happens
        s.encrypt({dir / "data.bin"});
        QVERIFY(s.running());
        s.app.cancel_encryption();            // during archive building / key derivation
        QCOMPARE(s.app.current_screen(), 2);  // the progress screen stays until the completion
        QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, LONG_WAIT);
        QVERIFY(!s.app.result_success());
        QCOMPARE(s.app.result_title(), QStringLiteral("Chiffrement annulé"));
        QCOMPARE(s.app.result_detail(), QStringLiteral("Aucun fichier n'a été créé."));
        // The earlier file at the offered name survives the cancel.
        QCOMPARE(read_file(dir / "data.bin.enc"), std::string("previous content"));
        QCOMPARE(leftovers(dir), QStringList());
        QVERIFY(!s.running());
        QVERIFY(!s.control.operation().take_flag());  // the slot is empty again
    }

    // The runner reports half of a two-chunk run, then holds until released. This keeps an
    // operation running while the second start is tried.
    void start_while_one_runs() {
        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
        controller::set_runners_for_tests(
            [&](const std::vector<fs::path>&, const fs::path&, std::string_view,
                const pipeline::ProgressSink& sink) -> Result {
                // Counts calls, so the test can show that the second start never reached the
                // runner.
                ++calls;
                // Chunk index 0 of 2, with 1 of 2 bytes done: shown as 50% and "Chunk 1 / 2".
                sink({0, 2, 1, 2});
                while (!release.load()) std::this_thread::sleep_for(1ms);
                return Warnings{};
            },
            nullptr);
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        write_file(dir / "f.txt", "x");
        Session s;
        s.encrypt({dir / "f.txt"});
        QTRY_COMPARE(s.app.progress_percent(), 50);
        QCOMPARE(s.app.progress_chunk_label(), QStringLiteral("Chunk 1 / 2"));
        // A second start, even one that would be refused, changes nothing.
        s.app.password_edited("court");
        s.app.set_current_screen(2);
        s.app.start_encryption();
        s.app.start_decryption();
        QCOMPARE(s.app.current_screen(), 2);
        QCOMPARE(s.app.progress_percent(), 50);
        QVERIFY(s.running());
        // Lets the runner return; its completion then moves the screen to 3.
        release = true;
        QTRY_COMPARE(s.app.current_screen(), 3);
        QCOMPARE(calls.load(), 1);
        QVERIFY(s.app.result_success());

        // After the completion a new operation starts at once, from 0.
        controller::set_runners_for_tests(reporting_runner(3, 3 * 1048576), nullptr);
        QList<int> percents;
        connect(&s.app, &App::progress_percentChanged, this, [&] { percents << s.app.progress_percent(); });
        // Restores the strong password; the confirmation still holds STRONG from encrypt().
        s.app.password_edited(STRONG);
        s.confirm_and_start();
        QTRY_COMPARE(s.app.current_screen(), 3);
        QCOMPARE(percents, (QList<int>{0, 33, 67, 100}));
        QCOMPARE(s.app.progress_chunk_label(), QStringLiteral("Chunk 3 / 3"));
    }

    void empty_plaintext_reports_full_progress() {
        // One chunk with total 0: the report {0, 1, 0, 0} is 0 of 0, which counts as 100%.
        controller::set_runners_for_tests(reporting_runner(1, 0), nullptr);
        QTemporaryDir tmp;
        const fs::path f = fs::path(tmp.path().toStdString()) / "f";
        write_file(f, "");
        Session s;
        s.encrypt({f});
        QTRY_COMPARE(s.app.current_screen(), 3);
        QCOMPARE(s.app.progress_percent(), 100);
        QCOMPARE(s.app.progress_chunk_label(), QStringLiteral("Chunk 1 / 1"));
    }

    // Kind 0 throws an ordinary exception, kind 1 an allocation failure. Kind 2 makes the random
    // probe report failure.
    void internal_failures_still_complete_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("exception") << 0 << "boom";
        QTest::newRow("allocation failure") << 1 << "mémoire insuffisante";
        QTest::newRow("random source unavailable") << 2 << "source d'entropie du système indisponible";
    }
    void internal_failures_still_complete() {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        controller::set_runners_for_tests(
            [kind](auto&&...) -> Result {
                if (kind == 0) throw std::runtime_error("boom");
                if (kind == 1) throw std::bad_alloc();
                // For kind 2 the runner succeeds, so the internal error comes from the probe
                // alone.
                return Warnings{};
            },
            nullptr);
        // The probe returns false, standing for a system entropy source that cannot be used.
        if (kind == 2) controller::set_random_probe_for_tests([] { return false; });
        QTemporaryDir tmp;
        const fs::path f = fs::path(tmp.path().toStdString()) / "f";
        write_file(f, "x");
        Session s;
        s.encrypt({f});
        QTRY_COMPARE(s.app.current_screen(), 3);
        QVERIFY(!s.app.result_success());
        QCOMPARE(s.app.result_title(), QStringLiteral("Erreur interne"));
        QVERIFY2(s.app.result_detail().contains(reason), qPrintable(s.app.result_detail()));
        QVERIFY(!s.running());

        // The next start works.
        controller::set_runners_for_tests(reporting_runner(1, 1), nullptr);
        controller::set_random_probe_for_tests(nullptr);
        s.confirm_and_start();
        QTRY_COMPARE(s.app.current_screen(), 3);
        QVERIFY(s.app.result_success());
    }

    void closing_cancels_and_waits_for_the_worker() {
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        // Eight MiB, so the real engine is still working when shutdown is called.
        write_file(dir / "data.bin", pseudo_random_bytes(8 * 1024 * 1024));
        {
            Session s;
            s.encrypt({dir / "data.bin"});
            QVERIFY(s.running());
            // What main does once the window has closed.
            s.control.shutdown();
            // The worker is gone and has cleaned up behind itself.
            QCOMPARE(leftovers(dir), QStringList());
            QVERIFY(!fs::exists(dir / "data.bin.enc"));
        }
        // Its completion post finds no window and is dropped.
        QCoreApplication::processEvents();

        // Releasing the controller alone (no explicit shutdown) waits as well.
        std::atomic<bool> saw_cancel{false};
        // Reports until the sink returns false, which happens once the destruction cancels. It
        // then spends 50 ms before flagging that it saw the cancel.
        controller::set_runners_for_tests(
            [&](const std::vector<fs::path>&, const fs::path&, std::string_view,
                const pipeline::ProgressSink& sink) -> Result {
                while (sink({0, 1, 0, 1})) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(50ms);  // clean-up takes a while
                saw_cancel = true;
                return std::unexpected(
                    pipeline::PipelineError(format::FormatError(format::FormatError::Kind::Cancelled)));
            },
            nullptr);
        {
            // The session is destroyed right after the start. control goes first and waits for the
            // worker, so saw_cancel is already true when the block ends.
            Session s;
            s.encrypt({dir / "data.bin"});
        }
        QVERIFY(saw_cancel.load());
        // Delivers the dropped completion post while the test still runs.
        QCoreApplication::processEvents();
    }

    void containers_that_are_not_files_fail_at_once() {
        // A FIFO nobody writes to would block a reader for ever, and with it
        // "Annuler" (seen only between chunks) and closing the window (which
        // waits for the worker); a device would be read as a container.
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        const fs::path fifo = dir / "tube.enc";
        // 0600 permissions. A return of 0 means the FIFO was created.
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        // Should the engine block on the FIFO after all, a writer that comes
        // and goes (before the session waits for its worker) lets it go, so
        // the test fails instead of hanging.
        struct Unblock {
            fs::path fifo;
            ~Unblock() {
                // With O_NONBLOCK, opening the write end fails when no reader has the FIFO open,
                // so the open succeeds and closes at once only when a reader is waiting.
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        };
        // A FIFO, then a character device that never ends.
        for (const fs::path& container : {fifo, fs::path("/dev/zero")}) {
            const QString name = QString::fromStdString(container.string());
            Session s;
            const Unblock unblock{fifo};
            s.select({container});
            s.mode(false, STRONG);
            s.app.dest_open();
            s.app.set_dest_filename("sortie");
            s.confirm_and_start();
            // Five seconds: the refusal must come at once, without reading the container.
            QTRY_COMPARE_WITH_TIMEOUT(s.app.current_screen(), 3, 5000);
            QVERIFY2(!s.app.result_success(), qPrintable(name));
            QCOMPARE(s.app.result_title(), QStringLiteral("Erreur système"));
            QCOMPARE(
                s.app.result_detail(),
                QStringLiteral("Erreur système : ce n'est pas un fichier ordinaire (dossier, tube ou périphérique)"));
            QVERIFY(!fs::exists(dir / "sortie"));

            // "Annuler" at once, then the window closes: neither waits.
            QElapsedTimer timer;
            timer.start();
            s.confirm_and_start();
            s.app.cancel_encryption();
            s.control.shutdown();
            QVERIFY2(timer.elapsed() < 5000, qPrintable(name));
            QCOMPARE(leftovers(dir), QStringList());
        }
        // Delivers any completion post left by the last session.
        QCoreApplication::processEvents();
    }
};

// Builds a main with a QCoreApplication and no GUI. The .moc include below supplies the
// meta-object code for a Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(ControllerOperationsTest)
#include "controller_operations_test.moc"
