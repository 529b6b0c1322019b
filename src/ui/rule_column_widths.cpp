#include "ui/rule_column_widths.h"

#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rules/rule_text.h"
#include "ui/dialog_units.h"
#include "ui/rule_images.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {

namespace {

constexpr int kIdColumn = static_cast<int>(rules::RuleColumn::Id);
constexpr int kTranslateColumn = static_cast<int>(rules::RuleColumn::TranslateTo);
constexpr int kApplyColumn = static_cast<int>(rules::RuleColumn::ApplyToTraffic);
// The characters of a name, after " — ", that the Id column makes room for;
// a longer name ends in "..." and shows whole in the tip.
constexpr int kShownNameCharacters = 20;

// The widest text each column shows for any rule to this computer
// (rules::RuleColumn); the image columns show a picture of kRuleImageSize
// instead.
constexpr const char* kWidestText[RuleListModel::kColumnCount] = {
    nullptr, "99999", "Outgoing", "UDP", "65535 - 65535", "65535 - 65535", "Yes", nullptr,
    // Beside the unanswered mark; larger counts end in "..." and show whole
    // in the tip.
    "999999 / 999999 answered"};

// The longest Translate to Port(s) text shown whole.
constexpr const char* kLongestTarget = "[2001:db8:ffff:ffff::ffff] : 65535 - 65535";

// The columns whose texts grow with what the rows hold.
bool measuresRows(int column) { return column == kIdColumn || column == kTranslateColumn; }

// Widths of texts by the advances of their characters, each measured once: a
// list of many rules is measured without laying out each text. The texts of
// these columns are digits, hex digits and separators, which no font kerns
// much; the widest text found is measured whole as well.
class CharWidths {
  public:
    explicit CharWidths(const QFontMetrics& metrics) : metrics_(metrics) { ascii_.fill(-1); }

    int of(QChar c) {
        if (c.unicode() >= ascii_.size()) return metrics_.horizontalAdvance(c);
        int& width = ascii_[c.unicode()];
        if (width < 0) width = metrics_.horizontalAdvance(c);
        return width;
    }
    int of(const QString& text) {
        int width = 0;
        for (const QChar c : text) width += of(c);
        return width;
    }
    int of(std::uint32_t number) {
        int width = 0;
        do {
            width += of(QChar(u'0' + number % 10));
            number /= 10;
        } while (number != 0);
        return width;
    }

  private:
    const QFontMetrics& metrics_;
    std::array<int, 128> ascii_{};
};

// The room a rule's name takes after its number: none without one.
int nameWidth(const std::string& name, const QFontMetrics& metrics) {
    if (name.empty()) return 0;
    const QString shown = QStringLiteral(" \u2014 ") + QString::fromStdString(name);
    return std::min(metrics.horizontalAdvance(shown),
                    metrics.averageCharWidth() * (kShownNameCharacters + 3));
}

// Whether a row has the mark of a rule with sources or an interface.
bool anyOptionsMark(const RuleListModel& rows) {
    if (!rows.rules().hasOptions()) return false;
    for (int row = 0; row < rows.rowCount(); ++row) {
        if (!rows.index(row, kApplyColumn).data(RuleListModel::kOptionsRole).toString().isEmpty()) {
            return true;
        }
    }
    return false;
}

// The widest text of the column among the rows, beside its mark where it has
// one; 0 without rows. Only a rule with a target address can have a wider
// Translate to Port(s) text than kWidestText's.
int widestInRows(const RuleListModel& rows, int column, const QFontMetrics& metrics, int mark) {
    const rules::RuleSet& set = rows.rules();
    CharWidths chars(metrics);
    int widest = 0;
    QString widestText;
    for (std::size_t position = 0; position < set.size(); ++position) {
        const rules::ForwardingRule& rule = set[position];
        if (column == kIdColumn) {
            int width = chars.of(rule.ruleId);
            if (set.hasOptions()) width += nameWidth(set.optionsAt(position).name, metrics);
            if (width + mark <= widest) continue;
            const QModelIndex cell = rows.index(static_cast<int>(position), column);
            const bool marked = !cell.data(RuleListModel::kShadowingRole).toString().isEmpty();
            widest = std::max(widest, width + (marked ? mark : 0));
            continue;
        }
        const std::optional<rules::TargetAddress> address = set.addressAt(position);
        if (!address) continue;
        QString text = QString::fromStdString(
            rules::ruleColumnText(rule, address, rules::RuleColumn::TranslateTo));
        const int width = chars.of(text);
        if (width > widest) {
            widest = width;
            widestText = std::move(text);
        }
    }
    return std::max(widest, metrics.horizontalAdvance(widestText));
}

}  // namespace

bool fitRuleColumns(QTableView& list) {
    QHeaderView* columns = list.horizontalHeader();
    const QAbstractItemModel* rows = list.model();
    if (rows == nullptr) return false;
    const auto* ruleRows = qobject_cast<const RuleListModel*>(rows);
    const QStyle* style = list.style();
    const QFontMetrics metrics = list.fontMetrics();
    // A cell keeps the style's text margins and a little air on each side, in
    // dialog units so the air grows with the font; the grid line takes one
    // pixel. The header's own hint holds its title with the style's margins.
    const DialogUnits du(list.font());
    const int textMargin =
        2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
    const int margins = textMargin + du.x(2) + 1;
    // A warning mark and the style's gap after it.
    const int mark = style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &list) + textMargin;
    const int count = std::min(columns->count(), RuleListModel::kColumnCount);
    std::array<int, RuleListModel::kColumnCount> widths{};
    std::array<int, RuleListModel::kColumnCount> least{};
    for (int column = 0; column < count; ++column) {
        const char* widest = kWidestText[column];
        int content = widest != nullptr ? metrics.horizontalAdvance(QString::fromLatin1(widest))
                                        : kRuleImageSize;
        if (column == RuleListModel::kConnectionsColumn) content += mark;
        const int title = columns->sectionSizeHint(column);
        least[column] = std::max(content + margins, title);
        if (column == kApplyColumn && ruleRows != nullptr && anyOptionsMark(*ruleRows)) {
            content += mark;
        }
        if (measuresRows(column) && ruleRows != nullptr) {
            content = std::max(content, widestInRows(*ruleRows, column, metrics, mark));
        }
        widths[column] = std::max(content + margins, title);
    }
    // A longer address than the longest shown whole is cut in its middle.
    if (kTranslateColumn < count) {
        const int longest =
            metrics.horizontalAdvance(QString::fromLatin1(kLongestTarget)) + margins;
        widths[kTranslateColumn] =
            std::max(least[kTranslateColumn], std::min(widths[kTranslateColumn], longest));
    }
    bool changed = false;
    for (int column = 0; column < count; ++column) {
        if (columns->sectionSize(column) != widths[column]) {
            columns->resizeSection(column, widths[column]);
            changed = true;
        }
    }
    return changed;
}

}  // namespace kestrun::ui
