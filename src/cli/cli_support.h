// Pieces that the kestrunctl commands share.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "rules/rule_set.h"

namespace kestrun::cli {

// Loads a rule file; on failure prints "kestrunctl: PATH: reason" and returns
// false.
bool loadRulesOrReport(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err);

// The command behind "kestrunctl compile".
int compile(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
