#include "ui/rule_properties_dlg.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QStyle>
#include <QTreeWidgetItem>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/messages.h"
#include "rules/rule_check.h"
#include "ui/dialog_placement.h"
#include "ui/dialog_units.h"
#include "ui/prompter.h"
#include "ui/rule_field_parsing.h"
#include "ui/rule_property_rows.h"

namespace kestrun::ui {

CRulePropertiesDlg::CRulePropertiesDlg(Prompter& prompter, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      propertyGrid(this),
      prompter_(prompter),
      reason_(this),
      commitButton_(QStringLiteral("Commit"), this) {
    setWindowTitle(QStringLiteral("Properties"));
    setModal(true);
    setFont(dialogFont());

    layOut();
    // Two lines of text, wrapped.
    reason_.setWordWrap(true);
    reason_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    reason_.setTextFormat(Qt::PlainText);
    commitButton_.setDefault(true);
    commitButton_.setAutoDefault(true);
    connect(&commitButton_, &QPushButton::clicked, this, &CRulePropertiesDlg::accept);
    connect(&propertyGrid, &CRulePropertiesCtrl::valueRefused, this,
            &CRulePropertiesDlg::valueRefused);
    connect(&propertyGrid, &CRulePropertiesCtrl::valueTyped, this, &CRulePropertiesDlg::valueTyped);
    // A changed value makes an old reason stale.
    connect(&propertyGrid, &QTreeWidget::itemChanged, this, [this] {
        refusedRow_ = -1;
        showReason({});
    });

    propertyGrid.setFocus(Qt::OtherFocusReason);
}

namespace {

// The width of the widest text the address row shows: eight groups of four
// hex digits, each the font's widest one ("dddd:dddd:..." in most fonts).
int widestAddressWidth(const QFontMetrics& metrics) {
    int digit = 0;
    for (const char c : std::string_view("0123456789abcdef")) {
        digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
    }
    // With 8-pixel digits and 4-pixel colons this gives 256 + 28 = 284 pixels.
    return 32 * digit + 7 * metrics.horizontalAdvance(QLatin1Char(':'));
}

constexpr int kOptionRows[] = {rule_property::kName, rule_property::kSources,
                               rule_property::kInterface, rule_property::kKeepClientAddress};

// Why an option row does not take text: finished, or still being typed; empty
// for a text it takes and for the other rows.
QString optionRefusal(int dataId, const QString& text, bool typed) {
    switch (dataId) {
        case rule_property::kName:
            return nameRefusalText(text);
        case rule_property::kSources:
            return typed ? typedSourcesRefusal(text) : readSourcesValue(text).refusal;
        case rule_property::kInterface:
            return interfaceRefusalText(text);
        default:
            return {};
    }
}

}  // namespace

void CRulePropertiesDlg::showEvent(QShowEvent* event) {
    layOut();
    placeDialogInArea(*this, dialogArea(*this));
    QDialog::showEvent(event);
}

void CRulePropertiesDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::FontChange) layOut();
}

void CRulePropertiesDlg::layOut() {
    const DialogUnits units(font());
    QSize extra(0, 0);
    if (const QTreeWidgetItem* row =
            propertyGrid.findItemByData(rule_property::kTranslateAddress)) {
        QFont bold = propertyGrid.font();
        bold.setBold(true);  // a changed value is drawn bold
        const int margins =
            2 * (propertyGrid.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        const int wanted = widestAddressWidth(QFontMetrics(bold)) + margins;
        const QRect grid = units.rect(7, 7, 138, 128);
        const int valueColumn = grid.width() - 2 * propertyGrid.frameWidth() -
                                propertyGrid.header()->sectionSize(rule_row::kNameColumn);
        extra.setWidth(std::max(0, wanted - valueColumn));
        extra.setHeight(propertyGrid.rowHeightOf(row));
    }
    for (const int dataId : kOptionRows) {
        if (const QTreeWidgetItem* row = propertyGrid.findItemByData(dataId)) {
            extra.rheight() += propertyGrid.rowHeightOf(row);
        }
    }
    // On a screen too small for it all, the grid gives up the room (its rows
    // then scroll), so the reason line and Commit stay on the screen.
    const QSize wanted = units.size(152, 176) + extra;
    const QSize least = units.size(152, 176) - units.size(0, 128 - 40);
    const QSize size =
        wanted.boundedTo(largestDialogSize(*this, dialogArea(*this))).expandedTo(least);
    extra += size - wanted;
    setFixedSize(size);
    propertyGrid.setGeometry(
        units.rect(7, 7, 138, 128).adjusted(0, 0, extra.width(), extra.height()));
    reason_.setGeometry(
        units.rect(7, 137, 138, 16).translated(0, extra.height()).adjusted(0, 0, extra.width(), 0));
    commitButton_.setGeometry(
        units.rect(51, 155, 50, 14).translated(extra.width() / 2, extra.height()));
}

void CRulePropertiesDlg::showReason(const QString& reason) { reason_.setText(reason); }

void CRulePropertiesDlg::valueRefused(int dataId, const QString& text) {
    if (dataId == rule_property::kDstPortRange) {
        showReason(portPairFormText());
    } else if (dataId == rule_property::kTranslateAddress) {
        showReason(addressRefusedText(text));
    } else if (const QString refusal = optionRefusal(dataId, text, false); !refusal.isEmpty()) {
        showReason(refusal);
    } else {
        return;
    }
    refusedRow_ = dataId;
}

void CRulePropertiesDlg::valueTyped(int dataId, const QString& text) {
    showReason(optionRefusal(dataId, text, true));
}

void CRulePropertiesDlg::accept() {
    if (refusedRow_ >= 0) {
        if (QTreeWidgetItem* row = propertyGrid.findItemByData(refusedRow_)) {
            propertyGrid.setCurrentItem(row);
        }
        refusedRow_ = -1;
        propertyGrid.setFocus(Qt::OtherFocusReason);
        return;
    }
    // A rule read from an older file may send to an address no rule may:
    // its row holds it as it was, and Commit keeps the rule until it changes.
    const QString addressText = propertyGrid.valueText(rule_property::kTranslateAddress);
    if (isRefusedAddress(addressText)) {
        showReason(addressRefusedText(addressText));
        if (QTreeWidgetItem* row = propertyGrid.findItemByData(rule_property::kTranslateAddress)) {
            propertyGrid.setCurrentItem(row);
        }
        propertyGrid.setFocus(Qt::OtherFocusReason);
        return;
    }
    if (!propertyGrid.readIntoRule(&workingRule)) return;
    propertyGrid.readAddress(&workingAddress);
    if (propertyGrid.readOptions(&workingOptions)) {
        const std::string refusal =
            rules::ruleOptionsRefusal(workingOptions, workingRule.isOutgoing());
        if (!refusal.empty()) {
            showReason(QString::fromStdString(refusal));
            if (QTreeWidgetItem* row = propertyGrid.findItemByData(rule_property::kSources)) {
                propertyGrid.setCurrentItem(row);
            }
            propertyGrid.setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    const rules::RuleCheck check = rules::checkRule(workingRule);
    if (check.ok()) {
        QDialog::accept();
        return;
    }
    // A problem with a message is told; one without is shown by its row and
    // its reason under the grid.
    if (const std::optional<Message> message = rules::messageFor(check.problem)) {
        showReason({});
        prompter_.show(*message);
    } else {
        const std::string_view reason = rules::reasonFor(check.problem);
        showReason(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())));
        propertyGrid.focusField(check.field);
    }
}

}  // namespace kestrun::ui
