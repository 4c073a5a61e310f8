// The whole road through the real window, the real controller and the real engine:
// files dropped on the window (and later ticked in the file picker) are encrypted into a
// .enc file in a folder chosen on the destination screen, then decrypted back into a
// tree that must be byte-identical to the inputs.
#include <QDir>
#include <QDropEvent>
#include <QGuiApplication>
#include <QStyleHints>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <filesystem>
#include <map>
#include <string>

#include "app.h"
#include "controller.h"
#include "root_window.h"
#include "test_files.h"

// Drives the application's real window with synthetic mouse clicks, key presses and drag-and-drop
// events, and after each step checks both the texts on screen and the state the App exposes.
// QtTest runs the private slots in declaration order, and they share one App, one Controller and
// one temporary tree: encrypt_dropped_inputs leaves archive.enc in the input folder, and the later
// decryption slots select it. Each helper that clicks or types ends with settle(), so every check
// sees the window after queued events and deferred deletions have run. Each decryption is judged
// by comparing a snapshot of the output tree with the snapshot taken of the inputs.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace fs = std::filesystem;

namespace {

// Milliseconds, as QTRY_COMPARE_WITH_TIMEOUT takes them, so save_and_wait polls the screen index
// for up to five minutes.
constexpr int kOperationTimeout = 300000;  // Argon2id at full cost, under sanitizers too
// Used both to encrypt and to decrypt; unlike "motdepasse", it passes the length and score checks
// in enter_new_password.
const QString kStrong = QStringLiteral("Tr0mbone-Velours-Cadran-42!");

using test_support::pseudo_random_bytes;
using test_support::read_file;
using test_support::write_file;

// Relative path -> "dir" or the file's bytes, for a byte-for-byte comparison of trees.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::vector<std::string>& names) {
    // Directories map to "dir" and files to "file:" plus their bytes, so a file whose content is
    // "dir" cannot pass for a folder. Keys are relative to root and use forward slashes, so trees
    // rooted in different folders compare equal. A name that does not exist is left out instead of
    // failing here.
    std::map<std::string, std::string> out;
    for (const std::string& name : names) {
        const fs::path top = root / name;
        if (fs::is_directory(top)) {
            out[name] = "dir";
            for (const auto& e : fs::recursive_directory_iterator(top)) {
                const std::string rel = fs::relative(e.path(), root).generic_string();
                out[rel] = e.is_directory() ? std::string("dir") : "file:" + read_file(e.path());
            }
        } else if (fs::exists(top)) {
            out[name] = "file:" + read_file(top);
        }
    }
    return out;
}

}  // namespace

// Holds the application under test from one slot to the next; in_ and out_ are the input and first
// output folders inside tmp_, and inputs_ is the snapshot that every decryption is compared with.
class EndToEndTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<App> app_;
    std::unique_ptr<controller::Controller> control_;
    QTemporaryDir tmp_;
    fs::path in_;
    fs::path out_;
    std::map<std::string, std::string> inputs_;

    QQuickWindow* window() const { return app_->window(); }
    // item() searches the whole window and within() searches only below the named screen item, so
    // the same child name can exist on several screens.
    QQuickItem* item(const QString& name) const { return find_visible_item(window()->contentItem(), name); }
    QQuickItem* within(const QString& screen, const QString& name) const {
        return find_visible_item(item(screen), name);
    }
    QString text_of(const QString& screen, const QString& name) const {
        QQuickItem* it = within(screen, name);
        // A missing item yields a placeholder that names it, so a failing QCOMPARE prints which
        // element was absent instead of an empty string.
        return it ? it->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
    }

    // Runs queued events, then sends the deferred deletions explicitly, then runs the events those
    // deletions queued, so a screen replaced after a click is gone before the next lookup.
    static void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // With a negative x the point is the item's centre; otherwise x is a distance from the left
    // edge, e.g. a 600-wide row clicked with x = 200 is hit 200 px in, at half its height, and
    // mapped to window coordinates.
    QPoint centre(QQuickItem* it, qreal x = -1) const {
        return it->mapToScene(QPointF(x < 0 ? it->width() / 2 : x, it->height() / 2)).toPoint();
    }
    // QVERIFY here returns only from this helper: the failure is recorded, but the calling slot
    // carries on unless it checks QTest::currentTestFailed(). A disabled item fails the check
    // rather than taking a click that does nothing.
    void click(QQuickItem* it, Qt::KeyboardModifiers mods = Qt::NoModifier, qreal x = -1) {
        QVERIFY(it != nullptr);
        QVERIFY(it->isEnabled());
        QTest::mouseClick(window(), Qt::LeftButton, mods, centre(it, x));
        settle();
    }
    void click(const QString& screen, const QString& name) {
        QQuickItem* it = within(screen, name);
        QVERIFY2(it != nullptr, qPrintable(screen + "/" + name));
        click(it);
    }
    // Focuses a text field and replaces its text by typing.
    void type_into(const QString& screen, const QString& name, const QString& text) {
        // The click 20 px in from the left edge focuses the field, and Ctrl+A then Delete empty
        // it, so the typed text replaces the old text instead of being appended.
        QQuickItem* field = within(screen, name);
        QVERIFY2(field != nullptr, qPrintable(screen + "/" + name));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre(field, 20));
        QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window(), Qt::Key_Delete);
        for (const QChar ch : text) {
            // Key codes for ASCII, the text alone for the rest ("é" in the folder names).
            const Qt::Key key = ch.unicode() < 128 ? Qt::Key(ch.toUpper().unicode()) : Qt::Key_unknown;
            QTest::sendKeyEvent(QTest::Click, window(), key, QString(ch), Qt::NoModifier);
        }
        settle();
        // Checks that the field holds exactly the typed string, which also catches any character
        // the field refused.
        QCOMPARE(field->property("text").toString(), text);
    }
    QQuickItem* list_row(const QString& screen, int row) {
        // Asks the QML list for a row's delegate through its itemAtIndex method; delegate stays
        // null if the call fails, and the view also returns null for a row it has not
        // instantiated.
        QQuickItem* list = within(screen, QStringLiteral("entry_list"));
        if (list == nullptr) return nullptr;
        QQuickItem* delegate = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, delegate), Q_ARG(int, row));
        return delegate;
    }
    // Linear search that returns the first row with that name, or -1.
    static int row_named(const FileEntryModel* model, const QString& name) {
        for (int i = 0; i < model->size(); ++i)
            if (model->at(i).name == name) return i;
        return -1;
    }

    void drop(const std::vector<fs::path>& paths) {
        // Imitates a real drag: an enter event and then a drop, both at the window's centre with a
        // copy action and the file URLs of the given paths.
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const fs::path& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
        mime->setUrls(urls);
        const QPointF at(window()->width() / 2.0, window()->height() / 2.0);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &enter);
        QDropEvent dropped(at, Qt::CopyAction, mime, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window(), &dropped);
        // sendEvent delivers synchronously, so once both calls return the events no longer use the
        // mime data.
        delete mime;
        settle();
    }

    void clear_selection() {
        // Removes one selected item per click on remove_area and checks that the count drops by
        // exactly one, e.g. three items take three clicks.
        while (app_->selected_items()->size() > 0) {
            const int before = app_->selected_items()->size();
            // The next row slides under the pointer: wait, so that this is not a double click.
            QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
            click(within(QStringLiteral("main_screen"), QStringLiteral("remove_area")));
            // Stops at the first failed click, so that failure, not a follow-on count mismatch, is
            // the one reported.
            if (QTest::currentTestFailed()) return;
            QCOMPARE(app_->selected_items()->size(), before - 1);
        }
    }

    // Password screen in encrypt mode: a weak password keeps "Continuer" off, a strong one
    // and its confirmation turn it on.
    void enter_new_password() {
        const QString s = QStringLiteral("password_screen");
        type_into(s, QStringLiteral("password_field"), QStringLiteral("motdepasse"));
        QVERIFY(!within(s, QStringLiteral("proceed_button"))->isEnabled());
        // The length check already fails for the weak password, so the disabled button is not only
        // due to the missing confirmation.
        QVERIFY(!app_->password_meets_length());
        type_into(s, QStringLiteral("password_field"), kStrong);
        QVERIFY(app_->password_meets_length());
        QVERIFY(app_->password_meets_score());
        QVERIFY(!within(s, QStringLiteral("proceed_button"))->isEnabled());  // not confirmed yet
        type_into(s, QStringLiteral("confirm_field"), kStrong);
        QVERIFY(within(s, QStringLiteral("proceed_button"))->isEnabled());
    }

    void decrypt_with(const QString& password) {
        // Goes from home to the password screen (index 1) and then to the destination screen
        // (index 4); a wrong password is accepted here and shows only in the result after saving.
        click(QStringLiteral("main_screen"), QStringLiteral("decrypt_card"));
        QCOMPARE(app_->current_screen(), 1);
        type_into(QStringLiteral("password_screen"), QStringLiteral("password_field"), password);
        click(QStringLiteral("password_screen"), QStringLiteral("proceed_button"));
        QCOMPARE(app_->current_screen(), 4);
    }

    void save_and_wait(const QString& expected_title) {
        // The operation runs while the test polls; index 3 is the result screen, whose title
        // reports success or failure.
        click(QStringLiteral("dest_screen"), QStringLiteral("save_button"));
        QTRY_COMPARE_WITH_TIMEOUT(app_->current_screen(), 3, kOperationTimeout);
        settle();
        QCOMPARE(text_of(QStringLiteral("result_screen"), QStringLiteral("title_text")), expected_title);
    }

    void new_operation() {
        // Returns to the home screen (index 0); later slots check that the selection survives this
        // step.
        click(QStringLiteral("result_screen"), QStringLiteral("new_operation_button"));
        QCOMPARE(app_->current_screen(), 0);
    }

private slots:
    void initTestCase() {
        // Builds an input tree with a non-ASCII folder name, a file just over 2 MiB, a nested
        // non-ASCII file name and an empty folder, so the round trip covers large data, Unicode
        // paths and empty directories.
        QVERIFY(tmp_.isValid());
        const fs::path root = tmp_.path().toStdString();
        in_ = root / "entrées";
        out_ = root / "sortie";
        fs::create_directories(out_);
        // sortie2 is reached only later, by navigating on the destination screen.
        fs::create_directories(root / "sortie2");
        fs::create_directories(in_ / "dossier" / "sous");
        write_file(in_ / "a.txt", "premier fichier\n");
        write_file(in_ / "b.bin", pseudo_random_bytes(2 * 1024 * 1024 + 123, 7));  // three chunks
        write_file(in_ / "dossier" / "c.txt", std::string(100000, 'c'));
        write_file(in_ / "dossier" / "sous" / "d é.dat", pseudo_random_bytes(4096, 9));
        fs::create_directories(in_ / "dossier" / "vide");
        inputs_ = snapshot(in_, {"a.txt", "b.bin", "dossier"});
        // Seven keys: a.txt, b.bin, dossier, dossier/c.txt, dossier/sous, dossier/sous/d é.dat and
        // dossier/vide.
        QCOMPARE(inputs_.size(), std::size_t(7));

        auto created = App::create();
        // The error text is built only when creation failed, and it is shown with the failed
        // check.
        QVERIFY2(created.has_value(), created ? "" : qPrintable(created.error()));
        app_ = std::move(*created);
        control_ = std::make_unique<controller::Controller>(*app_);
        window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    void cleanupTestCase() {
        // The controller is shut down and destroyed before the app it was built on.
        if (control_) control_->shutdown();
        control_.reset();
        app_.reset();
    }

    // Dropped inputs, weak then strong password, the proposed name, "Enregistrer".
    void encrypt_dropped_inputs() {
        // Three top-level items: the folder counts as one selected item, however many files it
        // holds.
        drop({in_ / "a.txt", in_ / "b.bin", in_ / "dossier"});
        QCOMPARE(app_->selected_items()->size(), 3);
        click(QStringLiteral("main_screen"), QStringLiteral("encrypt_card"));
        QCOMPARE(app_->current_screen(), 1);
        enter_new_password();
        click(QStringLiteral("password_screen"), QStringLiteral("proceed_button"));
        QCOMPARE(app_->current_screen(), 4);

        const QString d = QStringLiteral("dest_screen");
        QCOMPARE(text_of(d, QStringLiteral("title")), QStringLiteral("Enregistrer l'archive chiffrée"));
        QCOMPARE(text_of(d, QStringLiteral("name_field")), QStringLiteral("archive.enc"));
        // The proposed destination is the inputs' own folder, whose listing must already show
        // dossier.
        QCOMPARE(fs::path(text_of(d, QStringLiteral("path_field")).toStdString()), in_);
        QVERIFY(row_named(app_->dest_entries(), QStringLiteral("dossier")) >= 0);

        save_and_wait(QStringLiteral("✅  Chiffrement réussi"));
        QVERIFY(fs::is_regular_file(in_ / "archive.enc"));
        // temp_leftovers must find nothing in in_ once the archive is written.
        QVERIFY(test_support::temp_leftovers(in_).empty());
    }

    // An unsafe name typed in the field is refused on the destination screen, and the
    // field then shows the name that the next "Enregistrer" would use.
    void unsafe_name_is_refused_on_the_destination_screen() {
        // The selection from the previous slot is still there, so encrypt_card is clicked without
        // dropping again.
        new_operation();
        click(QStringLiteral("main_screen"), QStringLiteral("encrypt_card"));
        enter_new_password();
        click(QStringLiteral("password_screen"), QStringLiteral("proceed_button"));
        // A name with a separator would put the archive in a subfolder in_/sous, which must not be
        // created.
        type_into(QStringLiteral("dest_screen"), QStringLiteral("name_field"), QStringLiteral("sous/x.enc"));
        click(QStringLiteral("dest_screen"), QStringLiteral("save_button"));
        settle();
        // Stays on the destination screen (index 4), with an error set and its error line shown.
        QCOMPARE(app_->current_screen(), 4);
        QVERIFY(!app_->dest_error().isEmpty());
        QVERIFY(within(QStringLiteral("dest_screen"), QStringLiteral("error_line")) != nullptr);
        QVERIFY(!fs::exists(in_ / "sous"));
        QVERIFY(test_support::temp_leftovers(in_).empty());
        // Read while the destination screen is still shown but compared only at the end, so the
        // app is back on the home screen, where the next slot starts, before a mismatch can end
        // this slot.
        const QString shown = text_of(QStringLiteral("dest_screen"), QStringLiteral("name_field"));
        // Cancel out: back to the password screen, then home.
        click(QStringLiteral("dest_screen"), QStringLiteral("cancel_button"));
        QCOMPARE(app_->current_screen(), 1);
        click(QStringLiteral("password_screen"), QStringLiteral("back_button"));
        QCOMPARE(app_->current_screen(), 0);
        // The refusal re-creates the destination screen, whose field starts from dest_filename:
        // it must show the refused name the controller still holds.
        QCOMPARE(shown, QStringLiteral("sous/x.enc"));
    }

    // Only the .enc selected, wrong password, then the right one, into another folder typed
    // in the destination's path field.
    void decrypt_into_typed_folder() {
        // Tolerates a previous slot that ended on the result screen, then requires the home
        // screen.
        if (app_->current_screen() == 3) new_operation();
        QCOMPARE(app_->current_screen(), 0);
        // Removes the three earlier inputs so that only archive.enc gets selected.
        clear_selection();
        drop({in_ / "archive.enc"});
        QCOMPARE(app_->selected_items()->size(), 1);

        decrypt_with(QStringLiteral("pas le bon mot de passe"));
        const QString d = QStringLiteral("dest_screen");
        QCOMPARE(text_of(d, QStringLiteral("title")), QStringLiteral("Choisir le dossier de destination"));
        // The proposed output name is the archive's stem followed by _dechiffre.
        QCOMPARE(text_of(d, QStringLiteral("name_field")), QStringLiteral("archive_dechiffre"));
        type_into(d, QStringLiteral("path_field"), QString::fromStdString(out_.string()));
        // Return commits the typed path, after which dest_path_input holds out_.
        QTest::keyClick(window(), Qt::Key_Return);
        settle();
        QCOMPARE(fs::path(app_->dest_path_input().toStdString()), out_);
        save_and_wait(QStringLiteral("❌  Mot de passe incorrect"));
        // A wrong password leaves out_ empty: no partial output and no temporary file.
        QVERIFY(fs::is_empty(out_));

        new_operation();
        // The selection survives new_operation, so the same archive is decrypted again.
        QCOMPARE(app_->selected_items()->size(), 1);
        decrypt_with(kStrong);
        type_into(d, QStringLiteral("path_field"), QString::fromStdString(out_.string()));
        QTest::keyClick(window(), Qt::Key_Return);
        settle();
        save_and_wait(QStringLiteral("✅  Déchiffrement réussi"));
        // The folder archive_dechiffre inside out_ must give the same seven-key snapshot as the
        // inputs.
        QCOMPARE(snapshot(out_ / "archive_dechiffre", {"a.txt", "b.bin", "dossier"}), inputs_);
        QVERIFY(test_support::temp_leftovers(out_).empty());
        QVERIFY(test_support::temp_leftovers(in_).empty());
    }

    // The same round trip with the inputs ticked in the file picker (click, shift-click,
    // control-click), a name typed in the field, and a destination folder entered with the
    // up button and a double click.
    void round_trip_through_the_file_picker() {
        // The previous slot ends on the result screen, so new_operation leads home before the
        // selection is cleared.
        new_operation();
        clear_selection();
        click(QStringLiteral("main_screen"), QStringLiteral("browse_button"));
        QVERIFY(app_->show_picker());
        const QString p = QStringLiteral("picker_screen");
        QVERIFY(item(p) != nullptr);
        // The picker is pointed at in_, which by now also holds archive.enc.
        type_into(p, QStringLiteral("path_field"), QString::fromStdString(in_.string()));
        QTest::keyClick(window(), Qt::Key_Return);
        settle();
        QCOMPARE(app_->picker_error(), QString());
        const FileEntryModel* entries = app_->picker_entries();
        const int dossier = row_named(entries, QStringLiteral("dossier"));
        const int a = row_named(entries, QStringLiteral("a.txt"));
        const int b = row_named(entries, QStringLiteral("b.bin"));
        QCOMPARE(dossier, 0);  // folders first
        QCOMPARE(a, 1);

        // Each row is clicked 200 px in from its left edge. The plain click on a.txt selects 1,
        // the shift-click on dossier extends the selection over rows 0–1 for 2, and the
        // control-click adds b.bin for 3.
        click(list_row(p, a), Qt::NoModifier, 200);
        QCOMPARE(app_->picker_selected_count(), 1);
        click(list_row(p, dossier), Qt::ShiftModifier, 200);
        QCOMPARE(app_->picker_selected_count(), 2);
        click(list_row(p, b), Qt::ControlModifier, 200);
        QCOMPARE(app_->picker_selected_count(), 3);
        QCOMPARE(text_of(p, QStringLiteral("summary")), QStringLiteral("3 élément(s) sélectionné(s)"));
        QVERIFY(entries->at(a).selected && entries->at(b).selected && entries->at(dossier).selected);
        // archive.enc stays unselected, so the control-click added b.bin alone.
        QVERIFY(!entries->at(row_named(entries, QStringLiteral("archive.enc"))).selected);

        click(p, QStringLiteral("validate_button"));
        // Validating closes the picker and turns its three ticks into the main selection.
        QVERIFY(!app_->show_picker());
        QCOMPARE(app_->selected_items()->size(), 3);

        click(QStringLiteral("main_screen"), QStringLiteral("encrypt_card"));
        enter_new_password();
        click(QStringLiteral("password_screen"), QStringLiteral("proceed_button"));
        const QString d = QStringLiteral("dest_screen");
        QCOMPARE(text_of(d, QStringLiteral("name_field")), QStringLiteral("archive.enc"));
        // clear_icon holds the name field itself; the clear icon is then looked up inside it.
        QQuickItem* clear_icon = within(d, QStringLiteral("name_field"));
        QVERIFY(clear_icon != nullptr);
        click(find_visible_item(clear_icon, QStringLiteral("clear_icon")));
        // An empty name disables saving.
        QVERIFY(!within(d, QStringLiteral("save_button"))->isEnabled());
        type_into(d, QStringLiteral("name_field"), QStringLiteral("second.enc"));
        save_and_wait(QStringLiteral("✅  Chiffrement réussi"));
        QVERIFY(fs::is_regular_file(in_ / "second.enc"));
        QVERIFY(test_support::temp_leftovers(in_).empty());

        // Decrypt second.enc, picked with a single click.
        new_operation();
        clear_selection();
        // No path is typed this time, so the picker must still list in_, where second.enc was just
        // written.
        click(QStringLiteral("main_screen"), QStringLiteral("browse_button"));
        const int second = row_named(app_->picker_entries(), QStringLiteral("second.enc"));
        QVERIFY(second >= 0);
        click(list_row(p, second), Qt::NoModifier, 200);
        QCOMPARE(app_->picker_selected_count(), 1);
        click(p, QStringLiteral("validate_button"));
        QCOMPARE(app_->selected_items()->size(), 1);

        decrypt_with(kStrong);
        QCOMPARE(text_of(d, QStringLiteral("name_field")), QStringLiteral("second_dechiffre"));
        // The up button moves the destination to the parent of in_, the temporary root that holds
        // sortie and sortie2.
        click(within(d, QStringLiteral("up_button")));
        const fs::path root = in_.parent_path();
        QCOMPARE(fs::path(app_->dest_path_input().toStdString()), root);
        const int target = row_named(app_->dest_entries(), QStringLiteral("sortie2"));
        QVERIFY(target >= 0);
        QQuickItem* row = list_row(d, target);
        QVERIFY(row != nullptr);
        // A double click on the sortie2 row enters that folder, and the name field keeps its
        // proposed value.
        QTest::mouseDClick(window(), Qt::LeftButton, Qt::NoModifier, centre(row, 200));
        settle();
        QCOMPARE(fs::path(app_->dest_path_input().toStdString()), root / "sortie2");
        QCOMPARE(text_of(d, QStringLiteral("name_field")), QStringLiteral("second_dechiffre"));
        save_and_wait(QStringLiteral("✅  Déchiffrement réussi"));
        // Decrypted into root/sortie2/second_dechiffre, the tree must match the inputs byte for
        // byte.
        QCOMPARE(snapshot(root / "sortie2" / "second_dechiffre", {"a.txt", "b.bin", "dossier"}), inputs_);
        QVERIFY(test_support::temp_leftovers(root / "sortie2").empty());
    }
};

// Supplies main, creating the application object that the window needs, and runs the slots in
// order.
QTEST_MAIN(EndToEndTest)
#include "end_to_end_test.moc"
