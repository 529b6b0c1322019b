// The kestrunctl commands that change a rule file as the rule editor does:
// add, set, remove, enable and disable. Each takes the file's lock (FILE.lock,
// rules::RuleFileLock), loads the file whole, makes its one change, checks
// the rule it leaves as Commit does (rules/rule_check.h) and saves the file
// as the window does, through a temporary file that replaces it only once
// written whole, and only then lets the lock go: edits run at once on one
// file are made one after the other, each on the file the one before left.
// An edit waits up to KESTRUNCTL_LOCK_WAIT_MS milliseconds (10 s when unset)
// for another program's lock and then fails, changing nothing. A refused
// change leaves the file as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "cli/rule_request.h"

namespace kestrun::cli {

int addRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
// set FILE --name TEXT and the arguments of add: the rule with that name
// becomes the one asked for, as add would make it, keeping its number and its
// place; with no rule of that name it is added. Refused, changing nothing,
// when more rules than one have the name.
int setRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int removeRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int enableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int disableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
