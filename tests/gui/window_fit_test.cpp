// The window on its screen: where it opens on a small and on a large screen, and
// the real window shrunk to the minimum size it reports, on every screen: a screen
// 600 high holds that minimum with a title bar (low_screen_test runs the window on
// one under a real window manager), every push button and text field stays inside
// the window at its natural size, one-line texts are not cut, and nothing of a
// screen is drawn over the top bar.
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "root_window.h"
#include "window_fit.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

constexpr qreal kSlack = 0.5;
constexpr qreal kTopBarHeight = 56;
// A netbook's screen is 600 high; window managers' title bars and borders take up to 48.
constexpr int kLowScreenHeight = 600;
constexpr int kTallestFrame = 48;

QString describe(QQuickItem* it) {
    const QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    QString name = it->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(it->metaObject()->className());
    const QString text = it->property("text").toString();
    return QStringLiteral("%1 \"%2\" at %3,%4 %5x%6")
        .arg(name, text.left(30))
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height());
}

bool is_control(QQuickItem* it) { return it->inherits("QQuickAbstractButton") || it->inherits("QQuickTextField"); }

bool is_uncut_line(QQuickItem* it) {
    if (!it->inherits("QQuickText")) return false;
    return it->property("elide").toInt() == 0 && it->property("wrapMode").toInt() == 0 &&
           !it->property("text").toString().isEmpty();
}

// Every fault found under `it`, skipping what a clipping ancestor hides. `area` is
// the part of the window that the tree may cover.
void check_tree(QQuickItem* it, const QRectF& area, QStringList& faults) {
    if (!it->isVisible() || it->opacity() == 0) return;
    const QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
    if (r.width() > 0 && r.height() > 0) {
        if (r.top() < area.top() - kSlack) faults << "above its area (over the top bar): " + describe(it);
        if (r.left() < area.left() - kSlack || r.right() > area.right() + kSlack || r.bottom() > area.bottom() + kSlack)
            faults << "outside the window: " + describe(it);
    }
    if (is_control(it)) {
        if (it->width() < it->implicitWidth() - kSlack && it->inherits("QQuickAbstractButton"))
            faults << "narrower than its text: " + describe(it);
        if (it->inherits("QQuickTextField") && it->width() < 160 - kSlack)
            faults << "field too narrow: " + describe(it);
    }
    if (is_uncut_line(it) && it->property("contentWidth").toReal() > it->width() + 1)
        faults << "text cut: " + describe(it);
    if (it->clip()) return;
    for (QQuickItem* child : it->childItems()) check_tree(child, area, faults);
}

// A success that left many items out, each named by a long path.
QString long_detail() {
    QString detail =
        QStringLiteral("Fichier créé : /home/alice/archive.enc (40 élément(s) ignoré(s), voir détails ci-dessous)\n");
    for (int i = 0; i < 40; ++i)
        detail += QStringLiteral(
                      "\n/home/alice/Documents/projet-%1/sous-dossier/un_nom_de_fichier_assez_long.dat : "
                      "lien symbolique ignoré (non suivi)")
                      .arg(i);
    return detail;
}

int count_controls(QQuickItem* it) {
    if (!it->isVisible()) return 0;
    int n = is_control(it) ? 1 : 0;
    for (QQuickItem* child : it->childItems()) n += count_controls(child);
    return n;
}

QScreen* screen_of_width(int width) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().width() == width) return s;
    return nullptr;
}

// Every screen, with the number of push buttons and text fields it shows; the
// sample data selects files, except where `selection` is false.
void screens_data() {
    QTest::addColumn<bool>("selection");
    QTest::addColumn<int>("screen");
    QTest::addColumn<bool>("picker");
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QString>("screen_name");
    QTest::addColumn<int>("controls");
    QTest::addColumn<QString>("detail");
    QTest::newRow("home, nothing selected") << false << 0 << false << true << "main_screen" << 1 << QString();
    QTest::newRow("home") << true << 0 << false << true << "main_screen" << 1 << QString();
    QTest::newRow("picker") << true << 0 << true << true << "picker_screen" << 3 << QString();
    QTest::newRow("password encrypt") << true << 1 << false << true << "password_screen" << 5 << QString();
    QTest::newRow("password decrypt") << true << 1 << false << false << "password_screen" << 4 << QString();
    QTest::newRow("progress") << true << 2 << false << true << "progress_screen" << 1 << QString();
    QTest::newRow("result") << true << 3 << false << true << "result_screen" << 1 << QString();
    QTest::newRow("result, long detail") << true << 3 << false << true << "result_screen" << 1 << long_detail();
    QTest::newRow("destination") << true << 4 << false << true << "dest_screen" << 4 << QString();
    QTest::newRow("information") << true << 5 << false << true << "info_screen" << 2 << QString();
}

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

private slots:
    void fitted_geometry_data() {
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("geometry");
        const QMargins frame(4, 24, 4, 4);
        QTest::newRow("large screen: preferred size, centred")
            << QSize(400, 300) << QRect(0, 0, 1920, 1080) << frame << QRect(510, 230, 900, 640);
        QTest::newRow("800x600: the whole area, frame included")
            << QSize(400, 300) << QRect(0, 0, 800, 600) << frame << QRect(4, 24, 792, 572);
        QTest::newRow("second screen under a top panel")
            << QSize(400, 300) << QRect(1920, 30, 1366, 738) << QMargins(1, 30, 1, 1) << QRect(2153, 93, 900, 640);
        QTest::newRow("wide but low: preferred width, the area's height")
            << QSize(400, 300) << QRect(0, 0, 1920, 600) << frame << QRect(510, 24, 900, 572);
        QTest::newRow("smaller than the minimum: minimum size, title bar at the top-left corner")
            << QSize(700, 520) << QRect(0, 0, 640, 480) << frame << QRect(4, 24, 700, 520);
        QTest::newRow("no frame known yet")
            << QSize(400, 300) << QRect(0, 0, 800, 600) << QMargins() << QRect(0, 0, 800, 600);
    }
    void fitted_geometry() {
        QFETCH(QSize, minimum);
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, geometry);
        QCOMPARE(window_fit::fitted_geometry(QSize(900, 640), minimum, available, frame), geometry);
    }

    // On the smallest screen (800x600 here) the window opens on its whole available
    // area, frame included, and every screen's controls are within reach.
    void opens_within_a_small_screen_data() { screens_data(); }
    void opens_within_a_small_screen() {
        QFETCH(bool, selection);
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(QString, screen_name);
        QFETCH(QString, detail);

        QScreen* small = screen_of_width(800);
        if (small == nullptr) QSKIP("no 800x600 screen");
        const QRect available = small->availableGeometry();
        RootWindow root(small);
        QQuickWindow* w = root.window();
        QCOMPARE(w->screen(), small);
        root.settle();
        const QRect frame = w->frameGeometry();
        QVERIFY2(available.contains(frame), qPrintable(QStringLiteral("frame %1,%2 %3x%4 on %5x%6")
                                                           .arg(frame.x())
                                                           .arg(frame.y())
                                                           .arg(frame.width())
                                                           .arg(frame.height())
                                                           .arg(available.width())
                                                           .arg(available.height())));
        QCOMPARE(frame.size(), available.size());

        root.fill_sample();
        if (!selection) root.app().selected_items()->set_rows({});
        if (!detail.isEmpty()) root.app().set_result_detail(detail);
        root.app().set_is_encrypt_mode(encrypt);
        root.show_screen(screen, picker);
        QCOMPARE(w->frameGeometry(), frame);
        QStringList faults;
        check_tree(root.item(screen_name), QRectF(0, kTopBarHeight, w->width(), w->height() - kTopBarHeight), faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }

    // Below the window's minimum size, the window keeps its minimum and its title bar
    // sits at the screen's top-left corner.
    void opens_at_minimum_size_on_a_tiny_screen() {
        QScreen* tiny = screen_of_width(320);
        if (tiny == nullptr) QSKIP("no 320x240 screen");
        RootWindow root(tiny);
        root.settle();
        QQuickWindow* w = root.window();
        QCOMPARE(w->frameGeometry().topLeft(), tiny->availableGeometry().topLeft());
        QCOMPARE(w->size(), w->minimumSize());
    }

    // On a screen that holds it, the window opens at its preferred size, in the middle
    // of that screen's available area.
    void opens_at_preferred_size_on_a_large_screen() {
        QScreen* large = screen_of_width(1920);
        if (large == nullptr) QSKIP("no 1920x1080 screen");
        auto created = App::create();
        QVERIFY(created.has_value());
        App& app = **created;
        app.window()->setScreen(large);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(app.window()));
        QCOMPARE(app.window()->size(), QSize(900, 640));
        const QRect available = large->availableGeometry();
        const QRect frame = app.window()->frameGeometry();
        QVERIFY(available.contains(frame));
        QVERIFY(qAbs(frame.center().x() - available.center().x()) <= 1);
        QVERIFY(qAbs(frame.center().y() - available.center().y()) <= 1);
    }

    void shrunk_to_minimum_data() { screens_data(); }
    void shrunk_to_minimum() {
        QFETCH(bool, selection);
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(QString, screen_name);
        QFETCH(int, controls);
        QFETCH(QString, detail);

        RootWindow root;
        root.fill_sample();
        if (!selection) root.app().selected_items()->set_rows({});
        if (!detail.isEmpty()) root.app().set_result_detail(detail);
        root.app().set_is_encrypt_mode(encrypt);
        root.show_screen(screen, picker);
        QQuickWindow* w = root.window();

        // A narrower window may wrap a text onto more lines and so raise the minimum
        // height: shrink until the minimum stops moving.
        QSize minimum;
        for (int round = 0; round < 4 && minimum != w->minimumSize(); ++round) {
            minimum = w->minimumSize();
            w->resize(minimum);
            root.settle();
        }
        QCOMPARE(w->minimumSize(), minimum);
        QCOMPARE(w->size(), minimum);
        QVERIFY2(minimum.width() >= 300 && minimum.height() > kTopBarHeight + 100,
                 qPrintable(QStringLiteral("%1x%2").arg(minimum.width()).arg(minimum.height())));
        // Otherwise the window manager cannot keep the window and its frame on such a screen.
        QVERIFY2(minimum.height() + kTallestFrame <= kLowScreenHeight,
                 qPrintable(QStringLiteral("minimum height %1 with a frame of %2 on a screen %3 high")
                                .arg(minimum.height())
                                .arg(kTallestFrame)
                                .arg(kLowScreenHeight)));

        QQuickItem* shown = root.item(screen_name);
        QVERIFY(shown);
        QCOMPARE(count_controls(shown), controls);
        QStringList faults;
        check_tree(shown, QRectF(0, kTopBarHeight, w->width(), w->height() - kTopBarHeight), faults);
        check_tree(root.item("top_bar"), QRectF(0, 0, w->width(), kTopBarHeight), faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
};

// Under the offscreen platform, three screens: 800x600, 1920x1080 and 320x240.
int main(int argc, char** argv) {
    QTemporaryDir dir;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform == "offscreen") && dir.isValid()) {
        QFile config(dir.filePath("screens.json"));
        if (config.open(QIODevice::WriteOnly)) {
            config.write(R"({"windowFrameMargins": true, "screens": [
                {"name": "small", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
                {"name": "large", "x": 800, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
                {"name": "tiny", "x": 0, "y": 600, "width": 320, "height": 240, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            config.close();
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
        }
    }
    QGuiApplication application(argc, argv);
    WindowFitTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "window_fit_test.moc"
