// The checks a rule passes before the rule editor takes it back (Commit).
//
// A pure check on a rule: it shows nothing and answers the first problem it
// finds, with the field to change; messageFor() names the message a front end
// shows for a problem, if any, and reasonFor() the short reason of a refused
// port range. The desktop editor shows a problem without a message by making
// the row of the field at fault current and saying its reason under the grid.
#pragma once

#include <optional>
#include <string_view>

#include "common/messages.h"
#include "rules/forwarding_rule.h"

namespace kestrun::rules {

// Checked in this order.
enum class RuleProblem {
    None,
    LastPortBelowFirst,           // lastPort < firstPort
    TranslatedRangePastLastPort,  // a port range translated past 65535
    ReflectionOfIncomingTraffic,  // reflection on for incoming traffic
};

// The field whose change makes the rule acceptable.
enum class RuleField {
    None,
    LastPort,
    SinglePort,  // the translated coverage: a single port or a port range
    Reflection,
};

struct RuleCheck {
    RuleProblem problem = RuleProblem::None;
    RuleField field = RuleField::None;

    bool ok() const { return problem == RuleProblem::None; }

    friend bool operator==(const RuleCheck&, const RuleCheck&) = default;
};

// The first problem of rule, in the order of RuleProblem. The end of the
// translated range is computed without wrapping to 16 bits, and every flag
// treats any non-zero value as set.
RuleCheck checkRule(const ForwardingRule& rule);

// The message a front end shows for a problem, or nothing: a refused port range
// has no message of its own.
std::optional<Message> messageFor(RuleProblem problem);

// Why a port range is refused, in a short sentence for a line beside the field
// at fault; empty for None and for a problem with a message.
std::string_view reasonFor(RuleProblem problem);

}  // namespace kestrun::rules
