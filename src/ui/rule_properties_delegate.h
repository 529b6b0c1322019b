// RuleValueDelegate: the editors of the rule editor's value column, and the
// grid's flat look.
//
// A choice gets a two-value combo box whose pick is taken at once; a port a
// decimal field that refuses typing past 65535; the group row a field for both
// ports; the address row a field that refuses characters no address has;
// "Sources" a field that refuses characters no network has, "Name" a plain
// field and "Interface" an editable combo box of this computer's interfaces
// (QNetworkInterface). The text of those three is reported through the grid's
// valueTyped as it is typed. Whatever an editor holds goes back through the grid's setValueText(),
// the one path by which a value changes. Enter in an editor ends the edit and
// keeps the value without reaching the dialog. An edit that ends with a text
// the row cannot hold, by Enter or by leaving the editor, is reported through
// the grid's valueRefused. Thin lines are drawn between the cells and the
// read-only row is drawn grey.
#pragma once

#include <QColor>
#include <QStyledItemDelegate>

class QPalette;

namespace kestrun::ui {

class CRulePropertiesCtrl;

// The lines between the cells and the margin left of the names share the
// dialog's face colour, a shade darker so it shows against the dialog.
QColor lineColor(const QPalette& palette);

class RuleValueDelegate final : public QStyledItemDelegate {
  public:
    explicit RuleValueDelegate(CRulePropertiesCtrl* grid);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override;
    // Rows tall enough for an editor with its frame, so no text is cut.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool eventFilter(QObject* object, QEvent* event) override;

  private:
    CRulePropertiesCtrl* grid_;
};

}  // namespace kestrun::ui
