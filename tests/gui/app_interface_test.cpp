// The App interface without a window: property semantics, model handles,
// callback dispatch and the weak handle.
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>

#include "app.h"

namespace {

// A value different from the property's current one, of the property's type.
QVariant other_value(const QVariant& current) {
    // Any other type gets an invalid QVariant, which fails the isValid check in the test, so a
    // property of a new type needs a case here.
    switch (current.typeId()) {
        case QMetaType::Bool: return !current.toBool();
        case QMetaType::Int: return current.toInt() + 7;
        // Appending a non-ASCII character changes the string even when it is empty.
        case QMetaType::QString: return current.toString() + QStringLiteral("é");
        default: return {};
    }
}

}  // namespace

// The tests go through App's meta-object as well as its methods, so a property or invokable added
// to App shows up in the counts and lists below.
class AppInterfaceTest : public QObject {
    Q_OBJECT

private slots:
    void initial_state() {
        App app;
        QCOMPARE(app.current_screen(), 0);
        QCOMPARE(app.show_picker(), false);
        QCOMPARE(app.is_encrypt_mode(), true);
        QCOMPARE(app.get_is_encrypt_mode(), true);
        QCOMPARE(app.result_success(), true);
        QCOMPARE(app.password_score(), 0);
        QCOMPARE(app.password_acceptable(), false);
        QVERIFY(app.result_title().isEmpty());
        QVERIFY(app.app_license().isEmpty());
        // All seven list models must exist from construction and start empty.
        const QList<ListModelBase*> lists = {app.dest_breadcrumb(), app.dest_entries(),      app.license_texts(),
                                             app.licenses(),        app.picker_breadcrumb(), app.picker_entries(),
                                             app.selected_items()};
        for (ListModelBase* list : lists) {
            QVERIFY(list != nullptr);
            QCOMPARE(list->count(), 0);
        }
        // The two breadcrumb lists and the two listings are distinct models.
        QVERIFY(app.dest_entries() != app.picker_entries());
        QVERIFY(app.dest_breadcrumb() != app.picker_breadcrumb());
        // No palette is set on a fresh App.
        QCOMPARE(app.palette(), nullptr);
    }

    // Every value property: a new value notifies once through its own signal, the same
    // value again notifies nobody, and no other property's signal fires.
    void value_setters_notify_only_on_change_data() {
        QTest::addColumn<QByteArray>("name");
        App app;
        const QMetaObject* mo = app.metaObject();
        int values = 0;
        // Starting at propertyOffset skips the properties inherited from QObject.
        for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            // Read-only properties are skipped; by the count below, these are the list models.
            if (!p.isWritable()) continue;
            QTest::newRow(p.name()) << QByteArray(p.name());
            ++values;
        }
        // Adding a writable property to App means raising this count.
        QCOMPARE(values, 25);  // 32 properties less the 7 list models
    }

    void value_setters_notify_only_on_change() {
        QFETCH(QByteArray, name);
        App app;
        const QMetaObject* mo = app.metaObject();
        // The test runs once per row of the data function, each time on a fresh App.
        const QMetaProperty prop = mo->property(mo->indexOfProperty(name));
        QVERIFY(prop.hasNotifySignal());
        // The notify signal must be named after the property with a Changed suffix.
        QCOMPARE(prop.notifySignal().name(), name + "Changed");

        QList<QSignalSpy*> others;
        for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
            const QMetaProperty p = mo->property(i);
            // QByteArray compares its contents with the const char* name, not the pointers.
            if (p.name() != name) others.append(new QSignalSpy(&app, p.notifySignal()));
        }
        QSignalSpy spy(&app, prop.notifySignal());
        const QVariant before = prop.read(&app);
        const QVariant changed = other_value(before);
        QVERIFY(changed.isValid());
        // The write must succeed with the value from other_value.
        QVERIFY(prop.write(&app, changed));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(prop.read(&app), changed);
        // Writing the same value again must leave the count at 1.
        QVERIFY(prop.write(&app, changed));
        QCOMPARE(spy.count(), 1);
        // Restoring the original value is also a change, so the count reaches 2.
        QVERIFY(prop.write(&app, before));
        QCOMPARE(spy.count(), 2);
        for (QSignalSpy* other : others) QCOMPARE(other->count(), 0);
        // The spies were allocated with new and are deleted here.
        qDeleteAll(others);
    }

    void text_setter_compares_exact_text() {
        App app;
        QSignalSpy spy(&app, &App::result_titleChanged);
        // Precomposed é and e with a combining accent look alike but differ in code points, so
        // each one emits.
        app.set_result_title(QStringLiteral("é"));        // precomposed
        app.set_result_title(QStringLiteral("e\u0301"));  // same look, other code points
        QCOMPARE(spy.count(), 2);
        app.set_result_title(QStringLiteral("e\u0301"));
        QCOMPARE(spy.count(), 2);
    }

    void model_setters_replace_by_identity() {
        App app;
        QSignalSpy spy(&app, &App::dest_breadcrumbChanged);
        QPointer<BreadcrumbModel> first = app.dest_breadcrumb();

        app.set_dest_breadcrumb(first.data());
        // Setting the current model again, or a null pointer, neither replaces the model nor
        // emits.
        app.set_dest_breadcrumb(static_cast<BreadcrumbModel*>(nullptr));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(app.dest_breadcrumb(), first.data());

        // Same rows, new model: still a new handle, so views follow it.
        app.set_dest_breadcrumb(QList<BreadcrumbSegment>{{"", "Ordinateur"}});
        QCOMPARE(spy.count(), 1);
        QVERIFY(app.dest_breadcrumb() != first.data());
        // The new model is parented to App.
        QCOMPARE(app.dest_breadcrumb()->parent(), &app);
        QCOMPARE(app.dest_breadcrumb()->at(0).label, QStringLiteral("Ordinateur"));
        // The replaced model stays valid until the event loop runs, then goes.
        QVERIFY(!first.isNull());
        // Processing deferred deletions runs the deleteLater queued for the replaced model.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());

        // A model owned elsewhere is used but not adopted nor deleted.
        BreadcrumbModel outside;
        QObject owner;
        auto* owned = new BreadcrumbModel(&owner);
        app.set_dest_breadcrumb(owned);
        // Replacing a model that another object owns leaves its parent as it was.
        app.set_dest_breadcrumb(&outside);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(owned->parent(), &owner);
        // Three changes are counted here: the list, owned, and outside.
        QCOMPARE(spy.count(), 3);
        app.set_dest_breadcrumb(QList<BreadcrumbSegment>{});  // let go of `outside` before it dies
    }

    void callbacks_without_handler_do_nothing() {
        App app;
        // With no handler installed, a callback does nothing, and installing an empty function
        // behaves the same way.
        app.mode_changed();
        app.picker_row_pointer(3, true, false);
        app.confirm_edited(QStringLiteral("x"));
        app.on_mode_changed({});
        app.mode_changed();
    }

    void callbacks_reach_the_installed_handler() {
        App app;
        QStringList log;
        // QString::arg formats the bools as 0 and 1.
        app.on_picker_row_pointer([&](int row, bool control, bool shift) {
            log << QStringLiteral("pointer %1 %2 %3").arg(row).arg(control).arg(shift);
        });
        app.on_dest_filename_edited([&](QString text) { log << QStringLiteral("filename ") + text; });
        app.on_remove_selected_item([&](int row) { log << QStringLiteral("remove %1").arg(row); });
        app.on_dest_confirm([&] { log << QStringLiteral("first"); });
        // Each callback has a single slot, so the second install replaces the first and only
        // "second" is logged.
        app.on_dest_confirm([&] { log << QStringLiteral("second"); });
        app.picker_row_pointer(4, false, true);
        app.dest_filename_edited(QStringLiteral("a.enc"));
        // A negative row is passed to the handler unchanged.
        app.remove_selected_item(-1);
        app.dest_confirm();
        app.start_encryption();  // no handler for this one
        QCOMPARE(log, (QStringList{"pointer 4 0 1", "filename a.enc", "remove -1", "second"}));
    }

    // A handler may replace its own slot while it runs; the running call finishes with
    // the old handler and the next call uses the new one.
    void handler_replacing_itself() {
        App app;
        QStringList log;
        // The outer handler installs its replacement before it logs.
        app.on_picker_open([&] {
            app.on_picker_open([&] { log << QStringLiteral("new"); });
            log << QStringLiteral("old");
        });
        // The first call runs the old handler to completion, and the second call runs the new one.
        app.picker_open();
        app.picker_open();
        QCOMPARE(log, (QStringList{"old", "new"}));
    }

    void every_callback_is_invokable_with_its_arguments() {
        App app;
        const QMetaObject* mo = app.metaObject();
        QStringList names;
        // methodOffset skips QObject's own methods, and the Method type excludes signals and
        // slots, leaving the public invokables.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() == QMetaMethod::Method && m.access() == QMetaMethod::Public)
                names << QString::fromLatin1(m.methodSignature());
        }
        // Sorting makes the check independent of declaration order; a new invokable must be added
        // to this list.
        names.sort();
        QCOMPARE(names, (QStringList{"cancel_encryption()",
                                     "confirm_edited(QString)",
                                     "dest_confirm()",
                                     "dest_filename_edited(QString)",
                                     "dest_go_up()",
                                     "dest_navigate(QString)",
                                     "dest_open()",
                                     "dest_path_submitted(QString)",
                                     "dest_row_clicked(int)",
                                     "dest_row_double_clicked(int)",
                                     "mode_changed()",
                                     "password_edited(QString)",
                                     "picker_cancel()",
                                     "picker_go_up()",
                                     "picker_navigate(QString)",
                                     "picker_open()",
                                     "picker_path_submitted(QString)",
                                     "picker_row_double_clicked(int)",
                                     "picker_row_pointer(int,bool,bool)",
                                     "picker_validate()",
                                     "remove_selected_item(int)",
                                     "start_decryption()",
                                     "start_encryption()"}));
    }

    void weak_handle() {
        auto app = std::make_unique<App>();
        const WeakApp weak = app->as_weak();
        QCOMPARE(weak.get(), app.get());

        // Because seen starts as the live pointer, the worker must actively store null for the
        // check to pass.
        std::atomic<App*> seen{app.get()};
        // Called from another thread, get() returns null even while the App is still alive.
        QThread* worker = QThread::create([&] { seen = weak.get(); });
        worker->start();
        // The test waits up to five seconds for the worker to finish.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCOMPARE(seen.load(), nullptr);

        // Once the App is destroyed, the handle returns null and tests false.
        app.reset();
        QCOMPARE(weak.get(), nullptr);
        QVERIFY(!weak);
        // A default-constructed handle is null.
        QCOMPARE(WeakApp().get(), nullptr);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, so no window or display is needed.
QTEST_GUILESS_MAIN(AppInterfaceTest)
#include "app_interface_test.moc"
