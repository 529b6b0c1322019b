// The option rows of CRulePropertiesCtrl: "Name", "Sources", "Interface" and
// "Keep Client Address" (rule_properties_ctrl.h).
#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>

#include "ui/rule_field_parsing.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_property_rows.h"

namespace kestrun::ui {

namespace {

namespace id = rule_property;
using namespace rule_row;

// These texts are the stored value as well as the choices offered: followAddress and readOptions
// compare the row's text with them.
const QString kTrue = QStringLiteral("True");
const QString kFalse = QStringLiteral("False");

void setTip(QTreeWidgetItem* item, const QString& tip) {
    item->setToolTip(kNameColumn, tip);
    item->setToolTip(kValueColumn, tip);
}

}  // namespace

// Each value given here becomes its row's original, against which later changes show bold.
// followAddress comes last because it returns at once while the "Keep Client Address" row is
// missing.
void CRulePropertiesCtrl::addOptionRows(const rules::RuleOptions& options) {
    setTip(addRow(this, nullptr, QStringLiteral("Name"), id::kName, RowKind::Name,
                  QString::fromStdString(options.name)),
           QStringLiteral("A name for the rule, shown beside its number in the list."));
    setTip(addRow(this, nullptr, QStringLiteral("Sources"), id::kSources, RowKind::Sources,
                  sourcesValueText(options.sources)),
           QStringLiteral("The addresses and networks the rule takes connections from, "
                          "separated by commas, such as 198.18.0.0/15, 2001:db8::5. "
                          "Empty: from anywhere."));
    setTip(addRow(this, nullptr, QStringLiteral("Interface"), id::kInterface, RowKind::Interface,
                  QString::fromStdString(options.interfaceName)),
           QStringLiteral("Incoming rules take connections arriving on this interface only, "
                          "outgoing ones those leaving by it. Empty: any."));
    setTip(addRow(this, nullptr, QStringLiteral("Keep Client Address"), id::kKeepClientAddress,
                  RowKind::Choice, options.keepClientAddress ? kTrue : kFalse, {kTrue, kFalse}),
           QStringLiteral("Connections sent to another computer keep the client's address as "
                          "their source. That computer must send its replies back through this "
                          "one: its route to the clients must go by this computer. Only for a "
                          "rule with a Translate to Address."));
    followAddress();
}

// Ties the row's enabled flag to the address row's text, where spaces alone count as no address.
// It has to run again after that text changes, or the flag goes stale.
void CRulePropertiesCtrl::followAddress() {
    QTreeWidgetItem* keep = findItemByData(id::kKeepClientAddress);
    if (keep == nullptr) return;
    // An address read from an older file that no rule may send to still
    // names another computer.
    const bool sends = !valueText(id::kTranslateAddress).trimmed().isEmpty();
    Qt::ItemFlags flags = keep->flags();
    flags.setFlag(Qt::ItemIsEnabled, sends);
    keep->setFlags(flags);
    // Clearing the address drops True for good: typing an address again enables the row but leaves
    // it at False. A row created with True then shows False in bold.
    if (!sends && keep->text(kValueColumn) != kFalse) setRowValue(keep, kFalse);
}

// Stores the text only when its kind accepts it; on false the row keeps its old value. Kinds
// without a case here, such as Choice, also give false.
bool CRulePropertiesCtrl::setOptionText(QTreeWidgetItem* item, const QString& text) {
    switch (kindOf(item)) {
        case RowKind::Name:
            if (!nameRefusalText(text).isEmpty()) return false;
            setRowValue(item, text);
            return true;
        case RowKind::Interface:
            if (!interfaceRefusalText(text).isEmpty()) return false;
            setRowValue(item, text.trimmed());
            return true;
        case RowKind::Sources: {
            const SourcesReading reading = readSourcesValue(text);
            if (!reading.refusal.isEmpty()) return false;
            // The row gets a text rebuilt from the parsed networks, not the typed one, so
            // readOptions later parses sourcesValueText's own output.
            setRowValue(item, sourcesValueText(reading.sources));
            return true;
        }
        default:
            return false;
    }
}

// The "Keep Client Address" row stands for all the option rows, since addOptionRows adds them
// together. Without it nothing is written to options.
bool CRulePropertiesCtrl::readOptions(rules::RuleOptions* options) const {
    const QTreeWidgetItem* keep = findItemByData(id::kKeepClientAddress);
    if (keep == nullptr || options == nullptr) return false;
    options->name = valueText(id::kName).toStdString();
    options->sources = readSourcesValue(valueText(id::kSources)).sources;
    options->interfaceName = valueText(id::kInterface).toStdString();
    // A disabled row reads as false whatever its text says.
    options->keepClientAddress =
        keep->flags().testFlag(Qt::ItemIsEnabled) && keep->text(kValueColumn) == kTrue;
    return true;
}

}  // namespace kestrun::ui
