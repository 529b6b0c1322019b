#include "ui/rule_properties_ctrl.h"

#include <QColor>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QValidator>
#include <algorithm>
#include <cstdint>
#include <optional>

namespace kestrun::ui {

namespace {

namespace id = rule_property;

// What a row holds, and so which editor it gets.
enum class RowKind : int {
    ReadOnly,  // shown grey, never edited
    Choice,    // one of two texts
    Port,      // an unsigned 16-bit number in decimal
    PortPair,  // the group row: its two ports, "first, last"
};

// Per-row data, kept on the name column.
constexpr int kDataIdRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;
constexpr int kOptionsRole = Qt::UserRole + 2;
constexpr int kOriginalRole = Qt::UserRole + 3;  // the value the row was created with

constexpr int kNameColumn = 0;
constexpr int kValueColumn = 1;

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
const QString kListSeparator = QStringLiteral(", ");

RowKind kindOf(const QTreeWidgetItem* item) {
    return static_cast<RowKind>(item->data(kNameColumn, kKindRole).toInt());
}

RowKind kindOf(const QModelIndex& index) {
    return static_cast<RowKind>(index.siblingAtColumn(kNameColumn).data(kKindRole).toInt());
}

int dataIdOf(const QTreeWidgetItem* item) { return item->data(kNameColumn, kDataIdRole).toInt(); }

// How far typed text is from a port: digits only, at most 65535.
QValidator::State portState(QStringView text) {
    if (text.isEmpty()) return QValidator::Intermediate;
    if (text.size() > 5) return QValidator::Invalid;
    std::uint32_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return QValidator::Invalid;
        value = value * 10 + static_cast<std::uint32_t>(c.unicode() - u'0');
    }
    return value <= 0xFFFF ? QValidator::Acceptable : QValidator::Invalid;
}

std::optional<std::uint16_t> parsePort(QStringView text) {
    text = text.trimmed();
    if (portState(text) != QValidator::Acceptable) return std::nullopt;
    return static_cast<std::uint16_t>(text.toUInt());
}

// The group row's text: its ports separated by commas, each with spaces allowed
// around it. Acceptable once both ports are there.
QValidator::State portPairState(const QString& text) {
    const QStringList parts = text.split(u',');
    if (parts.size() > 2) return QValidator::Invalid;
    bool complete = parts.size() == 2;
    for (const QString& part : parts) {
        const QValidator::State state = portState(QStringView(part).trimmed());
        if (state == QValidator::Invalid) return QValidator::Invalid;
        if (state != QValidator::Acceptable) complete = false;
    }
    return complete ? QValidator::Acceptable : QValidator::Intermediate;
}

class PortValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return portState(input); }
};

class PortPairValidator final : public QValidator {
  public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override { return portPairState(input); }
};

// Marks the value in bold while it differs from the value the row was created
// with. The font carries only the weight, so the grid's own font shows through.
void markIfModified(QTreeWidgetItem* item) {
    const bool modified =
        item->text(kValueColumn) != item->data(kNameColumn, kOriginalRole).toString();
    if (modified) {
        QFont bold;
        bold.setBold(true);
        item->setData(kValueColumn, Qt::FontRole, bold);
    } else {
        item->setData(kValueColumn, Qt::FontRole, QVariant());
    }
}

// Stores an already converted value; the group row follows its ports.
void setRowValue(QTreeWidgetItem* item, const QString& value) {
    item->setText(kValueColumn, value);
    markIfModified(item);
    QTreeWidgetItem* group = item->parent();
    if (group != nullptr && kindOf(group) == RowKind::PortPair) {
        QStringList ports;
        for (int i = 0; i < group->childCount(); ++i) ports << group->child(i)->text(kValueColumn);
        group->setText(kValueColumn, ports.join(kListSeparator));
        markIfModified(group);
    }
}

QTreeWidgetItem* addRow(QTreeWidget* grid, QTreeWidgetItem* group, const QString& name, int dataId,
                        RowKind kind, const QString& value, const QStringList& options = {}) {
    auto* item = new QTreeWidgetItem;
    item->setText(kNameColumn, name);
    item->setText(kValueColumn, value);
    item->setData(kNameColumn, kDataIdRole, dataId);
    item->setData(kNameColumn, kKindRole, static_cast<int>(kind));
    item->setData(kNameColumn, kOriginalRole, value);
    if (!options.isEmpty()) item->setData(kNameColumn, kOptionsRole, options);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kind != RowKind::ReadOnly) flags |= Qt::ItemIsEditable;
    item->setFlags(flags);
    if (group != nullptr) {
        group->addChild(item);
    } else {
        grid->addTopLevelItem(item);
    }
    return item;
}

QString choice(bool first, const QString& yes, const QString& no) { return first ? yes : no; }

QString portText(std::uint16_t port) { return QString::number(port); }

// The lines between the cells and the margin left of the names share the
// dialog's face colour, a shade darker so it shows against the dialog.
QColor lineColor(const QPalette& palette) { return palette.color(QPalette::Window).darker(110); }

// The editors of the value column, and the grid's flat look: thin lines
// between the cells, and the read-only row drawn grey.
class RuleValueDelegate final : public QStyledItemDelegate {
  public:
    explicit RuleValueDelegate(CRulePropertiesCtrl* grid)
        : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex& index) const override {
        if (index.column() != kValueColumn) return nullptr;
        switch (kindOf(index)) {
            case RowKind::Choice: {
                auto* combo = new QComboBox(parent);
                combo->setEditable(false);
                combo->setFrame(false);  // fits the row as the other editors do
                combo->addItems(
                    index.siblingAtColumn(kNameColumn).data(kOptionsRole).toStringList());
                // A pick is taken at once, as the grid's drop-down list does.
                auto* self = const_cast<RuleValueDelegate*>(this);
                QObject::connect(combo, &QComboBox::activated, self, [self, combo] {
                    emit self->commitData(combo);
                    emit self->closeEditor(combo);
                });
                return combo;
            }
            case RowKind::Port: {
                auto* edit = new QLineEdit(parent);
                edit->setFrame(false);
                edit->setValidator(new PortValidator(edit));
                return edit;
            }
            case RowKind::PortPair: {
                auto* edit = new QLineEdit(parent);
                edit->setFrame(false);
                edit->setValidator(new PortPairValidator(edit));
                return edit;
            }
            case RowKind::ReadOnly:
                break;
        }
        return nullptr;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        const QString value = index.data(Qt::DisplayRole).toString();
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            combo->setCurrentIndex(combo->findText(value));
        } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            edit->setText(value);
            edit->selectAll();
        }
    }

    void setModelData(QWidget* editor, QAbstractItemModel*,
                      const QModelIndex& index) const override {
        QString text;
        if (auto* combo = qobject_cast<QComboBox*>(editor)) {
            text = combo->currentText();
        } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            text = edit->text();
        } else {
            return;
        }
        grid_->setValueText(index.siblingAtColumn(kNameColumn).data(kDataIdRole).toInt(), text);
    }

    // Rows tall enough for an editor with its frame, so no text is cut.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), option.fontMetrics.height() + 5));
        return size;
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(lineColor(option.palette));
        const QRect r = option.rect;
        painter->drawLine(r.bottomLeft(), r.bottomRight());
        if (index.column() == kNameColumn) painter->drawLine(r.topRight(), r.bottomRight());
        painter->restore();
    }

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (kindOf(index) == RowKind::ReadOnly) option->state &= ~QStyle::State_Enabled;
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        // Enter ends the edit and keeps the value; it does not reach the
        // dialog, so it cannot commit the rule with the old value.
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            auto* editor = qobject_cast<QWidget*>(object);
            if (editor != nullptr && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
                emit commitData(editor);
                emit closeEditor(editor, QAbstractItemDelegate::NoHint);
                return true;
            }
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

  private:
    CRulePropertiesCtrl* grid_;
};

}  // namespace

CRulePropertiesCtrl::CRulePropertiesCtrl(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(2);
    setHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
    setItemDelegate(new RuleValueDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setAllColumnsShowFocus(true);
    setUniformRowHeights(true);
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
    painter->fillRect(rect, lineColor(palette()));
    QTreeWidget::drawBranches(painter, rect, index);
}

bool CRulePropertiesCtrl::fillFromRule(const rules::ForwardingRule* rule) {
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
        portText(rule->firstPort) + kListSeparator + portText(rule->lastPort));
    addRow(this, range, QStringLiteral("First Port"), id::kFirstPort, RowKind::Port,
           portText(rule->firstPort));
    addRow(this, range, QStringLiteral("Last Port"), id::kLastPort, RowKind::Port,
           portText(rule->lastPort));
    range->setExpanded(true);
    addRow(this, nullptr, QStringLiteral("Translate to First Port"), id::kTranslateFirstPort,
           RowKind::Port, portText(rule->translateFirstPort));
    addRow(this, nullptr, QStringLiteral("Translated Coverage"), id::kTranslatedCoverage,
           RowKind::Choice, choice(rule->isSinglePort(), kSinglePort, kPortRange),
           {kSinglePort, kPortRange});
    addRow(this, nullptr, QStringLiteral("Traffic Reflection"), id::kTrafficReflection,
           RowKind::Choice, choice(rule->isReflecting(), kYes, kNo), {kYes, kNo});
    resizeColumnToContents(kNameColumn);
    return true;
}

bool CRulePropertiesCtrl::readIntoRule(rules::ForwardingRule* rule) {
    if (rule == nullptr) return false;
    const auto readRow = [rule](const QTreeWidgetItem* item) {
        const QString value = item->text(kValueColumn);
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
            default:  // the id is not read back
                break;
        }
    };
    for (int i = 0; i < topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = topLevelItem(i);
        if (kindOf(item) == RowKind::PortPair) {
            for (int j = 0; j < item->childCount(); ++j) readRow(item->child(j));
        } else {
            readRow(item);
        }
    }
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
    if (item == nullptr) return false;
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
        case RowKind::PortPair: {
            const QStringList parts = text.split(u',');
            if (parts.size() != item->childCount()) return false;
            std::optional<std::uint16_t> ports[2];
            for (int i = 0; i < 2; ++i) {
                ports[i] = parsePort(parts[i]);
                if (!ports[i]) return false;
            }
            for (int i = 0; i < 2; ++i) setRowValue(item->child(i), portText(*ports[i]));
            return true;
        }
    }
    return false;
}

int CRulePropertiesCtrl::currentDataId() const {
    const QTreeWidgetItem* item = currentItem();
    return item != nullptr ? dataIdOf(item) : -1;
}

bool CRulePropertiesCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    const QModelIndex value = index.isValid() && index.column() != kValueColumn
                                  ? index.siblingAtColumn(kValueColumn)
                                  : index;
    return QTreeWidget::edit(value, trigger, event);
}

void CRulePropertiesCtrl::mousePressEvent(QMouseEvent* event) {
    QTreeWidget::mousePressEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == kValueColumn &&
        index.flags().testFlag(Qt::ItemIsEditable) && state() != EditingState) {
        edit(index);
    }
}

void CRulePropertiesCtrl::focusRow(int dataId) {
    QTreeWidgetItem* item = findItemByData(dataId);
    if (item == nullptr) return;
    setCurrentItem(item);
    scrollToItem(item);
    setFocus(Qt::OtherFocusReason);
}

}  // namespace kestrun::ui
