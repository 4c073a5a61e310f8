// The window on a screen 600 pixels high (1024x600, as on netbooks) under a real
// window manager: on every screen, with and without files selected, the window and
// its frame stay on the screen, and the window is never below its minimum size. It
// starts its own Xvfb and openbox (whose title bar and borders take 25 pixels) and
// skips without them.
#include <QDropEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

#include "controller.h"
#include "root_window.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 600;

#ifdef __linux__
bool have_tool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Starts `argv` with DISPLAY set (when given); the child ends with this process.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    // Their notes (openbox's missing menu file) are no concern of the test.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keep_fd) ::close(fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
}

void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}
#endif

// Xvfb on a free display with one 1024x600 screen, managed by openbox.
class XSession {
public:
    XSession() { start(); }
    ~XSession() {
#ifdef __linux__
        end(openbox_);
        end(xvfb_);
#endif
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // ":N" once the window manager runs, else empty and why_not() says why.
    const std::string& display() const { return display_; }
    const QString& why_not() const { return why_not_; }

private:
    void start() {
#ifdef __linux__
        for (const char* tool : {"Xvfb", "openbox"})
            if (!have_tool(tool)) {
                why_not_ = QStringLiteral("no %1 on this machine").arg(QLatin1String(tool));
                return;
            }
        // Xvfb picks a free display and writes its number once it takes connections.
        int fds[2];
        if (::pipe(fds) != 0) {
            why_not_ = QStringLiteral("no pipe");
            return;
        }
        const std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        xvfb_ =
            spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", size}, "", fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&wait, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            why_not_ = QStringLiteral("Xvfb did not start");
            return;
        }
        const std::string display = ":" + number;

        // openbox runs its start-up command once it manages the screen.
        if (!ready_dir_.isValid()) {
            why_not_ = QStringLiteral("no temporary folder");
            return;
        }
        const std::string ready = ready_dir_.filePath(QStringLiteral("ready")).toStdString();
        openbox_ = spawn({"openbox", "--sm-disable", "--startup", "touch " + ready}, display);
        for (int i = 0; i < 200; ++i) {
            if (std::filesystem::exists(ready)) {
                display_ = display;
                return;
            }
            if (::waitpid(openbox_, nullptr, WNOHANG) == openbox_) {
                openbox_ = -1;
                break;
            }
            ::usleep(50 * 1000);
        }
        why_not_ = QStringLiteral("openbox did not start");
#else
        why_not_ = QStringLiteral("needs Xvfb and openbox (Linux)");
#endif
    }

#ifdef __linux__
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
#endif
    QTemporaryDir ready_dir_;
    std::string display_;
    QString why_not_;
};

XSession* session = nullptr;

QString where(const QQuickWindow* w) {
    const QRect f = w->frameGeometry();
    return QStringLiteral("frame %1,%2 %3x%4 (bottom %5), window %6x%7, minimum %8x%9 on %10x%11")
        .arg(f.x())
        .arg(f.y())
        .arg(f.width())
        .arg(f.height())
        .arg(f.y() + f.height())
        .arg(w->width())
        .arg(w->height())
        .arg(w->minimumWidth())
        .arg(w->minimumHeight())
        .arg(kScreenWidth)
        .arg(kScreenHeight);
}

bool framed_on_screen(const QQuickWindow* w) {
    return w->frameMargins().top() > 0 && QRect(0, 0, kScreenWidth, kScreenHeight).contains(w->frameGeometry());
}

// Dropped as the desktop drops files: through the controller's hook on the window.
void drop(QQuickWindow* window, const QStringList& files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& f : files) urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
}

}  // namespace

class LowScreenTest : public QObject {
    Q_OBJECT

private slots:
    void fits_with_its_frame_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<bool>("selection");
        QTest::newRow("home") << 0 << false << true << false;
        QTest::newRow("home, files selected") << 0 << false << true << true;
        QTest::newRow("picker") << 0 << true << true << true;
        QTest::newRow("password, encrypt") << 1 << false << true << true;
        QTest::newRow("password, decrypt") << 1 << false << false << true;
        QTest::newRow("destination") << 4 << false << true << true;
        QTest::newRow("progress") << 2 << false << true << true;
        QTest::newRow("result") << 3 << false << true << true;
        QTest::newRow("information") << 5 << false << true << true;
    }
    void fits_with_its_frame() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(bool, selection);
        if (session == nullptr || session->display().empty())
            QSKIP(qPrintable(session ? session->why_not() : QStringLiteral("no X session")));
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, kScreenWidth, kScreenHeight));

        RootWindow root;
        controller::Controller control(root.app());
        QQuickWindow* w = root.window();
        // Framed by the window manager, then fitted again to that frame.
        QTRY_VERIFY2(framed_on_screen(w), qPrintable(where(w)));

        // Every line a screen can show, and the files selected through a drop.
        root.fill_sample();
        root.app().selected_items()->set_rows({});
        root.app().set_picker_error(QStringLiteral("accès refusé : /home/alice/privé"));
        root.app().set_dest_error(QStringLiteral("accès refusé : /home/alice/privé"));
        root.app().set_password_validation_error(QStringLiteral("les mots de passe ne correspondent pas"));
        QTemporaryDir dir;
        if (selection) {
            QStringList files;
            for (int i = 0; i < 6; ++i) {
                files << dir.filePath(QStringLiteral("fichier-%1.txt").arg(i));
                QFile file(files.back());
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
            drop(w, files);
            QCOMPARE(root.app().selected_items()->rowCount(), 6);
        }
        root.app().set_is_encrypt_mode(encrypt);
        root.show_screen(screen, picker);

        // A minimum above the window's size makes the window grow: wait until any
        // such growth has reached the window, then look at where its frame is.
        QTRY_VERIFY2(w->width() >= w->minimumWidth() && w->height() >= w->minimumHeight(), qPrintable(where(w)));
        root.settle();
        QVERIFY2(framed_on_screen(w), qPrintable(where(w)));
    }
};

int main(int argc, char** argv) {
    XSession x;
    session = &x;
    if (!x.display().empty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", QByteArray::fromStdString(x.display()));
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");  // to report the skip
    }
    QGuiApplication app(argc, argv);
    LowScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "low_screen_test.moc"
