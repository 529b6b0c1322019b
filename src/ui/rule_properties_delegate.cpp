#include "ui/rule_properties_delegate.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QStyle>
#include <algorithm>

#include "ui/rule_field_parsing.h"
#include "ui/rule_properties_ctrl.h"
#include "ui/rule_property_rows.h"

namespace kestrun::ui {

using namespace rule_row;

namespace {

// The row a port editor edits, kept on the editor for its focus-out.
constexpr char kEditedRow[] = "kestrunEditedRow";

// A text field for a port, the group row's ports or an address.
template <typename Validator>
QLineEdit* portEditor(QWidget* parent, const QModelIndex& index) {
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    edit->setValidator(new Validator(edit));
    edit->setProperty(kEditedRow, dataIdOf(index));
    return edit;
}

// The names of this computer's interfaces that a rule can name, in the
// system's order.
QStringList interfaceNames() {
    QStringList names;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const QString name = interface.name();
        if (interfaceRefusalText(name).isEmpty() && !names.contains(name)) names << name;
    }
    return names;
}

}  // namespace

QColor lineColor(const QPalette& palette) { return palette.color(QPalette::Window).darker(110); }

RuleValueDelegate::RuleValueDelegate(CRulePropertiesCtrl* grid)
    : QStyledItemDelegate(grid), grid_(grid) {}

QWidget* RuleValueDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                         const QModelIndex& index) const {
    if (index.column() != kValueColumn) return nullptr;
    auto* self = const_cast<RuleValueDelegate*>(this);
    // The option rows say what is wrong with a text while it is typed.
    const auto reportTyping = [self, dataId = dataIdOf(index)](QLineEdit* edit) {
        QObject::connect(edit, &QLineEdit::textEdited, self, [self, dataId](const QString& text) {
            emit self->grid_->valueTyped(dataId, text);
        });
        return edit;
    };
    switch (kindOf(index)) {
        case RowKind::Choice: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(false);
            combo->setFrame(false);  // fits the row as the other editors do
            combo->addItems(index.siblingAtColumn(kNameColumn).data(kOptionsRole).toStringList());
            // A pick is taken at once, as the grid's drop-down list does.
            QObject::connect(combo, &QComboBox::activated, self, [self, combo] {
                emit self->commitData(combo);
                emit self->closeEditor(combo);
            });
            return combo;
        }
        case RowKind::Port:
            return portEditor<PortValidator>(parent, index);
        case RowKind::PortPair:
            return portEditor<PortPairValidator>(parent, index);
        case RowKind::Address:
            return portEditor<AddressValidator>(parent, index);
        case RowKind::Sources:
            return reportTyping(portEditor<SourcesValidator>(parent, index));
        case RowKind::Name: {
            auto* edit = new QLineEdit(parent);
            edit->setFrame(false);
            return reportTyping(edit);
        }
        case RowKind::Interface: {
            // This computer's interfaces to pick from; any other name may be
            // typed, for one that is not there now.
            auto* combo = new QComboBox(parent);
            combo->setEditable(true);
            combo->setInsertPolicy(QComboBox::NoInsert);
            combo->setFrame(false);
            // No completion: "eth0" typed stays "eth0" where "eth0.100" is
            // offered too.
            combo->setCompleter(nullptr);
            combo->addItems(interfaceNames());
            reportTyping(combo->lineEdit());
            QObject::connect(combo, &QComboBox::activated, self, [self, combo] {
                emit self->commitData(combo);
                emit self->closeEditor(combo);
            });
            return combo;
        }
        case RowKind::ReadOnly:
            break;
    }
    return nullptr;
}

void RuleValueDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const QString value = index.data(Qt::DisplayRole).toString();
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        combo->setCurrentIndex(combo->findText(value));
        if (combo->isEditable()) combo->setEditText(value);
    } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        edit->setText(value);
        edit->selectAll();
    }
}

void RuleValueDelegate::setModelData(QWidget* editor, QAbstractItemModel*,
                                     const QModelIndex& index) const {
    QString text;
    if (auto* combo = qobject_cast<QComboBox*>(editor)) {
        text = combo->currentText();
    } else if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
        text = edit->text();
    } else {
        return;
    }
    if (!grid_->setValueText(dataIdOf(index), text)) {
        emit grid_->valueRefused(dataIdOf(index), text);
    }
}

QSize RuleValueDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), option.fontMetrics.height() + 5));
    return size;
}

void RuleValueDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    painter->setPen(lineColor(option.palette));
    const QRect r = option.rect;
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    if (index.column() == kNameColumn) painter->drawLine(r.topRight(), r.bottomRight());
    painter->restore();
}

void RuleValueDelegate::initStyleOption(QStyleOptionViewItem* option,
                                        const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (kindOf(index) == RowKind::ReadOnly) option->state &= ~QStyle::State_Enabled;
}

bool RuleValueDelegate::eventFilter(QObject* object, QEvent* event) {
    // Enter ends the edit and keeps the value; it does not reach the dialog,
    // so it cannot commit the rule with the old value.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* editor = qobject_cast<QWidget*>(object);
        if (editor != nullptr && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            emit commitData(editor);
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return true;
        }
    }
    // Leaving an editor whose text is not a value closes it without taking the
    // text; the grid says so. An edit ended otherwise (Enter, Esc) no longer
    // reaches here, as the view stops filtering its editor first.
    if (event->type() == QEvent::FocusOut) {
        auto* edit = qobject_cast<QLineEdit*>(object);
        if (edit != nullptr && !edit->hasAcceptableInput() &&
            (!edit->isActiveWindow() || QApplication::focusWidget() != edit)) {
            emit grid_->valueRefused(edit->property(kEditedRow).toInt(), edit->text());
        }
    }
    return QStyledItemDelegate::eventFilter(object, event);
}

}  // namespace kestrun::ui
