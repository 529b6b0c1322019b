// The kestrunctl commands that change a rule file as the rule editor does:
// add, remove, enable and disable. Each takes the file's lock (FILE.lock,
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

#include "rules/forwarding_rule.h"
#include "rules/target_address.h"

namespace kestrun::cli {

// "N" or "N-M": the first and last port, each 0 to 65535 in decimal digits,
// at most ten of them (rules/port_text.h). M may be below N (the rule check
// then refuses it).
struct PortSpan {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    bool single = true;  // written as one port
};
std::optional<PortSpan> parsePortSpan(std::string_view text);

// What "kestrunctl add" was asked for.
struct NewRuleRequest {
    bool outgoing = false;
    bool tcp = false;
    PortSpan ports;
    PortSpan target;  // one port: every port goes there; a range: shifted
    std::optional<rules::TargetAddress> address;
    bool reflection = false;
    bool disabled = false;
};

// The arguments after "add FILE"; on a usage error prints why and returns
// nothing.
std::optional<NewRuleRequest> parseNewRule(std::span<const std::string_view> args,
                                           std::ostream& err);

// The 16 bytes of the requested rule, with the given id.
rules::ForwardingRule ruleFor(const NewRuleRequest& request, std::uint32_t id);

int addRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int removeRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int enableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);
int disableRule(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace kestrun::cli
