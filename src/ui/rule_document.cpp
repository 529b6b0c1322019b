#include "ui/rule_document.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrun::ui {

RuleDocument::RuleDocument(settings::RecentFiles& recentFiles, Prompter& prompter, QObject* parent)
    : QObject(parent), recentFiles_(recentFiles), openedFile_(prompter) {}

std::optional<std::uint32_t> RuleDocument::ruleIdAt(int row) const {
    if (!hasRow(row)) return std::nullopt;
    return rules_[static_cast<std::size_t>(row)].ruleId;
}

void RuleDocument::appendRule(const rules::ForwardingRule& rule) {
    const int row = rowCount();
    emit rulesAboutToBeInserted(row, row);
    rules_.append(rule);
    emit rulesInserted(row, row);
    setModified(true);
}

bool RuleDocument::replaceRuleAt(int row, const rules::ForwardingRule& rule) {
    if (!hasRow(row) || !rules_.replaceAt(static_cast<std::size_t>(row), rule)) return false;
    emit rowChanged(row);
    setModified(true);
    return true;
}

bool RuleDocument::replaceRuleAt(int row, const rules::ForwardingRule& rule,
                                 const std::optional<rules::TargetAddress>& address) {
    const auto at = static_cast<std::size_t>(row);
    if (!hasRow(row) || !rules_.replaceAt(at, rule) || !rules_.setAddressAt(at, address)) {
        return false;
    }
    emit rowChanged(row);
    setModified(true);
    return true;
}

bool RuleDocument::replaceRuleAt(int row, const rules::ForwardingRule& rule,
                                 const std::optional<rules::TargetAddress>& address,
                                 const rules::RuleOptions& options) {
    // Checked first, so that a refusal leaves the rule whole.
    if (!hasRow(row) || !rules::ruleOptionsRefusal(options).empty()) return false;
    const auto at = static_cast<std::size_t>(row);
    if (!rules_.replaceAt(at, rule) || !rules_.setAddressAt(at, address) ||
        !rules_.setOptionsAt(at, options)) {
        return false;
    }
    emit rowChanged(row);
    setModified(true);
    return true;
}

bool RuleDocument::removeRuleAt(int row) {
    if (!hasRow(row)) return false;
    emit rulesAboutToBeRemoved(row, row);
    rules_.removeAt(static_cast<std::size_t>(row));
    emit rulesRemoved(row, row);
    setModified(true);
    return true;
}

bool RuleDocument::toggleEnabledAt(int row) {
    if (!hasRow(row) || !rules_.toggleEnabledAt(static_cast<std::size_t>(row))) return false;
    emit enabledChanged(row);
    return true;
}

void RuleDocument::clear() {
    emit rulesAboutToBeReset();
    rules_.clear();
    emit rulesReset();
    setModified(false);
    setCurrentFile(QString());
}

rules::LoadResult RuleDocument::open(const QString& path) {
    rules::RuleSet loaded;
    std::vector<std::uint8_t> bytes;
    const rules::LoadResult result = rules::loadRuleFile(path.toStdString(), loaded, bytes);
    if (result != rules::LoadResult::Ok) return result;
    openedFile_.remember(path, std::move(bytes));
    emit rulesAboutToBeReset();
    rules_ = std::move(loaded);
    emit rulesReset();
    setModified(false);
    setCurrentFile(path);
    addRecentFile(path);
    return result;
}

SaveEnd RuleDocument::save(const QString& path) {
    const SaveEnd end = openedFile_.save(path, rules_);
    if (end != SaveEnd::Saved) return end;
    setModified(false);
    setCurrentFile(path);
    addRecentFile(path);
    return end;
}

bool RuleDocument::removeRecentFile(const std::string& path) {
    const std::vector<std::string>& entries = recentFiles_.entries();
    const auto place = std::find(entries.begin(), entries.end(), path);
    if (place == entries.end()) return false;
    if (!recentFiles_.remove(static_cast<std::size_t>(place - entries.begin()))) return false;
    emit recentFilesChanged();
    return true;
}

void RuleDocument::setModified(bool modified) {
    if (modified_ == modified) return;
    modified_ = modified;
    emit modifiedChanged(modified);
}

void RuleDocument::setCurrentFile(const QString& path) {
    if (currentFile_ == path) return;
    currentFile_ = path;
    emit fileChanged(path);
}

void RuleDocument::addRecentFile(const QString& path) {
    const std::vector<std::string> before = recentFiles_.entries();
    recentFiles_.add(path.toStdString());
    if (recentFiles_.entries() != before) emit recentFilesChanged();
}

}  // namespace kestrun::ui
