// The selection: click sequences of the file picker, validation, removal, files
// dropped on the real window, and the release that ends a double click.
#include <QFileInfo>
#include <QMimeData>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <filesystem>

#include "app.h"
#include "controller.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// One pointer release on the picker: a row index and whether Control and Shift were held.
struct Click {
    int row;
    bool control;
    bool shift;
};

// Joins the indices of selected rows in model order with commas, e.g. rows 2 and 3 give "2,3"; no
// selected row gives the empty string.
QString ticked(const FileEntryModel* model) {
    QStringList out;
    for (int i = 0; i < model->size(); ++i)
        if (model->at(i).selected) out << QString::number(i);
    return out.join(",");
}

// The paths of the validated selection, in list order.
QStringList selection_paths(const App& app) {
    QStringList out;
    for (const SelectedItem& item : app.selected_items()->rows()) out << item.path;
    return out;
}

// Writes size bytes of 'x'; the default of 4 gives the "4 o" size label checked later.
void touch(const QString& path, int size = 4) { test_support::write_file(path.toStdString(), std::string(size, 'x')); }

// A folder of seven files f0 .. f6, listed in the picker.
struct Listed {
    // Members are constructed in declaration order, so the folder exists before the App, and the
    // App before the Controller that takes it.
    QTemporaryDir dir;
    App app;
    controller::Controller control{app};
    Listed() {
        // The files are created before navigating so the listing holds seven rows; the tests take
        // row i to be file fi.
        for (int i = 0; i < 7; ++i) touch(dir.path() + "/f" + QString::number(i));
        app.picker_navigate(dir.path());
    }
    QString path(int i) const { return dir.path() + "/f" + QString::number(i); }
};

}  // namespace

// Needed so QList<Click> can be a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(QList<Click>)

class ControllerSelectionTest : public QObject {
    Q_OBJECT

private slots:
    void click_sequences_data() {
        QTest::addColumn<QList<Click>>("clicks");
        QTest::addColumn<QString>("ticked");
        // The expected anchor is compared through value_or(-1), so -1 stands for no anchor.
        QTest::addColumn<int>("anchor");  // -1: none
        const bool N = false, Y = true;
        // Control clicks tick 3 and 5; a plain click on 3 then unticks everything else and moves
        // the anchor to 3.
        QTest::newRow("plain click keeps only its row")
            << QList<Click>{{1, N, N}, {3, Y, N}, {5, Y, N}, {3, N, N}} << "3" << 3;
        // Control on the already ticked row 2 unticks it yet still moves the anchor there, leaving
        // only 4 ticked.
        QTest::newRow("control toggles and moves the anchor")
            << QList<Click>{{2, N, N}, {4, Y, N}, {2, Y, N}} << "4" << 2;
        QTest::newRow("control on unticked ticks") << QList<Click>{{6, Y, N}} << "6" << 6;
        // With no anchor, Shift acts as a plain click on row 4 and sets the anchor there.
        QTest::newRow("shift without anchor") << QList<Click>{{4, N, Y}} << "4" << 4;
        // Shift fills from the anchor 2 to 5, then to 0 without clearing 3..5 and without moving
        // the anchor, giving 0..5.
        QTest::newRow("shift range, then the other way")
            << QList<Click>{{2, N, N}, {5, N, Y}, {0, N, Y}} << "0,1,2,3,4,5" << 2;
        // Control ticks 6 and 2 (anchor 2); Shift on 4 adds 2..4 and keeps 6.
        QTest::newRow("shift keeps ticks outside the range")
            << QList<Click>{{6, Y, N}, {2, Y, N}, {4, N, Y}} << "2,3,4,6" << 2;
        // Control together with Shift is handled as Shift: the range 1..3 from anchor 1.
        QTest::newRow("shift with control is shift") << QList<Click>{{1, N, N}, {3, Y, Y}} << "1,2,3" << 1;
        // -1, 7 (one past the last of seven rows) and 100 are all ignored, leaving row 2 ticked
        // and the anchor at 2.
        QTest::newRow("invalid rows change nothing")
            << QList<Click>{{2, N, N}, {-1, N, N}, {7, Y, N}, {100, N, Y}} << "2" << 2;
    }
    void click_sequences() {
        QFETCH(QList<Click>, clicks);
        QFETCH(QString, ticked);
        QFETCH(int, anchor);
        Listed l;
        for (const Click& c : clicks) l.app.picker_row_pointer(c.row, c.control, c.shift);
        QCOMPARE(::ticked(l.app.picker_entries()), ticked);
        QCOMPARE(l.control.picker().range_anchor.value_or(-1), anchor);
        // The count must equal the number of ticked rows: commas plus one, or 0 when none is
        // ticked.
        QCOMPARE(l.app.picker_selected_count(), int(ticked.isEmpty() ? 0 : ticked.count(',') + 1));
    }

    void invalid_row_does_not_recount() {
        Listed l;
        l.app.picker_row_pointer(1, false, false);
        // The count is forced to 42 so any recount would show; an invalid row must leave it
        // untouched.
        l.app.set_picker_selected_count(42);
        l.app.picker_row_pointer(-1, false, false);
        QCOMPARE(l.app.picker_selected_count(), 42);
    }

    // Row 4 is ticked before row 1, yet the selection lists f1 first: validation follows listing
    // order, not tick order.
    void validate_in_listing_order_without_duplicates() {
        Listed l;
        l.app.picker_row_pointer(4, true, false);
        l.app.picker_row_pointer(1, true, false);
        l.app.picker_validate();
        QCOMPARE(selection_paths(l.app), (QStringList{l.path(1), l.path(4)}));
        QCOMPARE(l.app.selected_items()->at(0).name, QStringLiteral("f1"));
        QCOMPARE(l.app.selected_items()->at(0).size_label, QStringLiteral("4 o"));
        QVERIFY(!l.app.selected_items()->at(0).is_dir);
        // Ticks and count stay; validating again adds nothing.
        QCOMPARE(l.app.picker_selected_count(), 2);
        // Both paths are already in the selection, so a second validation adds nothing.
        l.app.picker_validate();
        QCOMPARE(l.app.selected_items()->size(), 2);

        // A ticked file deleted since the listing is skipped silently.
        l.app.picker_row_pointer(6, true, false);
        // Row 6 is ticked while its file still exists, then deleted, so validation meets a missing
        // path and adds no row.
        QVERIFY(QFile::remove(l.path(6)));
        l.app.picker_validate();
        QCOMPARE(l.app.selected_items()->size(), 2);
    }

    void paths_are_compared_as_written() {
        Listed l;
        const fs::path dir = l.dir.path().toStdString();
        // Duplicates are detected by the path text as written: the two dir / "f0" collapse to one,
        // "dir/" and "dir//" stay as two entries, and the absent path is dropped.
        controller::add_paths_to_selection(l.control.picker(), {dir / "f0", dir / "f0", fs::path(dir.string() + "/"),
                                                                fs::path(dir.string() + "//"), dir / "absent"});
        QCOMPARE(selection_paths(l.app), (QStringList{l.path(0), l.dir.path() + "/", l.dir.path() + "//"}));
        // Row 1 is the folder written with a trailing slash; a folder gets a fixed size label
        // instead of a byte count.
        QVERIFY(l.app.selected_items()->at(1).is_dir);
        QCOMPARE(l.app.selected_items()->at(1).size_label, QString::fromUtf8("\xE2\x80\x94"));
    }

    void remove_rows() {
        Listed l;
        for (int i = 0; i < 3; ++i) l.app.picker_row_pointer(i, true, false);
        l.app.picker_validate();
        // 3 is one past the last of three rows and -1 is negative; both are ignored.
        l.app.remove_selected_item(3);
        l.app.remove_selected_item(-1);
        QCOMPARE(l.app.selected_items()->size(), 3);
        // Removing the last row, then the first, leaves only f1.
        l.app.remove_selected_item(2);
        QCOMPARE(selection_paths(l.app), (QStringList{l.path(0), l.path(1)}));
        l.app.remove_selected_item(0);
        QCOMPARE(selection_paths(l.app), (QStringList{l.path(1)}));
    }

    void double_click_into_a_folder_ticks_nothing_there() {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath("a_folder");
        touch(dir.path() + "/a_folder/inside.txt");
        touch(dir.path() + "/z.txt");
        App app;
        controller::Controller control(app);
        app.picker_navigate(dir.path());
        // What the row raises for a double click on row 0: its first release, the
        // double click, then the second release.
        app.picker_row_pointer(0, false, false);
        // Emulates the row's event order for a double click: first release, double click, second
        // release; the second release must not tick row 0 inside the folder just entered.
        app.picker_row_double_clicked(0);
        app.picker_row_pointer(0, false, false);
        QCOMPARE(app.picker_path_input(), dir.path() + "/a_folder");
        QCOMPARE(ticked(app.picker_entries()), QString());
        QCOMPARE(app.picker_selected_count(), 0);
        // The next click is a click again, also without returning to the event loop.
        app.picker_row_pointer(0, false, false);
        QCOMPARE(ticked(app.picker_entries()), QStringLiteral("0"));

        // A double click on a file enters nothing: its release ticks as usual.
        app.picker_go_up();
        // Row 1 of the parent is z.txt; a double click on a file enters nothing, so its release
        // ticks the row.
        app.picker_row_double_clicked(1);
        app.picker_row_pointer(1, false, false);
        QCOMPARE(ticked(app.picker_entries()), QStringLiteral("1"));

        // A double click that was not followed by its release is forgotten by the
        // next pass of the event loop.
        app.picker_row_double_clicked(0);
        // A pass of the event loop drops the pending double click, so the next release ticks as an
        // ordinary click.
        QCoreApplication::processEvents();
        app.picker_row_pointer(0, false, false);
        QCOMPARE(ticked(app.picker_entries()), QStringLiteral("0"));
    }

    void drops_on_the_window() {
        QTemporaryDir dir;
        for (const char* n : {"c.txt", "a.txt", "b.txt"}) touch(dir.path() + "/" + n);
        // App::create builds the window that receives the drag events, which the
        // default-constructed App used elsewhere does not provide.
        auto created = App::create();
        QVERIFY(created.has_value());
        App& app = **created;
        controller::Controller control(app);
        QQuickWindow* window = app.window();
        // A non-home screen is set so the last check shows a drop does not switch screens.
        app.set_current_screen(1);  // any screen

        auto drop = [&](const QStringList& files) {
            QMimeData mime;
            QList<QUrl> urls;
            for (const QString& f : files) urls << QUrl::fromLocalFile(f);
            mime.setUrls(urls);
            QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            // Clears the accepted flag first, so isAccepted afterwards reflects only the window's
            // answer.
            enter.ignore();
            QCoreApplication::sendEvent(window, &enter);
            QVERIFY(enter.isAccepted());  // otherwise the platform refuses the drop
            QDropEvent event(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &event);
        };
        const QString c = dir.path() + "/c.txt", a = dir.path() + "/a.txt", b = dir.path() + "/b.txt";
        // Each drop reaches the list as one insertion, however many items it holds.
        QSignalSpy inserted(app.selected_items(), &QAbstractItemModel::rowsInserted);
        // c appears twice; the selection keeps first-seen order c, a, b.
        drop({c, a, b, c});
        QCOMPARE(selection_paths(app), (QStringList{c, a, b}));
        QCOMPARE(inserted.count(), 1);
        // a is already selected, the missing path is skipped and the folder given twice is kept
        // once: one new row, one insertion.
        drop({a, dir.path() + "/missing", dir.path(), dir.path()});
        QCOMPARE(selection_paths(app), (QStringList{c, a, b, dir.path()}));
        QCOMPARE(inserted.count(), 2);
        // Nothing new is added, so no insertion signal is emitted and the count stays 2.
        drop({b, dir.path() + "/missing"});
        QCOMPARE(inserted.count(), 2);
        QCOMPARE(app.current_screen(), 1);
    }

    // What the platform tells the source is the accepted action of the enter, move and
    // drop events after the window has handled them: never a move, which would make the
    // source delete the user's original.
    void drops_are_copies_data() {
        QTest::addColumn<Qt::DropActions>("offered");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<Qt::DropAction>("answer");  // IgnoreAction: refused
        QTest::newRow("copy") << Qt::DropActions(Qt::CopyAction) << Qt::KeyboardModifiers() << Qt::CopyAction;
        QTest::newRow("copy or move") << (Qt::CopyAction | Qt::MoveAction) << Qt::KeyboardModifiers() << Qt::CopyAction;
        QTest::newRow("copy or move, shift proposes the move")
            << (Qt::CopyAction | Qt::MoveAction) << Qt::KeyboardModifiers(Qt::ShiftModifier) << Qt::CopyAction;
        // Copy is not offered, so the window answers with the offered link rather than the move.
        QTest::newRow("link or move") << (Qt::LinkAction | Qt::MoveAction) << Qt::KeyboardModifiers() << Qt::LinkAction;
        // A move-only offer leaves nothing acceptable, so the drag is refused.
        QTest::newRow("move only") << Qt::DropActions(Qt::MoveAction) << Qt::KeyboardModifiers() << Qt::IgnoreAction;
    }
    void drops_are_copies() {
        QFETCH(Qt::DropActions, offered);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(Qt::DropAction, answer);
        QTemporaryDir dir;
        const QString file = dir.path() + "/original.txt";
        touch(file);
        auto created = App::create();
        QVERIFY(created.has_value());
        App& app = **created;
        controller::Controller control(app);
        QQuickWindow* window = app.window();

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(file)});
        const bool accepted = answer != Qt::IgnoreAction;
        QDragEnterEvent enter(QPoint(10, 10), offered, &mime, Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(window, &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        if (accepted) QCOMPARE(enter.dropAction(), answer);
        QDragMoveEvent move(QPoint(12, 12), offered, &mime, Qt::LeftButton, modifiers);
        // The move event starts accepted, as the platform carries over the enter answer; the
        // window must still set its own answer.
        move.accept();  // the platform's answer to the enter, carried over
        QCoreApplication::sendEvent(window, &move);
        QCOMPARE(move.isAccepted(), accepted);
        if (accepted) QCOMPARE(move.dropAction(), answer);
        QDropEvent drop(QPointF(12, 12), offered, &mime, Qt::LeftButton, modifiers);
        QCoreApplication::sendEvent(window, &drop);
        QCOMPARE(drop.isAccepted(), accepted);
        if (accepted) QCOMPARE(drop.dropAction(), answer);
        // A refused drop must leave the selection empty.
        QCOMPARE(selection_paths(app), accepted ? QStringList{file} : QStringList{});
        // Whatever the answer, the dragged file must still exist.
        QVERIFY(QFileInfo::exists(file));
    }
};

// QTEST_MAIN rather than the guiless form, since these tests create a QQuickWindow.
QTEST_MAIN(ControllerSelectionTest)
#include "controller_selection_test.moc"
