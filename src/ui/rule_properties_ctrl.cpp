#include "ui/rule_properties_ctrl.h"

#include <QFont>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QRect>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

#include "ui/rule_field_parsing.h"
#include "ui/rule_properties_delegate.h"
#include "ui/rule_property_rows.h"

namespace kestrun::ui {

namespace {

namespace id = rule_property;
using namespace rule_row;

// These texts are both what the user sees and what is stored: fillRows writes them, setValueText
// accepts only exact matches, and readIntoRule compares against them. Use the constants in all
// three places.
const QString kTrue = QStringLiteral("True");
const QString kFalse = QStringLiteral("False");
const QString kOutgoing = QStringLiteral("Outgoing");
const QString kIncoming = QStringLiteral("Incoming");
const QString kTcp = QStringLiteral("TCP");
const QString kUdp = QStringLiteral("UDP");
const QString kSinglePort = QStringLiteral("Single Port");
const QString kPortRange = QStringLiteral("Port Range");
const QString kYes = QStringLiteral("Yes");
const QString kNo = QStringLiteral("No");

QString choice(bool first, const QString& yes, const QString& no) { return first ? yes : no; }

}  // namespace

CRulePropertiesCtrl::CRulePropertiesCtrl(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
    // The view does not take ownership of a delegate, so the parent given here is what deletes it.
    setItemDelegate(new RuleValueDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Single clicks are not among these triggers; mousePressEvent handles them.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setAllColumnsShowFocus(true);
    setUniformRowHeights(true);
    // A double click is an edit trigger, so it must not also fold the port group.
    setExpandsOnDoubleClick(false);
    setFocusPolicy(Qt::StrongFocus);
    // The values take what the names leave; the grid never scrolls sideways.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setIndentation(fontMetrics().height());
    header()->setSectionsMovable(false);
    header()->setStretchLastSection(true);
    header()->setMinimumSectionSize(fontMetrics().averageCharWidth() * 4);
}

void CRulePropertiesCtrl::drawBranches(QPainter* painter, const QRect& rect,
                                       const QModelIndex& index) const {
    // The fill comes first so that the base class draws the expand arrow on top of it; the other
    // way round the arrow would be covered.
    painter->fillRect(rect, lineColor(palette()));
    QTreeWidget::drawBranches(painter, rect, index);
}

bool CRulePropertiesCtrl::fillFromRule(const rules::ForwardingRule* rule) {
    return fillRows(rule, nullptr, nullptr);
}

bool CRulePropertiesCtrl::fillFromRule(const rules::ForwardingRule* rule,
                                       const std::optional<rules::TargetAddress>& address) {
    return fillRows(rule, &address, nullptr);
}

bool CRulePropertiesCtrl::fillFromRule(const rules::ForwardingRule* rule,
                                       const std::optional<rules::TargetAddress>& address,
                                       const rules::RuleOptions& options) {
    return fillRows(rule, &address, &options);
}

bool CRulePropertiesCtrl::fillRows(const rules::ForwardingRule* rule,
                                   const std::optional<rules::TargetAddress>* address,
                                   const rules::RuleOptions* options) {
    if (rule == nullptr) return false;
    clear();
    // The id is shown as the grid's signed 32-bit number.
    addRow(this, nullptr, QStringLiteral("ID"), id::kId, RowKind::ReadOnly,
           QString::number(static_cast<std::int32_t>(rule->ruleId)));
    addRow(this, nullptr, QStringLiteral("Enabled"), id::kEnabled, RowKind::Choice,
           choice(rule->isEnabled(), kTrue, kFalse), {kTrue, kFalse});
    addRow(this, nullptr, QStringLiteral("Traffic Direction"), id::kTrafficDirection,
           RowKind::Choice, choice(rule->isOutgoing(), kOutgoing, kIncoming),
           {kOutgoing, kIncoming});
    addRow(this, nullptr, QStringLiteral("Protocol"), id::kProtocol, RowKind::Choice,
           choice(rule->isTcpRule(), kTcp, kUdp), {kTcp, kUdp});
    QTreeWidgetItem* range = addRow(
        this, nullptr, QStringLiteral("Dst Port Range"), id::kDstPortRange, RowKind::PortPair,
        portPairText(portText(rule->firstPort), portText(rule->lastPort)));
    addRow(this, range, QStringLiteral("First Port"), id::kFirstPort, RowKind::Port,
           portText(rule->firstPort));
    addRow(this, range, QStringLiteral("Last Port"), id::kLastPort, RowKind::Port,
           portText(rule->lastPort));
    range->setExpanded(true);
    if (address != nullptr) {
        addRow(this, nullptr, QStringLiteral("Translate to Address"), id::kTranslateAddress,
               RowKind::Address, addressValueText(*address));
    }
    addRow(this, nullptr, QStringLiteral("Translate to First Port"), id::kTranslateFirstPort,
           RowKind::Port, portText(rule->translateFirstPort));
    addRow(this, nullptr, QStringLiteral("Translated Coverage"), id::kTranslatedCoverage,
           RowKind::Choice, choice(rule->isSinglePort(), kSinglePort, kPortRange),
           {kSinglePort, kPortRange});
    addRow(this, nullptr, QStringLiteral("Traffic Reflection"), id::kTrafficReflection,
           RowKind::Choice, choice(rule->isReflecting(), kYes, kNo), {kYes, kNo});
    if (options != nullptr) addOptionRows(*options);
    resizeColumnToContents(kNameColumn);
    return true;
}

// Overwrites the rule field by field from the row texts. For a choice, the first text gives 1 and
// anything else gives 0.
bool CRulePropertiesCtrl::readIntoRule(rules::ForwardingRule* rule) {
    if (rule == nullptr) return false;
    const auto readRow = [rule](const QTreeWidgetItem* item) {
        const QString value = item->text(kValueColumn);
        // A text that is no port reads as 0, though setValueText stores only texts it could parse.
        const auto port = [&value] { return parsePort(value).value_or(0); };
        switch (dataIdOf(item)) {
            case id::kEnabled:
                rule->enabled = value == kTrue ? 1 : 0;
                break;
            case id::kProtocol:
                rule->isTcp = value == kTcp ? 1 : 0;
                break;
            case id::kFirstPort:
                rule->firstPort = port();
                break;
            case id::kLastPort:
                rule->lastPort = port();
                break;
            case id::kTranslatedCoverage:
                rule->singlePort = value == kSinglePort ? 1 : 0;
                break;
            case id::kTranslateFirstPort:
                rule->translateFirstPort = port();
                break;
            case id::kTrafficDirection:
                rule->outgoing = value == kOutgoing ? 1 : 0;
                break;
            case id::kTrafficReflection:
                rule->reflection = value == kYes ? 1 : 0;
                break;
            // The address row ends up here as well; readAddress reads it separately.
            default:  // the id is not read back
                break;
        }
    };
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = topLevelItem(i);
        // The group's own text is skipped because its two children hold the same ports, which
        // setRowValue keeps in step.
        if (kindOf(item) == RowKind::PortPair) {
            for (int j = 0; j < item->childCount(); ++j) readRow(item->child(j));
        } else {
            readRow(item);
        }
    }
    return true;
}

bool CRulePropertiesCtrl::readAddress(std::optional<rules::TargetAddress>* address) const {
    const QTreeWidgetItem* item = findItemByData(id::kTranslateAddress);
    // False tells the caller that the grid was filled without an address, which differs from true
    // with an empty address.
    if (item == nullptr || address == nullptr) return false;
    *address = parseAddressValue(item->text(kValueColumn));
    return true;
}

void CRulePropertiesCtrl::focusField(rules::RuleField field) {
    switch (field) {
        case rules::RuleField::LastPort:
            focusRow(id::kLastPort);
            break;
        case rules::RuleField::SinglePort:
            focusRow(id::kTranslatedCoverage);
            break;
        case rules::RuleField::Reflection:
            focusRow(id::kTrafficReflection);
            break;
        case rules::RuleField::None:
            break;
    }
}

// Looks one level deep, which is enough because only the port group has children. Ids must be
// unique, since the first match wins.
QTreeWidgetItem* CRulePropertiesCtrl::findItemByData(int dataId) const {
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = topLevelItem(i);
        if (dataIdOf(item) == dataId) return item;
        for (int j = 0; j < item->childCount(); ++j) {
            if (dataIdOf(item->child(j)) == dataId) return item->child(j);
        }
    }
    return nullptr;
}

QString CRulePropertiesCtrl::valueText(int dataId) const {
    const QTreeWidgetItem* item = findItemByData(dataId);
    return item != nullptr ? item->text(kValueColumn) : QString();
}

bool CRulePropertiesCtrl::setValueText(int dataId, const QString& text) {
    QTreeWidgetItem* item = findItemByData(dataId);
    if (item == nullptr || !item->flags().testFlag(Qt::ItemIsEnabled)) return false;
    switch (kindOf(item)) {
        case RowKind::ReadOnly:
            return false;
        case RowKind::Choice:
            // Only the two option texts, exactly as offered.
            if (!item->data(kNameColumn, kOptionsRole).toStringList().contains(text)) return false;
            setRowValue(item, text);
            return true;
        case RowKind::Port: {
            const std::optional<std::uint16_t> port = parsePort(text);
            if (!port) return false;
            setRowValue(item, portText(*port));
            return true;
        }
        case RowKind::Address:
            if (!isAddressValue(text)) return false;
            setRowValue(item, addressValueText(parseAddressValue(text)));
            followAddress();
            return true;
        case RowKind::PortPair: {
            const std::optional<std::array<std::uint16_t, 2>> ports = parsePortPair(text);
            if (!ports) return false;
            setRowValue(item->child(0), portText((*ports)[0]));
            setRowValue(item->child(1), portText((*ports)[1]));
            return true;
        }
        case RowKind::Name:
        case RowKind::Sources:
        case RowKind::Interface:
            return setOptionText(item, text);
    }
    return false;
}

int CRulePropertiesCtrl::currentDataId() const {
    const QTreeWidgetItem* item = currentItem();
    // The value -1 cannot clash with a row, since the data ids start at 0.
    return item != nullptr ? dataIdOf(item) : -1;
}

int CRulePropertiesCtrl::rowHeightOf(const QTreeWidgetItem* item) const {
    return rowHeight(indexFromItem(item));
}

bool CRulePropertiesCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // With the current cell in the name column, a key press would otherwise try to edit the name.
    // An invalid index is passed on as it is, and the base class refuses it.
    const QModelIndex value = index.isValid() && index.column() != kValueColumn
                                  ? index.siblingAtColumn(kValueColumn)
                                  : index;
    return QTreeWidget::edit(value, trigger, event);
}

void CRulePropertiesCtrl::mousePressEvent(QMouseEvent* event) {
    // The base class goes first, so the press has already moved the selection and dealt with any
    // open editor before the test below.
    QTreeWidget::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    // Clicks on a name only select the row. The flag test keeps the ID row from being asked to
    // edit, and the state test avoids a second request when the press has already started an
    // editor.
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == kValueColumn &&
        index.flags().testFlag(Qt::ItemIsEditable) && state() != EditingState) {
        edit(index);
    }
}

// An id with no row leaves both the current row and the focus unchanged. No editor opens, because
// a change of current row is not among the edit triggers.
void CRulePropertiesCtrl::focusRow(int dataId) {
    QTreeWidgetItem* item = findItemByData(dataId);
    if (item == nullptr) return;
    setCurrentItem(item);
    scrollToItem(item);
    setFocus(Qt::OtherFocusReason);
}

}  // namespace kestrun::ui
