#include "ui/rule_list_ctrl.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QHeaderView>
#include <QImage>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QStyle>
#include <algorithm>
#include <utility>

#include "rules/rule_text.h"
#include "ui/rule_cell_delegate.h"
#include "ui/rule_column_widths.h"
#include "ui/rule_images.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {

namespace {

constexpr int kDeleteColumn = static_cast<int>(rules::RuleColumn::Delete);
constexpr int kIdColumn = static_cast<int>(rules::RuleColumn::Id);
constexpr int kTranslateColumn = static_cast<int>(rules::RuleColumn::TranslateTo);

// Where the list is larger than its picture (a wider font makes the window
// wider), the picture's edges carry on: right of it each line in the mean
// colour of its last pixels, below it the mean colour of its last line. The
// picture itself is neither stretched nor repeated.
constexpr int kEdgeSample = 16;

QPixmap rightEdgeOf(const QImage& picture) {
    QImage edge(1, picture.height(), QImage::Format_RGB32);
    const int from = std::max(0, picture.width() - kEdgeSample);
    for (int y = 0; y < picture.height(); ++y) {
        int red = 0, green = 0, blue = 0;
        for (int x = from; x < picture.width(); ++x) {
            const QRgb pixel = picture.pixel(x, y);
            red += qRed(pixel);
            green += qGreen(pixel);
            blue += qBlue(pixel);
        }
        const int count = std::max(1, picture.width() - from);
        edge.setPixel(0, y, qRgb(red / count, green / count, blue / count));
    }
    return QPixmap::fromImage(edge);
}

QColor bottomEdgeOf(const QImage& picture) {
    if (picture.isNull()) return {};
    long red = 0, green = 0, blue = 0;
    const int y = picture.height() - 1;
    for (int x = 0; x < picture.width(); ++x) {
        const QRgb pixel = picture.pixel(x, y);
        red += qRed(pixel);
        green += qGreen(pixel);
        blue += qBlue(pixel);
    }
    const long count = picture.width();
    return QColor(static_cast<int>(red / count), static_cast<int>(green / count),
                  static_cast<int>(blue / count));
}

}  // namespace

CRuleListCtrl::CRuleListCtrl(QWidget* parent)
    : QTableView(parent), backgroundBitmap_(drawListBackground()) {
    const QImage picture = backgroundBitmap_.toImage();
    rightOfPicture_ = rightEdgeOf(picture);
    belowPicture_ = bottomEdgeOf(picture);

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
    followFont();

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

void CRuleListCtrl::followFont() {
    // The column titles are in the list's own font; left alone, the header
    // takes the desktop's header font, which the column widths were not made
    // for.
    horizontalHeader()->setFont(font());

    // Every row is as high as the others, so a long list is laid out and
    // scrolled without measuring rows.
    const int height = std::max(fontMetrics().height(), kRuleImageSize) + 3;
    QHeaderView* rows = verticalHeader();
    rows->setMinimumSectionSize(height);
    rows->setDefaultSectionSize(height);
    fitColumns();
}

void CRuleListCtrl::fitColumns() {
    if (fitRuleColumns(*this)) emit columnWidthsChanged();
}

void CRuleListCtrl::setModel(QAbstractItemModel* model) {
    if (QAbstractItemModel* old = this->model()) disconnect(old, nullptr, this, nullptr);
    QTableView::setModel(model);
    selectionMark_ = -1;
    fitColumns();
    if (model == nullptr) return;
    // The columns follow the widest texts the rows hold.
    for (const auto rowsMoved :
         {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(model, rowsMoved, this, &CRuleListCtrl::fitColumns);
    }
    connect(model, &QAbstractItemModel::modelReset, this, &CRuleListCtrl::fitColumns);
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& from, const QModelIndex& to) {
                if (from.column() <= kTranslateColumn && to.column() >= kIdColumn) fitColumns();
            });
}

void CRuleListCtrl::reset() {
    QTableView::reset();
    selectionMark_ = -1;
    if (hasFocus()) makeFirstRowCurrent();
}

void CRuleListCtrl::rowsInserted(const QModelIndex& parent, int first, int last) {
    QTableView::rowsInserted(parent, first, last);
    if (selectionMark_ >= first) selectionMark_ += last - first + 1;
    if (hasFocus()) makeFirstRowCurrent();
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
        const QRect area = viewport()->rect();
        const int width = backgroundBitmap_.width();
        const int height = backgroundBitmap_.height();
        if (area.width() > width) {
            painter.drawPixmap(QRect(width, 0, area.width() - width, height), rightOfPicture_);
        }
        if (area.height() > height) {
            painter.fillRect(QRect(0, height, area.width(), area.height() - height), belowPicture_);
        }
    }
    QTableView::paintEvent(event);

    // The current row, framed whole while the list has the focus.
    const QModelIndex current = currentIndex();
    if (!hasFocus() || !current.isValid() || !model()) return;
    const int lastColumn = model()->columnCount() - 1;
    const QRect row = visualRect(current.siblingAtColumn(0))
                          .united(visualRect(current.siblingAtColumn(lastColumn)))
                          .adjusted(0, 0, -1, -1);
    // A dotted line in the text colour of the row, over its edge, so the
    // row's own colours stay as they are inside it.
    const bool selected = selectionModel() && selectionModel()->isRowSelected(current.row());
    QPainter painter(viewport());
    painter.setPen(QPen(palette().color(selected ? QPalette::HighlightedText : QPalette::Text), 1,
                        Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(row);
}

void CRuleListCtrl::scrollContentsBy(int dx, int dy) {
    // The rows move, the picture stays: the pixels of it that the view moves
    // along with the rows are painted again, and so is whatever of it the new
    // position shows.
    const QRegion before = emptyArea();
    QTableView::scrollContentsBy(dx, dy);
    const QRegion stale = before.translated(dx, dy).united(emptyArea());
    if (!stale.isEmpty()) viewport()->update(stale);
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
            break;
    }
    menuKeyShown_ = false;
    const QModelIndex current = currentIndex();
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    const bool menuKey = (event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
                         (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
    if (menuKey) {
        event->accept();
        menuKeyShown_ = event->key() == Qt::Key_Menu;
        emit contextMenuAt(keyboardMenuPos());
        return;
    }
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
            case Qt::Key_Space:
                event->accept();
                if (current.isValid()) emit togglePressed(current.row());
                return;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_F2:
                event->accept();
                if (!current.isValid()) return;
                setSelectionMark(current.row());
                emit editPressed();
                return;
            default:
                break;
        }
    }
    QTableView::keyPressEvent(event);
}

QPoint CRuleListCtrl::keyboardMenuPos() const {
    // Under the current row's first cell, or at the top of the list.
    const QModelIndex current = currentIndex();
    QPoint at(0, 0);
    if (current.isValid()) {
        const QRect cell = visualRect(current.siblingAtColumn(0));
        at = viewport()->rect().intersects(cell) ? cell.bottomLeft() : at;
    }
    return viewport()->mapToGlobal(at);
}

void CRuleListCtrl::makeFirstRowCurrent() {
    if (!model() || !selectionModel() || currentIndex().isValid()) return;
    if (model()->rowCount() == 0) return;
    selectionModel()->setCurrentIndex(model()->index(0, 0), QItemSelectionModel::NoUpdate);
}

void CRuleListCtrl::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    // Taken from the keyboard or by the window, the focus starts on the first
    // row, unselected; a click makes its own row current.
    if (event->reason() != Qt::MouseFocusReason) makeFirstRowCurrent();
    viewport()->update();
}

void CRuleListCtrl::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (event->reason() == QContextMenuEvent::Mouse) {
        emit contextMenuAt(event->globalPos());
        return;
    }
    if (std::exchange(menuKeyShown_, false)) return;
    emit contextMenuAt(keyboardMenuPos());
}

void CRuleListCtrl::changeEvent(QEvent* event) {
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange) followFont();
}

}  // namespace kestrun::ui
