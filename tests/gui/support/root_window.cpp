/*
 * Drives the real App window for tests. The constructor creates and shows the App and waits until
 * the window is exposed. Item lookups walk the Qt Quick item tree depth first by object name.
 * settle flushes events and deletions and renders frames so that layouts have run. fill_sample
 * loads every list and screen property with fixed values.
 */
#include "root_window.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>

// Stops at an invisible item, so nothing beneath a hidden parent is found even if that child is
// itself visible. A null start returns null.
QQuickItem* find_visible_item(QQuickItem* from, const QString& name) {
    if (from == nullptr || !from->isVisible()) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* hit = find_visible_item(child, name)) return hit;
    return nullptr;
}

// Unlike find_visible_item, it has no null check, so `from` must not be null. Hidden branches are
// searched as well.
QQuickItem* find_item(QQuickItem* from, const QString& name) {
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems()) {
        if (QQuickItem* hit = find_item(child, name)) return hit;
    }
    return nullptr;
}

RootWindow::RootWindow(QScreen* screen) {
    auto created = App::create();
    if (!created) {
        // Aborts rather than failing one test, because no test can run without the window.
        std::fprintf(stderr, "App::create failed: %s\n", qPrintable(created.error()));
        std::abort();
    }
    // RootWindow takes ownership of the created App here; window() and every other member reach it
    // through app_.
    app_ = std::move(*created);
    // The screen is set before show so the window opens on it.
    if (screen != nullptr) window()->setScreen(screen);
    app_->show();
    // Waiting for exposure makes the window geometry and rendering real before any test inspects
    // them.
    if (!QTest::qWaitForWindowExposed(window())) {
        std::fprintf(stderr, "the window was not exposed\n");
        std::abort();
    }
}

// Lookup starts at the window's content item, so only visible items are found.
QQuickItem* RootWindow::item(const QString& name) const { return find_visible_item(window()->contentItem(), name); }

QQuickItem* RootWindow::within(QQuickItem* from, const QString& name) const { return find_visible_item(from, name); }

void RootWindow::settle() const {
    // The second round handles whatever the first round's events and rendered frame posted in
    // turn.
    for (int i = 0; i < 2; ++i) {
        QCoreApplication::processEvents();
        // processEvents does not run deferred deletions, so they are flushed explicitly and
        // objects released with deleteLater are gone before the items are inspected.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Grabbing renders a frame, which runs every pending polish (layouts) first.
        (void)window()->grabWindow();
    }
}

void RootWindow::show_screen(int screen, bool picker) const {
    // The picker flag is set before the screen index, so the screen change settles with the picker
    // state already in place.
    app_->set_show_picker(picker);
    app_->set_current_screen(screen);
    settle();
}

void RootWindow::fill_sample() const {
    App& a = *app_;
    a.selected_items()->set_rows({
        {"/home/alice/Rapport annuel 2025.pdf", "Rapport annuel 2025.pdf", "2.4 Mo", false},
        {"/home/alice/Photos", "Photos", "—", true},
        {"/home/alice/notes.txt", "notes.txt", "12.0 Ko", false},
        {"/home/alice/budget.xlsx", "budget.xlsx", "48.0 Ko", false},
        {"/home/alice/Projets", "Projets", "—", true},
    });
    // The same four entries fill both the file picker and the destination browser.
    const QList<FileEntry> entries = {
        {"/home/alice/Documents", "Dossier", "Documents", "—", true, false},
        {"/home/alice/Photos", "Dossier", "Photos", "—", true, true},
        {"/home/alice/notes.txt", "Fichier TXT", "notes.txt", "12.0 Ko", false, true},
        {"/home/alice/budget.xlsx", "Fichier XLSX", "budget.xlsx", "48.0 Ko", false, false},
    };
    const QList<BreadcrumbSegment> crumbs = {
        {"", "Poste de travail"}, {"/", "/"}, {"/home", "home"}, {"/home/alice", "alice"}};
    a.picker_entries()->set_rows(entries);
    // The count is set directly rather than derived from the entries above.
    a.set_picker_selected_count(2);
    a.set_picker_path_input("/home/alice");
    a.set_picker_breadcrumb(crumbs);
    a.dest_entries()->set_rows(entries);
    a.set_dest_path_input("/home/alice");
    a.set_dest_filename("Rapport annuel 2025.pdf.enc");
    a.set_dest_breadcrumb(crumbs);
    // Each password indicator is set on its own, so the password screen shows every element at
    // once.
    a.set_password_score(2);
    a.set_password_score_label("moyen");
    a.set_password_meets_length(true);
    a.set_password_warning("This is similar to a commonly used password.");
    a.set_password_confirm_has_content(true);
    a.set_password_acceptable(true);
    a.set_progress_percent(42);
    a.set_progress_chunk_label("Chunk 42 / 100");
    a.set_result_success(false);
    a.set_result_title("Échec du chiffrement");
    a.set_result_detail("impossible d'écrire le fichier de sortie : aucun espace disponible sur le périphérique");
    a.set_core_version("2.1.0");
    a.set_app_license("Corvane\n\nLicence de l'application.");
    // Two entries give the licence list several rows.
    a.set_licenses(QList<LibraryLicense>{{"MIT", "example 1.0", ""}, {"Apache-2.0", "other 2.3", ""}});
    a.set_license_texts(QStringList{"First licence paragraph.", "Second licence paragraph."});
}
