// CRulePropertiesCtrl: the property grid of the rule editor. Two columns,
// "Property" and "Value", one row per field of a ForwardingRule, each row
// carrying a fixed data id by which it is read back and found.
//
// Editing goes through one path: the row's editor (a two-value combo box for
// the choices, a decimal field for the ports) and setValueText() both hand
// text to the same conversion, which keeps only what the row can hold: one of
// the choice's two texts, a port of 0 to 65535, or an address (or nothing) in
// its short form. Everything else leaves the row as it was. A row whose value differs from the
// value it was created with shows that value in bold.
//
// The port texts are judged and read in rule_field_parsing.h; the editors are
// those of RuleValueDelegate (rule_properties_delegate.h); what each row
// carries is in rule_property_rows.h.
//
// "Enabled" is a choice of "True" and "False", as the grid shows a Boolean.
// "ID" is shown as a signed 32-bit number, grey, and cannot be edited.
//
// A grid filled with a rule's options (rules/rule_options.h) has four more
// rows after "Traffic Reflection": "Name", "Sources" (the networks by commas,
// rule_field_parsing.h), "Interface" (an editable list of this computer's
// interfaces) and "Keep Client Address" (a choice of "True" and "False"),
// each holding only what the model's checks take. "Keep Client Address" is
// disabled, and "False", while "Translate to Address" is empty: only a rule
// that sends to another computer can keep the client's address. Its tip says
// that the other computer must send its replies back through this one.
//
// The grid checks nothing: the dialog checks the rule read back
// (rules/rule_check.h) and shows a refused field with focusField(). A text
// finished in an editor that the row cannot hold is reported by valueRefused,
// and the row keeps its value. Used by the user-interface thread only.
#pragma once

#include <QString>
#include <QTreeWidget>
#include <optional>

#include "rules/forwarding_rule.h"
#include "rules/rule_check.h"
#include "rules/rule_options.h"
#include "rules/target_address.h"

class QModelIndex;
class QMouseEvent;
class QPainter;
class QRect;

namespace kestrun::ui {

// The data ids of the rows. The display order differs from the id order.
namespace rule_property {
inline constexpr int kId = 0;
inline constexpr int kEnabled = 1;
inline constexpr int kProtocol = 2;
inline constexpr int kFirstPort = 3;
inline constexpr int kLastPort = 4;
inline constexpr int kTranslatedCoverage = 5;
inline constexpr int kTranslateFirstPort = 6;
inline constexpr int kTrafficDirection = 7;
inline constexpr int kTrafficReflection = 8;
inline constexpr int kDstPortRange = 9;  // the group of First Port and Last Port
inline constexpr int kTranslateAddress = 10;
inline constexpr int kName = 11;
inline constexpr int kSources = 12;
inline constexpr int kInterface = 13;
inline constexpr int kKeepClientAddress = 14;
}  // namespace rule_property

class CRulePropertiesCtrl : public QTreeWidget {
    Q_OBJECT

  public:
    explicit CRulePropertiesCtrl(QWidget* parent = nullptr);

    using QTreeWidget::edit;

    // Replaces the rows with those of rule, in display order. No rule: false,
    // and the grid is left as it was.
    bool fillFromRule(const rules::ForwardingRule* rule);
    // The same with a "Translate to Address" row before "Translate to First
    // Port", showing address (empty for none).
    bool fillFromRule(const rules::ForwardingRule* rule,
                      const std::optional<rules::TargetAddress>& address);
    // The same with the option rows after "Traffic Reflection", showing
    // options.
    bool fillFromRule(const rules::ForwardingRule* rule,
                      const std::optional<rules::TargetAddress>& address,
                      const rules::RuleOptions& options);

    // Reads every row except "ID" into rule; ruleId and reserved are not
    // touched. No rule: false.
    bool readIntoRule(rules::ForwardingRule* rule);

    // Reads the "Translate to Address" row into address: nothing for an empty
    // row. False, and address untouched, when the grid has no such row.
    bool readAddress(std::optional<rules::TargetAddress>* address) const;

    // Reads the option rows into options; "Keep Client Address" counts only
    // while it is enabled. False, and options untouched, when the grid has no
    // option rows.
    bool readOptions(rules::RuleOptions* options) const;

    // Makes the row of a field current and gives the grid the keyboard focus:
    // "Last Port", "Translated Coverage" (the single-port flag) or "Traffic
    // Reflection". No field: nothing happens.
    void focusField(rules::RuleField field);

    // The row with that data id, searching inside the group; null if none.
    QTreeWidgetItem* findItemByData(int dataId) const;
    // The text in the row's value column; empty if there is no such row.
    QString valueText(int dataId) const;
    // Sets a row's value as the user would by editing it. False, and nothing
    // changed, when the row is missing or disabled or the text is not a value
    // it can hold.
    bool setValueText(int dataId, const QString& text);
    // The data id of the current row, or -1 when there is none.
    int currentDataId() const;
    // The height of a row in the grid, laid out or not.
    int rowHeightOf(const QTreeWidgetItem* item) const;

  signals:
    // An edit of the row ended with a text it cannot hold (the group row's
    // "9000" without its last port); the row was left as it was. text is
    // what was typed.
    void valueRefused(int dataId, const QString& text);
    // The text in the editor of an option row ("Name", "Sources", "Interface")
    // changed as it was typed; text is all it holds now.
    void valueTyped(int dataId, const QString& text);

  protected:
    // Editing always happens in the value column, whichever cell was hit.
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    // One click on a value starts editing it, as in a property grid.
    void mousePressEvent(QMouseEvent* event) override;
    // The margin left of the names is filled, as in a property grid.
    void drawBranches(QPainter* painter, const QRect& rect,
                      const QModelIndex& index) const override;

  private:
    // The rows of rule; the address row only when address is given, the
    // option rows only when options are.
    bool fillRows(const rules::ForwardingRule* rule,
                  const std::optional<rules::TargetAddress>* address,
                  const rules::RuleOptions* options);
    void addOptionRows(const rules::RuleOptions& options);
    // Stores text in an option row ("Name", "Sources", "Interface"); false
    // when the row cannot hold it.
    bool setOptionText(QTreeWidgetItem* item, const QString& text);
    // Enables "Keep Client Address" while the rule sends to another computer.
    void followAddress();
    void focusRow(int dataId);
};

}  // namespace kestrun::ui
