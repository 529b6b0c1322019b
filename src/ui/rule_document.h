// RuleDocument: the rules the main window edits, the rule file they came
// from, whether they have unsaved changes, and the list of recent files.
//
// The document is the only writer of all four. Every change goes through its
// operations, each of which announces what it changed with a signal, once:
// the rule list's model (RuleListModel) turns the rule signals into the
// model's own, so its rows follow the rules without anyone refreshing them,
// and the window follows the file, the modified mark and the recent files
// for its title, its mark and its Recent Files entries. A signal is only
// sent for a change that happened: an operation on a row that is not there
// changes nothing and says nothing, and the mark, the file and the recent
// files announce a new value only when it differs from the old one.
//
// Rows are rule positions: row i is the i-th rule, and each operation acts
// on the rule at its row, never on one looked up by its id (a file may hold
// two rules with the same id). New rules, edits and deletes set the modified
// mark; switching a rule on or off alone does not. An open that reads the
// whole file and a save that wrote it clear the mark, make the file the
// current one and put it first in the recent files; an open that fails
// changes nothing at all.
//
// The recent files are the program's list, handed in, which must outlive
// the document; their changes are announced, and the window stores them.
// Saves go through OpenedRuleFile and its prompter, which ask before a file
// another program changed is overwritten and show every failure.
//
// User-interface thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "rules/forwarding_rule.h"
#include "rules/rule_file.h"
#include "rules/rule_options.h"
#include "rules/rule_set.h"
#include "settings/recent_files.h"
#include "ui/opened_rule_file.h"
#include "ui/prompter.h"

namespace kestrun::ui {

class RuleDocument final : public QObject {
    Q_OBJECT

  public:
    RuleDocument(settings::RecentFiles& recentFiles, Prompter& prompter, QObject* parent = nullptr);

    const rules::RuleSet& rules() const { return rules_; }
    int rowCount() const { return static_cast<int>(rules_.size()); }
    // The ruleId of the row; nothing for a row that is not there.
    std::optional<std::uint32_t> ruleIdAt(int row) const;
    // The file last opened or saved; empty before any.
    const QString& currentFile() const { return currentFile_; }
    bool modified() const { return modified_; }
    const settings::RecentFiles& recentFiles() const { return recentFiles_; }

    // The edits. Each returns false, and changes nothing, for a row that is
    // not there.
    // Appends the rule as the last row.
    void appendRule(const rules::ForwardingRule& rule);
    // Overwrites the row's rule, keeping its target address; with an
    // address, the target address it has from now on (none: this computer,
    // or the original destination).
    bool replaceRuleAt(int row, const rules::ForwardingRule& rule);
    bool replaceRuleAt(int row, const rules::ForwardingRule& rule,
                       const std::optional<rules::TargetAddress>& address);
    // The same with the options it has from now on (empty ones: none); false,
    // and nothing changed, also when rules::ruleOptionsRefusal refuses them.
    bool replaceRuleAt(int row, const rules::ForwardingRule& rule,
                       const std::optional<rules::TargetAddress>& address,
                       const rules::RuleOptions& options);
    bool removeRuleAt(int row);
    // Switches the row's rule on or off; the mark stays as it is.
    bool toggleEnabledAt(int row);
    // No rules, no current file, no mark: as the window starts.
    void clear();

    // Reads the rule file at path; on Ok the rules become its rules in one
    // reset. Nothing is shown: the caller shows rules::messageFor(result).
    rules::LoadResult open(const QString& path);
    // Saves the rules to path. Reopened: the user chose to keep the file on
    // disk; nothing here changed, and the caller opens it again.
    SaveEnd save(const QString& path);
    // Takes path out of the recent files; false when it is not in them.
    bool removeRecentFile(const std::string& path);

  signals:
    // The rules were replaced whole (open, clear).
    void rulesAboutToBeReset();
    void rulesReset();
    void rulesAboutToBeInserted(int first, int last);
    void rulesInserted(int first, int last);
    void rulesAboutToBeRemoved(int first, int last);
    void rulesRemoved(int first, int last);
    // The row's rule was overwritten.
    void rowChanged(int row);
    // The row's rule was switched on or off, and nothing else of it changed.
    void enabledChanged(int row);
    void fileChanged(const QString& path);
    void modifiedChanged(bool modified);
    void recentFilesChanged();

  private:
    void setModified(bool modified);
    void setCurrentFile(const QString& path);
    void addRecentFile(const QString& path);
    bool hasRow(int row) const { return row >= 0 && row < rowCount(); }

    settings::RecentFiles& recentFiles_;
    rules::RuleSet rules_;
    QString currentFile_;
    bool modified_ = false;
    // What the file last opened or saved held then, for the next save.
    OpenedRuleFile openedFile_;
};

}  // namespace kestrun::ui
