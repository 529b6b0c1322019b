#include "ui/rule_list_ctrl.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QIcon>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

#include "rules/rule_text.h"
#include "ui/rule_images.h"

namespace kestrun::ui {

namespace {

constexpr int kDeleteColumn = static_cast<int>(rules::RuleColumn::Delete);

// Draws the cells: text cells as usual, image cells with their picture in the
// middle of the cell. The picture is drawn as it is, also on a selected row.
// A cell whose text does not fit shows the whole text as a tip.
class RuleCellDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        // The whole row is selected at once; a focus frame around one cell of it
        // only clutters the row.
        cell.state &= ~QStyle::State_HasFocus;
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
            const QRect target =
                QStyle::alignedRect(cell.direction, Qt::AlignCenter,
                                    pixmap.deviceIndependentSize().toSize(), cell.rect);
            painter->drawPixmap(target, pixmap);
        }
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.isValid()) {
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        }
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty() || sizeHint(option, index).width() <= option.rect.width()) {
            QToolTip::hideText();
            return false;
        }
        QToolTip::showText(event->globalPos(), text, view, option.rect);
        return true;
    }
};

}  // namespace

CRuleListCtrl::CRuleListCtrl(QWidget* parent)
    : QTableView(parent), backgroundBitmap_(drawListBackground()) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setFrameShape(QFrame::StyledPanel);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setTabKeyNavigation(false);
    setSortingEnabled(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setItemDelegate(new RuleCellDelegate(this));

    // The selection stays as visible when the list loses the focus.
    QPalette colours = palette();
    for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
        colours.setColor(QPalette::Inactive, role, colours.color(QPalette::Active, role));
    }
    setPalette(colours);

    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    updateRowHeight();

    QHeaderView* columns = horizontalHeader();
    columns->setSectionsClickable(false);
    columns->setSortIndicatorShown(false);
    columns->setHighlightSections(false);
    columns->setSectionsMovable(false);
    columns->setStretchLastSection(false);
    // Narrow enough for the image column; the style's own minimum is wider.
    columns->setMinimumSectionSize(kRuleImageSize);
    columns->setDefaultAlignment(Qt::AlignCenter);
}

void CRuleListCtrl::updateRowHeight() {
    // Every row is as high as the others, so a long list is laid out and
    // scrolled without measuring rows.
    const int height = std::max(fontMetrics().height(), kRuleImageSize) + 3;
    QHeaderView* rows = verticalHeader();
    rows->setMinimumSectionSize(height);
    rows->setDefaultSectionSize(height);
}

void CRuleListCtrl::setModel(QAbstractItemModel* model) {
    QTableView::setModel(model);
    selectionMark_ = -1;
    if (!model) return;
    QHeaderView* columns = horizontalHeader();
    const int count = std::min(columns->count(), static_cast<int>(kRuleColumnWidths.size()));
    for (int column = 0; column < count; ++column) {
        columns->resizeSection(column, kRuleColumnWidths[static_cast<std::size_t>(column)]);
    }
}

void CRuleListCtrl::reset() {
    QTableView::reset();
    selectionMark_ = -1;
}

void CRuleListCtrl::rowsInserted(const QModelIndex& parent, int first, int last) {
    QTableView::rowsInserted(parent, first, last);
    if (selectionMark_ >= first) selectionMark_ += last - first + 1;
}

void CRuleListCtrl::rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) {
    const int mark = selectionMark_;
    // The view moves the current row to a neighbour of the rows that go, and
    // would select it; a deleted rule leaves nothing selected.
    QTableView::rowsAboutToBeRemoved(parent, first, last);
    if (mark < first) {
        selectionMark_ = mark;
    } else if (mark > last) {
        selectionMark_ = mark - (last - first + 1);
    } else {
        selectionMark_ = -1;
    }
    const bool markedRowStays = selectionMark_ >= 0;
    if (!markedRowStays && selectionModel()) selectionModel()->clearSelection();
}

void CRuleListCtrl::setSelectionMark(int row) {
    QAbstractItemModel* rows = model();
    if (!rows || row < 0 || row >= rows->rowCount()) row = -1;
    selectionMark_ = row;
    if (!selectionModel()) return;
    if (row < 0) {
        selectionModel()->clearSelection();
    } else {
        selectionModel()->setCurrentIndex(
            rows->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

void CRuleListCtrl::selectionChanged(const QItemSelection& selected,
                                     const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    // A row taken out of the selection leaves the mark where it was.
    if (!selected.isEmpty()) selectionMark_ = selected.first().top();
}

CRuleListCtrl::Cell CRuleListCtrl::cellAt(QPoint viewportPos) const {
    const QModelIndex index = indexAt(viewportPos);
    if (index.isValid()) return {index.row(), index.column()};
    return {-1, columnAt(viewportPos.x())};
}

QRegion CRuleListCtrl::emptyArea() const {
    QRegion area(viewport()->rect());
    const QAbstractItemModel* rows = model();
    if (!rows || rows->rowCount() == 0 || rows->columnCount() == 0) return area;
    const int lastRow = rows->rowCount() - 1;
    const int lastColumn = rows->columnCount() - 1;
    const int bottom = rowViewportPosition(lastRow) + rowHeight(lastRow);
    const int right = columnViewportPosition(lastColumn) + columnWidth(lastColumn);
    return area.subtracted(QRegion(0, 0, std::max(0, right), std::max(0, bottom)));
}

void CRuleListCtrl::paintEvent(QPaintEvent* event) {
    const QRegion empty = emptyArea().intersected(event->region());
    if (!empty.isEmpty()) {
        QPainter painter(viewport());
        painter.setClipRegion(empty);
        painter.drawPixmap(0, 0, backgroundBitmap_);
    }
    QTableView::paintEvent(event);
}

void CRuleListCtrl::scrollContentsBy(int dx, int dy) {
    // The picture stays where it is while the rows move: where it shows before
    // or after the move, moving the old pixels would move it too.
    const bool showedPicture = !emptyArea().isEmpty();
    QTableView::scrollContentsBy(dx, dy);
    if (showedPicture || !emptyArea().isEmpty()) viewport()->update();
}

void CRuleListCtrl::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        leftPressed_ = true;
        pressedCell_ = cellAt(event->position().toPoint());
    }
    QTableView::mousePressEvent(event);
}

void CRuleListCtrl::mouseReleaseEvent(QMouseEvent* event) {
    QTableView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !leftPressed_) return;
    leftPressed_ = false;
    const Cell cell = pressedCell_;
    if (cell.row < 0) {
        setSelectionMark(-1);
    } else if (cell.column == kDeleteColumn) {
        setSelectionMark(cell.row);
    }
    emit cellClicked(cell.row, cell.column);
}

void CRuleListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    QTableView::mouseDoubleClickEvent(event);
    // The second click of a double click is not reported as a click of its own.
    leftPressed_ = false;
    if (event->button() == Qt::LeftButton) emit rowDoubleClicked();
}

void CRuleListCtrl::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Insert:
            event->accept();
            emit insertPressed();
            return;
        case Qt::Key_Delete:
            event->accept();
            emit deletePressed();
            return;
        default:
            QTableView::keyPressEvent(event);
    }
}

void CRuleListCtrl::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() != QContextMenuEvent::Mouse) {
        QTableView::contextMenuEvent(event);
        return;
    }
    event->accept();
    emit contextMenuAt(event->globalPos());
}

void CRuleListCtrl::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateRowHeight();
}

}  // namespace kestrun::ui
