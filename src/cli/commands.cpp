#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_support.h"
#include "cli/rule_edit_commands.h"
#include "cli/show_command.h"
#include "compiler/rule_conflicts.h"
#include "rules/rule_file.h"
#include "rules/rule_text.h"

namespace kestrun::cli {

namespace {

using rules::RuleColumn;

constexpr std::string_view kUsage =
    "usage: kestrunctl show FILE.Kestrun [--json]\n"
    "       kestrunctl compile FILE.Kestrun [--notify LIST] --out-dir DIR\n"
    "       kestrunctl apply FILE.Kestrun [--notify LIST] [--watch [--json]]\n"
    "       kestrunctl status [FILE.Kestrun [--notify LIST]] [--json]\n"
    "       kestrunctl check FILE.Kestrun\n"
    "       kestrunctl add FILE.Kestrun --incoming|--outgoing --tcp|--udp PORTS --to TARGET\n"
    "                  [--address ADDR [--keep-client-address]] [--from CIDR]...\n"
    "                  [--interface IF] [--name TEXT] [--reflection] [--disabled]\n"
    "       kestrunctl set FILE.Kestrun --name TEXT, then the other arguments of add\n"
    "       kestrunctl remove|enable|disable FILE.Kestrun N\n"
    "\n"
    "  show FILE     print the rules of a rule file, one line each, as the rule list\n"
    "                shows them: enabled, #, direction, protocol, destination ports,\n"
    "                translated port(s), reflection, then a rule's name and options\n"
    "      --json          one JSON object in place of the lines: rules, each with\n"
    "                      rule, enabled, protocol, direction, ports, to, address,\n"
    "                      reflection, name, sources, interface, keep_client_address\n"
    "  compile FILE  compile the switched-on rules as Apply does and write what it\n"
    "                would send the driver: DIR/request-1.bin (TCP, rules-1),\n"
    "                DIR/request-2.bin (UDP, rules-2) and DIR/reportmap.txt\n"
    "      --notify LIST   the notifications that are on: a comma-separated list of\n"
    "                      incoming, outgoing, reflection, or none (default: all)\n"
    "      --out-dir DIR   where to write; created when missing\n"
    "  apply FILE    put the switched-on rules in force in the driver, as the Apply\n"
    "                button does (--notify as for compile)\n"
    "      --watch         then print the alerts of translated connections as\n"
    "                      they come, until interrupted\n"
    "      --json          with --watch: one JSON object per connection and line\n"
    "                      (time, kind, address, port, rule) in place of the alerts\n"
    "  status [FILE] say whether a driver answers, and its interface version; with\n"
    "                a driver that counts, the connections translated and answered\n"
    "                by port, or with FILE by its switched-on rules; with FILE and a\n"
    "                driver that keeps digests, whether the file's rules are the\n"
    "                ones in force, compiled as apply does (--notify as for compile)\n"
    "      --json          one JSON object in place of the lines: driver, in_force,\n"
    "                      reason, rules, ports, warnings, file_in_force\n"
    "  check FILE    print a line for each switched-on rule whose ports, some or all,\n"
    "                go to another rule, naming the rules that take them\n"
    "  add FILE      append a rule, as the rule editor makes it, creating the file\n"
    "                when it is missing; the rule is switched on unless --disabled\n"
    "      PORTS           the destination ports: N, or a range N-M\n"
    "      --to TARGET     one port P, where every port goes, or a range P-Q as\n"
    "                      wide as PORTS, each port going to its place in it\n"
    "      --address ADDR  forward to another computer (IPv4 or IPv6): this\n"
    "                      computer then passes those connections on to it\n"
    "      --reflection    traffic reflection (outgoing rules only)\n"
    "      --from CIDR     take connections from this address or network only\n"
    "                      (198.18.0.2, 198.18.0.0/15, 2001:db8::/32); give it once\n"
    "                      for each, at most 64 times\n"
    "      --interface IF  take connections arriving on interface IF only (incoming\n"
    "                      rules), or leaving by it (outgoing rules)\n"
    "      --name TEXT     a name for the rule, at most 64 characters\n"
    "      --keep-client-address\n"
    "                      with --address: connections sent on to the other\n"
    "                      computer keep the client's address as their source\n"
    "  set FILE      with --name TEXT and the other arguments of add: make the rule\n"
    "                of that name the rule add would make, keeping its number and\n"
    "                its place, or add it when no rule has that name\n"
    "  remove FILE N   delete rule N (the # column of show)\n"
    "  enable FILE N   switch rule N on\n"
    "  disable FILE N  switch rule N off\n"
    "\n"
    "The driver is reached at $HALVORN_DEVICE_DIR/Halvorn (default /run/halvorn).\n"
    "\n"
    "exit status: 0 done, 1 a file could not be read or written, the driver is\n"
    "absent, incompatible or refused the rules, or (add, set, remove, enable,\n"
    "disable) no rule has that number, more rules than one have that name (set)\n"
    "or the rule fails the editor's checks, 2 usage error, 3 the rules do not fit\n"
    "in a program, 4 (check) some rule is shadowed, 5 (apply) the driver stopped\n"
    "before it answered, so the new rules may be in force or not (status FILE\n"
    "tells), 130 interrupted (Ctrl-C) while waiting on the driver\n";

// "Rule 3 (Outgoing TCP 5000 - 5009) is shadowed: rule 1 takes ports 5000 - 5009"
std::string shadowingLine(const rules::RuleSet& ruleSet, const compiler::Shadowing& shadowing) {
    // The position is an index into the set that findShadowedRules was given, so the same set must
    // be passed here. The number printed is taken from the Id column, as in the output of show,
    // and not from the position.
    const rules::ForwardingRule& rule = ruleSet[shadowing.position];
    return "Rule " + rules::ruleColumnText(rule, RuleColumn::Id) + " (" +
           rules::ruleColumnText(rule, RuleColumn::ApplyToTraffic) + " " +
           rules::ruleColumnText(rule, RuleColumn::Protocol) + " " +
           rules::ruleColumnText(rule, RuleColumn::DstPortRange) + ") is shadowed" +
           (shadowing.whole ? "" : " in part") + ": " +
           compiler::takenPortsText(ruleSet, shadowing);
}

// A wrong number of arguments returns only the status, and runKestrunctl adds the usage text. The
// shadowed rules are the result asked for, so they go to out, and a rule shadowed only in part is
// enough for kExitShadowed.
int check(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.size() != 1) return kExitUsage;
    rules::RuleSet ruleSet;
    if (!loadRulesOrReport(std::string(args[0]), ruleSet, err)) return kExitFailure;
    const std::vector<compiler::Shadowing> shadowed = compiler::findShadowedRules(ruleSet);
    for (const compiler::Shadowing& shadowing : shadowed) {
        out << shadowingLine(ruleSet, shadowing) << '\n';
    }
    return shadowed.empty() ? kExitOk : kExitShadowed;
}

}  // namespace

// The reason is chosen by the LoadResult, and the path is printed ahead of it in both cases.
bool loadRulesOrReport(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err) {
    rules::LoadResult result = rules::loadRuleFile(path, ruleSet);
    if (result == rules::LoadResult::Ok) return true;
    err << "kestrunctl: " << path << ": ";
    // A file that does not open gets the window's words; one that opens but
    // does not read gets the short reason, which the window's message carries
    // as its second line.
    if (result == rules::LoadResult::OpenFailed) {
        // The result of messageFor is used without a test, so it must hold a message for
        // OpenFailed.
        err << rules::messageFor(result)->text << '\n';
    } else {
        err << rules::describe(result) << '\n';
    }
    return false;
}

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
    using Command = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);
    const std::pair<std::string_view, Command> commands[] = {
        {"show", show},         {"compile", compile},    {"apply", apply}, {"status", status},
        {"check", check},       {"add", addRule},        {"set", setRule}, {"remove", removeRule},
        {"enable", enableRule}, {"disable", disableRule}};
    for (const auto& [name, run] : commands) {
        if (command != name) continue;
        const int code = run(args.subspan(1), out, err);
        if (code == kExitUsage) err << kUsage;
        return code;
    }
    err << "kestrunctl: unknown command '" << command << "'\n" << kUsage;
    return kExitUsage;
}

}  // namespace kestrun::cli
