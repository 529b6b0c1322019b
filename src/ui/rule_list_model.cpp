#include "ui/rule_list_model.h"

#include <QBrush>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "compiler/rule_conflicts.h"
#include "rules/rule_text.h"

namespace kestrun::ui {

namespace {

const QColor kEvenRow(220, 240, 255);
const QColor kOddRow(220, 255, 240);

rules::RuleColumn columnOf(int column) { return static_cast<rules::RuleColumn>(column); }

}  // namespace

RuleListModel::RuleListModel(const RuleDocument& document, QObject* parent)
    : QAbstractTableModel(parent), rules_(document.rules()), shadowingTips_(shadowingTips()) {
    recount();
    connectDocument(document);
}

void RuleListModel::connectDocument(const RuleDocument& rules) {
    const RuleDocument* document = &rules;
    connect(document, &RuleDocument::rulesAboutToBeReset, this, [this] { beginResetModel(); });
    connect(document, &RuleDocument::rulesReset, this, [this] {
        shadowingTips_ = shadowingTips();
        recount();
        endResetModel();
    });
    connect(document, &RuleDocument::rulesAboutToBeInserted, this,
            [this](int first, int last) { beginInsertRows(QModelIndex(), first, last); });
    connect(document, &RuleDocument::rulesInserted, this, [this](int first, int last) {
        shadowingTips_.insert(shadowingTips_.begin() + first, last - first + 1, QString());
        countCells_.insert(countCells_.begin() + first, last - first + 1, CountCell());
        endInsertRows();
        rowsChanged(-1, -1);
    });
    connect(document, &RuleDocument::rulesAboutToBeRemoved, this,
            [this](int first, int last) { beginRemoveRows(QModelIndex(), first, last); });
    connect(document, &RuleDocument::rulesRemoved, this, [this](int first, int last) {
        shadowingTips_.erase(shadowingTips_.begin() + first, shadowingTips_.begin() + last + 1);
        countCells_.erase(countCells_.begin() + first, countCells_.begin() + last + 1);
        endRemoveRows();
        rowsChanged(-1, -1);
    });
    connect(document, &RuleDocument::rowChanged, this, [this](int row) { rowsChanged(row, row); });
    connect(document, &RuleDocument::enabledChanged, this,
            [this](int row) { rowsChanged(row, row, 0, 0); });
}

int RuleListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children; returning the size here would make the
    // table look like a tree.
    return parent.isValid() ? 0 : static_cast<int>(rules_.size());
}

int RuleListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

bool RuleListModel::isCell(const QModelIndex& index) const {
    return index.isValid() && index.model() == this && index.row() >= 0 &&
           index.row() < rowCount() && index.column() >= 0 && index.column() < kColumnCount;
}

QColor RuleListModel::rowBackground(int row) { return row % 2 == 0 ? kEvenRow : kOddRow; }

QVariant RuleListModel::data(const QModelIndex& index, int role) const {
    // An index of no cell of this model (of a row that went, kept by a view,
    // a delegate or an assistive technology across a change) is answered
    // with nothing, as Qt's own models answer it: checkIndex would warn.
    if (!isCell(index)) return {};
    const rules::ForwardingRule& rule = rules_[static_cast<std::size_t>(index.row())];
    const rules::RuleColumn column = columnOf(index.column());
    const int row = index.row();
    if (index.column() == kConnectionsColumn) {
        const CountCell& cell = countCells_[static_cast<std::size_t>(row)];
        switch (role) {
            case Qt::DisplayRole:
                return cell.text;
            case kUnansweredRole:
                return cell.unansweredTip;
            case Qt::ToolTipRole:
                if (!cell.unansweredTip.isEmpty()) return cell.unansweredTip;
                break;
            default:
                break;
        }
    }
    switch (role) {
        case Qt::DisplayRole: {
            if (column == rules::RuleColumn::Enabled || column == rules::RuleColumn::Delete) {
                return {};
            }
            QString text = QString::fromStdString(rules::ruleColumnText(
                rule, rules_.addressAt(static_cast<std::size_t>(row)), column));
            if (column == rules::RuleColumn::Id) {
                const std::string name = rules_.optionsAt(static_cast<std::size_t>(row)).name;
                if (!name.empty())
                    text += QStringLiteral(" \u2014 ") + QString::fromStdString(name);
            }
            return text;
        }
        case Qt::DecorationRole:
            if (column == rules::RuleColumn::Enabled) {
                return images_.pixmap(rule.isEnabled() ? RuleImage::TickedBox
                                                       : RuleImage::EmptyBox);
            }
            if (column == rules::RuleColumn::Delete) return images_.pixmap(RuleImage::RedCross);
            return {};
        case Qt::ToolTipRole: {
            QString tip = rowTip(row);
            if (tip.isEmpty()) return {};
            return tip;
        }
        case kShadowingRole:
            return shadowingTips_[static_cast<std::size_t>(row)];
        case kOptionsRole: {
            const rules::RuleOptions options = rules_.optionsAt(static_cast<std::size_t>(row));
            QStringList words;
            for (const std::string& text : {rules::sourcesText(options.sources),
                                            rules::interfaceText(options.interfaceName)}) {
                if (!text.empty()) words << QString::fromStdString(text);
            }
            return words.join(QStringLiteral("; "));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        case Qt::BackgroundRole:
            return QBrush(rowBackground(index.row()));
        case kRuleIdRole:
            return QVariant::fromValue<quint32>(rule.ruleId);
        case kUnansweredRole:
            return QString();
        default:
            return {};
    }
}

QString RuleListModel::rowTip(int row) const {
    QString tip = shadowingTips_[static_cast<std::size_t>(row)];
    const std::string options =
        rules::ruleOptionsText(rules_.optionsAt(static_cast<std::size_t>(row)));
    if (!options.empty()) {
        if (!tip.isEmpty()) tip += QLatin1Char('\n');
        tip += QString::fromStdString(options);
    }
    return tip;
}

// Computes the texts for the whole set. A rule that findShadowedRules does not report keeps an
// empty string, which the other methods take as not shadowed.
std::vector<QString> RuleListModel::shadowingTips() const {
    std::vector<QString> tips(rules_.size());
    for (const compiler::Shadowing& s : compiler::findShadowedRules(rules_)) {
        tips[s.position] = QString::fromUtf8(s.whole ? "Shadowed: " : "Shadowed in part: ") +
                           QString::fromStdString(compiler::takenPortsText(rules_, s));
    }
    return tips;
}

bool RuleListModel::recount() {
    std::vector<CountCell> cells(rules_.size());
    if (ports_) {
        std::map<std::uint32_t, driver::RuleCount> byNumber;
        for (const driver::RuleCount& count : driver::countsByRule(rules_, *ports_))
            byNumber.emplace(count.rule, count);
        const std::map<std::uint32_t, std::size_t> named = driver::adviceByRule(advice_, rules_);
        for (std::size_t row = 0; row < rules_.size(); ++row) {
            const rules::ForwardingRule& rule = rules_[row];
            const auto found = byNumber.find(rule.ruleId);
            if (!rule.isEnabled() || found == byNumber.end() || found->second.connections == 0)
                continue;
            // A number two rules share is counted for the first of them.
            if (rules_.findById(rule.ruleId) != row) continue;
            const driver::RuleCount& count = found->second;
            cells[row].text =
                QStringLiteral("%1 / %2 answered")
                    .arg(QString::number(count.connections), QString::number(count.answered));
            if (count.answered == 0) {
                const auto advice = named.find(rule.ruleId);
                cells[row].unansweredTip = QString::fromStdString(driver::unansweredText(
                    rules_, row, advice != named.end() ? &advice_[advice->second] : nullptr));
            }
        }
    }
    const bool changed = cells != countCells_;
    countCells_ = std::move(cells);
    return changed;
}

void RuleListModel::setCounts(std::optional<std::vector<driver::PortCount>> ports,
                              std::vector<driver::FirewallAdvice> advice) {
    ports_ = std::move(ports);
    advice_ = std::move(advice);
    if (recount() && rowCount() > 0) {
        emit dataChanged(index(0, kConnectionsColumn), index(rowCount() - 1, kConnectionsColumn));
    }
}

QVariant RuleListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
    switch (role) {
        case Qt::DisplayRole: {
            if (section == kConnectionsColumn) return QStringLiteral("Connections");
            const std::string_view title =
                rules::kRuleColumnTitles[static_cast<std::size_t>(section)];
            return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        default:
            return {};
    }
}

Qt::ItemFlags RuleListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Rules are changed through the commands of the window, never in the cells.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void RuleListModel::rowsChanged(int first, int last, int firstColumn, int lastColumn) {
    std::vector<QString> tips = shadowingTips();
    for (int row = 0; row < static_cast<int>(tips.size()); ++row) {
        if (tips[static_cast<std::size_t>(row)] == shadowingTips_[static_cast<std::size_t>(row)]) {
            continue;
        }
        // The mark and the tip of every cell change with it.
        firstColumn = 0;
        lastColumn = kColumnCount - 1;
        first = first < 0 ? row : std::min(first, row);
        last = std::max(last, row);
    }
    shadowingTips_ = std::move(tips);
    // A change to one rule can move ports, and their counts, to another.
    if (recount() && !countCells_.empty()) {
        firstColumn = 0;
        lastColumn = kColumnCount - 1;
        first = 0;
        last = static_cast<int>(countCells_.size()) - 1;
    }
    if (first >= 0) emit dataChanged(index(first, firstColumn), index(last, lastColumn));
}

std::optional<std::uint32_t> RuleListModel::ruleIdAt(int row) const {
    if (row < 0 || row >= rowCount()) return std::nullopt;
    return rules_[static_cast<std::size_t>(row)].ruleId;
}

}  // namespace kestrun::ui
