// Developer tool: renders the real root window to PNG, by screen number, in the
// light or dark scheme, with optional sample data so each screen has content.
//   screenshot OUT.png [--screen N] [--picker] [--dark] [--sample] [--size WxH|min] [--tab N] [--click NAME]
//              [--detail TEXT]
// --size min shrinks the window to the minimum size that the shown screen reports;
// --tab N presses Tab N times first, to show the keyboard focus; --click NAME clicks the
// middle of the first visible item of that object name first (after the Tabs); --detail
// TEXT sets the result screen's detail (after the sample data).
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "app.h"
#include "palette.h"

// Registers the statically linked CorvanePlugin, so that the window can import its QML module.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

// Depth first, in child order, returning the first match; an invisible item hides its whole
// subtree, so a visible item under an invisible parent is never found.
QQuickItem* find_item(QQuickItem* from, const QString& name) {
    if (!from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* hit = find_item(child, name)) return hit;
    return nullptr;
}

void fill_sample(App& app) {
    // The sample rows include right-to-left names, a name with a newline, a very long name and
    // folders, so wrapping and eliding show in the images.
    app.selected_items()->set_rows({
        {"/home/alice/Documents/Rapport annuel 2025.pdf", "Rapport annuel 2025.pdf", "2,4 Mo", false},
        {"/home/alice/تقرير سنوي.pdf", "تقرير سنوي.pdf", "1,1 Mo", false},
        {"/home/alice/deux\nlignes.txt", "deux\nlignes.txt", "3 Ko", false},
        {"/home/alice/Photos", "Photos", "Dossier", true},
        {"/home/alice/notes.txt", "notes.txt", "12 Ko", false},
        {"/home/alice/Un nom de fichier particulièrement long pour vérifier la coupure en fin de ligne.docx",
         "Un nom de fichier particulièrement long pour vérifier la coupure en fin de ligne.docx", "845 Ko", false},
        {"/home/alice/Projets", "Projets", "Dossier", true},
    });
    const QList<FileEntry> entries = {
        {"/home/alice/Documents", "Dossier", "Documents", "", true, false},
        {"/home/alice/Photos", "Dossier", "Photos", "", true, true},
        {"/home/alice/notes.txt", "Fichier", "notes.txt", "12 Ko", false, true},
        {"/home/alice/budget.xlsx", "Fichier", "budget.xlsx", "48 Ko", false, false},
        {"/home/alice/דוח שנתי.pdf", "Fichier", "דוח שנתי.pdf", "1 Mo", false, false},
        {"/home/alice/deux\nlignes.txt", "Fichier", "deux\nlignes.txt", "3 Ko", false, false},
    };
    app.picker_entries()->set_rows(entries);
    app.set_picker_selected_count(2);
    app.set_picker_path_input("/home/alice");
    app.set_picker_breadcrumb(
        QList<BreadcrumbSegment>{{"", "Ordinateur"}, {"/home", "home"}, {"/home/alice", "alice"}});
    // The destination listing takes four of the picker's entries.
    app.dest_entries()->set_rows({entries[0], entries[1], entries[4], entries[5]});
    app.set_dest_path_input("/home/alice");
    app.set_dest_filename("Rapport annuel 2025.pdf.enc");
    app.set_dest_breadcrumb(QList<BreadcrumbSegment>{{"", "Ordinateur"}, {"/home", "home"}, {"/home/alice", "alice"}});
    app.set_password_score(3);
    app.set_password_score_label("Fort");
    app.set_password_meets_length(true);
    app.set_password_meets_score(true);
    app.set_password_acceptable(true);
    app.set_progress_percent(42);
    app.set_progress_chunk_label("Chunk 42 / 100");
    app.set_result_title("Chiffrement réussi");
    app.set_result_detail("/home/alice/Rapport annuel 2025.pdf.enc");
    app.set_core_version(QStringLiteral(CORVANE_CORE_VERSION));
    app.set_app_license("Corvane\n\nLicence de l'application.");
    app.set_licenses(QList<LibraryLicense>{{"MIT", "example 1.0", ""}, {"Apache-2.0", "other 2.3", ""}});
    app.set_license_texts(QStringList{"First licence paragraph.", "Second licence paragraph."});
}

}  // namespace

int main(int argc, char** argv) {
    // Set before QGuiApplication is constructed, since the platform plugin is chosen then; a
    // platform given in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList args = application.arguments();
    // The output file must come first and must not be a flag.
    if (args.size() < 2 || args[1].startsWith("--")) {
        std::fprintf(stderr,
                     "usage: screenshot OUT.png [--screen N] [--picker] [--dark] [--sample] [--size WxH|min] [--tab N] "
                     "[--click NAME] [--detail TEXT]\n");
        return 2;
    }
    const QString output = args[1];
    // The word after the flag, or empty when the flag is absent, at index 0 or last; a trailing
    // "--tab" then gives zero Tabs.
    auto value_of = [&](const char* flag) -> QString {
        const int i = args.indexOf(QString::fromLatin1(flag));
        return i > 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };

    // On failure the error text is printed and nothing is shown.
    auto created = App::create();
    if (!created) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(created.error()));
        return 1;
    }
    App& app = **created;
    app.palette()->set_dark(args.contains("--dark"));
    // Sample data goes in before the detail and the screen are set, so a given detail replaces the
    // sample one.
    if (args.contains("--sample")) fill_sample(app);
    if (const QString detail = value_of("--detail"); !detail.isEmpty()) app.set_result_detail(detail);
    app.set_show_picker(args.contains("--picker"));
    if (const QString screen = value_of("--screen"); !screen.isEmpty()) app.set_current_screen(screen.toInt());

    QSize size(900, 640);
    // "min" does not split into two parts, so the window starts at 900 by 640 and shrinks later.
    const bool minimum = value_of("--size") == "min";
    if (const QStringList wh = value_of("--size").split('x'); wh.size() == 2)
        size = QSize(wh[0].toInt(), wh[1].toInt());
    QQuickWindow* window = app.window();
    window->resize(size);
    window->show();
    int status = 0;
    QTimer::singleShot(400, [&] {
        // A narrower window can wrap texts and so raise the minimum height: repeat.
        for (int round = 0; minimum && round < 4 && window->size() != window->minimumSize(); ++round) {
            window->resize(window->minimumSize());
            QCoreApplication::processEvents();
            (void)window->grabWindow();
        }
        // Each Tab is sent as a press and a release straight to the window, before any click.
        for (int i = value_of("--tab").toInt(); i > 0; --i) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
            QCoreApplication::sendEvent(window, &press);
            QCoreApplication::sendEvent(window, &release);
        }
        if (const QString name = value_of("--click"); !name.isEmpty()) {
            if (QQuickItem* target = find_item(window->contentItem(), name)) {
                const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
                // The press carries the left button in its held buttons and the release carries
                // none, both at the item's centre in scene and in global coordinates.
                for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    QMouseEvent event(type, at, at, window->mapToGlobal(at), Qt::LeftButton,
                                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
                    QCoreApplication::sendEvent(window, &event);
                }
            } else {
                // A missing item sets exit status 1, but the image is still written.
                std::fprintf(stderr, "no visible item named %s\n", qPrintable(name));
                status = 1;
            }
        }
        if (minimum) {
            // Pending events are handled before the final size is printed on stdout.
            QCoreApplication::processEvents();
            std::printf("%dx%d\n", window->width(), window->height());
        }
        const QImage image = window->grabWindow();
        if (!image.save(output)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
            status = 1;
        }
        // Quitting ends exec; the status set inside the timer becomes the exit code.
        QGuiApplication::quit();
    });
    QGuiApplication::exec();
    return status;
}
