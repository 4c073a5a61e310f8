// Start-up: the licence transforms, the built-in data as the App receives it,
// the demonstration variables, the home folder of both browsers, and the exit
// status of a start without a windowing backend.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <map>

#include "app.h"
#include "controller.h"
#include "demo_variables.h"
#include "licence_data.h"
#include "palette.h"

namespace fs = std::filesystem;

namespace {

// Converts with fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The program itself, beside the test tree of the same build (builds of the tests
// alone have none).
QString corvane_exe() { return QCoreApplication::applicationDirPath() + "/../../gui/corvane"; }

// Converts each piece with q, keeping order, so results compare directly against a QStringList.
QStringList pieces(const std::vector<std::string>& v) {
    QStringList out;
    for (const auto& s : v) out << q(s);
    return out;
}

using Env = std::map<std::string, std::string>;
// Builds a lookup with the signature apply_demo_variables takes, so the tests choose variables
// without touching the process environment; a missing name gives nullopt and a present empty value
// gives "".
std::function<std::optional<std::string>(const char*)> env_of(Env env) {
    return [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// USERPROFILE set (or removed) for the life of the guard.
struct ProfileGuard {
    // Records whether USERPROFILE was set and its value before changing it; a nullopt value unsets
    // the variable.
    explicit ProfileGuard(const std::optional<QByteArray>& value)
        : had_(qEnvironmentVariableIsSet("USERPROFILE")), saved_(qgetenv("USERPROFILE")) {
        if (value)
            qputenv("USERPROFILE", *value);
        else
            qunsetenv("USERPROFILE");
    }
    // Restores the earlier state, unsetting the variable if it was unset before, so later tests
    // see the original environment.
    ~ProfileGuard() {
        if (had_)
            qputenv("USERPROFILE", saved_);
        else
            qunsetenv("USERPROFILE");
    }
    bool had_;
    QByteArray saved_;
};

}  // namespace

class ControllerStartupTest : public QObject {
    Q_OBJECT

private slots:
    void notice_lines_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // The level-2 marker and the space after it are removed, as is the final line feed.
        QTest::newRow("level-2 heading") << "## Grant of rights\n"
                                         << "Grant of rights";
        // Leading spaces before the hash mean the line is not a heading: the spaces go but the
        // hash stays.
        QTest::newRow("spaces then hash keep the hash") << "   # not a heading\n"
                                                        << "# not a heading";
        QTest::newRow("bold term") << "a **free** b\n"
                                   << "a free b";
        // One pair of asterisks is removed on each side, so three become one.
        QTest::newRow("triple asterisks keep one") << "***word***\n"
                                                   << "*word*";
        // A lone angle bracket is deleted, leaving the two spaces around it.
        QTest::newRow("lone angle bracket") << "a < b\n"
                                            << "a  b";
        // An address in angle brackets loses only the brackets.
        QTest::newRow("address") << "<https://opensource.org/license/mit>\n"
                                 << "https://opensource.org/license/mit";
        // Trailing spaces are kept; only the final line feed goes.
        QTest::newRow("trailing spaces stay") << "end  \n"
                                              << "end  ";
        // Unicode space characters after the hash are skipped like ASCII spaces before the title.
        QTest::newRow("unicode space after hash") << QString::fromUtf8("#\xC2\xA0\xE2\x80\x83Title\n") << "Title";
        // CRLF becomes LF, blank lines survive, and underscores and single asterisks are
        // untouched.
        QTest::newRow("crlf and lines") << "# T\r\n\r\nx_y *z*\r\n"
                                        << "T\n\nx_y *z*";
        QTest::newRow("no final line feed") << "a\nb"
                                            << "a\nb";
        QTest::newRow("blank lines kept") << "a\n\n\nb\n"
                                          << "a\n\n\nb";
        QTest::newRow("empty") << ""
                               << "";
        // A CR not followed by LF is not a line end and is kept.
        QTest::newRow("lone cr stays") << "a\rb\n"
                                       << "a\rb";
    }
    void notice_lines() {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(q(licence_data::texte_licence(input.toStdString())), expected);
    }

    void paragraphs_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("expected");
        // The cut is on two consecutive line feeds; the trailing blank line yields no empty piece.
        QTest::newRow("one blank line") << "one\n\ntwo\n\n" << QStringList{"one", "two"};
        // Only the first two of three line feeds form the cut, so the third starts the next piece.
        QTest::newRow("three line feeds") << "one\n\n\ntwo" << QStringList{"one", "\ntwo"};
        // A piece holding only white space is dropped rather than kept empty.
        QTest::newRow("blank piece dropped") << "a\n\n   \n\nb" << QStringList{"a", "b"};
        // CRLF pairs never put two line feeds side by side, so nothing is cut.
        QTest::newRow("crlf blank line does not cut") << "a\r\n\r\nb" << QStringList{"a\r\n\r\nb"};
        // Pieces keep their leading and trailing spaces and inner single line feeds.
        QTest::newRow("not trimmed") << "  a \nb\n\nc" << QStringList{"  a \nb", "c"};
        QTest::newRow("only white space") << " \n\n\t\n\n" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void paragraphs() {
        QFETCH(QString, input);
        QFETCH(QStringList, expected);
        QCOMPARE(pieces(licence_data::split_paragraphs(input.toStdString())), expected);
    }

    void component_table() {
        const auto rows =
            licence_data::parse_component_table("A\t1.0\tMIT  OR Apache-2.0\nbad line\nB\t2\tZlib\n\nC\t\t\n");
        QCOMPARE(rows.size(), std::size_t(3));
        QCOMPARE(rows[0], (licence_data::ComponentRow{"A", "1.0", "MIT  OR Apache-2.0"}));
        QCOMPARE(rows[1], (licence_data::ComponentRow{"B", "2", "Zlib"}));
        QCOMPARE(rows[2], (licence_data::ComponentRow{"C", "", ""}));
    }

    void demo_screen_values_data() {
        QTest::addColumn<QString>("value");
        // Unparsed values are mapped to -100 by value_or, a value no row expects from a successful
        // parse.
        QTest::addColumn<int>("expected");  // -100 for "ignored"
        QTest::newRow("5") << "5" << 5;
        QTest::newRow("+3") << "+3" << 3;
        // A sign is optional on either side, and "-0" parses to 0.
        QTest::newRow("-0") << "-0" << 0;
        QTest::newRow("9") << "9" << 9;
        QTest::newRow("-1") << "-1" << -1;
        // The minimum is written as -2147483647 - 1 because 2147483648 alone does not fit in an
        // int.
        QTest::newRow("int min") << "-2147483648" << int(-2147483647 - 1);
        QTest::newRow("int max") << "2147483647" << 2147483647;
        // The whole string must be digits with at most one leading sign; any space, a lone sign, a
        // decimal point or two signs make it fail.
        QTest::newRow("space before") << " 1" << -100;
        QTest::newRow("space after") << "1 " << -100;
        QTest::newRow("empty") << "" << -100;
        QTest::newRow("lone plus") << "+" << -100;
        QTest::newRow("decimal") << "1.0" << -100;
        // One past the int maximum is rejected, not wrapped.
        QTest::newRow("too big") << "2147483648" << -100;
        QTest::newRow("two signs") << "+-1" << -100;
        QTest::newRow("huge") << "99999999999999999999" << -100;
    }
    void demo_screen_values() {
        QFETCH(QString, value);
        QFETCH(int, expected);
        const auto parsed = controller::parse_demo_screen(value.toStdString());
        QCOMPARE(parsed.value_or(-100), expected);
    }

    void built_in_licence_data() {
        App app;
        controller::Controller::load_licence_data(app);
        // The version of the build, which the generated licence data must name too.
        const QString version = QStringLiteral(CORVANE_CORE_VERSION);
        QCOMPARE(app.core_version(), version);
        const std::string notice = licence_data::read_resource(licence_data::APP_LICENSE_NOTICE);
        QVERIFY(!notice.empty());
        // The App's licence equals the transform of the resource text, so the checks after it
        // confirm the transform removed bold markers, angle brackets and the final line feed.
        QCOMPARE(app.app_license(), q(licence_data::texte_licence(notice)));
        QVERIFY(!app.app_license().contains("**"));
        QVERIFY(!app.app_license().contains('<'));
        QVERIFY(!app.app_license().endsWith('\n'));
        QVERIFY(app.licenses()->size() > 5);
        bool engine_row = false;
        for (const LibraryLicense& row : app.licenses()->rows()) {
            QVERIFY(row.note.isEmpty());
            // The engine row is recognised by its name followed by the build version, and its
            // licence is compared exactly.
            if (row.name_version == "corvane_core " + version) {
                engine_row = true;
                QCOMPARE(row.license, QStringLiteral("MIT OR Apache-2.0"));
            }
        }
        QVERIFY(engine_row);
        QVERIFY(app.license_texts()->size() > 10);
        // No paragraph is blank after trimming, matching split_paragraphs dropping
        // white-space-only pieces.
        for (const QString& p : app.license_texts()->rows()) QVERIFY(!p.trimmed().isEmpty());
    }

    void demo_variables_data() {
        // "<unset>" leaves the variable out of the map, unlike an empty string, which is set to
        // "".
        QTest::addColumn<QString>("screen");  // "<unset>" leaves it out
        QTest::addColumn<QString>("dark");
        QTest::addColumn<int>("expected_screen");
        QTest::addColumn<bool>("expected_dark");
        QTest::newRow("nothing set") << "<unset>"
                                     << "<unset>" << 0 << false;
        // Only the exact value "1" turns dark mode on; "true", "01" and "1 " leave it off.
        QTest::newRow("info, dark") << "5"
                                    << "1" << 5 << true;
        QTest::newRow("result") << "+3"
                                << "true" << 3 << false;
        // The screen number is taken as parsed, not clamped, so 9 stays 9.
        QTest::newRow("out of range") << "9"
                                      << "01" << 9 << false;
        // "1 " fails to parse, so the screen keeps its default of 0.
        QTest::newRow("not a number") << "1 "
                                      << "1 " << 0 << false;
        QTest::newRow("empty") << ""
                               << "" << 0 << false;
    }
    void demo_variables() {
        QFETCH(QString, screen);
        QFETCH(QString, dark);
        QFETCH(int, expected_screen);
        QFETCH(bool, expected_dark);
        auto created = App::create();
        QVERIFY2(created.has_value(), qPrintable(created ? QString() : created.error()));
        App& app = **created;
        controller::Controller control(app);
        Env env;
        if (screen != "<unset>") env["CORVANE_GUI_DEMO_SCREEN"] = screen.toStdString();
        if (dark != "<unset>") env["CORVANE_GUI_DEMO_DARK"] = dark.toStdString();
        control.apply_demo_variables(env_of(env));
        QCOMPARE(app.current_screen(), expected_screen);
        QCOMPARE(app.palette()->dark(), expected_dark);
        // No picker path is given in these rows, so the picker is never shown.
        QVERIFY(!app.show_picker());
    }

#ifndef _WIN32
    // The real environment: set but empty is a value; bytes that are not
    // UTF-8 make the variable count as unset.
    void system_environment_values() {
        // Reads the real environment through system_getenv; the variable is unset again at the end
        // so no value leaks into later tests.
        const char* name = "CORVANE_TEST_SYSTEM_GETENV";
        qunsetenv(name);
        QCOMPARE(controller::system_getenv(name), std::nullopt);
        qputenv(name, "");
        QCOMPARE(controller::system_getenv(name), std::optional<std::string>(""));
        qputenv(name, "caf\xC3\xA9 1");
        QCOMPARE(controller::system_getenv(name), std::optional<std::string>("caf\xC3\xA9 1"));
        // A lone high byte is not valid UTF-8, so the variable counts as unset.
        qputenv(name, "caf\xE9");
        QCOMPARE(controller::system_getenv(name), std::nullopt);
        qputenv(name, "\xED\xA0\x80");  // an encoded surrogate
        QCOMPARE(controller::system_getenv(name), std::nullopt);
        qunsetenv(name);
    }
#endif

    void demo_picker_path() {
        QTemporaryDir tmp;
        QVERIFY(QDir(tmp.path()).mkdir("inner"));
        // USERPROFILE points at a folder that need not exist, so the home folder is recognisable
        // in the third block.
        const ProfileGuard profile(QByteArray("/home-of-test"));

        {  // An existing folder is listed, with breadcrumb and path field.
            App app;
            controller::Controller control(app);
            control.apply_demo_variables(
                env_of({{"CORVANE_GUI_DEMO_PICKER_PATH", tmp.path().toStdString()}, {"CORVANE_GUI_DEMO_SCREEN", "1"}}));
            QVERIFY(app.show_picker());
            // The requested screen is kept while the picker is shown.
            QCOMPARE(app.current_screen(), 1);  // prepared, shown once the home screen is
            QCOMPARE(app.picker_path_input(), tmp.path());
            QCOMPARE(app.picker_entries()->size(), 1);
            QCOMPARE(app.picker_entries()->at(0).name, QStringLiteral("inner"));
            QCOMPARE(app.picker_breadcrumb()->rows().back().path, tmp.path());
            QVERIFY(app.picker_error().isEmpty());
        }
        {  // The empty value lists the drives.
            App app;
            controller::Controller control(app);
            control.apply_demo_variables(env_of({{"CORVANE_GUI_DEMO_PICKER_PATH", ""}}));
            // The empty path lists the drives instead of a folder: one entry, a one-item
            // breadcrumb and an empty path field.
            QCOMPARE(app.picker_entries()->size(), 1);
            QCOMPARE(app.picker_entries()->at(0).kind_label, QStringLiteral("Lecteur"));
            QCOMPARE(app.picker_breadcrumb()->size(), 1);
            QCOMPARE(app.picker_path_input(), QString());
        }
        {  // A folder that cannot be listed only sets the error line.
            App app;
            controller::Controller control(app);
            control.apply_demo_variables(
                env_of({{"CORVANE_GUI_DEMO_PICKER_PATH", tmp.path().toStdString() + "/absent"}}));
            QVERIFY(app.show_picker());
            QVERIFY(app.picker_error().startsWith("Impossible d'ouvrir ce dossier : "));
            QCOMPARE(app.picker_entries()->size(), 0);
            QCOMPARE(app.picker_path_input(), QString());
            // The failed listing leaves the picker's folder at the home taken from USERPROFILE.
            QCOMPARE(control.picker().current_dir, fs::path("/home-of-test"));
        }
    }

    void home_folder_of_both_browsers() {
        {
            // USERPROFILE is taken verbatim, spaces included, as the start folder of both
            // browsers.
            const ProfileGuard profile(QByteArray(" /x "));
            App app;
            controller::Controller control(app);
            QCOMPARE(control.picker().current_dir, fs::path(" /x "));
            QCOMPARE(control.dest().current_dir, fs::path(" /x "));
        }
        {  // Empty: the first opening lists the drives.
            // An empty USERPROFILE gives an empty folder, and opening the picker then lists the
            // single root drive.
            const ProfileGuard profile(QByteArray(""));
            App app;
            controller::Controller control(app);
            QVERIFY(control.picker().current_dir.empty());
            app.picker_open();
            QCOMPARE(app.picker_entries()->size(), 1);
            QCOMPARE(app.picker_entries()->at(0).name, QStringLiteral("Disque local (/)"));
        }
#ifndef _WIN32
        {
            // With USERPROFILE unset, the destination browser falls back to HOME.
            const ProfileGuard profile(std::nullopt);
            App app;
            controller::Controller control(app);
            QCOMPARE(control.dest().current_dir, fs::path(qgetenv("HOME").toStdString()));
        }
#endif
    }

    // A failed start writes one "Error: " line and nothing before it: Qt's own lines
    // about the backend are folded into it. "display" unset or empty makes xcb fail.
    void start_without_windowing_backend_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("qt_said");
        QTest::newRow("unknown backend") << "no-such-backend"
                                         << R"(Could not find the Qt platform plugin "no-such-backend")";
        QTest::newRow("xcb without a display") << "xcb"
                                               << "could not connect to display";
    }
    void start_without_windowing_backend() {
        QFETCH(QString, platform);
        QFETCH(QString, qt_said);
        // Skips rather than fails when only the tests were built and the program is absent.
        if (!QFile::exists(corvane_exe())) QSKIP("the corvane executable is not built");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", platform);
        // Without these display variables xcb cannot connect, which produces the backend failure
        // the row names.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("XDG_RUNTIME_DIR");  // one more warning that must not show
        process.setProcessEnvironment(env);
        process.start(corvane_exe(), {});
        // Waits up to 60 seconds, and the exit status must be a normal exit, not a crash.
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);  // no abort
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        // Standard error must hold exactly one line, starting with "Error: " and ending in a line
        // feed.
        QVERIFY2(err.startsWith("Error: ") && err.endsWith('\n') && err.count('\n') == 1, qPrintable(err));
        QVERIFY2(err.contains(qt_said), qPrintable(err));
        // Qt's own backend log lines must not reach standard error separately.
        QVERIFY2(!err.contains("qt.qpa"), qPrintable(err));
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }

    // Once started, the program writes nothing: Qt's warnings are not the user's business.
    void a_normal_start_writes_nothing() {
        if (!QFile::exists(corvane_exe())) QSKIP("the corvane executable is not built");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The offscreen backend starts without a display, so the program reaches its window.
        env.insert("QT_QPA_PLATFORM", "offscreen");  // warns that it cannot pass size hints
        env.remove("XDG_RUNTIME_DIR");
        process.setProcessEnvironment(env);
        process.start(corvane_exe(), {});
        QVERIFY(process.waitForStarted(60000));
        // Still running after three seconds means start-up succeeded and the window is up.
        QVERIFY(!process.waitForFinished(3000));  // still running: the window is up
        // The process is killed and reaped before reading, so all its output is collected.
        process.kill();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.readAllStandardError(), QByteArray());
        QCOMPARE(process.readAllStandardOutput(), QByteArray());
    }
};

QTEST_MAIN(ControllerStartupTest)
#include "controller_startup_test.moc"
