// Times a drop of many files on the real window: from the drop event to the
// first frame that shows them in the selection panel of the home screen.
//   drop_gui_bench [--count N] [--repeat R] [--shot OUT.png]
// Each round drops N fresh files into an empty selection (offscreen platform
// unless QT_QPA_PLATFORM says otherwise) and prints its time; the best and the
// median follow.
#include <QDir>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "app.h"
#include "bench_util.h"
#include "controller.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

QQuickItem* find_visible(QQuickItem* from, const QString& name) {
    if (from == nullptr || !from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* hit = find_visible(child, name)) return hit;
    return nullptr;
}

void send_drop(QQuickWindow* window, const QList<QUrl>& urls) {
    QMimeData mime;
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
}

// One drop into an empty selection, in seconds; -1 when the panel does not show them all.
double one_round(const QList<QUrl>& urls, const QString& shot) {
    auto created = App::create();
    if (!created) {
        std::fprintf(stderr, "Error: %s\n", qPrintable(created.error()));
        return -1;
    }
    App& app = **created;
    controller::Controller control(app);
    QQuickWindow* window = app.window();
    window->resize(900, 640);
    window->show();
    QCoreApplication::processEvents();
    (void)window->grabWindow();

    const auto t0 = std::chrono::steady_clock::now();
    send_drop(window, urls);
    QCoreApplication::processEvents();
    // Grabbing renders a frame, after every pending layout pass.
    const QImage frame = window->grabWindow();
    const double seconds = bench::seconds_since(t0);

    QQuickItem* header = find_visible(window->contentItem(), QStringLiteral("header"));
    const QString want = QStringLiteral("(%1 élément(s))").arg(urls.size());
    if (app.selected_items()->size() != urls.size() || header == nullptr ||
        !header->property("text").toString().contains(want)) {
        std::fprintf(stderr, "the panel does not show the %lld files\n", static_cast<long long>(urls.size()));
        return -1;
    }
    if (!shot.isEmpty()) frame.save(shot);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QStringList args = application.arguments();
    auto value_of = [&](const char* flag, const QString& fallback) {
        const int i = args.indexOf(QString::fromLatin1(flag));
        return i > 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const int count = value_of("--count", "10000").toInt();
    const int repeat = std::max(1, value_of("--repeat", "3").toInt());
    const QString shot = value_of("--shot", QString());

    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    QList<QUrl> urls;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.path() + QStringLiteral("/fichier-%1.txt").arg(i, 5, 10, QLatin1Char('0'));
        std::ofstream(path.toStdString()) << "x";
        urls << QUrl::fromLocalFile(path);
    }

    std::vector<double> times;
    for (int r = 0; r < repeat; ++r) {
        const double t = one_round(urls, r == 0 ? shot : QString());
        if (t < 0) return 1;
        std::printf("drop of %d files: %.3f s\n", count, t);
        times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    std::printf("best %.3f s, median %.3f s\n", times.front(), times[times.size() / 2]);
    return 0;
}
