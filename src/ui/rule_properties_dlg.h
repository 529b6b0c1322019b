// CRulePropertiesDlg: the modal editor of one rule, "Properties".
//
// The caller sets workingRule (and workingAddress, and workingOptions), fills
// propertyGrid from the same rule (and address, and options) and runs the
// dialog. Commit reads the grid into workingRule, into workingAddress when the
// grid has the address row, and into workingOptions when it has the option
// rows, and closes with
// QDialog::Accepted only when the rule is acceptable; otherwise the dialog
// stays open with what the user typed. Esc and the close box reject, and
// workingRule then means nothing to the caller.
//
// Under the grid a line says why a value was refused: a port range that Commit
// refuses, a "Dst Port Range" text that is not two ports, or a "Translate to
// Address" text that is not an address. It goes as soon as a value changes.
// For the option rows it gives the model's reason (rules/rule_options.h) for
// a "Name", "Sources" or "Interface" text as soon as it is typed, for each
// source once a comma ends it, and goes again once the text is taken.
//
// Laid out in dialog units of the dialog font, 152 x 176, as a tool window
// with a small caption. A grid with the "Translate to Address" row makes the
// dialog grow, when shown, by that row's height and by what the value column
// needs to hold the longest IPv6 address, and the option rows by theirs, so
// that nothing scrolls. The size
// follows the dialog's font, and is capped to its screen's available area,
// framed (dialog_placement.h): there the grid gives up room and scrolls, the
// reason line and Commit keep theirs. The dialog opens inside that area.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <optional>

#include "rules/forwarding_rule.h"
#include "rules/rule_options.h"
#include "rules/target_address.h"
#include "ui/rule_properties_ctrl.h"

namespace kestrun::ui {

class Prompter;

class CRulePropertiesDlg : public QDialog {
    Q_OBJECT

  public:
    // The prompter shows the warning about reflection of incoming traffic.
    explicit CRulePropertiesDlg(Prompter& prompter, QWidget* parent = nullptr);

    // Commit: reads the grid back and checks the rule (rules::checkRule). A
    // refused port range leaves the grid on the offending row, with its reason
    // under the grid and no message box; reflection with incoming traffic
    // shows a warning. Either way the dialog stays open. A "Dst Port Range",
    // "Translate to Address" or option text just refused keeps it open once
    // too, so its reason is seen; options the model refuses keep it open with
    // their reason.
    void accept() override;

    QPushButton* commitButton() { return &commitButton_; }
    // The line under the grid; empty while nothing was refused.
    const QLabel* reasonLine() const { return &reason_; }

    CRulePropertiesCtrl propertyGrid;
    rules::ForwardingRule workingRule;
    // The rule's target address: nothing for none.
    std::optional<rules::TargetAddress> workingAddress;
    // The rule's options, read back only from a grid with the option rows.
    rules::RuleOptions workingOptions;

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Places the grid, the reason line and Commit for the rows the grid has.
    void layOut();
    void showReason(const QString& reason);
    void valueRefused(int dataId, const QString& text);
    void valueTyped(int dataId, const QString& text);

    Prompter& prompter_;
    QLabel reason_;
    QPushButton commitButton_;
    // The row whose text was refused since the last Commit or change, or -1.
    int refusedRow_ = -1;
};

}  // namespace kestrun::ui
