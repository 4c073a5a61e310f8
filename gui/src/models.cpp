/*
 * Implements the record list models. Each record type has a Fields specialisation giving its role
 * names in field order and the value of a field by index, and RecordListModel maps role first_role
 * + i to field i. Edits go through set_rows, append, remove, replace and set_selected, each
 * sending the matching Qt model signals, so QML views update in place; countChanged is sent only
 * when the row count moves. The templates are instantiated here for the five record types that the
 * header declares extern.
 */
#include "models.h"

#include <algorithm>

namespace models_detail {

// The order of names() must match both the case numbers in value() and the Role enum of the model
// in models.h; field 0 also answers Qt::DisplayRole. An unknown index gives an empty QVariant.
template <>
struct Fields<SelectedItem> {
    static QList<QByteArray> names() { return {"path", "name", "size_label", "is_dir"}; }
    static QVariant value(const SelectedItem& r, int field) {
        switch (field) {
            case 0: return r.path;
            case 1: return r.name;
            case 2: return r.size_label;
            case 3: return r.is_dir;
        }
        return {};
    }
};

template <>
struct Fields<FileEntry> {
    static QList<QByteArray> names() { return {"path", "kind_label", "name", "size_label", "is_dir", "selected"}; }
    static QVariant value(const FileEntry& r, int field) {
        switch (field) {
            case 0: return r.path;
            case 1: return r.kind_label;
            case 2: return r.name;
            case 3: return r.size_label;
            case 4: return r.is_dir;
            case 5: return r.selected;
        }
        return {};
    }
};

template <>
struct Fields<BreadcrumbSegment> {
    static QList<QByteArray> names() { return {"path", "label"}; }
    static QVariant value(const BreadcrumbSegment& r, int field) {
        switch (field) {
            case 0: return r.path;
            case 1: return r.label;
        }
        return {};
    }
};

template <>
struct Fields<LibraryLicense> {
    static QList<QByteArray> names() { return {"license", "name_version", "note"}; }
    static QVariant value(const LibraryLicense& r, int field) {
        switch (field) {
            case 0: return r.license;
            case 1: return r.name_version;
            case 2: return r.note;
        }
        return {};
    }
};

template <>
struct Fields<QString> {
    static QList<QByteArray> names() { return {"text"}; }
    // The single field is the text itself, so the index is ignored.
    static QVariant value(const QString& r, int) { return r; }
};

}  // namespace models_detail

QVariantMap ListModelBase::get(int row) const {
    QVariantMap map;
    if (row < 0 || row >= rowCount()) return map;
    const QModelIndex idx = index(row);
    const auto roles = roleNames();
    for (auto it = roles.begin(); it != roles.end(); ++it) {
        // Only roles from Qt::UserRole up are copied, so the keys are the record's field names: a
        // FileEntry row gives six keys.
        if (it.key() >= Qt::UserRole) map.insert(QString::fromUtf8(it.value()), data(idx, it.key()));
    }
    return map;
}

template <typename T>
QVariant RecordListModel<T>::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= size()) return {};
    const T& row = rows_.at(index.row());
    if (role == Qt::DisplayRole) return models_detail::Fields<T>::value(row, 0);
    // The role is turned back into a field index: for FileEntryModel, first_role + 5 is field 5,
    // selected.
    const int field = role - first_role;
    if (field < 0 || field >= models_detail::Fields<T>::names().size()) return {};
    return models_detail::Fields<T>::value(row, field);
}

template <typename T>
QHash<int, QByteArray> RecordListModel<T>::roleNames() const {
    QHash<int, QByteArray> roles;
    const auto names = models_detail::Fields<T>::names();
    for (int i = 0; i < names.size(); ++i) roles.insert(first_role + i, names[i]);
    return roles;
}

template <typename T>
void RecordListModel<T>::set_rows(QList<T> rows) {
    const int before = size();
    // Going from empty to empty skips the reset entirely. Replacing 3 rows with 3 others resets
    // the views but sends no countChanged.
    if (before == 0 && rows.isEmpty()) return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    if (size() != before) emit countChanged();
}

template <typename T>
void RecordListModel<T>::append(const T& row) {
    append(QList<T>{row});
}

template <typename T>
void RecordListModel<T>::append(const QList<T>& rows) {
    if (rows.isEmpty()) return;
    // Appending 3 rows to a model of 2 announces rows 2 to 4, before the list grows.
    beginInsertRows({}, size(), size() + static_cast<int>(rows.size()) - 1);
    rows_.append(rows);
    endInsertRows();
    emit countChanged();
}

template <typename T>
bool RecordListModel<T>::remove(int row) {
    if (!valid_row(row)) return false;
    beginRemoveRows({}, row, row);
    rows_.removeAt(row);
    endRemoveRows();
    emit countChanged();
    return true;
}

template <typename T>
bool RecordListModel<T>::replace(int row, const T& value) {
    // An equal value changes nothing and sends no signal.
    if (!valid_row(row) || rows_.at(row) == value) return false;
    QList<int> roles;
    const int fields = static_cast<int>(models_detail::Fields<T>::names().size());
    for (int f = 0; f < fields; ++f) {
        // Only the fields that differ are reported, so changing just size_label notifies one role.
        if (models_detail::Fields<T>::value(rows_.at(row), f) != models_detail::Fields<T>::value(value, f))
            roles.append(first_role + f);
    }
    rows_[row] = value;
    changed_roles(row, roles);
    return true;
}

template <typename T>
void RecordListModel<T>::changed_roles(int row, const QList<int>& roles) {
    const QModelIndex idx = this->index(row);
    QList<int> all = roles;
    // Field 0 also serves Qt::DisplayRole in data(), so a change to it notifies that role too.
    if (roles.contains(first_role)) all.append(Qt::DisplayRole);
    emit this->dataChanged(idx, idx, all);
}

// The member templates are defined only in this file, so each record model must be instantiated
// here.
template class RecordListModel<SelectedItem>;
template class RecordListModel<FileEntry>;
template class RecordListModel<BreadcrumbSegment>;
template class RecordListModel<LibraryLicense>;
template class RecordListModel<QString>;

bool FileEntryModel::set_selected(int row, bool selected) {
    if (!valid_row(row) || rows_.at(row).selected == selected) return false;
    rows_[row].selected = selected;
    // SelectedRole is never first_role, so this notifies one role without Qt::DisplayRole.
    changed_roles(row, {SelectedRole});
    return true;
}

int FileEntryModel::selected_count() const {
    // The rows are scanned on each call; no count is kept.
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const FileEntry& e) { return e.selected; }));
}
