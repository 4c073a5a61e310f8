/*
 * Reports the toolkit's name and the Qt version loaded at run time to QML.
 */
#include "toolkit_info.h"

#include <QtGlobal>

ToolkitInfo::ToolkitInfo(QObject* parent) : QObject(parent) {}

QString ToolkitInfo::name() const { return QStringLiteral("Qt"); }

QString ToolkitInfo::version() const { return QString::fromLatin1(qVersion()); }
