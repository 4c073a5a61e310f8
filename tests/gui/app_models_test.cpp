// List models behind the App's list properties: roles, live count and the
// in-place edits that views follow.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "models.h"

namespace {

FileEntry entry(const QString& name, bool dir = false) {
    return {QStringLiteral("/d/") + name,
            dir ? QStringLiteral("Dossier") : QStringLiteral("Fichier"),
            name,
            dir ? QString() : QStringLiteral("1 Ko"),
            dir,
            false};
}

QStringList names(const FileEntryModel& m) {
    QStringList out;
    for (const FileEntry& e : m.rows()) out << e.name;
    return out;
}

}  // namespace

class AppModelsTest : public QObject {
    Q_OBJECT

private slots:
    void roles_are_the_record_fields_in_order() {
        const auto check = [](const QAbstractItemModel& m, const QList<QByteArray>& expected) {
            const QHash<int, QByteArray> roles = m.roleNames();
            QList<QByteArray> got;
            // Walks role numbers upward from Qt::UserRole + 1 and stops at the first gap, so a gap
            // or a role out of place ends the list early and the comparison fails.
            for (int r = Qt::UserRole + 1; roles.contains(r); ++r) got << roles.value(r);
            QCOMPARE(got, expected);
            // The size check catches any extra role outside that run. For StringListModel this
            // means roleNames holds only "text", even though data() also answers Qt::DisplayRole.
            QCOMPARE(roles.size(), expected.size());
        };
        check(SelectedItemModel(), {"path", "name", "size_label", "is_dir"});
        check(FileEntryModel(), {"path", "kind_label", "name", "size_label", "is_dir", "selected"});
        check(BreadcrumbModel(), {"path", "label"});
        check(LibraryLicenseModel(), {"license", "name_version", "note"});
        check(StringListModel(), {"text"});
    }

    // Reads one row through data() with single roles and through get() as a map keyed by the role
    // names.
    void data_and_get_read_the_fields() {
        SelectedItemModel m;
        m.append(SelectedItem{"/a/b", "b", "3 Ko", true});
        const QModelIndex i = m.index(0);
        QCOMPARE(m.data(i, SelectedItemModel::PathRole).toString(), QStringLiteral("/a/b"));
        QCOMPARE(m.data(i, SelectedItemModel::SizeLabelRole).toString(), QStringLiteral("3 Ko"));
        QCOMPARE(m.data(i, SelectedItemModel::IsDirRole).toBool(), true);
        // The model has one row, so index(1) is out of range; data() gives an invalid QVariant
        // there.
        QVERIFY(!m.data(m.index(1), SelectedItemModel::NameRole).isValid());
        const QVariantMap row = m.get(0);
        QCOMPARE(row.value("name").toString(), QStringLiteral("b"));
        QCOMPARE(row.value("is_dir").toBool(), true);
        // Out of range on either side, get() gives an empty map.
        QVERIFY(m.get(1).isEmpty());
        QVERIFY(m.get(-1).isEmpty());
    }

    // Every edit keeps the model consistent for views (the tester checks the signal
    // protocol) and the count follows at once.
    void edits_keep_views_and_count_in_step() {
        FileEntryModel m;
        // In QtTest mode the tester fails the current test on any breach of the model signal
        // protocol, for example rows inserted without the matching begin/end pair.
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy count(&m, &ListModelBase::countChanged);
        QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&m, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&m, &QAbstractItemModel::modelReset);

        // set_rows is a reset, not an insert. The count notifies because it goes from 0 to 2.
        m.set_rows({entry("a"), entry("b")});
        QCOMPARE(reset.count(), 1);
        QCOMPARE(count.count(), 1);
        // A batch append is one rowsInserted signal spanning rows 2 to 3; arguments 1 and 2 are
        // the first and last row.
        m.append(QList<FileEntry>{entry("c"), entry("d")});
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.last().at(1).toInt(), 2);
        QCOMPARE(inserted.last().at(2).toInt(), 3);
        m.append(entry("e"));
        QCOMPARE(m.count(), 5);
        // Three notifications: set_rows (0 to 2), the batch append (2 to 4) and the single append
        // (4 to 5).
        QCOMPARE(count.count(), 3);

        // Removing row 0 shifts the others up; argument 1 of rowsRemoved is the removed row.
        QVERIFY(m.remove(0));
        QCOMPARE(removed.last().at(1).toInt(), 0);
        QCOMPARE(names(m), (QStringList{"b", "c", "d", "e"}));
        // With four rows left, 4 is past the end. Like -1 it returns false and emits nothing, so
        // removed stays at 1.
        QVERIFY(!m.remove(4));
        QVERIFY(!m.remove(-1));
        QCOMPARE(removed.count(), 1);
        QCOMPARE(count.count(), 4);

        // Same row count: a new listing still resets, but the count does not notify.
        m.set_rows({entry("w"), entry("x"), entry("y"), entry("z")});
        QCOMPARE(reset.count(), 2);
        QCOMPARE(count.count(), 4);
        // clear on four rows is a reset, which is why reset reaches 3 at the next check, and it
        // notifies the count (4 to 0).
        m.clear();
        QCOMPARE(m.count(), 0);
        QCOMPARE(count.count(), 5);
        m.clear();  // already empty: nothing happens
        QCOMPARE(reset.count(), 3);
        // An empty batch emits no rowsInserted; the count of 2 comes from the earlier batch and
        // single appends.
        m.append(QList<FileEntry>{});
        QCOMPARE(inserted.count(), 2);
    }

    void set_selected_notifies_only_that_role() {
        FileEntryModel m;
        m.set_rows({entry("a"), entry("b", true), entry("c")});
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        // Row 1 is a folder row; set_selected works on any row in range.
        QVERIFY(m.set_selected(1, true));
        QCOMPARE(changed.count(), 1);
        // dataChanged spans exactly row 1 to row 1 and lists only SelectedRole, so views refresh
        // just the tick.
        QCOMPARE(changed.last().at(0).toModelIndex().row(), 1);
        QCOMPARE(changed.last().at(1).toModelIndex().row(), 1);
        QCOMPARE(changed.last().at(2).value<QList<int>>(), QList<int>{FileEntryModel::SelectedRole});
        QVERIFY(!m.set_selected(1, true));  // unchanged
        // Three rows, so 3 is out of range. Like -1 and the unchanged call above, it returns false
        // with no signal.
        QVERIFY(!m.set_selected(3, true));
        QVERIFY(!m.set_selected(-1, true));
        QCOMPARE(changed.count(), 1);
        // selected_count counts rows whose selected field is true.
        QCOMPARE(m.selected_count(), 1);
        QCOMPARE(m.data(m.index(1), FileEntryModel::SelectedRole).toBool(), true);
    }

    void replace_notifies_the_changed_fields() {
        SelectedItemModel m;
        m.append(QList<SelectedItem>{{"/a", "a", "1 Ko", false}, {"/b", "b", "2 Ko", false}});
        QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
        // replace returns false and emits nothing when the new record equals the old one.
        QVERIFY(!m.replace(1, {"/b", "b", "2 Ko", false}));  // equal record
        // Two rows, so index 2 is out of range and nothing is appended.
        QVERIFY(!m.replace(2, {"/c", "c", "", false}));
        QCOMPARE(changed.count(), 0);
        // Path and name are unchanged; only size_label and is_dir differ, so only those two roles
        // are reported.
        QVERIFY(m.replace(1, {"/b", "b", "5 Ko", true}));
        QCOMPARE(changed.count(), 1);
        QList<int> roles = changed.last().at(2).value<QList<int>>();
        // The order of roles in the signal is not part of what is checked, so both lists are
        // compared sorted.
        std::sort(roles.begin(), roles.end());
        QCOMPARE(roles, (QList<int>{SelectedItemModel::SizeLabelRole, SelectedItemModel::IsDirRole}));
        QCOMPARE(m.at(1).size_label, QStringLiteral("5 Ko"));
    }

    void string_list_model() {
        StringListModel m;
        m.set_rows({QStringLiteral("one"), QStringLiteral("two")});
        QCOMPARE(m.count(), 2);
        QCOMPARE(m.data(m.index(1), StringListModel::TextRole).toString(), QStringLiteral("two"));
        QCOMPARE(m.data(m.index(1), Qt::DisplayRole).toString(), QStringLiteral("two"));
    }
};

// The models need no window, so the core application QTEST_GUILESS_MAIN creates is enough.
QTEST_GUILESS_MAIN(AppModelsTest)
#include "app_models_test.moc"
