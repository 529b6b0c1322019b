// What each row of the rule editor's grid carries, shared by the grid and the
// delegate that edits its values: the row's data id (rule_property), its kind,
// the texts of a choice, and the value it was created with, all kept on the
// name column; and how rows are added and their values stored.
#pragma once

#include <QModelIndex>
#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>
#include <Qt>

class QTreeWidget;

namespace kestrun::ui::rule_row {

// What a row holds, and so which editor it gets.
enum class RowKind : int {
    ReadOnly,   // shown grey, never edited
    Choice,     // one of two texts
    Port,       // an unsigned 16-bit number in decimal
    PortPair,   // the group row: its two ports, "first, last"
    Address,    // a target address, or empty for none
    Name,       // the rule's name, free text
    Sources,    // the networks the rule takes connections from, by commas
    Interface,  // an interface name, picked or typed
};

inline constexpr int kDataIdRole = Qt::UserRole;
inline constexpr int kKindRole = Qt::UserRole + 1;
inline constexpr int kOptionsRole = Qt::UserRole + 2;
inline constexpr int kOriginalRole = Qt::UserRole + 3;  // the value the row was created with

inline constexpr int kNameColumn = 0;
inline constexpr int kValueColumn = 1;

inline RowKind kindOf(const QTreeWidgetItem* item) {
    return static_cast<RowKind>(item->data(kNameColumn, kKindRole).toInt());
}

inline RowKind kindOf(const QModelIndex& index) {
    return static_cast<RowKind>(index.siblingAtColumn(kNameColumn).data(kKindRole).toInt());
}

inline int dataIdOf(const QTreeWidgetItem* item) {
    return item->data(kNameColumn, kDataIdRole).toInt();
}

inline int dataIdOf(const QModelIndex& index) {
    return index.siblingAtColumn(kNameColumn).data(kDataIdRole).toInt();
}

// Adds a row showing value, inside group when there is one; editable unless
// it is ReadOnly. options are a choice's texts.
QTreeWidgetItem* addRow(QTreeWidget* grid, QTreeWidgetItem* group, const QString& name, int dataId,
                        RowKind kind, const QString& value, const QStringList& options = {});

// Stores an already converted value, shown bold while it differs from the
// value the row was created with; the group row follows its ports.
void setRowValue(QTreeWidgetItem* item, const QString& value);

}  // namespace kestrun::ui::rule_row
