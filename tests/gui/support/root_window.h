// The real root window over a real App, for tests that drive it as a user would:
// items by object name, a settle step that also lets the layouts run, and sample
// data so that every screen has content.
#pragma once

#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QString>

#include <memory>

#include "app.h"

class RootWindow {
public:
    // Creates the App and shows its window (on `screen` when given); aborts the test
    // run when that fails.
    explicit RootWindow(QScreen* screen = nullptr);

    App& app() const { return *app_; }
    QQuickWindow* window() const { return app_->window(); }
    // The first visible item of that object name, depth first, or null.
    QQuickItem* item(const QString& name) const;
    QQuickItem* within(QQuickItem* from, const QString& name) const;
    // Pending events, deferred deletions and a rendered frame, so bindings, loaders
    // and layouts have all run.
    void settle() const;
    // Shows screen `screen` (and the picker on 0 when `picker`), settled.
    void show_screen(int screen, bool picker = false) const;
    // Rows in every list and texts in every screen property.
    void fill_sample() const;

private:
    std::unique_ptr<App> app_;
};

// Depth first, visible items only.
QQuickItem* find_visible_item(QQuickItem* from, const QString& name);
// Depth first, visible or not.
QQuickItem* find_item(QQuickItem* from, const QString& name);
