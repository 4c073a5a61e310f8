// The real root window over a real App: which screen exists, the order in which
// the root answers screen callbacks, and the colour scheme toggle.
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "app.h"
#include "palette.h"
#include "root_window.h"

// Imports the statically linked QML plugin so its types are registered before App builds its
// window.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

// Object names of every screen the root can show; shown() looks each one up in turn, so a screen
// left out here is never reported.
const QStringList kScreens = {"main_screen",     "picker_screen", "password_screen", "dest_screen",
                              "progress_screen", "result_screen", "info_screen"};

// Runs pending events, then deferred deletions, so items scheduled with deleteLater are gone
// before the next lookup; screens_are_rebuilt_on_each_visit relies on this.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fixture owning one App with its window shown, plus the call log that record_all's handlers fill.
struct Root {
    std::unique_ptr<App> app;
    QStringList log;

    Root() {
        auto created = App::create();
        // Without an App no test in the run can proceed, so failure aborts the whole run.
        if (!created) qFatal("App::create failed: %s", qPrintable(created.error()));
        app = std::move(*created);
        app->window()->show();
        // The window must be exposed before mouse clicks reach it and items have their real
        // geometry.
        if (!QTest::qWaitForWindowExposed(app->window())) qFatal("window not exposed");
    }

    // Looks an item up by object name under the window's content item; null when it does not
    // exist.
    QQuickItem* item(const QString& name) const { return find_item(app->window()->contentItem(), name); }

    // Joins the names of the screens that exist with '+', so two live screens show as "a+b" and
    // none gives the empty string the "none" rows of screen_by_number expect.
    QString shown() const {
        QStringList names;
        for (const QString& s : kScreens) {
            if (item(s)) names << s;
        }
        return names.join('+');
    }

    // The exact text order_contracts compares against its calls and after columns; the two flags
    // print as 0 or 1.
    QString state() const {
        return QStringLiteral("screen=%1 picker=%2 enc=%3 shown=%4")
            .arg(app->current_screen())
            .arg(int(app->show_picker()))
            .arg(int(app->is_encrypt_mode()))
            .arg(shown());
    }

    // Every handler logs its call with its arguments and the App state at that moment.
    void record_all() {
        // The state is read when the handler runs, so the log shows whether the root changed
        // screen or flags before or after calling the controller.
        auto rec = [this](const QString& call) { log << call + ' ' + state(); };
        // With an empty text this gives "confirm_edited()", as the "confirm edited" row expects.
        auto s = [](const QString& name, const QString& v) { return name + "(" + v + ")"; };
        auto i = [](const QString& name, int v) { return name + "(" + QString::number(v) + ")"; };
        app->on_cancel_encryption([=] { rec("cancel_encryption()"); });
        app->on_confirm_edited([=](QString t) { rec(s("confirm_edited", t)); });
        app->on_dest_confirm([=] { rec("dest_confirm()"); });
        app->on_dest_filename_edited([=](QString t) { rec(s("dest_filename_edited", t)); });
        app->on_dest_go_up([=] { rec("dest_go_up()"); });
        app->on_dest_navigate([=](QString t) { rec(s("dest_navigate", t)); });
        app->on_dest_open([=] { rec("dest_open()"); });
        app->on_dest_path_submitted([=](QString t) { rec(s("dest_path_submitted", t)); });
        app->on_dest_row_clicked([=](int r) { rec(i("dest_row_clicked", r)); });
        app->on_dest_row_double_clicked([=](int r) { rec(i("dest_row_double_clicked", r)); });
        app->on_mode_changed([=] { rec("mode_changed()"); });
        app->on_password_edited([=](QString t) { rec(s("password_edited", t)); });
        app->on_picker_cancel([=] { rec("picker_cancel()"); });
        app->on_picker_go_up([=] { rec("picker_go_up()"); });
        app->on_picker_navigate([=](QString t) { rec(s("picker_navigate", t)); });
        app->on_picker_open([=] { rec("picker_open()"); });
        app->on_picker_path_submitted([=](QString t) { rec(s("picker_path_submitted", t)); });
        app->on_picker_row_double_clicked([=](int r) { rec(i("picker_row_double_clicked", r)); });
        // The two modifier flags are logged as 0/1, for example "picker_row_pointer(2,1,0)".
        app->on_picker_row_pointer([=](int r, bool c, bool sh) {
            rec(QStringLiteral("picker_row_pointer(%1,%2,%3)").arg(r).arg(int(c)).arg(int(sh)));
        });
        app->on_picker_validate([=] { rec("picker_validate()"); });
        app->on_remove_selected_item([=](int r) { rec(i("remove_selected_item", r)); });
        app->on_start_decryption([=] { rec("start_decryption()"); });
        app->on_start_encryption([=] { rec("start_encryption()"); });
    }

    void click(QQuickItem* target, QPointF at) {
        QVERIFY(target);
        // mouseClick takes window coordinates, so the item-local point is first mapped to the
        // scene.
        QTest::mouseClick(app->window(), Qt::LeftButton, Qt::NoModifier, target->mapToScene(at).toPoint());
    }
    void click_center(const QString& name) {
        QQuickItem* target = item(name);
        QVERIFY2(target, qPrintable(name));
        click(target, QPointF(target->width() / 2, target->height() / 2));
    }

    // "screen signal arg..." with arguments written s:text, i:number or b:0/1.
    void emit_signal(const QString& spec) {
        // parts[0] is the screen's object name, parts[1] the signal and the rest typed arguments.
        // For example, "picker_screen row_pointer i:2 b:1 b:0" invokes row_pointer(2, true, false)
        // on picker_screen.
        const QStringList parts = spec.split(' ');
        QObject* target = item(parts[0]);
        QVERIFY2(target, qPrintable(parts[0]));
        QList<QVariant> args;
        for (const QString& a : parts.mid(2)) {
            // A bare "s:" yields an empty string argument.
            if (a.startsWith("s:"))
                args << QVariant(a.mid(2));
            else if (a.startsWith("i:"))
                args << QVariant(a.mid(2).toInt());
            else
                args << QVariant(a.mid(2) == "1");
        }
        QList<QGenericArgument> g;
        // Each QGenericArgument points into the QVariant held in args, so args must stay alive
        // until the invoke below returns.
        for (QVariant& v : args) g << QGenericArgument(v.typeName(), v.constData());
        while (g.size() < 3) g << QGenericArgument();
        const QByteArray method = parts[1].toLatin1();
        // A QML signal is an invokable method, so invoking it emits it. DirectConnection runs the
        // handlers before this returns. The call fails when no method matches the name and
        // argument types, and the spec is then shown in the failure.
        QVERIFY2(QMetaObject::invokeMethod(target, method.constData(), Qt::DirectConnection, g[0], g[1], g[2]),
                 qPrintable(spec));
    }
};

}  // namespace

class AppRootTest : public QObject {
    Q_OBJECT

private slots:
    void window_attributes() {
        Root root;
        QQuickWindow* w = root.app->window();
        QCOMPARE(w->title(), QStringLiteral("Chiffrement de fichiers"));
        QCOMPARE(w->color(), QColor(0xF5F6F8));
        // The app starts in the light scheme, and only the home screen exists at first.
        QCOMPARE(root.app->palette()->dark(), false);
        QCOMPARE(root.shown(), QStringLiteral("main_screen"));
        // The minimum size comes from the top bar and the home screen.
        QVERIFY(w->minimumHeight() > 56 + 200);
        QVERIFY(w->minimumWidth() > 300);
    }

    // Screen 0 is home or the picker depending on show_picker. The picker flag is ignored for
    // every other number. Numbers with no screen, such as 7 or -1, show nothing.
    void screen_by_number_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<QString>("shown");
        QTest::newRow("0 home") << 0 << false << "main_screen";
        QTest::newRow("0 picker") << 0 << true << "picker_screen";
        QTest::newRow("1 picker ignored") << 1 << true << "password_screen";
        QTest::newRow("2") << 2 << false << "progress_screen";
        QTest::newRow("3") << 3 << true << "result_screen";
        QTest::newRow("4") << 4 << false << "dest_screen";
        QTest::newRow("5") << 5 << true << "info_screen";
        QTest::newRow("7 none") << 7 << false << "";
        QTest::newRow("-1 none") << -1 << true << "";
    }

    void screen_by_number() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(QString, shown);
        Root root;
        // A fixed size, so the geometry below can be compared exactly.
        root.app->window()->resize(900, 640);
        root.app->set_show_picker(picker);
        root.app->set_current_screen(screen);
        settle();
        QCOMPARE(root.shown(), shown);
        QVERIFY(root.item("top_bar"));
        QCOMPARE(root.item("top_bar")->height(), 56.0);
        QCOMPARE(root.item("top_bar")->width(), 900.0);
        if (!shown.isEmpty()) {
            QQuickItem* s = root.item(shown);
            // QTRY_COMPARE keeps running the event loop until the position matches, so a position
            // applied after a later layout pass still passes.
            QTRY_COMPARE(s->mapToScene(QPointF(0, 0)), QPointF(0, 56));
            QCOMPARE(s->width(), 900.0);
            // The shown screen fills the whole area under the bar: 640 - 56 = 584 high.
            QCOMPARE(s->height(), 640.0 - 56);
        }
    }

    // A screen exists only while shown: coming back builds a new one with default state.
    void screens_are_rebuilt_on_each_visit() {
        Root root;
        root.app->set_current_screen(1);
        settle();
        QPointer<QQuickItem> first = root.item("password_screen");
        QVERIFY(first);
        // setProperty returns true only for a declared property, so this also checks that the
        // screen has show_password.
        QVERIFY(first->setProperty("show_password", true));
        root.app->set_current_screen(4);
        settle();
        // QPointer becomes null when its object is destroyed, which proves the old screen was
        // deleted, not hidden.
        QVERIFY(first.isNull());
        root.app->set_current_screen(1);
        settle();
        QQuickItem* second = root.item("password_screen");
        QVERIFY(second);
        QCOMPARE(second->property("show_password").toBool(), false);
    }

    // Each row: start state, an action on a real screen, the callbacks seen by the
    // controller with the App state at each, and the final state.
    void order_contracts_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("enc");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("after");

        auto row = [](const char* tag, int screen, bool picker, bool enc, const char* action, QStringList calls,
                      const char* after) {
            QTest::newRow(tag) << screen << picker << enc << QString(action) << calls << QString(after);
        };
        // Home screen, driven with the pointer.
        row("encrypt card", 0, false, false, "click encrypt_heading",
            {"mode_changed() screen=0 picker=0 enc=1 shown=main_screen"},
            "screen=1 picker=0 enc=1 shown=password_screen");
        // The mode was already encrypt, yet mode_changed is still called.
        row("encrypt card corner", 0, false, true, "click-corner encrypt_card",
            {"mode_changed() screen=0 picker=0 enc=1 shown=main_screen"},
            "screen=1 picker=0 enc=1 shown=password_screen");
        row("decrypt card again", 0, false, false, "click decrypt_card",
            {"mode_changed() screen=0 picker=0 enc=0 shown=main_screen"},
            "screen=1 picker=0 enc=0 shown=password_screen");
        // The picker flag is raised before picker_open runs, and the screen number stays 0.
        row("browse", 0, false, true, "click browse_button",
            {"picker_open() screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        // The root only forwards the row index; the selection keeps its three rows (checked at the
        // end of order_contracts).
        row("remove row", 0, false, true, "click remove_area_1",
            {"remove_selected_item(1) screen=0 picker=0 enc=1 shown=main_screen"},
            "screen=0 picker=0 enc=1 shown=main_screen");
        // File picker.
        row("picker validate", 0, true, true, "emit picker_screen validate",
            {"picker_validate() screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=0 enc=1 shown=main_screen");
        row("picker cancel", 0, true, true, "emit picker_screen cancel",
            {"picker_cancel() screen=0 picker=0 enc=1 shown=main_screen"}, "screen=0 picker=0 enc=1 shown=main_screen");
        row("picker navigate", 0, true, true, "emit picker_screen navigate s:/home",
            {"picker_navigate(/home) screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("picker go up", 0, true, true, "emit picker_screen go_up",
            {"picker_go_up() screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("picker path", 0, true, true, "emit picker_screen path_submitted s:C:\\x",
            {"picker_path_submitted(C:\\x) screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("picker pointer", 0, true, true, "emit picker_screen row_pointer i:2 b:1 b:0",
            {"picker_row_pointer(2,1,0) screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("picker double", 0, true, true, "emit picker_screen row_double_clicked i:3",
            {"picker_row_double_clicked(3) screen=0 picker=1 enc=1 shown=picker_screen"},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        // Password screen.
        row("password proceed", 1, false, true, "emit password_screen proceed",
            {"dest_open() screen=4 picker=0 enc=1 shown=dest_screen"}, "screen=4 picker=0 enc=1 shown=dest_screen");
        // Back raises no callback; screen 0 then shows the picker because the flag was already
        // set.
        row("password back", 1, true, true, "emit password_screen back", {},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("password edited", 1, false, true, "emit password_screen password_edited s:abc",
            {"password_edited(abc) screen=1 picker=0 enc=1 shown=password_screen"},
            "screen=1 picker=0 enc=1 shown=password_screen");
        row("confirm edited", 1, false, false, "emit password_screen confirm_edited s:",
            {"confirm_edited() screen=1 picker=0 enc=0 shown=password_screen"},
            "screen=1 picker=0 enc=0 shown=password_screen");
        // Destination screen.
        row("dest confirm encrypt", 4, false, true, "emit dest_screen confirm",
            {"dest_confirm() screen=4 picker=0 enc=1 shown=dest_screen",
             "start_encryption() screen=2 picker=0 enc=1 shown=progress_screen"},
            "screen=2 picker=0 enc=1 shown=progress_screen");
        row("dest confirm decrypt", 4, false, false, "emit dest_screen confirm",
            {"dest_confirm() screen=4 picker=0 enc=0 shown=dest_screen",
             "start_decryption() screen=2 picker=0 enc=0 shown=progress_screen"},
            "screen=2 picker=0 enc=0 shown=progress_screen");
        row("dest cancel", 4, false, true, "emit dest_screen cancel", {},
            "screen=1 picker=0 enc=1 shown=password_screen");
        // An empty string argument is forwarded as is.
        row("dest navigate", 4, false, true,
            "emit dest_screen navigate s:", {"dest_navigate() screen=4 picker=0 enc=1 shown=dest_screen"},
            "screen=4 picker=0 enc=1 shown=dest_screen");
        row("dest go up", 4, false, true, "emit dest_screen go_up",
            {"dest_go_up() screen=4 picker=0 enc=1 shown=dest_screen"}, "screen=4 picker=0 enc=1 shown=dest_screen");
        row("dest path", 4, false, true, "emit dest_screen path_submitted s:/tmp",
            {"dest_path_submitted(/tmp) screen=4 picker=0 enc=1 shown=dest_screen"},
            "screen=4 picker=0 enc=1 shown=dest_screen");
        row("dest row click", 4, false, true, "emit dest_screen row_clicked i:0",
            {"dest_row_clicked(0) screen=4 picker=0 enc=1 shown=dest_screen"},
            "screen=4 picker=0 enc=1 shown=dest_screen");
        // The root forwards -1 unchanged; any row check is left to the controller.
        row("dest row double", 4, false, true, "emit dest_screen row_double_clicked i:-1",
            {"dest_row_double_clicked(-1) screen=4 picker=0 enc=1 shown=dest_screen"},
            "screen=4 picker=0 enc=1 shown=dest_screen");
        row("dest filename", 4, false, true, "emit dest_screen filename_edited s:out.enc",
            {"dest_filename_edited(out.enc) screen=4 picker=0 enc=1 shown=dest_screen"},
            "screen=4 picker=0 enc=1 shown=dest_screen");
        // Progress, result, information, top bar.
        row("progress cancel encrypt", 2, false, true, "emit progress_screen cancel",
            {"cancel_encryption() screen=2 picker=0 enc=1 shown=progress_screen"},
            "screen=2 picker=0 enc=1 shown=progress_screen");
        // The same cancel callback serves both modes.
        row("progress cancel decrypt", 2, false, false, "emit progress_screen cancel",
            {"cancel_encryption() screen=2 picker=0 enc=0 shown=progress_screen"},
            "screen=2 picker=0 enc=0 shown=progress_screen");
        row("new operation", 3, false, true, "emit result_screen new_operation", {},
            "screen=0 picker=0 enc=1 shown=main_screen");
        // New operation lands on screen 0, so a raised picker flag shows the picker there.
        row("new operation to picker", 3, true, true, "emit result_screen new_operation", {},
            "screen=0 picker=1 enc=1 shown=picker_screen");
        row("info back", 5, true, false, "emit info_screen back", {}, "screen=0 picker=1 enc=0 shown=picker_screen");
        // The info button opens the info screen from any screen number, even one that shows
        // nothing, and from the info screen itself.
        row("info button from progress", 2, false, true, "click info_area", {},
            "screen=5 picker=0 enc=1 shown=info_screen");
        row("info button from nowhere", 7, false, true, "click info_area", {},
            "screen=5 picker=0 enc=1 shown=info_screen");
        row("info button on info", 5, false, true, "click info_area", {}, "screen=5 picker=0 enc=1 shown=info_screen");
    }

    void order_contracts() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, enc);
        QFETCH(QString, action);
        QFETCH(QStringList, calls);
        QFETCH(QString, after);

        Root root;
        // Three selected rows, so a row 1 with a remove area exists and the final count has
        // something to lose.
        root.app->selected_items()->set_rows(
            {{"/a", "a", "1 Ko", false}, {"/b", "b", "2 Ko", true}, {"/c", "c", "3 Ko", false}});
        root.app->set_is_encrypt_mode(enc);
        root.app->set_show_picker(picker);
        root.app->set_current_screen(screen);
        settle();
        // Handlers are installed only after the start state is in place, so the log holds only
        // what the action causes.
        root.record_all();

        if (action.startsWith("emit ")) {
            root.emit_signal(action.mid(5));
        } else if (action == "click encrypt_heading") {
            // On the first line of text, not on the card's empty space.
            QQuickItem* card = root.item("encrypt_card");
            QVERIFY(card);
            // 8 pixels above the centre lands on the heading text.
            root.click(card, QPointF(card->width() / 2, card->height() / 2 - 8));
        } else if (action.startsWith("click-corner ")) {
            // mid(13) drops "click-corner "; (4, 4) is just inside the item's top-left corner.
            root.click(root.item(action.mid(13)), QPointF(4, 4));
        } else if (action == "click remove_area_1") {
            QQuickItem* list = root.item("list");
            QVERIFY(list);
            QQuickItem* target = nullptr;
            const auto find_row = [&] {
                // Finds the delegate whose row_index is 1 among the list's content children, then
                // its remove area.
                for (QQuickItem* row : list->property("contentItem").value<QQuickItem*>()->childItems()) {
                    if (row->property("row_index").toInt() == 1) target = find_item(row, "remove_area");
                }
                return target != nullptr;
            };
            // Retries while the event loop runs until that delegate exists.
            QTRY_VERIFY(find_row());
            root.click(target, QPointF(11, 11));
        } else {
            // mid(6) drops "click ", leaving the object name to click at its centre.
            root.click_center(action.mid(6));
        }
        settle();
        // Exact equality, so any extra, missing or reordered callback fails the row.
        QCOMPARE(root.log, calls);
        QCOMPARE(root.state(), after);
        QCOMPARE(root.app->selected_items()->count(), 3);  // the root never edits the selection itself
    }

    // A handler that switches to the result screen while refusing to start wins over
    // the root's switch to the progress screen.
    void controller_switch_in_start_handler_wins() {
        Root root;
        root.app->set_current_screen(4);
        settle();
        // The handler switches to the result screen during the call.
        root.app->on_start_encryption([&] { root.app->set_current_screen(3); });
        // As the contracts show, the root switches to screen 2 before calling start_encryption, so
        // the handler's later switch to screen 3 is what stays.
        root.emit_signal("dest_screen confirm");
        settle();
        QCOMPARE(root.state(), QStringLiteral("screen=3 picker=0 enc=1 shown=result_screen"));
    }

    // The theme button flips the scheme, and every colour of the home screen, its
    // selection panel and the top bar follows at once.
    void theme_button_recolours_everything() {
        Root root;
        root.app->selected_items()->set_rows({{"/a", "a", "1 Ko", false}, {"/b", "b", "", true}});
        settle();
        Palette* palette = root.app->palette();
        // Each pair is one role's light value then its dark value; roles_seen and Slot::role hold
        // indexes into this list.
        const QList<QPair<QRgb, QRgb>> roles = {{0x2563EB, 0x588CFF}, {0xF5F6F8, 0x16171B}, {0xD1D5DB, 0x33353B},
                                                {0xDC2626, 0xF87171}, {0x1A1A1F, 0xE8E9ED}, {0x6B7280, 0x9CA3AF},
                                                {0x16A34A, 0x34D399}, {0xFFFFFF, 0x1F2126}};
        // Remembers a property whose light value matched a role, so it can be read again after
        // each toggle.
        struct Slot {
            QObject* object;
            const char* property;
            int role;
        };
        QList<Slot> bound;
        QSet<int> roles_seen;
        // A std::function, so the lambda can call itself on children.
        const std::function<void(QObject*)> collect = [&](QObject* o) {
            // The toolkit's ready-made widgets keep their own styling.
            if (o->inherits("QQuickControl")) return;
            for (const char* name : {"color", "fillColor", "strokeColor"}) {
                const QVariant v = o->property(name);
                // Skips properties that are missing or not colours; a missing property reads as an
                // invalid QVariant.
                if (v.typeId() != QMetaType::QColor) continue;
                const QColor c = v.value<QColor>();
                for (int r = 0; r < roles.size(); ++r) {
                    // Only fully opaque colours count; a translucent colour with the same RGB is
                    // not bound.
                    if (c.alpha() == 255 && c.rgb() == QColor(roles[r].first).rgb()) {
                        bound.append({o, name, r});
                        roles_seen.insert(r);
                    }
                }
            }
            // A border is a separate object with its own colour, so it is visited as well.
            if (auto* pen = o->property("border").value<QObject*>()) collect(pen);
            if (auto* item = qobject_cast<QQuickItem*>(o)) {
                // Visual children are reached through childItems.
                for (QQuickItem* child : item->childItems()) collect(child);
            }
            for (QObject* child : o->children()) {
                // Only non-item QObject children are taken here; items are already reached through
                // childItems, so none is visited twice.
                if (!qobject_cast<QQuickItem*>(child)) collect(child);
            }
        };
        collect(root.app->window()->contentItem());
        // background, border, danger, foreground, muted, surface are all in use here.
        QCOMPARE(roles_seen, (QSet<int>{1, 2, 3, 4, 5, 7}));
        QCOMPARE(root.app->window()->color(), QColor(0xF5F6F8));

        // Each click on the theme area flips the scheme.
        root.click_center("theme_area");
        QCOMPARE(palette->dark(), true);
        QCOMPARE(root.app->window()->color(), QColor(0x16171B));
        // Every bound property now holds its role's dark value.
        for (const Slot& s : bound) {
            QCOMPARE(s.object->property(s.property).value<QColor>().rgb(), QColor(roles[s.role].second).rgb());
        }
        root.click_center("theme_area");
        QCOMPARE(palette->dark(), false);
        // The second click restores every light value.
        for (const Slot& s : bound) {
            QCOMPARE(s.object->property(s.property).value<QColor>().rgb(), QColor(roles[s.role].first).rgb());
        }
    }
};

// The root window needs a GUI application, hence QTEST_MAIN rather than the guiless form.
QTEST_MAIN(AppRootTest)
#include "app_root_test.moc"
