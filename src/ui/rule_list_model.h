// RuleListModel: the rows of the rule list, one per rule of the main window's
// RuleSet, in rule-set order.
//
// The model does not own the rules: it works on the window's RuleSet, which
// must outlive it, and every change to the set that the list should show goes
// through the operations below, so rows and rules stay in step and the view
// hears of each change. Row i is the i-th rule; each row answers its rule's
// ruleId under kRuleIdRole, and the operations act on the rule at the row's
// index, never on one looked up by its id: where a file held two rules with the
// same id, each row still acts on its own rule.
//
// User-interface thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QModelIndex>
#include <QVariant>
#include <cstdint>
#include <optional>

#include "rules/forwarding_rule.h"
#include "rules/rule_set.h"
#include "ui/rule_images.h"

namespace kestrun::ui {

class RuleListModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The row's ruleId, as a quint32.
    static constexpr int kRuleIdRole = Qt::UserRole;

    explicit RuleListModel(rules::RuleSet& rules, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The background of every cell of a row, by its index only: pale blue for
    // even rows, pale green for odd ones.
    static QColor rowBackground(int row);

    // Appends the rule to the set and a row for it at the end.
    void appendRule(const rules::ForwardingRule& rule);
    // The ruleId of the row; nothing for a row that is not there.
    std::optional<std::uint32_t> ruleIdAt(int row) const;
    // Shows the row's rule again, as the set now holds it. False when the row
    // is not there.
    bool refreshRuleRow(int row);
    // Removes the row and its rule; false when the row is not there.
    bool removeRuleAt(int row);
    // Overwrites the row's rule and shows it again; false when the row is not
    // there.
    bool replaceRuleAt(int row, const rules::ForwardingRule& rule);
    // Switches the row's rule on or off.
    bool toggleEnabledAt(int row);
    // A rule file was loaded: the set becomes these rules, the rows with it, in
    // one reset of the model.
    void replaceAll(rules::RuleSet rules);
    // Drops every rule and every row.
    void clearAll();

  private:
    void rowsChanged(int first, int last);

    rules::RuleSet& rules_;
    RuleImages images_;
};

}  // namespace kestrun::ui
