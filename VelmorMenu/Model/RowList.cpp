/*
 * Edits the held rows step by step until they equal a new list, wrapping each step in the Qt calls
 * that tell the views. assign() settles positions from the front and passes rows that stay to
 * update(), which reports changed values. A value's place in roles_ is also its place in a row,
 * and the role number is that place plus firstRole.
 */
#include "Model/RowList.h"

namespace velmor {

namespace {
constexpr int firstRole = Qt::UserRole + 1;
}

RowList::RowList(QList<QByteArray> roles, QObject* parent) : QAbstractListModel(parent), roles_(std::move(roles)) {}

void RowList::assign(const QList<QVariantList>& rows) {
    // Rows before i are already final, so rows whose key is gone drift to the end. From a, b, c to
    // a, c: c moves from 2 to 1, which leaves b at 2 for the removal below.
    for (int i = 0; i < rows.size(); ++i) {
        const QVariant& key = rows[i].value(0);
        if (i < rows_.size() && rows_[i].value(0) == key) {
            update(i, rows[i]);
            continue;
        }
        int from = -1;
        // Starts after i so that a repeated key cannot pull back a row already settled.
        for (int j = i + 1; j < rows_.size() && from < 0; ++j)
            if (rows_[j].value(0) == key) from = j;
        if (from >= 0) {
            // Qt counts the destination as it is before the move; as from is greater than i, that
            // is simply i.
            beginMoveRows({}, from, from, {}, i);
            rows_.move(from, i);
            endMoveRows();
            update(i, rows[i]);
        } else {
            beginInsertRows({}, i, i);
            rows_.insert(i, rows[i]);
            endInsertRows();
        }
    }
    if (rows_.size() > rows.size()) {
        beginRemoveRows({}, static_cast<int>(rows.size()), count() - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    }
}

void RowList::update(int index, const QVariantList& values) {
    QVariantList& row = rows_[index];
    QList<int> changed;
    for (int r = 0; r < roles_.size(); ++r)
        if (row.value(r) != values.value(r)) changed.push_back(firstRole + r);
    // Without a difference the views hear nothing.
    if (changed.isEmpty()) return;
    row = values;
    emit dataChanged(this->index(index), this->index(index), changed);
}

QVariantMap RowList::row(int index) const {
    QVariantMap map;
    if (index < 0 || index >= rows_.size()) return map;
    for (int r = 0; r < roles_.size(); ++r) map.insert(QString::fromLatin1(roles_[r]), rows_[index].value(r));
    return map;
}

int RowList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant RowList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    // Other roles fall outside the row: Qt::DisplayRole gives a negative position, for which
    // value() returns an invalid QVariant.
    return rows_[index.row()].value(role - firstRole);
}

QHash<int, QByteArray> RowList::roleNames() const {
    QHash<int, QByteArray> names;
    for (int r = 0; r < roles_.size(); ++r) names.insert(firstRole + r, roles_[r]);
    return names;
}

}  // namespace velmor
