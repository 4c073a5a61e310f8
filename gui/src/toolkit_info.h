// What the information screen's about badge tells of the GUI toolkit in use.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class ToolkitInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    explicit ToolkitInfo(QObject* parent = nullptr);

    QString name() const;
    // The version of the Qt library loaded at run time, not the one built against.
    QString version() const;
};
