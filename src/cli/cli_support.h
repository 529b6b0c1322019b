// Pieces that the kestrunctl commands share.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "compiler/rule_compiler.h"
#include "rules/rule_set.h"

namespace kestrun::cli {

// Loads a rule file; on failure prints "kestrunctl: PATH: reason" and returns
// false.
bool loadRulesOrReport(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err);

// The notifications named by --notify: "incoming,outgoing,reflection" in any
// order and number, or "none". On a bad name prints why and returns nothing.
std::optional<compiler::NotificationToggles> parseNotify(std::string_view list, std::ostream& err);

// The value of an option given as "--name VALUE" or "--name=VALUE" at args[i];
// i moves past a separate value. Nothing when args[i] is not that option or
// the value is missing.
std::optional<std::string_view> optionValue(std::span<const std::string_view> args, std::size_t& i,
                                            std::string_view name);

// The arguments of a command that compiles one rule file: the file, --notify
// and, for a command that writes files, --out-dir (then required).
struct RuleCommandOptions {
    std::string ruleFile;
    compiler::NotificationToggles toggles{true, true, true};  // as on a first run
    std::string outDir;
    bool watch = false;
    bool json = false;  // --json, with --watch: one JSON object per connection
};
// What a command takes besides the rule file and --notify.
enum class RuleCommandKind {
    Compile,  // --out-dir DIR, required
    Apply,    // --watch, --json
};
std::optional<RuleCommandOptions> parseRuleCommand(std::span<const std::string_view> args,
                                                   RuleCommandKind kind, std::ostream& err);

// Loads the command's rule file and starts both id counters at 0, as in a
// Kestrun that has just started, so that what is compiled depends on the file
// and the notifications alone.
bool loadAsFreshStart(const std::string& path, rules::RuleSet& ruleSet, std::ostream& err);

// "kestrunctl: FILE: rules-1 (TCP) does not fit in a program: ...".
void reportDoesNotFit(std::string_view ruleFile, compiler::Table table, std::ostream& err);

// The commands behind "kestrunctl compile", "kestrunctl apply" and
// "kestrunctl status".
int compile(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int apply(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int status(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
