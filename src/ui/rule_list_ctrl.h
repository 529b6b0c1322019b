// CRuleListCtrl: the rule list of the main window, a table view over a
// RuleListModel.
//
// One row per rule, selected whole and one at a time, with grid lines, fixed
// row heights and the nine columns as wide as their font and their rows need
// (rule_column_widths.h): each column holds its whole title and its widest
// text, and the widths follow the list's font and its rows.
// Column headers are inert:
// a click never sorts the rows and no sort arrow is ever shown. Behind the rows
// the control draws backgroundBitmap, a pale blue picture, at its natural size
// at the top-left of the list; it shows wherever no row is painted. Where the
// list is larger than the picture, the picture's edge colours carry on.
// The cells are drawn by RuleCellDelegate (rule_cell_delegate.h).
//
// The control only reports what the user did (clicks with the cell that was
// hit, the keys, double and right clicks); the main window
// connects these to its rule commands. It keeps the selection mark, the row the
// user last selected or -1, which the commands on "the selected rule" read;
// it follows its row as rows before it go, and goes to -1, with nothing
// selected, when its own row is removed or the rows are replaced. A text that
// does not fit its cell shows whole as a tip.
//
// From the keyboard: the arrow keys move the current row, which has a focus
// frame while the list has the focus; the first row is current when the list
// first takes the focus. Space asks to switch the current rule on or off;
// Return, Enter and F2 select the current row and ask to edit it; the Menu key
// and Shift+F10 ask for the context menu at the current row; Insert and
// Delete are reported as they are.
//
// User-interface thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QRegion>
#include <QTableView>

#include "rules/rule_text.h"

class QContextMenuEvent;
class QEvent;
class QFocusEvent;
class QItemSelection;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

namespace kestrun::ui {

class CRuleListCtrl final : public QTableView {
    Q_OBJECT

  public:
    explicit CRuleListCtrl(QWidget* parent = nullptr);

    // Also sets the columns' widths, which live in the header of the model's
    // columns.
    void setModel(QAbstractItemModel* model) override;

    // The row the user last selected, or -1.
    int selectionMark() const { return selectionMark_; }
    // Moves the mark, and the selection with it, to row; -1 clears both.
    void setSelectionMark(int row);

    const QPixmap& backgroundBitmap() const { return backgroundBitmap_; }

  signals:
    // A left click in the list: the row and column under the pointer. Row is
    // -1 when no row was hit (below the last row or right of the last column);
    // the mark is then -1 too. A click in the last column moves the mark to its
    // row first.
    void cellClicked(int row, int column);
    void insertPressed();
    void deletePressed();
    // Space on a current row.
    void togglePressed(int row);
    // Return, Enter or F2 on a current row, which the mark has just moved to.
    void editPressed();
    // A double click anywhere in the list.
    void rowDoubleClicked();
    // A right click anywhere in the list, at this screen position; from the
    // keyboard, at the current row.
    void contextMenuAt(QPoint globalPos);
    // The columns took new widths, for the font or for the texts the rows
    // hold; the window may make room for them.
    void columnWidthsChanged();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;
    // The mark is a row number: it follows the rows that move under it.
    void rowsInserted(const QModelIndex& parent, int first, int last) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) override;

  public slots:
    void reset() override;

  private:
    struct Cell {
        int row = -1;
        int column = -1;
    };
    Cell cellAt(QPoint viewportPos) const;
    QRegion emptyArea() const;
    void followFont();
    void fitColumns();
    void makeFirstRowCurrent();
    QPoint keyboardMenuPos() const;

    QPixmap backgroundBitmap_;
    QPixmap rightOfPicture_;  // one column, the picture's right edge
    QColor belowPicture_;
    int selectionMark_ = -1;
    // The cell under the left button's press, until its release reports it.
    bool leftPressed_ = false;
    Cell pressedCell_;
    // The Menu key has shown the menu; the context menu event the desktop
    // sends for that key as well is not shown again.
    bool menuKeyShown_ = false;
};

}  // namespace kestrun::ui
