#include "ui/rule_properties_dlg.h"

#include <optional>

#include "common/messages.h"
#include "rules/rule_check.h"
#include "ui/dialog_units.h"
#include "ui/prompter.h"

namespace kestrun::ui {

CRulePropertiesDlg::CRulePropertiesDlg(Prompter& prompter, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      propertyGrid(this),
      prompter_(prompter),
      commitButton_(QStringLiteral("Commit"), this) {
    setWindowTitle(QStringLiteral("Properties"));
    setModal(true);
    setFont(dialogFont());

    const DialogUnits units(dialogFont());
    setFixedSize(units.size(152, 158));
    propertyGrid.setGeometry(units.rect(7, 7, 138, 128));
    commitButton_.setGeometry(units.rect(51, 137, 50, 14));
    commitButton_.setDefault(true);
    commitButton_.setAutoDefault(true);
    connect(&commitButton_, &QPushButton::clicked, this, &CRulePropertiesDlg::accept);

    propertyGrid.setFocus(Qt::OtherFocusReason);
}

void CRulePropertiesDlg::accept() {
    if (!propertyGrid.readIntoRule(&workingRule)) return;
    const rules::RuleCheck check = rules::checkRule(workingRule);
    if (check.ok()) {
        QDialog::accept();
        return;
    }
    // A problem with a message is told; one without is shown by its row.
    if (const std::optional<Message> message = rules::messageFor(check.problem)) {
        prompter_.show(*message);
    } else {
        propertyGrid.focusField(check.field);
    }
}

}  // namespace kestrun::ui
