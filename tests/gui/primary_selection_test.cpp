// A revealed password on a real X server: dragging the mouse over it, or
// copying it, puts nothing in the primary selection or the clipboard, while
// a plain field's mouse selection does reach the primary selection (so the
// check can see one). It starts its own Xvfb on display :42; without one
// (no Xvfb, the display taken) the checks are skipped, and the offscreen
// Qt Quick test of the field covers the property that governs them.
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "root_window.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

const QString kSecret = QStringLiteral("Xk9#mQ2$vL7!pR4z");

// The password screen in encrypt mode, and a plain field below it.
const char* const kScene = R"(
import QtQuick
import Corvane

Item {
    width: 900
    height: 700
    PasswordScreen { width: 900; height: 584 }
    EditField { objectName: "plain_field"; x: 32; y: 620; width: 300; text: "plain words here" }
}
)";

// Xvfb on display :42, for as long as the test runs.
class XServer {
public:
    XServer() {
#ifndef _WIN32
        if (std::filesystem::exists("/tmp/.X42-lock") || std::system("command -v Xvfb >/dev/null 2>&1") != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("Xvfb", "Xvfb", ":42", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                     static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (std::filesystem::exists("/tmp/.X11-unix/X42")) {
                ready_ = true;
                return;
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            ::usleep(50 * 1000);
        }
#endif
    }
    ~XServer() {
#ifndef _WIN32
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
#endif
    }
    bool ready() const { return ready_; }

private:
#ifndef _WIN32
    pid_t pid_ = -1;
#endif
    bool ready_ = false;
};

void drag_across(QQuickView& view, QQuickItem* field) {
    const QPointF left = field->mapToScene(QPointF(8, field->height() / 2));
    const QPointF right = field->mapToScene(QPointF(field->width() * 0.6, field->height() / 2));
    QTest::mousePress(&view, Qt::LeftButton, {}, left.toPoint());
    for (int step = 1; step <= 4; ++step) QTest::mouseMove(&view, (left + (right - left) * step / 4.0).toPoint());
    QTest::mouseRelease(&view, Qt::LeftButton, {}, right.toPoint());
    QCoreApplication::processEvents();
}

}  // namespace

class PrimarySelectionTest : public QObject {
    Q_OBJECT

private slots:
    void revealed_password_is_not_exported() {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard->supportsSelection()) QSKIP("no primary selection on this platform (Xvfb :42 not started)");

        QQuickView view;
        view.engine()->addImportPath(QStringLiteral(CORVANE_QML_IMPORT_PATH));
        QQmlComponent scene(view.engine());
        scene.setData(kScene, QUrl(QStringLiteral("file:///scene.qml")));
        QVERIFY2(scene.isReady(), qPrintable(scene.errorString()));
        auto* root = qobject_cast<QQuickItem*>(scene.create());
        QVERIFY(root);
        view.setContent(QUrl(), &scene, root);
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        // A plain field's mouse selection does reach the primary selection.
        QQuickItem* plain = find_item(root, QStringLiteral("plain_field"));
        QVERIFY(plain);
        drag_across(view, plain);
        QTRY_VERIFY(!clipboard->text(QClipboard::Selection).isEmpty());
        clipboard->setText(QStringLiteral("marker"), QClipboard::Clipboard);
        clipboard->setText(QStringLiteral("marker"), QClipboard::Selection);

        QQuickItem* field = find_visible_item(root, QStringLiteral("password_field"));
        QVERIFY(field);
        QTest::mouseClick(&view, Qt::LeftButton, {}, field->mapToScene(QPointF(8, field->height() / 2)).toPoint());
        for (const QChar c : kSecret) QTest::keyClick(&view, c.toLatin1());
        QCOMPARE(field->property("text").toString(), kSecret);
        QQuickItem* reveal = find_visible_item(root, QStringLiteral("reveal_button"));
        QTest::mouseClick(&view, Qt::LeftButton, {}, reveal->mapToScene(reveal->boundingRect().center()).toPoint());
        QTRY_VERIFY(!field->property("masked").toBool());

        drag_across(view, field);
        QTest::qWait(100);
        QCOMPARE(clipboard->text(QClipboard::Selection), QStringLiteral("marker"));
        QTest::keyClick(&view, Qt::Key_End);
        QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier);
        QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
        QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
        drag_across(view, field);
        QTest::qWait(100);
        QCOMPARE(field->property("text").toString(), kSecret);
        QCOMPARE(clipboard->text(QClipboard::Selection), QStringLiteral("marker"));
        QCOMPARE(clipboard->text(QClipboard::Clipboard), QStringLiteral("marker"));
    }
};

int main(int argc, char** argv) {
    XServer server;
    if (server.ready()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", ":42");
    }
    QGuiApplication app(argc, argv);
    PrimarySelectionTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "primary_selection_test.moc"
