// Path rules in both styles, the labels and sort order of the browsers, and
// listings of real temporary trees.
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

#include "fs_browser.h"
#include "path_rules.h"
#include "test_files.h"

namespace fs = std::filesystem;
using path_rules::PathStyle;

// Checks the path helpers of path_rules and the labels, sorting and listings of fs_browser, mostly
// through QtTest data tables: each *_data slot adds named rows, and the slot of the same name
// fetches one row per run. Every path helper takes a PathStyle, so the Windows rules for drives,
// shares and backslashes run on any host; the metatype declaration lets PathStyle be a column
// type. The last slots create real files, symlinks and a non-UTF-8 name in temporary folders and
// read them back through list_directory and describe_path, or change environment variables for
// home_dir.
Q_DECLARE_METATYPE(PathStyle)

namespace {

// Conversions in both directions, so the tables can be written as QStrings while the code under
// test takes std::string.
std::string s(const QString& q) { return q.toStdString(); }
QString q(const std::string& s) { return QString::fromStdString(s); }

// Renders each segment as label[path] and joins them with spaces, e.g. "/[/] home[/home]", so a
// whole breadcrumb is compared as one string.
QString crumbs(const std::vector<fs_browser::BreadcrumbSegment>& segs) {
    QStringList parts;
    for (const auto& seg : segs) parts << q(seg.label) + "[" + q(seg.path) + "]";
    return parts.join(" ");
}

QString opt(const std::optional<std::string>& v) { return v ? q(*v) : QStringLiteral("<none>"); }

// Joins the names with commas, so a whole order is checked in one comparison.
QString names(const std::vector<fs_browser::EntryInfo>& entries) {
    QStringList out;
    for (const auto& e : entries) out << q(e.name);
    return out.join(",");
}

}  // namespace

class FsBrowserTest : public QObject {
    Q_OBJECT

private slots:
    // Every expected chain starts with the "Poste de travail" segment, whose path is empty, even
    // for an empty input.
    void breadcrumbs_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        // A Windows absolute path gives the drive, then a root segment labelled / whose path ends
        // in a backslash, then one segment per folder.
        QTest::newRow("win user") << W << R"(C:\Users\Bob)"
                                  << R"(Poste de travail[] C:[C:] /[C:\] Users[C:\Users] Bob[C:\Users\Bob])";
        QTest::newRow("win root") << W << R"(C:\)"
                                  << R"(Poste de travail[] C:[C:] /[C:\])";
        // A relative path has neither the drive segment nor the root segment.
        QTest::newRow("win relative") << W << R"(docs\2024)"
                                      << R"(Poste de travail[] docs[docs] 2024[docs\2024])";
        // There is no .. folding: a keeps the path C:\a, while b, the last segment, carries the
        // input text unchanged.
        QTest::newRow("win dotdot") << W << R"(C:\a\..\b)"
                                    << R"(Poste de travail[] C:[C:] /[C:\] a[C:\a] b[C:\a\..\b])";
        // Forward slashes are accepted, and the paths come back with backslashes.
        QTest::newRow("win slashes") << W << "C:/Users"
                                     << R"(Poste de travail[] C:[C:] /[C:\] Users[C:\Users])";
        // The first segment of a share joins the server and share names.
        QTest::newRow("win share")
            << W << R"(\\server\share\docs)"
            << R"(Poste de travail[] \\server\share[\\server\share] /[\\server\share\] docs[\\server\share\docs])";
        // Doubled separators, . parts and the trailing separator produce no segments.
        QTest::newRow("win repeated and dot") << W << R"(C:\\a\.\b\)"
                                              << R"(Poste de travail[] C:[C:] /[C:\] a[C:\a] b[C:\a\b])";
        QTest::newRow("empty") << W << ""
                               << "Poste de travail[]";
        QTest::newRow("posix home") << P << "/home/bob"
                                    << "Poste de travail[] /[/] home[/home] bob[/home/bob]";
        QTest::newRow("posix root") << P << "/"
                                    << "Poste de travail[] /[/]";
        QTest::newRow("posix repeated") << P << "/a//b/./c/"
                                        << "Poste de travail[] /[/] a[/a] b[/a/b] c[/a/b/c]";
        // The ./ prefix stays in each path but gets no segment of its own.
        QTest::newRow("posix relative") << P << "./rel/x"
                                        << "Poste de travail[] rel[./rel] x[./rel/x]";
        // Under Posix rules a backslash is an ordinary character, so the whole text is one name.
        QTest::newRow("posix backslash is a name") << P << R"(C:\x)"
                                                   << R"(Poste de travail[] C:\x[C:\x])";
    }
    void breadcrumbs() {
        QFETCH(PathStyle, style);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(crumbs(fs_browser::breadcrumb_segments(s(path), style)), expected);
    }

    // Each row checks parent, file_name and file_stem on the same path.
    void parent_and_name_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stem");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win file") << W << R"(C:\Docs\report.pdf)"
                                  << R"(C:\Docs)"
                                  << "report.pdf"
                                  << "report";
        QTest::newRow("win top folder") << W << R"(C:\Users)"
                                        << R"(C:\)"
                                        << "Users"
                                        << "Users";
        // Roots, bare drives and share roots have neither a parent nor a name.
        QTest::newRow("win drive root") << W << R"(C:\)"
                                        << "<none>"
                                        << "<none>"
                                        << "<none>";
        QTest::newRow("win bare drive") << W << "C:"
                                        << "<none>"
                                        << "<none>"
                                        << "<none>";
        QTest::newRow("win share root") << W << R"(\\srv\share)"
                                        << "<none>"
                                        << "<none>"
                                        << "<none>";
        // The parent of a share child is the share root with a trailing backslash, as with a drive
        // root.
        QTest::newRow("win share child") << W << R"(\\srv\share\x.enc)"
                                         << R"(\\srv\share\)"
                                         << "x.enc"
                                         << "x";
        // A trailing separator is ignored, so b is the name.
        QTest::newRow("win trailing sep") << W << R"(C:\a\b\)"
                                          << R"(C:\a)"
                                          << "b"
                                          << "b";
        // A bare relative name has an empty parent, which differs from none.
        QTest::newRow("relative name") << W << "backup"
                                       << ""
                                       << "backup"
                                       << "backup";
        // A path ending in .. has no name, and its parent is the text before it, not /.
        QTest::newRow("dotdot") << P << "/a/.."
                                << "/a"
                                << "<none>"
                                << "<none>";
        QTest::newRow("posix root") << P << "/"
                                    << "<none>"
                                    << "<none>"
                                    << "<none>";
        QTest::newRow("posix top") << P << "/home"
                                   << "/"
                                   << "home"
                                   << "home";
        // Only the last extension is removed: photos.tar.enc has the stem photos.tar.
        QTest::newRow("posix double ext") << P << "/x/photos.tar.enc"
                                          << "/x"
                                          << "photos.tar.enc"
                                          << "photos.tar";
        // .enc alone is a name without an extension, so its stem keeps the dot, while in the next
        // row "a." loses only its trailing dot.
        QTest::newRow("posix dot name") << P << "/x/.enc"
                                        << "/x"
                                        << ".enc"
                                        << ".enc";
        QTest::newRow("posix trailing dot") << P << "/x/a."
                                            << "/x"
                                            << "a."
                                            << "a";
        QTest::newRow("empty") << P << ""
                               << "<none>"
                               << "<none>"
                               << "<none>";
    }
    void parent_and_name() {
        QFETCH(PathStyle, style);
        QFETCH(QString, path);
        QFETCH(QString, parent);
        QFETCH(QString, name);
        QFETCH(QString, stem);
        QCOMPARE(opt(path_rules::parent(s(path), style)), parent);
        QCOMPARE(opt(path_rules::file_name(s(path), style)), name);
        QCOMPARE(opt(path_rules::file_stem(s(path), style)), stem);
    }

    // The rows cover separator insertion, drive and share roots, and absolute second parts.
    void join_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("more");
        QTest::addColumn<QString>("expected");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("win name") << W << R"(C:\a)"
                                  << "b"
                                  << R"(C:\a\b)";
        QTest::newRow("win after root") << W << R"(C:\)"
                                        << "b"
                                        << R"(C:\b)";
        // C:b is drive-relative: no separator is added after a bare drive.
        QTest::newRow("win bare drive") << W << "C:"
                                        << "b"
                                        << "C:b";
        // A lone backslash roots the base, giving the drive or share root.
        QTest::newRow("win root on drive") << W << "C:"
                                           << R"(\)"
                                           << R"(C:\)";
        QTest::newRow("win root on share") << W << R"(\\s\h)"
                                           << R"(\)"
                                           << R"(\\s\h\)";
        // An absolute second part replaces the base entirely.
        QTest::newRow("win absolute replaces") << W << R"(C:\a)"
                                               << R"(D:\x)"
                                               << R"(D:\x)";
        QTest::newRow("win empty base") << W << ""
                                        << "name"
                                        << "name";
        // An empty second part leaves a trailing separator on the base.
        QTest::newRow("win empty name") << W << R"(C:\a)"
                                        << ""
                                        << R"(C:\a\)";
        QTest::newRow("posix name") << P << "/a"
                                    << "b"
                                    << "/a/b";
        QTest::newRow("posix root") << P << "/"
                                    << "b"
                                    << "/b";
        QTest::newRow("posix absolute") << P << "/a"
                                        << "/b"
                                        << "/b";
    }
    void join() {
        QFETCH(PathStyle, style);
        QFETCH(QString, base);
        QFETCH(QString, more);
        QFETCH(QString, expected);
        QCOMPARE(q(path_rules::join(s(base), s(more), style)), expected);
    }

    // A folder that already ends in a separator, such as C:/a/ or C:\, gets no second one, C:\a
    // gets a backslash, and a bare drive gets none.
    void entry_paths_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("win folder") << PathStyle::Windows << R"(C:\a)"
                                    << R"(C:\a\n.txt)";
        QTest::newRow("win root") << PathStyle::Windows << R"(C:\)"
                                  << R"(C:\n.txt)";
        QTest::newRow("win slash end") << PathStyle::Windows << "C:/a/"
                                       << "C:/a/n.txt";
        QTest::newRow("win bare drive") << PathStyle::Windows << "C:"
                                        << "C:n.txt";
        QTest::newRow("posix folder") << PathStyle::Posix << "/a"
                                      << "/a/n.txt";
        QTest::newRow("posix root") << PathStyle::Posix << "/"
                                    << "/n.txt";
    }
    void entry_paths() {
        QFETCH(PathStyle, style);
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        QCOMPARE(q(fs_browser::entry_path(s(folder), "n.txt", style)), expected);
    }

    // Binary steps of 1024: below 1024 the plain count in o, from there one decimal in Ko, Mo and
    // so on, with To as the largest unit, so 2^50 bytes show as 1024.0 To.
    void sizes_data() {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0") << quint64(0) << "0 o";
        QTest::newRow("1") << quint64(1) << "1 o";
        QTest::newRow("1023") << quint64(1023) << "1023 o";
        QTest::newRow("1024") << quint64(1024) << "1.0 Ko";
        QTest::newRow("1536") << quint64(1536) << "1.5 Ko";
        // 1280 / 1024 = 1.25, a tie that rounds to the even digit, giving 1.2.
        QTest::newRow("1280 tie to even") << quint64(1280) << "1.2 Ko";
        // 1048575 / 1024 = 1023.999…, which rounds to 1024.0 but stays in Ko because the value is
        // below 1 MiB.
        QTest::newRow("1048575") << quint64(1048575) << "1024.0 Ko";
        QTest::newRow("1 MiB") << quint64(1048576) << "1.0 Mo";
        QTest::newRow("1 TiB") << (quint64(1) << 40) << "1.0 To";
        QTest::newRow("2^50") << (quint64(1) << 50) << "1024.0 To";
        // 2^64 − 1 divided by 2^40 is just under 16777216 and rounds to it.
        QTest::newRow("max") << ~quint64(0) << "16777216.0 To";
    }
    void sizes() {
        QFETCH(quint64, bytes);
        QFETCH(QString, expected);
        // A decimal comma from the environment's locale must not leak in.
        setlocale(LC_ALL, "fr_FR.UTF-8");
        QCOMPARE(q(fs_browser::format_size(bytes)), expected);
        // Puts back the C locale for the rows that follow.
        setlocale(LC_ALL, "C");
    }

    // A label is "Fichier" plus the upper-cased last extension, or plain "Fichier" when the name
    // has none.
    void kind_labels_data() {
        QTest::addColumn<PathStyle>("style");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const auto W = PathStyle::Windows;
        const auto P = PathStyle::Posix;
        QTest::newRow("upper") << W << R"(C:\p\photo.JPG)"
                               << "Fichier JPG";
        QTest::newRow("lower") << W << R"(C:\p\photo.jpg)"
                               << "Fichier JPG";
        QTest::newRow("no ext") << P << "/p/README"
                                << "Fichier";
        // A leading dot, as in .profile, or a trailing dot gives no extension.
        QTest::newRow("dot file") << P << "/p/.profile"
                                  << "Fichier";
        QTest::newRow("trailing dot") << P << "/p/name."
                                      << "Fichier";
        QTest::newRow("last ext") << P << "/p/archive.tar.enc"
                                  << "Fichier ENC";
        // Upper-casing uses the full mapping, so ß becomes SS.
        QTest::newRow("full upper mapping") << P << "/p/x.straße"
                                            << "Fichier STRASSE";
        // Only the file name is examined, so the dot in the folder name p.d does not count.
        QTest::newRow("dotted folder, plain file") << P << "/p.d/file"
                                                   << "Fichier";
    }
    void kind_labels() {
        QFETCH(PathStyle, style);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(q(fs_browser::extension_label(s(path), style)), expected);
    }

    void sort_order() {
        // Folders and files are sorted separately; alpha before Zeta shows that case is ignored,
        // since in plain byte order Z comes before a.
        std::vector<fs_browser::EntryInfo> folders{{"Zeta", "", "", "", true}, {"alpha", "", "", "", true}};
        std::vector<fs_browser::EntryInfo> files{{"b.txt", "", "", "", false},
                                                 {"\xC3\x89t\xC3\xA9", "", "", "", false},  // Été
                                                 {"zz", "", "", "", false},
                                                 {"A.txt", "", "", "", false},
                                                 {"B", "", "", "", false},
                                                 {"b", "", "", "", false},
                                                 {"\xF0\x9F\x98\x80", "", "", "", false},  // emoji
                                                 {"\xEF\xBC\xA1", "", "", "", false}};     // fullwidth A
        // Keys are lower-cased before comparison: B and b tie and keep their input order, and Été
        // and the fullwidth A sort by their lower-case forms, after all the ASCII names.
        fs_browser::sort_entries(folders, files);
        QCOMPARE(names(folders), QStringLiteral("alpha,Zeta"));
        // Code point order of the UTF-8 bytes: U+00E9 < U+FF41 < U+1F600 (UTF-16 units
        // would put the emoji's surrogates before U+FF41). Equal keys keep their order.
        QCOMPARE(names(files), QString::fromUtf8("A.txt,B,b,b.txt,zz,\xC3\x89t\xC3\xA9,\xEF\xBC\xA1,\xF0\x9F\x98\x80"));
    }

    // Makes two files, two folders, a link to a folder and a dangling link, then lists the folder.
    void listing_of_a_real_tree() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const fs::path root = tmp.path().toStdString();
        test_support::write_file(root / "b.txt", std::string(1536, 'x'));
        test_support::write_file(root / "A.txt", std::string(3, 'x'));
        fs::create_directory(root / "Zeta");
        fs::create_directory(root / "alpha");
        fs::create_directory_symlink(root / "alpha", root / "lien.d");
        fs::create_symlink(root / "missing", root / "cassé");

        const auto listed = fs_browser::list_directory(root);
        QVERIFY(listed.has_value());
        // Folders come first, then files, with the links among the files.
        QCOMPARE(names(*listed), QString::fromUtf8("alpha,Zeta,A.txt,b.txt,cassé,lien.d"));
        const std::string base = root.string();
        const auto& alpha = (*listed)[0];
        // A folder gets a fixed size text and the Dossier label; each path is the folder path plus
        // / and the name.
        QCOMPARE(alpha, (fs_browser::EntryInfo{"alpha", base + "/alpha", "\xE2\x80\x94", "Dossier", true}));
        QCOMPARE((*listed)[3], (fs_browser::EntryInfo{"b.txt", base + "/b.txt", "1.5 Ko", "Fichier TXT", false}));
        // Links are not followed in a listing: a file of size 0 with its name's label.
        QCOMPARE((*listed)[5], (fs_browser::EntryInfo{"lien.d", base + "/lien.d", "0 o", "Fichier D", false}));
        // The dangling link is listed too, also with size 0 o.
        QCOMPARE((*listed)[4].size_label, std::string("0 o"));

        // describe_path follows links.
        const auto link = fs_browser::describe_path(root / "lien.d");
        QVERIFY(link.has_value());
        QVERIFY(link->is_dir);
        QCOMPARE(link->kind_label, std::string("Dossier"));
        // A dangling link and an absent path both yield no value.
        QVERIFY(!fs_browser::describe_path(root / "cassé").has_value());
        QVERIFY(!fs_browser::describe_path(root / "absent").has_value());
        const auto file = fs_browser::describe_path(root / "b.txt");
        QCOMPARE(*file, (fs_browser::EntryInfo{"b.txt", base + "/b.txt", "1.5 Ko", "Fichier TXT", false}));
    }

    // The error is a French prefix followed by the IoError display of the OS code, both for a
    // missing folder and for a regular file.
    void listing_errors() {
        QTemporaryDir tmp;
        const fs::path root = tmp.path().toStdString();
        test_support::write_file(root / "f.txt", std::string(1, 'x'));
        const auto missing = fs_browser::list_directory(root / "absent");
        QVERIFY(!missing.has_value());
        QCOMPARE(q(missing.error()),
                 q("Impossible d'ouvrir ce dossier : " + io::IoError::from_os_code(ENOENT).display()));
        const auto not_dir = fs_browser::list_directory(root / "f.txt");
        QVERIFY(!not_dir.has_value());
        QCOMPARE(q(not_dir.error()),
                 q("Impossible d'ouvrir ce dossier : " + io::IoError::from_os_code(ENOTDIR).display()));
        // The display carries the raw OS code as "os error" followed by the number.
        QVERIFY(not_dir.error().find("os error 20") != std::string::npos);
    }

    void drive_list_and_root() {
        // An empty path lists the drives instead of a folder.
        const auto drives = fs_browser::list_directory(fs::path());
        QVERIFY(drives.has_value());
#ifndef _WIN32
        // Outside Windows the list has exactly one drive, the root /.
        QCOMPARE(drives->size(), std::size_t(1));
        QCOMPARE(drives->front(), (fs_browser::EntryInfo{"Disque local (/)", "/", "\xE2\x80\x94", "Lecteur", true}));
        const auto root = fs_browser::describe_path("/");
        QCOMPARE(root->name, std::string("/"));
        QCOMPARE(root->kind_label, std::string("Dossier"));
#endif
        // drive_entry drops the trailing backslash from the label, and this runs on every
        // platform.
        QCOMPARE(fs_browser::drive_entry("C:\\").name, std::string("Disque local (C:)"));
    }

    void non_utf8_names_are_shown_with_replacement() {
        QTemporaryDir tmp;
        const fs::path root = tmp.path().toStdString();
        // The byte 0xFF cannot begin a UTF-8 sequence; the listing shows the name with a
        // replacement character in its place instead of failing.
        test_support::write_file(root / std::string("bad\xFFname"), std::string(1, 'x'));
        const auto listed = fs_browser::list_directory(root);
        QVERIFY(listed.has_value());
        QCOMPARE(listed->front().name, std::string("bad\xEF\xBF\xBDname"));
        fs::remove(root / std::string("bad\xFFname"));  // QTemporaryDir cannot name it
    }

    void home_folder() {
        // Saves USERPROFILE and whether it was set, so it can be put back after the checks.
        const QByteArray saved_profile = qgetenv("USERPROFILE");
        const bool had_profile = qEnvironmentVariableIsSet("USERPROFILE");
        qputenv("USERPROFILE", " C:\\Users\\Bob ");
        // USERPROFILE is returned verbatim, surrounding spaces included, on any host.
        QCOMPARE(fs_browser::home_dir().string(), std::string(" C:\\Users\\Bob "));
        qputenv("USERPROFILE", "");
        // An empty USERPROFILE gives an empty path rather than a fallback.
        QVERIFY(fs_browser::home_dir().empty());
        qunsetenv("USERPROFILE");
#ifndef _WIN32
        // With USERPROFILE unset, HOME is used outside Windows.
        QCOMPARE(fs_browser::home_dir().string(), qgetenv("HOME").toStdString());
#endif
        // Restored only if it was set before; otherwise it stays unset, as it was.
        if (had_profile) qputenv("USERPROFILE", saved_profile);
    }
};

// A main without a GUI, since none of these slots needs a window.
QTEST_GUILESS_MAIN(FsBrowserTest)
#include "fs_browser_test.moc"
