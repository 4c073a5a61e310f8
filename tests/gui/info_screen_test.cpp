// The information screen in the real root window, with the built-in licence data
// loaded as at start-up: what it shows of that data, and where "Retour" leads.
#include <QQuickItem>
#include <QRegularExpression>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>

#include "app.h"
#include "controller.h"
#include "licence_data.h"
#include "root_window.h"

// Registers the statically linked QML module so that the root window's QML types resolve.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace {}  // namespace

class InfoScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<App> app;

    // Looks the element up by objectName under the window's content item on each call, so it sees
    // screens as they are created and destroyed; a null result means the element is absent.
    QQuickItem* item(const QString& name) const { return find_item(app->window()->contentItem(), name); }

    // Waits for the named element to exist, then clicks its centre.
    void click(const QString& name) {
        // Retries until the element exists and has been laid out, because a zero-width item would
        // put the click at its origin.
        QTRY_VERIFY2(item(name) && item(name)->width() > 0, qPrintable(name));
        QQuickItem* target = item(name);
        // The centre is mapped to scene coordinates, since mouseClick takes positions in the
        // window.
        const QPoint at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::mouseClick(app->window(), Qt::LeftButton, Qt::NoModifier, at);
    }

private slots:
    // Runs before each test function, so every test starts with a new App that has its licence
    // data loaded as at start-up.
    void init() {
        auto created = App::create();
        // created.error() is read only when creation failed.
        QVERIFY2(created, qPrintable(created ? QString() : created.error()));
        app = std::move(*created);
        controller::Controller::load_licence_data(*app);
        app->window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(app->window()));
    }

    void cleanup() { app.reset(); }

    void shows_the_built_in_licences() {
        // Reads the same resources the screen shows, so the expected counts follow the data files
        // rather than fixed numbers.
        const auto rows =
            licence_data::parse_component_table(licence_data::read_resource(licence_data::THIRD_PARTY_LICENSES));
        const auto paragraphs =
            licence_data::split_paragraphs(licence_data::read_resource(licence_data::THIRD_PARTY_LICENSE_TEXT));
        // These lower bounds make an empty or truncated resource fail here, not just show up as a
        // shorter list.
        QVERIFY(rows.size() > 5);
        QVERIFY(paragraphs.size() > 100);

        app->set_current_screen(5);
        QTRY_VERIFY(item("countHeader"));
        QCOMPARE(item("engineLine")->property("text").toString(),
                 QStringLiteral("Moteur cryptographique (corvane_core) v2.1.0"));
        const QString header = item("countHeader")->property("text").toString();
        // With 12 rows, for example, the header must contain "(12 composants,".
        QVERIFY2(header.contains(QStringLiteral("(%1 composants,").arg(rows.size())), qPrintable(header));
        QCOMPARE(item("componentList")->property("count").toInt(), int(rows.size()));

        click("fullTextsButton");
        QTRY_VERIFY(item("licenceTextList"));
        QQuickItem* list = item("licenceTextList");
        QCOMPARE(list->property("count").toInt(), int(paragraphs.size()));
        // The first row is the text's title paragraph.
        QQuickItem* first = nullptr;
        // The list creates its delegates lazily, so the row at index 0 may not exist yet and the
        // call is retried.
        QTRY_VERIFY(QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0)) &&
                    first);
        QCOMPARE(find_item(first, "paragraph")->property("text").toString(),
                 QString::fromStdString(paragraphs.front()));

        // The second tab shows the application's own licence notice instead of the component list.
        click("tab1");
        QTRY_VERIFY(item("licenceText"));
        QCOMPARE(item("licenceText")->property("text").toString(), app->app_license());
        QVERIFY(app->app_license().startsWith(QStringLiteral("Copyright (c) ")));
    }

    // The form the data files must keep when they are regenerated.
    void data_files_keep_their_form() {
        const std::string table = licence_data::read_resource(licence_data::THIRD_PARTY_LICENSES);
        const std::string text = licence_data::read_resource(licence_data::THIRD_PARTY_LICENSE_TEXT);
        const std::string notice = licence_data::read_resource(licence_data::APP_LICENSE_NOTICE);
        // Every file must be non-empty, use LF line ends only and end with a newline.
        for (const std::string* file : {&table, &text, &notice}) {
            QVERIFY(!file->empty());
            QVERIFY(file->find('\r') == std::string::npos);
            QVERIFY(file->back() == '\n');
        }
        // The text must end in exactly one blank line: "\n\n" is accepted, "\n\n\n" is not.
        QVERIFY(text.ends_with("\n\n") && !text.ends_with("\n\n\n"));

        const QStringList lines = QString::fromStdString(table).split('\n', Qt::SkipEmptyParts);
        // Empty lines are dropped from the list, so the count of newlines matches it only when
        // there is no blank line. "a\nb\n" has 2 of each; "a\n\nb\n" has 3 newlines and 2 lines,
        // and fails.
        QCOMPARE(std::count(table.begin(), table.end(), '\n'), qsizetype(lines.size()));
        QByteArray previous;
        for (const QString& line : lines) {
            const QStringList fields = line.split('\t');
            QCOMPARE(fields.size(), 3);
            for (const QString& f : fields) QVERIFY2(!f.isEmpty() && f.trimmed() == f, qPrintable(line));
            const QByteArray name = fields[0].toUtf8();
            // previous starts empty and sorts before any non-empty name; the strict comparison
            // rejects both a duplicate and a name out of byte order.
            QVERIFY2(previous < name, qPrintable(line));  // byte order, no duplicates
            previous = name;
        }

        const QStringList notice_lines = QString::fromStdString(notice).split('\n');
        QVERIFY(notice_lines[0].startsWith("Copyright (c) "));
        QCOMPARE(notice_lines.filter(QRegularExpression("^# ")).size(), 1);
        QCOMPARE(notice_lines.filter(QRegularExpression("^<https://[^ ]+>$")).size(), 1);
        QVERIFY(notice_lines.filter(QRegularExpression("^## ")).size() >= 3);
    }

    void back_leads_to_screen_zero_data() {
        QTest::addColumn<bool>("picker");
        QTest::addColumn<QString>("shown");
        QTest::newRow("home screen") << false << "main_screen";
        QTest::newRow("file picker still open") << true << "picker_screen";
    }

    void back_leads_to_screen_zero() {
        QFETCH(bool, picker);
        QFETCH(QString, shown);
        // The picker flag is set before the visit, so the check below shows that leaving screen 5
        // keeps it.
        app->set_show_picker(picker);
        app->set_current_screen(5);
        click("tab1");
        // Leaving from the second tab lets the later visit show whether the tab choice is reset.
        click("backButton");
        QCOMPARE(app->current_screen(), 0);
        QCOMPARE(app->show_picker(), picker);
        // Screen 0 shows the picker or the home screen depending on show_picker, which is why the
        // expected objectName comes from the data row.
        QTRY_VERIFY(item(shown));
        QTRY_VERIFY(!item("info_screen"));

        // A new visit starts on the component list, whatever the last one showed.
        app->set_current_screen(5);
        QTRY_VERIFY(item("licenseListPanel"));
        QVERIFY(!item("appLicensePanel"));
    }
};

QTEST_MAIN(InfoScreenTest)
#include "info_screen_test.moc"
