/*
 * Runs the corvane QML test suite with the plugin linked in and an extra import path on each
 * engine.
 */
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) { engine->addImportPath(QStringLiteral(CORVANE_QML_IMPORT_PATH)); }
};

QUICK_TEST_MAIN_WITH_SETUP(corvane, Setup)

#include "quick_main.moc"
