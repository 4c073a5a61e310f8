// The program's colour scheme: one flag and the colours of every screen, each with a
// light and a dark value.
#pragma once

#include <QColor>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

class Palette : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool dark READ dark WRITE set_dark NOTIFY darkChanged)
    Q_PROPERTY(QColor accent READ accent NOTIFY darkChanged)
    Q_PROPERTY(QColor background READ background NOTIFY darkChanged)
    Q_PROPERTY(QColor border READ border NOTIFY darkChanged)
    Q_PROPERTY(QColor danger READ danger NOTIFY darkChanged)
    Q_PROPERTY(QColor foreground READ foreground NOTIFY darkChanged)
    Q_PROPERTY(QColor logo_card READ logo_card NOTIFY darkChanged)
    Q_PROPERTY(QColor muted READ muted NOTIFY darkChanged)
    Q_PROPERTY(QColor on_accent READ on_accent NOTIFY darkChanged)
    Q_PROPERTY(QColor selection READ selection NOTIFY darkChanged)
    Q_PROPERTY(QColor success READ success NOTIFY darkChanged)
    Q_PROPERTY(QColor surface READ surface NOTIFY darkChanged)

public:
    // One instance per QML engine, owned by that engine.
    static Palette* create(QQmlEngine* qml_engine, QJSEngine* js_engine);
    // The instance of an engine (created on first use).
    static Palette* of(QQmlEngine* engine);

    bool dark() const { return dark_; }
    Q_INVOKABLE void set_dark(bool value);

    QColor accent() const { return pick(0x2563EB, 0x588CFF); }
    QColor background() const { return pick(0xF5F6F8, 0x16171B); }
    QColor border() const { return pick(0xD1D5DB, 0x33353B); }
    QColor danger() const { return pick(0xDC2626, 0xF87171); }
    QColor foreground() const { return pick(0x1A1A1F, 0xE8E9ED); }
    // The card under the toolkit's logo keeps the logo's own white in both schemes.
    QColor logo_card() const { return pick(0xFFFFFF, 0xFFFFFF); }
    QColor muted() const { return pick(0x6B7280, 0x9CA3AF); }
    // Text and lines drawn over an accent fill.
    QColor on_accent() const { return pick(0xFFFFFF, 0xFFFFFF); }
    // Rows ticked in a list.
    QColor selection() const { return pick(0xDBE7FF, 0x2A3F66); }
    QColor success() const { return pick(0x16A34A, 0x34D399); }
    QColor surface() const { return pick(0xFFFFFF, 0x1F2126); }

signals:
    void darkChanged();

private:
    // Not default-constructible, so QML uses create() and shares the engine's instance.
    explicit Palette(QObject* parent);
    QColor pick(QRgb light, QRgb dark_value) const { return QColor::fromRgb(dark_ ? dark_value : light); }
    bool dark_ = false;
};
