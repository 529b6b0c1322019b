#include "ui/rule_column_widths.h"

#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <algorithm>
#include <array>

#include "rules/rule_text.h"
#include "ui/dialog_units.h"
#include "ui/rule_images.h"
#include "ui/rule_list_model.h"

namespace kestrun::ui {

namespace {

constexpr int kIdColumn = static_cast<int>(rules::RuleColumn::Id);
constexpr int kTranslateColumn = static_cast<int>(rules::RuleColumn::TranslateTo);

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

}  // namespace

bool fitRuleColumns(QTableView& list) {
    QHeaderView* columns = list.horizontalHeader();
    const QAbstractItemModel* rows = list.model();
    if (rows == nullptr) return false;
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
        if (measuresRows(column)) {
            for (int row = 0; row < rows->rowCount(); ++row) {
                const QModelIndex cell = rows->index(row, column);
                int text = metrics.horizontalAdvance(cell.data(Qt::DisplayRole).toString());
                if (column == kIdColumn &&
                    !cell.data(RuleListModel::kShadowingRole).toString().isEmpty()) {
                    text += mark;
                }
                content = std::max(content, text);
            }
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
