#include "ui/opened_rule_file.h"

#include <QFileInfo>
#include <optional>
#include <system_error>
#include <utility>

#include "common/messages.h"

namespace kestrun::ui {

namespace {

namespace fs = std::filesystem;

fs::path toPath(const QString& path) { return fs::path(path.toStdString()); }

std::string fileNameOf(const QString& path) { return QFileInfo(path).fileName().toStdString(); }

// The place a path names, its links followed as far as they lead.
fs::path placeOf(const fs::path& path) {
    std::error_code ec;
    fs::path place = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path.lexically_normal() : place;
}

}  // namespace

void OpenedRuleFile::remember(const QString& path, std::vector<std::uint8_t> bytes) {
    path_ = toPath(path);
    bytes_ = std::move(bytes);
}

bool OpenedRuleFile::isRemembered(const fs::path& path) const {
    return !path_.empty() && placeOf(path) == placeOf(path_);
}

OpenedRuleFile::Step OpenedRuleFile::write(const fs::path& path, const rules::RuleSet& rules,
                                           bool check, rules::WriteResult& failure) const {
    rules::RuleFileLock lock;
    switch (lock.lock(path, kSaveLockWait)) {
        case rules::LockResult::Held:
            break;
        case rules::LockResult::Busy:
            return Step::Busy;
        case rules::LockResult::OpenFailed:
            // The rule file could not be made beside it either.
            failure = rules::WriteResult::OpenFailed;
            return Step::Failed;
    }
    // A file that is gone is simply written; anything but a plain file is
    // left to the write, which refuses it with its own message.
    if (check && rules::compareWithFile(path, bytes_) == rules::FileComparison::Changed) {
        return Step::ChangedOnDisk;
    }
    failure = rules::writeRuleFile(path, rules);
    return failure == rules::WriteResult::Ok ? Step::Written : Step::Failed;
}

SaveEnd OpenedRuleFile::save(const QString& path, const rules::RuleSet& rules) {
    const fs::path target = toPath(path);
    rules::WriteResult failure = rules::WriteResult::Ok;
    Step step = write(target, rules, isRemembered(target), failure);
    if (step == Step::ChangedOnDisk) {
        // Asked without the lock, so that other programs are not kept
        // waiting on the user.
        switch (prompter_.askChoice(messages::changedByAnotherProgram(fileNameOf(path)),
                                    kChangedOnDiskChoices)) {
            case Answer::Yes:
                step = write(target, rules, false, failure);
                break;
            case Answer::No:
                return SaveEnd::Reopened;
            default:
                return SaveEnd::NotSaved;
        }
    }
    switch (step) {
        case Step::Written:
            remember(path, rules::encodeRuleFile(rules));
            return SaveEnd::Saved;
        case Step::Busy:
            prompter_.show(messages::beingChangedByAnotherProgram(fileNameOf(path)));
            return SaveEnd::NotSaved;
        case Step::ChangedOnDisk:
        case Step::Failed:
            break;
    }
    if (const std::optional<FormattedMessage> message =
            rules::messageFor(failure, fileNameOf(path))) {
        prompter_.show(*message);
    }
    return SaveEnd::NotSaved;
}

}  // namespace kestrun::ui
