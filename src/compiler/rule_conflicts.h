// Which rule a connection gets, and the rules that other rules shadow.
//
// What the compiled programs do with a connection of one protocol, direction
// and destination port: among the rules that qualify for the protocol's table
// (qualifiesForTable), in rule-set order, the first whose range holds the port
// and whose translate action fires takes the connection; an identity rule
// (one that translates nothing) compiles to no translate action, so a later
// translating rule for the same port takes it instead. Only when no rule for
// the port translates does the connection get the first identity rule that
// holds it, which leaves it as it is, as that rule asks. A rule that sends
// its connections to another computer (a target address, on a rule that does
// not reflect) compiles to a translate action even where it keeps the port,
// so it counts as translating: its address can change which rule wins, but
// only in that way.
//
// A rule with sources or an interface (its enforced options,
// rule_option_program.h) takes only the connections that they allow; the
// others meet the rules after it as if it were not there. So a rule shadows
// another only where it covers it: where every connection the other's options
// allow, its own allow too. Rules with disjoint sources or interfaces never
// shadow each other, and neither does a rule with options a rule without
// them. Where several rules with options share another's connections between
// them and none covers it alone, it is not reported.
//
// A rule is shadowed where a port of its range goes to another rule: wholly
// when none of its ports reaches it, in part otherwise. Only rules that
// qualify are considered, so switched-off rules are never reported. The
// reflection that a shadowed rule switches on still fires for the ports that
// other rules take; shadowing is about the translation alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_set.h"

namespace kestrun::compiler {

// Ports [firstPort, lastPort] of a rule that go to the rule at `taker`.
struct TakenPorts {
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
    std::size_t taker = 0;  // position in the rule set
    friend bool operator==(const TakenPorts&, const TakenPorts&) = default;
};

struct Shadowing {
    std::size_t position = 0;  // the shadowed rule's position in the rule set
    bool whole = false;        // no port of its range reaches it
    // In port order; adjacent ports that go to one rule make one entry.
    std::vector<TakenPorts> taken;
    friend bool operator==(const Shadowing&, const Shadowing&) = default;
};

// Where a connection comes from, as rule options see it: its source address
// (a network of one address, /32 or /128), when known, and the interface it
// arrives on or leaves by: empty for none, nothing when it is not known,
// which every rule's interface takes. A connection without a source meets no
// rule with sources.
struct ConnectionOrigin {
    std::optional<rules::SourceNetwork> source;
    std::optional<std::string> interfaceName = std::string();
};

// The position of the rule that a connection gets, or nothing when no rule
// holds its port. Without an origin, every rule takes it whatever its options
// say, as for a rule set without options.
std::optional<std::size_t> ruleForConnection(const rules::RuleSet& rules, bool tcp, bool outgoing,
                                             std::uint16_t port);
std::optional<std::size_t> ruleForConnection(const rules::RuleSet& rules, bool tcp, bool outgoing,
                                             std::uint16_t port, const ConnectionOrigin& origin);

// Every shadowed rule, in rule-set order. The work grows with the rules and
// with how many of them overlap one another, never with the width of a range.
std::vector<Shadowing> findShadowedRules(const rules::RuleSet& rules);

// The rule each connection of one protocol gets, by direction and port, worked
// out once for the whole port space (a table of 65536 entries per direction),
// for callers that ask for many connections. Empty: no rule for any port.
class RuleLookup {
  public:
    RuleLookup() = default;
    RuleLookup(const rules::RuleSet& rules, bool tcp);

    // The number (ruleId) of the rule the connection gets, or nothing.
    std::optional<std::uint32_t> ruleNumber(bool outgoing, std::uint16_t port) const;
    // The same for a connection from origin: where rules of the set take
    // connections only from some sources or on one interface, the rule its
    // origin gives it (ruleForConnection); else as above.
    std::optional<std::uint32_t> ruleNumber(bool outgoing, std::uint16_t port,
                                            const ConnectionOrigin& origin) const;
    // The other computer that rule sends the connection to: its target
    // address when it has one and does not reflect; else nothing (this
    // computer, or no rule).
    std::optional<rules::TargetAddress> targetAddress(bool outgoing, std::uint16_t port) const;
    // The same for a connection from origin, as ruleNumber gives its rule.
    std::optional<rules::TargetAddress> targetAddress(bool outgoing, std::uint16_t port,
                                                      const ConnectionOrigin& origin) const;

  private:
    std::vector<std::uint32_t> ids_;  // the ruleId of each taking rule
    // In step with ids_: where each taking rule sends its connections.
    std::vector<std::optional<rules::TargetAddress>> targets_;
    std::vector<std::uint32_t> byPort_[2];  // outgoing, incoming: 1 + index into ids_, or 0
    // A copy of the rules, kept only when some of them narrow what they take.
    std::shared_ptr<const rules::RuleSet> narrowed_;
    bool tcp_ = true;
};

// A run of ports, [firstPort, lastPort].
struct PortSpan {
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
    friend bool operator==(const PortSpan&, const PortSpan&) = default;
};

// The first run of ports at or after `from` that the rule at `position` takes
// (those whose connections ruleForConnection gives it), or nothing when it
// takes none from there on or does not qualify. Walking a rule's range with
// it, each time from one past the last run, gives the whole range for a rule
// that nothing shadows. Nothing is allocated; a call looks at every rule of
// the set a few times.
std::optional<PortSpan> nextTakenPorts(const rules::RuleSet& rules, std::size_t position,
                                       std::uint32_t from);

// The same for the reflection a reflecting rule switches on: the ports of its
// range that no earlier rule of its protocol and direction reflects, so that
// each reflected connection has one rule whose reflection is its own. Nothing
// for a rule that does not reflect or does not qualify.
std::optional<PortSpan> nextReflectedPorts(const rules::RuleSet& rules, std::size_t position,
                                           std::uint32_t from);

// Which rules take the shadowed rule's ports, by rule number, each with its
// ports in the rule list's form: "rule 1 takes ports 5000 - 5004, 5008; rule 2
// takes port 5006".
std::string takenPortsText(const rules::RuleSet& rules, const Shadowing& shadowing);

}  // namespace kestrun::compiler
