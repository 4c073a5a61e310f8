// Developer tool: renders a QML file (an Item or a Window) to PNG under any
// platform, offscreen included.
//   render_qml FILE.qml OUT.png [--dark] [--size WxH]
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <memory>

#include "palette.h"

// Registers the statically linked CorvanePlugin, so that the component can import its QML module.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: render_qml FILE.qml OUT.png [--dark] [--size WxH]\n");
        return 2;
    }
    const QString input = args[1];
    const QString output = args[2];
    bool dark = args.contains(QStringLiteral("--dark"));
    // The default size is used both for the window and for a loose Item root.
    QSize size(900, 640);
    int si = args.indexOf(QStringLiteral("--size"));
    // The flag must come after the program name and have a value after it; "--size 1200x800" gives
    // 1200 by 800.
    if (si > 0 && si + 1 < args.size()) {
        const QStringList wh = args[si + 1].split('x');
        if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
    }

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral(CORVANE_QML_IMPORT_PATH));
    // The scheme is set on the engine's palette before the component is created.
    Palette::of(&engine)->set_dark(dark);
    QQmlComponent component(&engine, QUrl::fromUserInput(input, QDir::currentPath(), QUrl::AssumeLocalFile));
    QObject* root = component.create();
    if (!root) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    QQuickWindow* window = qobject_cast<QQuickWindow*>(root);
    std::unique_ptr<QQuickWindow> own;
    // An Item root is placed in a window of its own, painted with the palette's background and
    // sized like the window.
    if (!window) {
        auto* item = qobject_cast<QQuickItem*>(root);
        if (!item) return 1;
        own = std::make_unique<QQuickWindow>();
        own->setColor(Palette::of(&engine)->background());
        item->setParentItem(own->contentItem());
        item->setSize(size);
        window = own.get();
    }
    window->resize(size);
    window->show();
    // The window is grabbed 400 ms after it is shown; the event loop's exit code becomes the
    // program's.
    QTimer::singleShot(400, [&] {
        QImage image = window->grabWindow();
        if (!image.save(output)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(output));
            app.exit(1);
            return;
        }
        app.exit(0);
    });
    return app.exec();
}
