#include "palette.h"

#include <QQmlEngine>

Palette::Palette(QObject* parent) : QObject(parent) {}

Palette* Palette::create(QQmlEngine* qml_engine, QJSEngine*) { return of(qml_engine); }

Palette* Palette::of(QQmlEngine* engine) {
    // Kept as a child of the engine so every component of that engine shares it.
    auto* existing = engine->findChild<Palette*>(QStringLiteral("corvane_palette"), Qt::FindDirectChildrenOnly);
    if (existing) return existing;
    auto* palette = new Palette(engine);
    palette->setObjectName(QStringLiteral("corvane_palette"));
    return palette;
}

void Palette::set_dark(bool value) {
    if (dark_ == value) return;
    dark_ = value;
    emit darkChanged();
}
