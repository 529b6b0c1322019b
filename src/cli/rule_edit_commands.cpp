#include "cli/rule_edit_commands.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "common/errno_text.h"
#include "common/messages.h"
#include "rules/port_text.h"
#include "rules/rule_check.h"
#include "rules/rule_file.h"
#include "rules/rule_set.h"

namespace kestrun::cli {

namespace {

std::optional<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t largest) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > largest) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// As many digits as parseDecimal takes: a port may be written with leading
// zeros up to them.
constexpr std::size_t kPortDigitsAtMost = 10;

// "kestrunctl: FILE: the check's words".
int reportRefused(std::string_view path, const rules::RuleCheck& check, std::ostream& err) {
    err << "kestrunctl: " << path << ": ";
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
// need this version of Kestrun, in the words of the window's warning.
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
    }
    return kExitOk;
}

// The rule file to add to: its rules, or none when there is no file yet. A
// new file's first rule gets id 1, as in a window that has just started.
bool loadOrStartEmpty(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        ruleSet.clear();
        rules::setNextRuleId(1);
        return true;
    }
    return loadRulesOrReport(path, ruleSet, err);
}

// The value of the option at args[i] (see optionValue); prints what is
// missing when there is none.
std::optional<std::string_view> requiredValue(std::span<const std::string_view> args,
                                              std::size_t& i, std::string_view name,
                                              std::string_view what, std::ostream& err) {
    const std::optional<std::string_view> value = optionValue(args, i, name);
    if (!value) err << "kestrunctl: add: " << name << " needs " << what << '\n';
    return value;
}

bool setOnce(bool& seen, std::string_view what, std::ostream& err) {
    if (seen) {
        err << "kestrunctl: add: give " << what << " once\n";
        return false;
    }
    seen = true;
    return true;
}

// Reads one argument of "add" into request; false on a usage error.
bool readAddArgument(std::span<const std::string_view> args, std::size_t& i,
                     NewRuleRequest& request, bool (&seen)[4], std::ostream& err) {
    const std::string_view arg = args[i];
    if (arg == "--incoming" || arg == "--outgoing") {
        request.outgoing = arg == "--outgoing";
        return setOnce(seen[0], "--incoming or --outgoing", err);
    }
    if (arg.starts_with("--tcp") || arg.starts_with("--udp")) {
        const std::string_view name = arg.substr(0, 5);
        const std::optional<std::string_view> value =
            requiredValue(args, i, name, "the ports, N or N-M", err);
        if (!value) return false;
        const std::optional<PortSpan> ports = parsePortSpan(*value);
        if (!ports) {
            err << "kestrunctl: add: '" << *value << "' is not a port (N) or a port range (N-M)\n";
            return false;
        }
        request.tcp = name == "--tcp";
        request.ports = *ports;
        return setOnce(seen[1], "--tcp or --udp", err);
    }
    if (arg.starts_with("--to")) {
        const std::optional<std::string_view> value =
            requiredValue(args, i, "--to", "a port P or a range P-Q", err);
        if (!value) return false;
        const std::optional<PortSpan> target = parsePortSpan(*value);
        if (!target) {
            err << "kestrunctl: add: '" << *value << "' is not a port (P) or a port range (P-Q)\n";
            return false;
        }
        request.target = *target;
        return setOnce(seen[2], "--to", err);
    }
    if (arg.starts_with("--address")) {
        const std::optional<std::string_view> value =
            requiredValue(args, i, "--address", "an IPv4 or IPv6 address", err);
        if (!value) return false;
        // Any address is read here; one the editor refuses is refused with
        // the editor's other checks, in its words.
        request.address = rules::readTargetAddress(*value);
        if (!request.address) {
            err << "kestrunctl: add: '" << *value << "' is not an IPv4 or IPv6 address\n";
            return false;
        }
        return setOnce(seen[3], "--address", err);
    }
    if (arg == "--reflection") {
        request.reflection = true;
        return true;
    }
    if (arg == "--disabled") {
        request.disabled = true;
        return true;
    }
    err << "kestrunctl: add: unknown argument '" << arg << "'\n";
    return false;
}

// The rule number of "remove FILE N" and the like; prints why on a usage error.
std::optional<std::uint32_t> parseRuleNumber(std::span<const std::string_view> args,
                                             std::string_view command, std::ostream& err) {
    if (args.size() != 2) {
        err << "kestrunctl: " << command << " needs a rule file and a rule number\n";
        return std::nullopt;
    }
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

}  // namespace

std::optional<PortSpan> parsePortSpan(std::string_view text) {
    const rules::PortRangeReading range = rules::readPortRange(text, '-', kPortDigitsAtMost);
    if (!range.ok()) return std::nullopt;
    return PortSpan{range.first, range.last, range.single};
}

std::optional<NewRuleRequest> parseNewRule(std::span<const std::string_view> args,
                                           std::ostream& err) {
    NewRuleRequest request;
    bool seen[4] = {};  // direction, protocol and ports, target, address
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!readAddArgument(args, i, request, seen, err)) return std::nullopt;
    }
    if (!seen[0] || !seen[1] || !seen[2]) {
        err << "kestrunctl: add needs --incoming or --outgoing, --tcp or --udp with the ports, "
               "and --to\n";
        return std::nullopt;
    }
    return request;
}

rules::ForwardingRule ruleFor(const NewRuleRequest& request, std::uint32_t id) {
    rules::ForwardingRule rule;
    rule.ruleId = id;
    rule.enabled = request.disabled ? 0 : 1;
    rule.isTcp = request.tcp ? 1 : 0;
    rule.firstPort = request.ports.first;
    rule.lastPort = request.ports.last;
    rule.translateFirstPort = request.target.first;
    rule.singlePort = request.target.single ? 1 : 0;
    rule.outgoing = request.outgoing ? 1 : 0;
    rule.reflection = request.reflection ? 1 : 0;
    return rule;
}

int addRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0].starts_with("--")) {
        err << "kestrunctl: add needs a rule file\n";
        return kExitUsage;
    }
    const std::string path(args[0]);
    const std::optional<NewRuleRequest> request = parseNewRule(args.subspan(1), err);
    if (!request) return kExitUsage;
    if (request->address) {
        if (const std::string refusal = rules::targetRefusal(*request->address); !refusal.empty()) {
            err << "kestrunctl: " << path << ": " << refusal << '\n';
            return kExitFailure;
        }
    }

    rules::RuleFileLock lock;
    if (!lockForEdit(path, lock, err)) return kExitFailure;
    rules::RuleSet ruleSet;
    if (!loadOrStartEmpty(path, ruleSet, err)) return kExitFailure;
    // The id is drawn only once the rule is taken.
    rules::ForwardingRule rule = ruleFor(*request, 0);
    if (const rules::RuleCheck check = rules::checkRule(rule); !check.ok()) {
        return reportRefused(path, check, err);
    }
    const PortSpan& target = request->target;
    if (!target.single && target.last - target.first != rule.lastPort - rule.firstPort) {
        err << "kestrunctl: add: --to " << target.first << '-' << target.last
            << " must span as many ports as " << rule.firstPort << '-' << rule.lastPort << '\n';
        return kExitUsage;
    }
    rule.ruleId = rules::makeNewRule(ruleSet).ruleId;
    ruleSet.append(rule, request->address);
    const int code = save(path, ruleSet, err);
    if (code == kExitOk) out << "rule " << rule.ruleId << " added\n";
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
