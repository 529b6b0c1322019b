// kestrunctl show: the rules of a rule file, as the rule list shows them, or
// with --json as one JSON object for scripts.
//
// The lines: "[x]" or "[ ]", then the list's text columns (#, direction,
// protocol, destination ports, translated port(s), reflection), each padded
// to its widest cell but the last. A rule with options (rules/rule_options.h)
// has them after its reflection, padded then to the column's width: its name
// in double quotes, then the words of rules::ruleOptionsText, the two
// separated by ": ". A rule without options shows nothing more, so a file
// without them reads exactly as before options were.
//
// The JSON, one rule a line:
//   {"rules": [
//   {"rule": 1, "enabled": true, "protocol": "tcp", "direction": "incoming",
//    "ports": [8080, 8080], "to": [80, 80], "address": null,
//    "reflection": false, "name": null, "sources": [], "interface": null,
//    "keep_client_address": false}
//   ]}
// Every key is always there, in that order: "to" is the first and last
// translated port (both the one port for a rule that sends every port to
// one), "address" the target address in its short form or null, "name" and
// "interface" null when empty, "sources" the networks in CIDR form
// (rules::sourceNetworkText) in the rule's order. Strings are escaped as
// JSON wants (quotes, backslashes, control characters) and otherwise kept
// as the file's UTF-8.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "rules/rule_set.h"

namespace kestrun::cli {

void printRules(const rules::RuleSet& ruleSet, std::ostream& out);
void printRulesJson(const rules::RuleSet& ruleSet, std::ostream& out);

// "show FILE [--json]"; a usage error prints nothing and gives kExitUsage.
int show(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
