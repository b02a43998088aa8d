#pragma once
// What the notes list shows, read through its model as assistive technology and the view do.
#include <QAbstractItemModel>
#include <QBrush>
#include <QListView>

#include <set>

namespace qb::test {

inline QModelIndex index_of(const QListView* list, const QString& id) {
    const QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex at = model->index(row, 0);
        if (at.data(Qt::UserRole).toString() == id) return at;
    }
    return {};
}

inline std::set<QString> listed(const QListView* list) {
    std::set<QString> ids;
    const QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) ids.insert(model->index(row, 0).data(Qt::UserRole).toString());
    return ids;
}

inline QStringList listed_in_order(const QListView* list) {
    QStringList ids;
    const QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) ids << model->index(row, 0).data(Qt::UserRole).toString();
    return ids;
}

inline QString current_id(const QListView* list) {
    const QModelIndex current = list->currentIndex();
    return current.isValid() ? current.data(Qt::UserRole).toString() : QString();
}

inline QColor brush_color(const QModelIndex& at, int role) { return at.data(role).value<QBrush>().color(); }

}  // namespace qb::test
