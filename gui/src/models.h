// Records shared between the user interface and the controller, and the list
// models that carry them into QML. Models are changed in place: views follow
// row insertions, removals and changes through the usual model signals.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

struct SelectedItem {
    QString path;
    QString name;
    QString size_label;
    bool is_dir = false;
    bool operator==(const SelectedItem&) const = default;
};

struct FileEntry {
    QString path;
    QString kind_label;
    QString name;
    QString size_label;
    bool is_dir = false;
    bool selected = false;
    bool operator==(const FileEntry&) const = default;
};

struct BreadcrumbSegment {
    QString path;
    QString label;
    bool operator==(const BreadcrumbSegment&) const = default;
};

struct LibraryLicense {
    QString license;
    QString name_version;
    QString note;
    bool operator==(const LibraryLicense&) const = default;
};

// Common part of every list model: the live row count seen by QML.
class ListModelBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;
    int count() const { return rowCount(); }
    // The row as a map of role name to value (empty map outside the rows).
    Q_INVOKABLE QVariantMap get(int row) const;

signals:
    void countChanged();
};

namespace models_detail {
// Field table of a record type: role names in field order and the value of one field.
template <typename T>
struct Fields;
}  // namespace models_detail

// Storage and in-place editing shared by the record models.
template <typename T>
class RecordListModel : public ListModelBase {
public:
    using Record = T;
    using ListModelBase::ListModelBase;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<T>& rows() const { return rows_; }
    int size() const { return static_cast<int>(rows_.size()); }
    bool valid_row(int row) const { return row >= 0 && row < size(); }
    // Precondition: valid_row(row).
    const T& at(int row) const { return rows_.at(row); }

    // Replaces every row (a model reset: views start again from the top).
    void set_rows(QList<T> rows);
    void clear() { set_rows({}); }
    void append(const T& row);
    void append(const QList<T>& rows);
    // Out-of-range rows are ignored; the result says whether something changed.
    bool remove(int row);
    bool replace(int row, const T& value);

protected:
    static constexpr int first_role = Qt::UserRole + 1;
    void changed_roles(int row, const QList<int>& roles);
    QList<T> rows_;
};

extern template class RecordListModel<SelectedItem>;
extern template class RecordListModel<FileEntry>;
extern template class RecordListModel<BreadcrumbSegment>;
extern template class RecordListModel<LibraryLicense>;
extern template class RecordListModel<QString>;

class SelectedItemModel : public RecordListModel<SelectedItem> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by App")
public:
    enum Role { PathRole = first_role, NameRole, SizeLabelRole, IsDirRole };
    using RecordListModel::RecordListModel;
};

class FileEntryModel : public RecordListModel<FileEntry> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by App")
public:
    enum Role { PathRole = first_role, KindLabelRole, NameRole, SizeLabelRole, IsDirRole, SelectedRole };
    using RecordListModel::RecordListModel;
    // Changes the ticked flag of one row; notifies only that row's `selected` role, and
    // only when the flag really changes. Out-of-range rows are ignored.
    bool set_selected(int row, bool selected);
    int selected_count() const;
};

class BreadcrumbModel : public RecordListModel<BreadcrumbSegment> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by App")
public:
    enum Role { PathRole = first_role, LabelRole };
    using RecordListModel::RecordListModel;
};

class LibraryLicenseModel : public RecordListModel<LibraryLicense> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by App")
public:
    enum Role { LicenseRole = first_role, NameVersionRole, NoteRole };
    using RecordListModel::RecordListModel;
};

// A list of plain texts with one role, `text` (QML delegates may also use modelData).
class StringListModel : public RecordListModel<QString> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by App")
public:
    enum Role { TextRole = first_role };
    using RecordListModel::RecordListModel;
};
