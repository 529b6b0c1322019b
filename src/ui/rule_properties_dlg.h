// CRulePropertiesDlg: the modal editor of one rule, "Properties".
//
// The caller sets workingRule, fills propertyGrid from the same rule and runs
// the dialog. Commit reads the grid into workingRule and closes with
// QDialog::Accepted only when the rule is acceptable; otherwise the dialog
// stays open with what the user typed. Esc and the close box reject, and
// workingRule then means nothing to the caller.
//
// Laid out in dialog units of the dialog font, 152 x 158, as a tool window
// with a small caption.
#pragma once

#include <QDialog>
#include <QPushButton>

#include "rules/forwarding_rule.h"
#include "ui/rule_properties_ctrl.h"

namespace kestrun::ui {

class Prompter;

class CRulePropertiesDlg : public QDialog {
    Q_OBJECT

  public:
    // The prompter shows the warning about reflection of incoming traffic.
    explicit CRulePropertiesDlg(Prompter& prompter, QWidget* parent = nullptr);

    // Commit: reads the grid back and checks the rule (rules::checkRule). A
    // refused port range
    // leaves the grid on the offending row without a message; reflection with
    // incoming traffic shows a warning. Either way the dialog stays open.
    void accept() override;

    QPushButton* commitButton() { return &commitButton_; }

    CRulePropertiesCtrl propertyGrid;
    rules::ForwardingRule workingRule;

  private:
    Prompter& prompter_;
    QPushButton commitButton_;
};

}  // namespace kestrun::ui
