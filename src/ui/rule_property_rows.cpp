/*
 * Creates the grid's rows and stores their values. addRow stamps a row with its id, kind and
 * original value in roles of the name column; setRowValue later compares the shown text with that
 * original to choose bold, and rebuilds the group's text when the row is one of its ports.
 */
#include "ui/rule_property_rows.h"

#include <QFont>
#include <QTreeWidget>
#include <QVariant>

#include "ui/rule_field_parsing.h"

namespace kestrun::ui::rule_row {

namespace {

// Marks the value in bold while it differs from the value the row was created
// with. The font carries only the weight, so the grid's own font shows through.
void markIfModified(QTreeWidgetItem* item) {
    const bool modified =
        item->text(kValueColumn) != item->data(kNameColumn, kOriginalRole).toString();
    if (modified) {
        QFont bold;
        bold.setBold(true);
        item->setData(kValueColumn, Qt::FontRole, bold);
    } else {
        // An invalid QVariant clears the role, so a value typed back to its original loses the
        // bold.
        item->setData(kValueColumn, Qt::FontRole, QVariant());
    }
}

}  // namespace

void setRowValue(QTreeWidgetItem* item, const QString& value) {
    item->setText(kValueColumn, value);
    markIfModified(item);
    QTreeWidgetItem* group = item->parent();
    // Both ports must already be in the group, first then last, because child(0) and child(1) are
    // used unchecked.
    if (group != nullptr && kindOf(group) == RowKind::PortPair) {
        group->setText(kValueColumn, portPairText(group->child(0)->text(kValueColumn),
                                                  group->child(1)->text(kValueColumn)));
        markIfModified(group);
    }
}

QTreeWidgetItem* addRow(QTreeWidget* grid, QTreeWidgetItem* group, const QString& name, int dataId,
                        RowKind kind, const QString& value, const QStringList& options) {
    // The item is filled before it joins the grid, so filling it emits no itemChanged. The grid or
    // group then owns it.
    auto* item = new QTreeWidgetItem;
    item->setText(kNameColumn, name);
    item->setText(kValueColumn, value);
    item->setData(kNameColumn, kDataIdRole, dataId);
    item->setData(kNameColumn, kKindRole, static_cast<int>(kind));
    item->setData(kNameColumn, kOriginalRole, value);
    if (!options.isEmpty()) item->setData(kNameColumn, kOptionsRole, options);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kind != RowKind::ReadOnly) flags |= Qt::ItemIsEditable;
    item->setFlags(flags);
    if (group != nullptr) {
        group->addChild(item);
    } else {
        grid->addTopLevelItem(item);
    }
    return item;
}

}  // namespace kestrun::ui::rule_row
