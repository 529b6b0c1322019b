/*
 * Reads the arguments of the commands that compile a rule file and prepares what they work on.
 * parseRuleCommand walks the words once, with optionValue picking out a value and parseNotify
 * reading the notification list. The callers then load the rules through loadAsFreshStart before
 * compiling, and use reportDoesNotFit when a table fails to compile. Failures are explained on err
 * and come back as an empty optional or false, so the caller picks the exit status.
 */
#include "cli/cli_support.h"

#include "common/messages.h"
#include "compiler/rule_records.h"

namespace kestrun::cli {

// Names must match exactly and nothing is trimmed, so a space after a comma is refused. "none"
// counts only as the whole list: "none,incoming" fails. Repeating a name is harmless.
std::optional<compiler::NotificationToggles> parseNotify(std::string_view list, std::ostream& err) {
    compiler::NotificationToggles toggles;
    if (list == "none") return toggles;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        // At the last name comma is npos, and npos - start exceeds what is left, so substr stops
        // at the end of the list.
        const std::string_view kind = list.substr(start, comma - start);
        if (kind == "incoming") {
            toggles.incomingTranslation = true;
        } else if (kind == "outgoing") {
            toggles.outgoingTranslation = true;
        } else if (kind == "reflection") {
            toggles.reflection = true;
        } else {
            err << "kestrunctl: --notify: unknown notification kind '" << kind
                << "' (use incoming, outgoing, reflection, or none)\n";
            return std::nullopt;
        }
        // A trailing comma goes round once more with start at the end of the list, and the empty
        // name found there is refused.
        if (comma == std::string_view::npos) return toggles;
        start = comma + 1;
    }
}

std::optional<std::string_view> optionValue(std::span<const std::string_view> args, std::size_t& i,
                                            std::string_view name) {
    const std::string_view arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) return std::nullopt;
        // Moving i here makes the caller's loop skip the value, which is taken even when it begins
        // with a dash.
        return args[++i];
    }
    // The size test comes first so that arg[name.size()] exists. "--notify=" yields an empty
    // value, which is not the same as a missing one.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        return arg.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::optional<RuleCommandOptions> parseRuleCommand(std::span<const std::string_view> args,
                                                   RuleCommandKind kind, std::ostream& err) {
    const bool takesOutDir = kind == RuleCommandKind::Compile;
    const std::string_view command = takesOutDir ? "compile" : "apply";
    RuleCommandOptions options;
    bool haveFile = false;
    bool haveOutDir = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.starts_with("--notify")) {
            std::optional<std::string_view> value = optionValue(args, i, "--notify");
            if (!value) {
                err << "kestrunctl: --notify needs a list\n";
                return std::nullopt;
            }
            std::optional<compiler::NotificationToggles> toggles = parseNotify(*value, err);
            if (!toggles) return std::nullopt;
            // Replaces the whole set, so the last of several --notify options wins.
            options.toggles = *toggles;
        } else if (takesOutDir && arg.starts_with("--out-dir")) {
            std::optional<std::string_view> value = optionValue(args, i, "--out-dir");
            if (!value || value->empty()) {
                err << "kestrunctl: --out-dir needs a folder\n";
                return std::nullopt;
            }
            options.outDir = *value;
            haveOutDir = true;
        } else if (kind == RuleCommandKind::Apply && arg == "--watch") {
            options.watch = true;
        } else if (kind == RuleCommandKind::Apply && arg == "--json") {
            options.json = true;
        } else if (arg.starts_with("-") && arg != "-") {
            err << "kestrunctl: " << command << ": unknown option '" << arg << "'\n";
            return std::nullopt;
        } else if (!haveFile) {
            options.ruleFile = arg;
            haveFile = true;
        } else {
            err << "kestrunctl: " << command << " takes one rule file\n";
            return std::nullopt;
        }
    }
    // Tested after the loop so that --json may come before --watch.
    if (options.json && !options.watch) {
        err << "kestrunctl: --json needs --watch\n";
        return std::nullopt;
    }
    if (!haveFile || (takesOutDir && !haveOutDir)) {
        err << "kestrunctl: " << command << " needs a rule file"
            << (takesOutDir ? " and --out-dir" : "") << "\n";
        return std::nullopt;
    }
    return options;
}

// A failed load leaves the counters untouched. Call this before compiling, not after.
bool loadAsFreshStart(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err) {
    if (!loadRulesOrReport(path, ruleSet, err)) return false;
    compiler::tcpIdCounter.store(0);
    compiler::udpIdCounter.store(0);
    return true;
}

// Any table other than Tcp is reported as rules-2 (UDP).
void reportDoesNotFit(std::string_view ruleFile, compiler::Table table, std::ostream& err) {
    const bool tcp = table == compiler::Table::Tcp;
    // The reason in the words of the window's message.
    err << "kestrunctl: " << ruleFile << ": " << (tcp ? "rules-1 (TCP)" : "rules-2 (UDP)")
        << " does not fit in a program: "
        << messages::tooManySwitchedOnRules(tcp ? messages::RuleTable::Tcp
                                                : messages::RuleTable::Udp)
        << "\n";
}

}  // namespace kestrun::cli
