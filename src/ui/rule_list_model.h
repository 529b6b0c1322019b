// RuleListModel: the rows of the rule list, one per rule of the main window's
// RuleDocument, in rule-set order.
//
// The model only reads: it shows the document's rules, and the document,
// which must outlive it, is where they change. The model follows the
// document's signals, announcing each change to the view as it happens
// (inserted and removed rows, a reset, the cells of a changed row), so rows
// and rules stay in step and no one refreshes a row by hand. Row i is the
// i-th rule; each row answers its rule's ruleId under kRuleIdRole.
//
// A switched-on rule whose ports, some or all, go to another rule shows a
// warning mark beside its number (drawn by the list from kShadowingRole), and
// every cell of its row the tip "Shadowed: rule 1 takes ports 8080 - 8089"
// ("Shadowed in part: ..." when some ports still reach it). Which rules are
// shadowed is worked out again after each change, since a change to one rule
// can shadow or free others; the rows whose shadowing changed are announced
// in the same dataChanged as the change itself.
//
// A rule with a name shows it after its number, "3 — web". A rule that takes
// connections from some sources only, or on one interface only, shows a mark
// in its Apply to Traffic cell (drawn by the list from kOptionsRole); its
// options in words (rules::ruleOptionsText, "from 198.18.0.0/15; on eth0")
// are the tip of every cell of its row, after the shadowing tip.
//
// After the rule list's eight columns comes a ninth, "Connections": for each
// switched-on rule the connections the driver translated for it and how many
// were answered ("3 / 3 answered"), from the counts by port that setCounts
// hands in (empty without them, and for a rule with none). A rule whose
// connections all went unanswered shows a warning mark in that cell, and the
// cell the tip of driver::unansweredText; the counts are added up again
// after each change to the rules.
//
// An index that is no cell of the model as it stands (a row that went, an
// index of another model, an invalid one) is answered with nothing, quietly.
//
// User-interface thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QModelIndex>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <vector>

#include "driver/firewall_advice.h"
#include "driver/port_counts.h"
#include "rules/forwarding_rule.h"
#include "rules/rule_set.h"
#include "rules/rule_text.h"
#include "ui/rule_document.h"
#include "ui/rule_images.h"

namespace kestrun::ui {

class RuleListModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The row's ruleId, as a quint32.
    static constexpr int kRuleIdRole = Qt::UserRole;
    // The row's shadowing tip as a QString, empty when it is not shadowed.
    static constexpr int kShadowingRole = Qt::UserRole + 1;
    // The row's unanswered tip as a QString, empty when its connections were
    // answered or it has none.
    static constexpr int kUnansweredRole = Qt::UserRole + 2;
    // The row's sources and interface in words as a QString, empty when it
    // has neither.
    static constexpr int kOptionsRole = Qt::UserRole + 3;
    // The column after the rule list's own.
    static constexpr int kConnectionsColumn = rules::kRuleColumnCount;
    static constexpr int kColumnCount = rules::kRuleColumnCount + 1;

    explicit RuleListModel(const RuleDocument& document, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The background of every cell of a row, by its index only: pale blue for
    // even rows, pale green for odd ones.
    static QColor rowBackground(int row);

    const rules::RuleSet& rules() const { return rules_; }  // a row per rule, in order
    // The ruleId of the row; nothing for a row that is not there.
    std::optional<std::uint32_t> ruleIdAt(int row) const;
    // The driver's counts by port (nothing: it does not count, or did not
    // answer) and its advice, shown from now on.
    void setCounts(std::optional<std::vector<driver::PortCount>> ports,
                   std::vector<driver::FirewallAdvice> advice);

  private:
    void connectDocument(const RuleDocument& document);
    // Whether index is one of this model's cells as the rows stand now.
    bool isCell(const QModelIndex& index) const;
    // Works the shadowing out again and announces rows first to last (none
    // when first is -1), columns firstColumn to lastColumn; a row whose
    // shadowing changed widens that to take it in, with all its columns.
    void rowsChanged(int first, int last, int firstColumn = 0, int lastColumn = kColumnCount - 1);
    std::vector<QString> shadowingTips() const;
    // The tip of every cell of the row, but a Connections cell's own.
    QString rowTip(int row) const;
    // The Connections cells and their tips as the rules and counts stand;
    // true when any of them changed.
    bool recount();

    struct CountCell {
        QString text;
        QString unansweredTip;
        friend bool operator==(const CountCell&, const CountCell&) = default;
    };

    const rules::RuleSet& rules_;  // the document's
    RuleImages images_;
    std::vector<QString> shadowingTips_;  // by row, as the rules stand
    std::optional<std::vector<driver::PortCount>> ports_;
    std::vector<driver::FirewallAdvice> advice_;
    std::vector<CountCell> countCells_;  // by row
};

}  // namespace kestrun::ui
