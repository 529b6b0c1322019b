// Which of a rule's options (rules/rule_options.h) its programs must carry.
//
// A rule's name is for display only and never goes into a program. Its
// sources and its interface narrow the connections it takes; keeping the
// client's address changes what happens to them, and only for a rule that
// sends its connections to another computer (a target address on a rule that
// does not reflect): a connection translated on this computer keeps its
// source anyway. Only rules that go into either table count; a rule that is
// switched off, or that neither table takes, is compiled as nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "compiler/record_builder.h"
#include "compiler/rule_records.h"
#include "rules/rule_options.h"
#include "rules/rule_set.h"

namespace kestrun::compiler {

// The options of the rule at position that change what its program does:
// its sources, its interface and, for a rule that sends to another computer,
// its keep-address flag; the name is always empty. Empty options for a rule
// that goes into no table, or that has none of these.
rules::RuleOptions enforcedOptions(const rules::RuleSet& rules, std::size_t position);

// The position of the first rule whose enforced options are not empty;
// nothing when the programs of the set carry no option.
std::optional<std::size_t> firstRuleWithEnforcedOptions(const rules::RuleSet& rules);

// Whether some rule of the table takes connections only from its sources or
// on its interface. Such a table reports its connections from the runs that
// take them (rule_compiler.cpp), for which rule takes a port's connection
// depends on more than the port.
bool narrowsConnections(const rules::RuleSet& rules, Table table);

// Writes the match actions that open each node run of a rule with enforced
// options: one source match (type 24) per source, in the rule's order, then
// an interface match (type 25) when it names one. Nothing for a rule
// without them, so that its program stays as it always was.
void addMatchActions(Builder& b, const rules::RuleOptions& options);

}  // namespace kestrun::compiler
