// RuleCellDelegate: draws the cells of the rule list (CRuleListCtrl). Text
// cells are drawn as usual, image cells with their picture in the middle of
// the cell; the picture is drawn as it is, also on a selected row. No cell
// has a focus frame of its own: the list frames the current row whole. A
// shadowed rule's number, and the Connections cell of a rule whose
// connections went unanswered, share their cell with a warning mark at its
// left. A rule with sources or an interface (RuleListModel::kOptionsRole) has
// a mark of its own, kOptionsMarkIcon, at the left of its Apply to Traffic
// cell. A cell whose text does not fit shows the whole text as a tip, with
// the cell's own tip after it; a Translate to Port(s) text is cut in its
// middle, other texts at their end.
//
// User-interface thread only.
#pragma once

#include <QStyle>
#include <QStyledItemDelegate>

class QHelpEvent;

namespace kestrun::ui {

// The standard icon of the mark of a rule with sources or an interface.
inline constexpr QStyle::StandardPixmap kOptionsMarkIcon = QStyle::SP_DriveNetIcon;

class RuleCellDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};

}  // namespace kestrun::ui
