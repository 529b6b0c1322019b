#include "ui/rule_cell_delegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolTip>

#include "rules/rule_text.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {

void RuleCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    // The whole row is selected at once; a focus frame around one cell of it
    // only clutters the row. The list frames the current row whole instead.
    cell.state &= ~QStyle::State_HasFocus;
    // An address too long for its column is cut in its middle, so that its
    // start and the ports after it still show.
    if (index.column() == static_cast<int>(rules::RuleColumn::TranslateTo)) {
        cell.textElideMode = Qt::ElideMiddle;
    }
    // A shadowed rule's number shares its cell with a warning mark, at the
    // cell's left; a long number that no longer fits ends in "..." and
    // shows whole in the tip.
    // A rule whose connections went unanswered has the same mark in its
    // Connections cell.
    const bool shadowMark = index.column() == static_cast<int>(rules::RuleColumn::Id) &&
                            !index.data(RuleListModel::kShadowingRole).toString().isEmpty();
    const bool unansweredMark = index.column() == RuleListModel::kConnectionsColumn &&
                                !index.data(RuleListModel::kUnansweredRole).toString().isEmpty();
    // A rule that takes connections from some sources or on one interface
    // only has a mark of its own in its Apply to Traffic cell.
    const bool optionsMark =
        index.column() == static_cast<int>(rules::RuleColumn::ApplyToTraffic) &&
        !index.data(RuleListModel::kOptionsRole).toString().isEmpty();
    if (shadowMark || unansweredMark || optionsMark) {
        const QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();
        const int size = style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, cell.widget);
        cell.features |= QStyleOptionViewItem::HasDecoration;
        cell.icon = style->standardIcon(
            optionsMark ? kOptionsMarkIcon : QStyle::SP_MessageBoxWarning, nullptr, cell.widget);
        cell.decorationSize = QSize(size, size);
    }
    const QVariant decoration = index.data(Qt::DecorationRole);
    const bool image = decoration.typeId() == QMetaType::QPixmap;
    if (image) {
        cell.features &= ~QStyleOptionViewItem::HasDecoration;
        cell.icon = QIcon();
    }
    const QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);
    if (image) {
        const QPixmap pixmap = decoration.value<QPixmap>();
        const QRect target = QStyle::alignedRect(
            cell.direction, Qt::AlignCenter, pixmap.deviceIndependentSize().toSize(), cell.rect);
        painter->drawPixmap(target, pixmap);
    }
}

bool RuleCellDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    // The cell's own tip (a shadowed rule's), after the whole text when
    // the cell cuts it short.
    const QString text = index.data(Qt::DisplayRole).toString();
    const bool cut = !text.isEmpty() && sizeHint(option, index).width() > option.rect.width();
    const QString tip = index.data(Qt::ToolTipRole).toString();
    QString shown = cut ? text : QString();
    if (!tip.isEmpty()) shown = shown.isEmpty() ? tip : shown + QLatin1Char('\n') + tip;
    if (shown.isEmpty()) {
        QToolTip::hideText();
        return false;
    }
    QToolTip::showText(event->globalPos(), shown, view, option.rect);
    return true;
}

}  // namespace kestrun::ui
