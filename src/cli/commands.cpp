#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <string>

#include "rules/rule_file.h"
#include "rules/rule_text.h"

namespace kestrun::cli {

namespace {

using rules::RuleColumn;

constexpr std::string_view kUsage =
    "usage: kestrunctl show FILE.Kestrun\n"
    "\n"
    "  show FILE   print the rules of a rule file, one line each, as the rule list\n"
    "              shows them: enabled, #, direction, protocol, destination ports,\n"
    "              translated port(s), reflection\n";

// The text columns of the rule list, in their order.
constexpr std::array kShownColumns = {RuleColumn::Id,          RuleColumn::ApplyToTraffic,
                                      RuleColumn::Protocol,    RuleColumn::DstPortRange,
                                      RuleColumn::TranslateTo, RuleColumn::Reflection};

void printRules(const rules::RuleSet& ruleSet, std::ostream& out) {
    // Columns are padded to their widest cell so the lines read as a table.
    std::array<std::size_t, kShownColumns.size()> widths{};
    for (const rules::ForwardingRule& rule : ruleSet) {
        for (std::size_t c = 0; c < kShownColumns.size(); ++c) {
            widths[c] = std::max(widths[c], rules::ruleColumnText(rule, kShownColumns[c]).size());
        }
    }
    for (const rules::ForwardingRule& rule : ruleSet) {
        std::string line = rule.isEnabled() ? "[x]" : "[ ]";
        for (std::size_t c = 0; c < kShownColumns.size(); ++c) {
            std::string cell = rules::ruleColumnText(rule, kShownColumns[c]);
            line += "  ";
            if (c + 1 < kShownColumns.size()) cell.resize(widths[c], ' ');
            line += cell;
        }
        out << line << '\n';
    }
}

int show(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string path(args[0]);
    rules::RuleSet ruleSet;
    rules::LoadResult result = rules::loadRuleFile(path, ruleSet);
    if (result != rules::LoadResult::Ok) {
        err << "kestrunctl: " << path << ": ";
        if (std::optional<Message> message = rules::messageFor(result)) {
            err << message->text << '\n';
        } else {
            err << rules::describe(result) << '\n';
        }
        return kExitFailure;
    }
    printRules(ruleSet, out);
    return kExitOk;
}

}  // namespace

int runKestrunctl(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kUsage;
        return kExitUsage;
    }
    const std::string_view command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        out << kUsage;
        return kExitOk;
    }
    if (command == "show") return show(args.subspan(1), out, err);
    err << "kestrunctl: unknown command '" << command << "'\n" << kUsage;
    return kExitUsage;
}

}  // namespace kestrun::cli
