// The real window shrunk to the minimum size it reports, on every screen: every
// push button and text field stays inside the window at its natural size, one-line
// texts are not cut, and nothing of a screen is drawn over the top bar.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "root_window.h"

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {

constexpr qreal kSlack = 0.5;
constexpr qreal kTopBarHeight = 56;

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

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

private slots:
    void shrunk_to_minimum_data() {
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("picker");
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("screen_name");
        QTest::addColumn<int>("controls");
        QTest::addColumn<QString>("detail");
        QTest::newRow("home") << 0 << false << true << "main_screen" << 1 << QString();
        QTest::newRow("picker") << 0 << true << true << "picker_screen" << 3 << QString();
        QTest::newRow("password encrypt") << 1 << false << true << "password_screen" << 5 << QString();
        QTest::newRow("password decrypt") << 1 << false << false << "password_screen" << 4 << QString();
        QTest::newRow("progress") << 2 << false << true << "progress_screen" << 1 << QString();
        QTest::newRow("result") << 3 << false << true << "result_screen" << 1 << QString();
        QTest::newRow("result, long detail") << 3 << false << true << "result_screen" << 1 << long_detail();
        QTest::newRow("destination") << 4 << false << true << "dest_screen" << 4 << QString();
        QTest::newRow("information") << 5 << false << true << "info_screen" << 2 << QString();
    }

    void shrunk_to_minimum() {
        QFETCH(int, screen);
        QFETCH(bool, picker);
        QFETCH(bool, encrypt);
        QFETCH(QString, screen_name);
        QFETCH(int, controls);
        QFETCH(QString, detail);

        RootWindow root;
        root.fill_sample();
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

        QQuickItem* shown = root.item(screen_name);
        QVERIFY(shown);
        QCOMPARE(count_controls(shown), controls);
        QStringList faults;
        check_tree(shown, QRectF(0, kTopBarHeight, w->width(), w->height() - kTopBarHeight), faults);
        check_tree(root.item("top_bar"), QRectF(0, 0, w->width(), kTopBarHeight), faults);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    }
};

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"
