#pragma once

// The rows of one list of a page as a Qt item model. A new set of rows changes only what changed:
// a row keeps its place in the view (and its delegate, with its animations and the list's scroll
// position) for as long as its key, the first role, stays in the list.

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QVariant>
#include <QVariantMap>

namespace velmor {

class RowList final : public QAbstractListModel {
    Q_OBJECT

public:
    // `roles` name the values of every row in order; the first is the row's key.
    explicit RowList(QList<QByteArray> roles, QObject* parent = nullptr);

    // Rows as values in role order. Rows whose key is gone are removed, new keys are inserted,
    // moved keys are moved, and a row that stays is announced only with the roles that changed.
    void assign(const QList<QVariantList>& rows);

    int count() const { return static_cast<int>(rows_.size()); }
    // One row by role name, for callers outside a view.
    QVariantMap row(int index) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void update(int index, const QVariantList& values);

    QList<QByteArray> roles_;
    QList<QVariantList> rows_;
};

}  // namespace velmor
