// The real window driven from the keyboard: Tab order on every screen, Return and
// Enter on push buttons, the focus ring, and text pasted with a NUL in it.
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <filesystem>

#include "controller.h"
#include "operation_seams.h"
#include "palette.h"
#include "root_window.h"
#include "test_files.h"

// Registers the statically linked CorvanePlugin, so that the QML module it provides can be
// imported when the root window loads its screens.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace fs = std::filesystem;

namespace {

// Typed as both the password and its confirmation in the destination cases of the NUL test, before
// the destination screen is shown.
const QString kStrong = QStringLiteral("Xk9#mQ2$vL7!pR4z");

QString focus_name(QQuickWindow* w) {
    QQuickItem* it = w->activeFocusItem();
    return it == nullptr ? QStringLiteral("<none>") : it->objectName();
}

// The names that Tab (or Backtab) visits from a screen without focus, one turn and
// one step more, so the wrap-around shows.
QStringList tab_walk(const RootWindow& root, int steps, Qt::Key key) {
    QStringList seen;
    for (int i = 0; i < steps; ++i) {
        // Each key goes to the window, which hands it to the current focus item; the name is read
        // right after the click, with no settle in between.
        QTest::keyClick(root.window(), key);
        seen << focus_name(root.window());
    }
    return seen;
}

// Scans the area row by row with inclusive bottom and right edges, as QRect defines them, and
// returns at the first pixel that differs; the area must lie inside both images, which the caller
// ensures by intersecting it with the image rectangle.
bool differs(const QImage& a, const QImage& b, const QRect& area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) return true;
    return false;
}

}  // namespace

class WindowKeyboardTest : public QObject {
    Q_OBJECT

private slots:
    // Each row names the screen index and the picker flag given to show_screen, the encrypt mode,
    // and the object names that Tab is expected to reach in order; the two password rows differ
    // only by confirm_field, which appears in encrypt mode only.
    void tab_follows_reading_order_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("home") << 0 << false << true << QStringList{"browse_button"};
        QTest::newRow("picker") << 0 << true << true << QStringList{"path_field", "cancel_button", "validate_button"};
        QTest::newRow("password encrypt")
            << 1 << false << true
            << QStringList{"password_field", "reveal_button", "confirm_field", "back_button", "proceed_button"};
        QTest::newRow("password decrypt")
            << 1 << false << false << QStringList{"password_field", "reveal_button", "back_button", "proceed_button"};
        QTest::newRow("progress") << 2 << false << true << QStringList{"cancel_button"};
        QTest::newRow("result") << 3 << false << true << QStringList{"new_operation_button"};
        QTest::newRow("destination") << 4 << false << true
                                     << QStringList{"path_field", "name_field", "cancel_button", "save_button"};
        QTest::newRow("information") << 5 << false << true << QStringList{"backButton", "fullTextsButton"};
    }
    void tab_follows_reading_order() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(QStringList, order);
        RootWindow root;
        // Sample data first, then the mode, then the screen, so the screen is built with its
        // content and with confirm_field present or absent.
        root.fill_sample();
        root.app().set_is_encrypt_mode(encrypt);
        root.show_screen(screen, picker);

        // With n names, Tab is pressed n+1 times and the last press must wrap to the first name;
        // for the picker row that is path_field, cancel_button, validate_button, path_field.
        QCOMPARE(tab_walk(root, int(order.size()) + 1, Qt::Key_Tab), order + QStringList{order.front()});
        // From the first one, Backtab wraps to the last and comes back.
        QCOMPARE(tab_walk(root, int(order.size()), Qt::Key_Backtab), QStringList(order.rbegin(), order.rend()));
    }

    // Every push button reached with Tab shows a ring that it does not show otherwise,
    // primary buttons included, in both schemes.
    void focus_ring_on_every_button_data() { tab_follows_reading_order_data(); }
    // Shares the reading-order table, so the names reached by Tab are checked again before each
    // ring check.
    void focus_ring_on_every_button() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(QStringList, order);
        // Each scheme gets its own fresh window, so nothing from the light pass carries into the
        // dark one.
        for (const bool dark : {false, true}) {
            RootWindow root;
            root.fill_sample();
            root.app().palette()->set_dark(dark);
            root.app().set_is_encrypt_mode(encrypt);
            root.show_screen(screen, picker);
            // The reference image is grabbed before any Tab, while no item has keyboard focus.
            const QImage unfocused = root.window()->grabWindow();
            int buttons = 0;
            for (const QString& name : order) {
                QTest::keyClick(root.window(), Qt::Key_Tab);
                // Settling lets the ring draw before the window is grabbed again.
                root.settle();
                QQuickItem* it = root.window()->activeFocusItem();
                QCOMPARE(it->objectName(), name);
                // Text fields still count for the order check above but have no ring to check.
                if (!it->inherits("QQuickAbstractButton")) continue;
                ++buttons;
                QQuickItem* ring = root.within(it, QStringLiteral("focus_ring"));
                QVERIFY2(ring != nullptr, qPrintable(name));
                // The item's rectangle in scene coordinates, in logical pixels, is scaled by the
                // device pixel ratio to the grabbed image's pixels; at ratio 2, a 100x40 button at
                // (10,20) becomes 200x80 at (20,40).
                const QRect area = it->mapRectToScene(QRectF(0, 0, it->width(), it->height())).toAlignedRect();
                const qreal dpr = root.window()->devicePixelRatio();
                const QRect pixels(area.topLeft() * dpr, area.size() * dpr);
                QVERIFY2(differs(unfocused, root.window()->grabWindow(), pixels & unfocused.rect()), qPrintable(name));
            }
            // Keeps a row from passing with no ring checked; each row's order holds at least one
            // push button.
            QVERIFY(buttons > 0);
        }
    }

    // Focus that comes from the pointer draws no ring.
    void no_ring_after_a_click() {
        RootWindow root;
        root.show_screen(1);
        QQuickItem* reveal = root.item(QStringLiteral("reveal_button"));
        // A press at the button's centre gives it focus by pointer only.
        QTest::mouseClick(root.window(), Qt::LeftButton, Qt::NoModifier,
                          reveal->mapToScene(QPointF(reveal->width() / 2, reveal->height() / 2)).toPoint());
        root.settle();
        QCOMPARE(focus_name(root.window()), QStringLiteral("reveal_button"));
        QVERIFY(!root.within(reveal, QStringLiteral("focus_ring")));
        // Tab then Backtab brings focus back to the same button by keyboard, which must now show
        // the ring.
        QTest::keyClick(root.window(), Qt::Key_Tab);
        QTest::keyClick(root.window(), Qt::Key_Backtab);
        root.settle();
        QVERIFY(root.within(reveal, QStringLiteral("focus_ring")));
    }

    // Return and Enter do what Space does on the focused button; held down, the key
    // activates it once.
    void return_and_enter_press_the_focused_button_data() {
        // Stored as int for the data column and cast back to Qt::Key where it is sent.
        QTest::addColumn<int>("key");
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("return") << int(Qt::Key_Return);
        QTest::newRow("enter") << int(Qt::Key_Enter);
    }
    void return_and_enter_press_the_focused_button() {
        QFETCH(int, key);
        RootWindow root;
        root.fill_sample();
        int cancels = 0;
        // Counts each cancel that the window passes to the app's handler.
        root.app().on_cancel_encryption([&] { ++cancels; });
        root.show_screen(2);
        // On the progress screen the only Tab stop is cancel_button.
        QTest::keyClick(root.window(), Qt::Key_Tab);
        QCOMPARE(focus_name(root.window()), QStringLiteral("cancel_button"));
        QTest::keyClick(root.window(), Qt::Key(key));
        QCOMPARE(cancels, 1);
        // A second separate press counts again, so the first press left the button active.
        QTest::keyClick(root.window(), Qt::Key(key));
        QCOMPARE(cancels, 2);
        // The held-key case runs for Return and Enter: a press, an auto-repeat press (the last
        // constructor argument), then a release must raise the count by one only, from 2 to 3.
        if (key != Qt::Key_Space) {
            QTest::sendKeyEvent(QTest::Press, root.window(), Qt::Key(key), QString(), Qt::NoModifier);
            QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
            QCoreApplication::sendEvent(root.window(), &repeat);
            QTest::sendKeyEvent(QTest::Release, root.window(), Qt::Key(key), QString(), Qt::NoModifier);
            QCOMPARE(cancels, 3);
        }

        // A button that switches screens: the password screen's "Retour", then the
        // show/hide button, which stays.
        root.show_screen(1);
        // From no focus, two Tabs reach password_field and then reveal_button in both orders of
        // the table.
        for (int i = 0; i < 2; ++i) QTest::keyClick(root.window(), Qt::Key_Tab);
        QCOMPARE(focus_name(root.window()), QStringLiteral("reveal_button"));
        QTest::keyClick(root.window(), Qt::Key(key));
        // The key toggles the button's text and leaves focus on it, as the next Tabs start from
        // it.
        QCOMPARE(root.item("reveal_button")->property("text").toString(), QStringLiteral("Masquer"));
        // Two Tabs from reveal_button reach back_button only when confirm_field lies between them,
        // as in the encrypt order of the table.
        for (int i = 0; i < 2; ++i) QTest::keyClick(root.window(), Qt::Key_Tab);
        QCOMPARE(focus_name(root.window()), QStringLiteral("back_button"));
        QTest::keyClick(root.window(), Qt::Key(key));
        root.settle();
        // The back button leaves the password screen for screen 0.
        QCOMPARE(root.app().current_screen(), 0);
    }

    // Return in a text field is the field's own: the picker's path field still submits.
    void return_in_a_field_still_submits() {
        RootWindow root;
        root.fill_sample();
        QStringList submitted;
        root.app().on_picker_path_submitted([&](const QString& t) { submitted << t; });
        // Screen 0 with the picker open; the sample data has filled the path field.
        root.show_screen(0, true);
        QTest::keyClick(root.window(), Qt::Key_Tab);
        QCOMPARE(focus_name(root.window()), QStringLiteral("path_field"));
        QTest::keyClick(root.window(), Qt::Key_Return);
        // Return submits the field's text exactly once, unchanged from the sample.
        QCOMPARE(submitted, QStringList{"/home/alice"});
    }

    // Text pasted with a NUL reaches the controller whole and is refused there with
    // the field's error line; nothing is listed, written or accepted.
    void nul_pasted_into_a_field_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("picker path") << "picker path_field";
        QTest::newRow("destination path") << "dest path_field";
        QTest::newRow("output name") << "dest name_field";
    }
    void nul_pasted_into_a_field() {
        QFETCH(QString, field);
        // A fresh folder holding an empty "sub" folder and an "in.txt" file that contains "keep",
        // checked again at the end.
        QTemporaryDir tmp;
        const fs::path dir = tmp.path().toStdString();
        fs::create_directory(dir / "sub");
        test_support::write_file(dir / "in.txt", "keep");
        bool ran = false;
        // The encrypt runner is replaced by one that only records being called and reports no
        // warnings; no decrypt runner is set.
        controller::set_runners_for_tests(
            [&](auto&&...) -> controller::EncryptRunner::result_type {
                ran = true;
                return std::vector<pipeline::ArchiveWarning>{};
            },
            nullptr);

        RootWindow root;
        // Bound to the window's app for the rest of the test; the refusals checked below come from
        // it.
        controller::Controller control(root.app());
        App& app = root.app();
        const QString folder = tmp.path();
        // Read as a C string, this text would stop at "sub", an existing folder, so a cut path
        // would move the listing into it.
        const QString cut = folder + "/sub" + QChar(0) + "/elsewhere";  // cut at the NUL: an existing folder
        QString pasted;
        QString error_line;
        if (field.startsWith("picker")) {
            root.show_screen(0, true);
            app.picker_navigate(folder);
            pasted = cut;
        } else {
            // The destination cases select the file and enter matching passwords, then open the
            // destination listing on screen 4.
            controller::add_paths_to_selection(control.picker(), {dir / "in.txt"});
            app.password_edited(kStrong);
            app.confirm_edited(kStrong);
            root.show_screen(4);
            app.dest_open();
            // For the name field the text before the NUL is the existing file's name.
            pasted = field.endsWith("name_field") ? "in.txt" + QString(QChar(0)) + ".enc" : cut;
        }
        root.settle();
        // The first word of the field column, "picker" or "dest", names the screen; the second
        // names the input inside it.
        QQuickItem* screen = root.item(field.section(' ', 0, 0) + "_screen");
        QVERIFY(screen);

        QGuiApplication::clipboard()->setText(pasted);
        QQuickItem* input = root.within(screen, field.section(' ', 1));
        QVERIFY(input);
        QTest::mouseClick(root.window(), Qt::LeftButton, Qt::NoModifier,
                          input->mapToScene(QPointF(20, input->height() / 2)).toPoint());
        // Select All then Paste replaces the field's text, so the comparison shows the NUL and
        // everything after it were kept.
        QTest::keySequence(root.window(), QKeySequence::SelectAll);
        QTest::keySequence(root.window(), QKeySequence::Paste);
        QCOMPARE(input->property("text").toString(), pasted);

        // Path fields submit with Return; the name is submitted by clicking the save button.
        if (field.endsWith("path_field")) {
            QTest::keyClick(root.window(), Qt::Key_Return);
            error_line = QStringLiteral("Chemin introuvable : le chemin contient un caractère nul");
        } else {
            QQuickItem* save = root.within(screen, QStringLiteral("save_button"));
            QTest::mouseClick(root.window(), Qt::LeftButton, Qt::NoModifier,
                              save->mapToScene(QPointF(save->width() / 2, save->height() / 2)).toPoint());
            error_line = QStringLiteral("Nom de fichier invalide : le nom contient un caractère nul.");
        }
        root.settle();

        // Looked up again after the settle: the same screen must still be shown.
        QQuickItem* shown = root.item(field.section(' ', 0, 0) + "_screen");
        QVERIFY2(shown, "the screen is still shown");
        QQuickItem* line = root.within(shown, QStringLiteral("error_line"));
        QVERIFY(line);
        // The line's own text property when it has one, else the text of the item held in its item
        // property.
        const QString line_text = line->property("text").isValid()
                                      ? line->property("text").toString()
                                      : line->property("item").value<QQuickItem*>()->property("text").toString();
        QCOMPARE(line_text, error_line);
        // The listing is still the folder itself, not the folder the path was cut to.
        const FileEntryModel* entries = field.startsWith("picker") ? app.picker_entries() : app.dest_entries();
        // Two entries, in.txt and sub, with sub first; a listing of the empty sub folder would
        // hold none.
        QCOMPARE(entries->size(), 2);
        QCOMPARE(entries->at(0).name, QStringLiteral("sub"));
        QVERIFY(!ran);
        // Exactly the two original entries remain, so no container was written next to them.
        QCOMPARE(QStringList(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)),
                 (QStringList{"in.txt", "sub"}));
        QCOMPARE(test_support::read_file(dir / "in.txt"), std::string("keep"));
        // Restores the runners for the tests that follow.
        controller::set_runners_for_tests(nullptr, nullptr);
    }
};

QTEST_MAIN(WindowKeyboardTest)
#include "window_keyboard_test.moc"
