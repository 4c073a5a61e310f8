// Browsing handlers of both browsers on real temporary trees, the default
// output names in both path styles, and the destination checks.
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "app.h"
#include "controller.h"
#include "test_files.h"

namespace fs = std::filesystem;
using path_rules::PathStyle;

// Registers PathStyle so it can be a QTest data column.
Q_DECLARE_METATYPE(PathStyle)

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

QStringList names(const FileEntryModel* model) {
    QStringList out;
    for (const FileEntry& e : model->rows()) out << e.name;
    return out;
}

// Each segment is written as label[path], joined by spaces. The drive list's only segment has an
// empty path: "Poste de travail[]".
QString crumb_paths(const BreadcrumbModel* model) {
    QStringList out;
    for (const BreadcrumbSegment& s : model->rows()) out << s.label + "[" + s.path + "]";
    return out.join(" ");
}

// Creates a file holding the text "data".
void touch(const QString& path) { test_support::write_file(path.toStdString(), "data"); }

// A tree: root/{sub/{deep/, inner.txt}, doc.pdf}
struct Tree {
    // dir must stay declared first: root and sub are initialised in declaration order from
    // dir.path(), so moving it down would read a directory that is not yet built.
    QTemporaryDir dir;
    QString root = dir.path();
    QString sub = root + "/sub";
    Tree() {
        // mkpath creates sub and sub/deep in one call.
        QDir(root).mkpath("sub/deep");
        touch(sub + "/inner.txt");
        touch(root + "/doc.pdf");
    }
};

}  // namespace

class ControllerBrowseTest : public QObject {
    Q_OBJECT

private slots:
    void default_names_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<bool>("encrypting");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("expected");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("one file") << W << true << QStringList{R"(C:\Docs\report.pdf)"} << R"(C:\Docs\report.pdf.enc)";
        QTest::newRow("one folder") << W << true << QStringList{R"(C:\Docs\Photos)"} << R"(C:\Docs\Photos.enc)";
        // With several inputs the name is archive.enc in the first input's folder; the second
        // input, on another drive, plays no part.
        QTest::newRow("several") << W << true << QStringList{R"(D:\A\x.txt)", R"(E:\y)"} << R"(D:\A\archive.enc)";
        // A root has no name to reuse, so the result is the bare default name with no folder.
        QTest::newRow("drive root") << W << true << QStringList{R"(C:\)"} << "archive.enc";
        QTest::newRow("posix file") << P << true << QStringList{"/home/a/f.txt"} << "/home/a/f.txt.enc";
        QTest::newRow("posix root") << P << true << QStringList{"/"} << "archive.enc";
        // Decryption drops only the last extension and appends "_dechiffre": photos.tar.enc gives
        // photos.tar_dechiffre.
        QTest::newRow("decrypt") << W << false << QStringList{R"(C:\x\data.enc)"} << R"(C:\x\data_dechiffre)";
        QTest::newRow("decrypt double ext")
            << W << false << QStringList{R"(C:\x\photos.tar.enc)"} << R"(C:\x\photos.tar_dechiffre)";
        // A name that is only a leading dot plus letters, such as ".enc", keeps it whole.
        QTest::newRow("decrypt dot name") << P << false << QStringList{"/x/.enc"} << "/x/.enc_dechiffre";
        QTest::newRow("decrypt no ext") << P << false << QStringList{"/x/backup"} << "/x/backup_dechiffre";
        QTest::newRow("decrypt root") << W << false << QStringList{R"(C:\)"} << "archive_dechiffre";
    }
    void default_names() {
        QFETCH(PathStyle, style);
        QFETCH(bool, encrypting);
        QFETCH(QStringList, inputs);
        QFETCH(QString, expected);
        std::vector<std::string> paths;
        for (const QString& s : inputs) paths.push_back(s.toStdString());
        // The decrypt default is built from the first path only.
        const std::string out = encrypting ? controller::default_output_path(paths, style)
                                           : controller::default_decrypt_dir(paths.front(), style);
        QCOMPARE(q(out), expected);
    }

    void destination_checks_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");  // "ok", "folder" or "name"
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("fine") << P << "/home/a"
                              << "out.enc"
                              << "ok";
        QTest::newRow("fine at root") << P << "/"
                                      << "out.enc"
                                      << "ok";
        QTest::newRow("win fine") << W << R"(C:\a)"
                                  << "out.enc"
                                  << "ok";
        // A UNC share counts as an absolute folder under Windows style.
        QTest::newRow("share") << W << R"(\\srv\share)"
                               << "out.enc"
                               << "ok";
        QTest::newRow("drive list") << P << ""
                                    << "out.enc"
                                    << "folder";
        // Relative, drive-relative ("C:") and rooted-without-drive ("\a") folders are all refused
        // as folders.
        QTest::newRow("relative folder") << P << "docs"
                                         << "out.enc"
                                         << "folder";
        QTest::newRow("win drive relative") << W << "C:"
                                            << "out.enc"
                                            << "folder";
        QTest::newRow("win rooted, no drive") << W << R"(\a)"
                                              << "out.enc"
                                              << "folder";
        QTest::newRow("empty name") << P << "/a"
                                    << ""
                                    << "name";
        QTest::newRow("dot") << P << "/a"
                             << "."
                             << "name";
        QTest::newRow("dotdot") << P << "/a"
                                << ".."
                                << "name";
        QTest::newRow("slash") << P << "/a"
                               << "x/y.enc"
                               << "name";
        QTest::newRow("trailing slash") << P << "/a"
                                        << "x/"
                                        << "name";
        QTest::newRow("absolute name") << P << "/a"
                                       << "/etc/x"
                                       << "name";
        QTest::newRow("win backslash") << W << R"(C:\a)"
                                       << R"(x\y.enc)"
                                       << "name";
        QTest::newRow("win drive name") << W << R"(C:\a)"
                                        << "D:x.enc"
                                        << "name";
        // Under POSIX style a backslash is an ordinary character, so this is a single name.
        QTest::newRow("posix backslash is a name") << P << "/a"
                                                   << R"(x\y.enc)"
                                                   << "ok";
        // An embedded NUL is refused as a name in both styles.
        QTest::newRow("nul") << P << "/a" << QString("x") + QChar(0) + ".enc"
                             << "name";
        QTest::newRow("win nul") << W << R"(C:\a)" << QString("x") + QChar(0) + ".enc"
                                 << "name";
    }
    void destination_checks() {
        QFETCH(PathStyle, style);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const auto error = controller::destination_error(folder.toStdString(), name.toStdString(), true, style);
        QString verdict = "ok";
        // An error whose text starts with "Nom de fichier invalide" counts as a name error; any
        // other error is a folder error.
        if (error) verdict = q(*error).startsWith("Nom de fichier invalide") ? "name" : "folder";
        QCOMPARE(verdict, expected);
    }

    void picker_navigation() {
        Tree tree;
        App app;
        controller::Controller control(app);
        app.picker_navigate(tree.root);
        // Folders are listed before files: "sub" comes ahead of "doc.pdf" even though it sorts
        // after it.
        QCOMPARE(names(app.picker_entries()), (QStringList{"sub", "doc.pdf"}));
        QCOMPARE(app.picker_path_input(), tree.root);
        QVERIFY(crumb_paths(app.picker_breadcrumb()).endsWith("[" + tree.root + "]"));
        QCOMPARE(control.picker().current_dir, fs::path(tree.root.toStdString()));

        // Ticks, anchor and count belong to one listing.
        app.picker_row_pointer(1, false, false);
        QCOMPARE(app.picker_selected_count(), 1);
        FileEntryModel* model = app.picker_entries();
        app.picker_row_double_clicked(1);  // a file: nothing
        QCOMPARE(app.picker_path_input(), tree.root);
        app.picker_row_double_clicked(2);  // out of range: nothing
        app.picker_row_double_clicked(0);
        // Opening a folder replaces rows in the same model object, so views bound to it stay
        // connected.
        QCOMPARE(app.picker_entries(), model);  // the same model object, rows replaced
        QCOMPARE(names(model), (QStringList{"deep", "inner.txt"}));
        // The new listing has no ticks and no range anchor.
        QCOMPARE(app.picker_selected_count(), 0);
        QVERIFY(!control.picker().range_anchor);

        // A failed listing keeps everything under the error line; the next success clears it.
        app.picker_navigate(tree.root + "/absent");
        QVERIFY(app.picker_error().startsWith("Impossible d'ouvrir ce dossier : "));
        QCOMPARE(names(model), (QStringList{"deep", "inner.txt"}));
        // The path field still shows sub, so going up from there leads to root, and that success
        // clears the error.
        QCOMPARE(app.picker_path_input(), tree.sub);
        app.picker_go_up();
        QCOMPARE(app.picker_path_input(), tree.root);
        QVERIFY(app.picker_error().isEmpty());

        // The breadcrumb's first segment lists the drives; going up there does nothing.
        app.picker_navigate(QString());
        QCOMPARE(names(model), (QStringList{"Disque local (/)"}));
        QCOMPARE(crumb_paths(app.picker_breadcrumb()), QStringLiteral("Poste de travail[]"));
        QCOMPARE(app.picker_path_input(), QString());
        app.picker_go_up();
        QCOMPARE(names(model), (QStringList{"Disque local (/)"}));
        app.picker_row_double_clicked(0);  // the drive opens
        QCOMPARE(app.picker_path_input(), QStringLiteral("/"));
        // Above "/" the drive list comes back, shown by an empty current_dir.
        app.picker_go_up();  // the root has no parent: back to the drives
        QVERIFY(control.picker().current_dir.empty());
    }

    void typed_paths() {
        Tree tree;
        App app;
        controller::Controller control(app);
        // Leading and trailing whitespace, tabs included, is trimmed before the path is used.
        app.picker_path_submitted("  " + tree.sub + "\t");
        QCOMPARE(app.picker_path_input(), tree.sub);
        app.picker_path_submitted(tree.root + "/doc.pdf");
        QCOMPARE(app.picker_error(), QStringLiteral("Ce chemin n'est pas un dossier."));
        // A refused path leaves the field at the last folder opened.
        QCOMPARE(app.picker_path_input(), tree.sub);
        // An empty typed path is "not found" with the ENOENT message, unlike picker_navigate,
        // where an empty path opens the drive list.
        app.picker_path_submitted("");
        QCOMPARE(app.picker_error(), "Chemin introuvable : " + q(io::IoError::from_os_code(ENOENT).display()));
        app.dest_path_submitted(tree.root + "/nothing/here");
        QVERIFY(app.dest_error().startsWith("Chemin introuvable : "));
        app.dest_path_submitted(" " + tree.root);
        QCOMPARE(app.dest_path_input(), tree.root);
        QVERIFY(app.dest_error().isEmpty());
        app.dest_go_up();
        // Going up from the destination's current folder (root) gives its parent.
        QCOMPARE(control.dest().current_dir, fs::path(tree.root.toStdString()).parent_path());
    }

    // Cut at its NUL, each of these paths names an existing folder (or file): it must be
    // refused whole, with the field's error line and the listing left as it was.
    void nul_in_a_path_is_refused() {
        Tree tree;
        App app;
        controller::Controller control(app);
        app.picker_navigate(tree.root);
        app.dest_navigate(tree.root);
        // Cut at the NUL, this is exactly tree.sub.
        const QString cut_to_sub = tree.sub + QChar(0) + "/elsewhere";
        const QString typed_error = QStringLiteral("Chemin introuvable : le chemin contient un caractère nul");
        const QString listing_error =
            QStringLiteral("Impossible d'ouvrir ce dossier : le chemin contient un caractère nul");

        app.picker_path_submitted(cut_to_sub);
        // A typed path gets the "not found" prefix, while navigation gets the "cannot open"
        // prefix; the reason is the same.
        QCOMPARE(app.picker_error(), typed_error);
        app.dest_path_submitted(" " + cut_to_sub);
        QCOMPARE(app.dest_error(), typed_error);
        app.picker_navigate(QString());  // the drives, so the next refusal is seen to keep them
        app.picker_navigate(cut_to_sub);
        QCOMPARE(app.picker_error(), listing_error);
        QCOMPARE(names(app.picker_entries()), (QStringList{"Disque local (/)"}));
        app.dest_navigate(cut_to_sub);
        QCOMPARE(app.dest_error(), listing_error);
        QCOMPARE(names(app.dest_entries()), (QStringList{"sub", "doc.pdf"}));
        QCOMPARE(app.dest_path_input(), tree.root);
        QCOMPARE(control.dest().current_dir, fs::path(tree.root.toStdString()));

        // Dropped or validated, such a path is skipped like any path that cannot be read.
        controller::add_paths_to_selection(control.picker(),
                                           {fs::path(tree.root.toStdString() + std::string(1, '\0') + "/sub"),
                                            fs::path(tree.root.toStdString() + "/doc.pdf")});
        // The path with the NUL is skipped and the readable file is still added.
        QCOMPARE(app.selected_items()->size(), 1);
        QCOMPARE(app.selected_items()->at(0).name, QStringLiteral("doc.pdf"));
    }

    void destination_open_and_rows() {
        Tree tree;
        App app;
        controller::Controller control(app);

        // With nothing selected, opening the destination sets no name and lists nothing.
        app.dest_open();  // empty selection: nothing at all
        QCOMPARE(app.dest_filename(), QString());
        QCOMPARE(app.dest_entries()->size(), 0);

        app.selected_items()->append(SelectedItem{tree.root + "/doc.pdf", "doc.pdf", "4 o", false});
        app.dest_open();
        // The encrypt default for a single file appends ".enc" to its name.
        QCOMPARE(app.dest_filename(), QStringLiteral("doc.pdf.enc"));
        QCOMPARE(q(control.dest().output_name), QStringLiteral("doc.pdf.enc"));
        // The destination opens in the folder of the first selected item.
        QCOMPARE(app.dest_path_input(), tree.root);
        QCOMPARE(names(app.dest_entries()), (QStringList{"sub", "doc.pdf"}));

        app.set_is_encrypt_mode(false);
        app.dest_open();
        // Decrypting doc.pdf drops ".pdf": doc_dechiffre.
        QCOMPARE(app.dest_filename(), QStringLiteral("doc_dechiffre"));

        app.dest_row_clicked(0);  // a folder: the name stays
        QCOMPARE(app.dest_filename(), QStringLiteral("doc_dechiffre"));
        app.dest_row_clicked(1);
        // Clicking a file row copies its name unchanged, without adding ".enc".
        QCOMPARE(app.dest_filename(), QStringLiteral("doc.pdf"));
        app.dest_row_clicked(-1);
        app.dest_row_clicked(2);
        // Out-of-range clicks (-1 and 2, with two rows) leave the stored name as it was.
        QCOMPARE(q(control.dest().output_name), QStringLiteral("doc.pdf"));

        // Typing changes the stored name only.
        app.dest_filename_edited(" mine ");
        // The typed name is stored untrimmed, spaces included.
        QCOMPARE(q(control.dest().output_name), QStringLiteral(" mine "));
        QCOMPARE(app.dest_filename(), QStringLiteral("doc.pdf"));

        app.dest_row_double_clicked(1);  // a file: nothing
        QCOMPARE(app.dest_path_input(), tree.root);
        app.dest_row_double_clicked(0);
        QCOMPARE(app.dest_path_input(), tree.sub);

        app.dest_confirm();
        // The chosen destination is the current folder (sub) joined with the stored name, spaces
        // kept.
        QCOMPARE(control.dest().chosen_destination, fs::path((tree.sub + "/ mine ").toStdString()));
        QVERIFY(!control.dest().chosen_error);

        // The mode change forgets the confirmed destination.
        app.mode_changed();
        QVERIFY(!control.dest().chosen_destination);
    }

    void destination_folder_that_cannot_be_listed() {
        Tree tree;
        App app;
        controller::Controller control(app);
        // The folder the destination starts in, before any opening.
        const fs::path home = control.dest().current_dir;
        app.selected_items()->append(SelectedItem{tree.root + "/gone/x.txt", "x.txt", "1 o", false});
        app.dest_open();
        QCOMPARE(app.dest_filename(), QStringLiteral("x.txt.enc"));
        // The default name is still set even though the first item's folder does not exist.
        QVERIFY(app.dest_error().startsWith("Impossible d'ouvrir ce dossier : "));
        QCOMPARE(app.dest_path_input(), QString());
        // The failed listing leaves the field empty and the current folder where it was.
        QCOMPARE(control.dest().current_dir, home);
    }

    void confirm_on_the_drive_list_is_refused_later() {
        App app;
        controller::Controller control(app);
        app.dest_navigate(QString());
        app.dest_filename_edited("out.enc");
        app.dest_confirm();
        QCOMPARE(control.dest().chosen_destination, fs::path("out.enc"));  // joined as is...
        QVERIFY(control.dest().chosen_error.has_value());                  // ...but never used
        app.dest_navigate("/");
        // ".." is refused as a name, and the refusal is kept in chosen_error.
        app.dest_filename_edited("..");
        app.dest_confirm();
        QVERIFY(q(*control.dest().chosen_error).startsWith("Nom de fichier invalide"));
    }
};

QTEST_GUILESS_MAIN(ControllerBrowseTest)
#include "controller_browse_test.moc"
