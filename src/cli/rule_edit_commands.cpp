#include "cli/rule_edit_commands.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "common/errno_text.h"
#include "common/messages.h"
#include "rules/rule_check.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"

namespace kestrun::cli {

namespace {

// Takes plain digits only, up to largest. Ten characters are enough for 4294967295, and even
// 9999999999 fits the 64-bit value, so from_chars cannot overflow and its result needs no check.
// Leading zeros count towards the ten.
std::optional<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t largest) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    // from_chars stops quietly at the first character that is no digit and would read "80x" as 80,
    // so the whole text is checked first.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > largest) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// "kestrunctl: FILE: the check's words".
int reportRefused(std::string_view path, const rules::RuleCheck& check, std::ostream& err) {
    err << "kestrunctl: " << path << ": ";
    // Not every problem need have a message of its own; the short reason stands in where there is
    // none.
    if (const std::optional<Message> message = rules::messageFor(check.problem)) {
        err << message->text << '\n';
    } else {
        err << rules::reasonFor(check.problem) << '\n';
    }
    return kExitFailure;
}

// How long an edit waits for another program's lock on the file: the
// milliseconds in KESTRUNCTL_LOCK_WAIT_MS, or kRuleFileLockWait when it is
// unset or not a number.
std::chrono::milliseconds lockWait() {
    const char* value = std::getenv("KESTRUNCTL_LOCK_WAIT_MS");
    if (value == nullptr) return rules::kRuleFileLockWait;
    const std::optional<std::uint32_t> ms = parseDecimal(value, 0xFFFFFFFF);
    return ms ? std::chrono::milliseconds(*ms) : rules::kRuleFileLockWait;
}

// Takes the rule file's lock for the whole edit, before the file is read, so
// that what is written is this edit on top of every one before it, however
// many programs change the file at once; prints why when it cannot.
bool lockForEdit(const std::string& path, rules::RuleFileLock& lock, std::ostream& err) {
    switch (lock.lock(path, lockWait())) {
        case rules::LockResult::Held:
            return true;
        case rules::LockResult::Busy:
            err << "kestrunctl: " << path << " is being changed by another program; try again\n";
            return false;
        case rules::LockResult::OpenFailed:
            break;
    }
    err << "kestrunctl: "
        << withErrno(path + ": cannot open its lock file " + lock.lockPath().string(), lock.error())
        << '\n';
    return false;
}

// Saves the set as the window does; a set with target addresses is said to
// need this version of Kestrun, in the words of the window's warning, and one
// whose rules have options, which is written in a newer format still, in the
// same words.
int save(std::string_view path, const rules::RuleSet& ruleSet, std::ostream& err) {
    const rules::WriteResult result = rules::writeRuleFile(std::string(path), ruleSet);
    if (const std::optional<Message> message = rules::messageFor(result)) {
        err << "kestrunctl: " << path << ": " << message->text << '\n';
        return kExitFailure;
    }
    if (ruleSet.hasAddresses()) {
        std::string note(messages::kRuleFileNeedsTargetAddresses.text);
        for (char& c : note) {
            if (c == '\n') c = ' ';
        }
        err << "kestrunctl: " << path << ": " << note << '\n';
    } else if (ruleSet.hasOptions()) {
        err << "kestrunctl: " << path
            << ": Some rules of this file have options (--from, --interface, --name, "
               "--keep-client-address). The file was saved in a format that only this version "
               "of Kestrun and later ones can open.\n";
    }
    return kExitOk;
}

// The rule file to add to: its rules, or none when there is no file yet. A
// new file's first rule gets id 1, as in a window that has just started.
bool loadOrStartEmpty(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err) {
    std::error_code ec;
    // exists() also returns false when the path cannot be examined, and then sets ec. Only a clear
    // ec means the file is really absent; otherwise the load below runs, so that an existing file
    // is not taken for an empty one.
    if (!std::filesystem::exists(path, ec) && !ec) {
        ruleSet.clear();
        rules::setNextRuleId(1);
        return true;
    }
    return loadRulesOrReport(path, ruleSet, err);
}

// The rule number of "remove FILE N" and the like; prints why on a usage error.
std::optional<std::uint32_t> parseRuleNumber(std::span<const std::string_view> args,
                                             std::string_view command, std::ostream& err) {
    if (args.size() != 2) {
        err << "kestrunctl: " << command << " needs a rule file and a rule number\n";
        return std::nullopt;
    }
    // The limit is the full range of a 32-bit id, so 4294967296 is refused as no rule number
    // rather than wrapped to 0.
    const std::optional<std::uint32_t> number = parseDecimal(args[1], 0xFFFFFFFF);
    if (!number) err << "kestrunctl: " << command << ": '" << args[1] << "' is not a rule number\n";
    return number;
}

// Locks and loads FILE and finds rule N (the first rule with that id, as
// show's # column numbers them); prints why when any of it fails. The lock
// is held until lock is destroyed.
enum class Found { Rule, UsageError, Failure };
Found findRule(std::span<const std::string_view> args, std::string_view command,
               rules::RuleFileLock& lock, rules::RuleSet& ruleSet, std::size_t& position,
               std::ostream& err) {
    const std::optional<std::uint32_t> number = parseRuleNumber(args, command, err);
    if (!number) return Found::UsageError;
    const std::string path(args[0]);
    if (!lockForEdit(path, lock, err)) return Found::Failure;
    if (!loadRulesOrReport(path, ruleSet, err)) return Found::Failure;
    const std::optional<std::size_t> found = ruleSet.findById(*number);
    if (!found) {
        err << "kestrunctl: " << args[0] << ": no rule has the number " << *number << '\n';
        return Found::Failure;
    }
    position = *found;
    return Found::Rule;
}

int switchRule(std::span<const std::string_view> args, std::string_view command, bool on,
               std::ostream& out, std::ostream& err) {
    rules::RuleFileLock lock;
    rules::RuleSet ruleSet;
    std::size_t position = 0;
    switch (findRule(args, command, lock, ruleSet, position, err)) {
        case Found::Rule:
            break;
        case Found::UsageError:
            return kExitUsage;
        case Found::Failure:
            return kExitFailure;
    }
    rules::ForwardingRule rule = ruleSet[position];
    rule.enabled = on ? 1 : 0;
    if (const rules::RuleCheck check = rules::checkRule(rule); !check.ok()) {
        return reportRefused(args[0], check, err);
    }
    ruleSet.replaceAt(position, rule);
    const int code = save(args[0], ruleSet, err);
    if (code == kExitOk)
        out << "rule " << rule.ruleId << (on ? " switched on\n" : " switched off\n");
    return code;
}

// The rule requested of add or set, read from the arguments after FILE, and
// the checks that need no file; kExitOk, or the exit code once it says why.
int readRequest(std::span<const std::string_view> args, std::string_view command,
                std::optional<NewRuleRequest>& request, std::ostream& err) {
    if (args.empty() || args[0].starts_with("--")) {
        err << "kestrunctl: " << command << " needs a rule file\n";
        return kExitUsage;
    }
    request = parseNewRule(args.subspan(1), command, err);
    if (!request) return kExitUsage;
    if (command == "set" && request->options.name.empty()) {
        err << "kestrunctl: set needs --name, the name of the rule to change or add\n";
        return kExitUsage;
    }
    if (request->address) {
        if (const std::string refusal = rules::targetRefusal(*request->address); !refusal.empty()) {
            err << "kestrunctl: " << args[0] << ": " << refusal << '\n';
            return kExitFailure;
        }
    }
    return kExitOk;
}

// The requested rule, with id 0, once it passes the editor's checks and its
// TARGET range is as wide as PORTS; kExitOk, or the exit code once it says
// why.
int checkedRule(std::string_view path, std::string_view command, const NewRuleRequest& request,
                rules::ForwardingRule& rule, std::ostream& err) {
    rule = ruleFor(request, 0);
    if (const rules::RuleCheck check = rules::checkRule(rule); !check.ok()) {
        return reportRefused(path, check, err);
    }
    const PortSpan& target = request.target;
    if (!target.single && target.last - target.first != rule.lastPort - rule.firstPort) {
        err << "kestrunctl: " << command << ": --to " << target.first << '-' << target.last
            << " must span as many ports as " << rule.firstPort << '-' << rule.lastPort << '\n';
        return kExitUsage;
    }
    return kExitOk;
}

// Appends the checked rule with the next free id and saves the file.
int appendRule(std::string_view path, const NewRuleRequest& request, rules::ForwardingRule rule,
               rules::RuleSet& ruleSet, std::ostream& out, std::ostream& err) {
    // The id is drawn only once the rule is taken.
    rule.ruleId = rules::makeNewRule(ruleSet).ruleId;
    if (request.options.empty()) {
        ruleSet.append(rule, request.address);
    } else {
        ruleSet.append(rule, request.address, request.options);
    }
    const int code = save(path, ruleSet, err);
    if (code == kExitOk) out << "rule " << rule.ruleId << " added\n";
    return code;
}

// "rules 2 and 5 are both named 'web'; ...", "rules 2, 5 and 7 are all ...".
std::string sameNameText(const std::vector<std::uint32_t>& ids, std::string_view name) {
    std::string text = "rules ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += i + 1 == ids.size() ? " and " : ", ";
        text += std::to_string(ids[i]);
    }
    return text + (ids.size() == 2 ? " are both" : " are all") + " named '" + std::string(name) +
           "'; set changes one rule: rename or remove all but one of them";
}

}  // namespace

int addRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<NewRuleRequest> request;
    if (const int code = readRequest(args, "add", request, err); code != kExitOk) return code;
    const std::string path(args[0]);

    rules::RuleFileLock lock;
    if (!lockForEdit(path, lock, err)) return kExitFailure;
    rules::RuleSet ruleSet;
    if (!loadOrStartEmpty(path, ruleSet, err)) return kExitFailure;
    rules::ForwardingRule rule;
    if (const int code = checkedRule(path, "add", *request, rule, err); code != kExitOk) {
        return code;
    }
    return appendRule(path, *request, rule, ruleSet, out, err);
}

int setRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<NewRuleRequest> request;
    if (const int code = readRequest(args, "set", request, err); code != kExitOk) return code;
    const std::string path(args[0]);
    const std::string& name = request->options.name;

    rules::RuleFileLock lock;
    if (!lockForEdit(path, lock, err)) return kExitFailure;
    rules::RuleSet ruleSet;
    if (!loadOrStartEmpty(path, ruleSet, err)) return kExitFailure;
    rules::ForwardingRule rule;
    if (const int code = checkedRule(path, "set", *request, rule, err); code != kExitOk) {
        return code;
    }
    std::vector<std::uint32_t> ids;
    std::size_t position = 0;
    for (std::size_t p = 0; p < ruleSet.size(); ++p) {
        if (ruleSet.optionsAt(p).name != name) continue;
        if (ids.empty()) position = p;
        ids.push_back(ruleSet[p].ruleId);
    }
    if (ids.empty()) return appendRule(path, *request, rule, ruleSet, out, err);
    if (ids.size() > 1) {
        err << "kestrunctl: " << path << ": " << sameNameText(ids, name) << '\n';
        return kExitFailure;
    }
    // The rule keeps its number, its place and the byte the editor carries.
    rule.ruleId = ruleSet[position].ruleId;
    rule.reserved = ruleSet[position].reserved;
    if (rule == ruleSet[position] && request->address == ruleSet.addressAt(position) &&
        request->options == ruleSet.optionsAt(position)) {
        out << "rule " << rule.ruleId << " unchanged\n";
        return kExitOk;
    }
    ruleSet.replaceAt(position, rule);
    ruleSet.setAddressAt(position, request->address);
    ruleSet.setOptionsAt(position, request->options);
    const int code = save(path, ruleSet, err);
    if (code == kExitOk) out << "rule " << rule.ruleId << " changed\n";
    return code;
}

int removeRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    rules::RuleFileLock lock;
    rules::RuleSet ruleSet;
    std::size_t position = 0;
    switch (findRule(args, "remove", lock, ruleSet, position, err)) {
        case Found::Rule:
            break;
        case Found::UsageError:
            return kExitUsage;
        case Found::Failure:
            return kExitFailure;
    }
    const std::uint32_t id = ruleSet[position].ruleId;
    ruleSet.removeAt(position);
    const int code = save(args[0], ruleSet, err);
    if (code == kExitOk) out << "rule " << id << " removed\n";
    return code;
}

int enableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    return switchRule(args, "enable", true, out, err);
}

int disableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    return switchRule(args, "disable", false, out, err);
}

}  // namespace kestrun::cli
