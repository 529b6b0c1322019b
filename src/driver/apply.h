// Apply: puts the rule set in force.
//
// One pass compiles the switched-on rules into the two programs, checks that
// the driver device is open and of a version this client works with (and,
// only when a rule sends its connections to another computer, that the
// driver says it understands that), refuses a rule set whose switched-on
// rules carry options the driver would not enforce, sends
// rules-1 (TCP) and then rules-2 (UDP), and restarts the translation monitor
// so that alerts follow the new rules. Every failure ends the pass at once,
// except the monitor's: the rules are in force by then, and the outcome says
// both that and why no alert will come. Once the programs are in force, a
// rule set with switched-on incoming rules asks the driver which other
// firewalls may drop their connections, when the driver says it can tell
// (firewall_advice.h); the outcome carries a warning for what it names.
// The outcome carries the message the front end shows for it; a compilation
// failure says which table holds too many switched-on rules, and its limit.
//
// applyRules runs on the thread that controls the monitor (the main thread of
// kestrunctl); it reads the rule set and the toggles and changes neither. It
// opens the device when it is closed. A caller that must not wait on the
// driver there runs the pass in its two parts: sendRules, which makes every
// call on the driver that applyRules makes before the monitor's start, on a
// thread of its own, and then startMonitor on the monitor's thread (the
// window does this).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/messages.h"
#include "compiler/rule_compiler.h"
#include "driver/driver_device.h"
#include "rules/rule_set.h"

namespace kestrun::driver {

// What a monitor's start came to.
struct MonitorStart {
    enum class State {
        Listening,  // the event stream is open: alerts come as connections do
        NoStream,   // the programs report nothing (no TCP rule is in force)
        Failed,     // alerts were due and none will come; `reason` says why
    };
    State state = State::Listening;
    std::string reason;

    static MonitorStart failed(std::string why) { return {State::Failed, std::move(why)}; }
    bool failed() const { return state == State::Failed; }
};

// The translation monitor, as Apply sees it: start stops the threads of an
// earlier start, then runs new ones over the device's event stream with a copy
// of the map, and says whether alerts can come.
class MonitorControl {
  public:
    virtual ~MonitorControl() = default;
    virtual MonitorStart start(DriverDevice& device, const compiler::ReportMap& reportMap) = 0;
    // The rule set the programs were compiled from, told right before start(),
    // so that each connection can be matched to the rule that takes it.
    virtual void rulesApplied(const rules::RuleSet& /*rules*/) {}
};

// For callers that show no alerts.
class NoMonitor final : public MonitorControl {
  public:
    MonitorStart start(DriverDevice&, const compiler::ReportMap&) override { return {}; }
};

enum class ApplyResult {
    Table1CompileFailed,  // rules-1 does not fit in a program; nothing sent: "Unable to
                          // apply: too many switched-on TCP rules (at most ...)."
    Table2CompileFailed,  // rules-2 does not fit; nothing sent: the same for UDP
    DeviceNotOpen,        // "Unable to open the device!", with whom to add to which
                          // group when the socket's permissions kept this user out
    DriverIncompatible,   // the compatibility message with the version
    DriverCannotForward,  // a rule names another computer and the driver's feature
                          // query (0x2240EC) does not say it can; nothing sent:
                          // "Unable to apply: the driver cannot send connections to
                          // another computer; update halvornd."
                          // Also a switched-on rule whose options the driver
                          // cannot enforce (compiler::enforcedOptions: sources,
                          // an interface, keeping the client's address); nothing
                          // sent: "Unable to apply: rule 3 takes connections only
                          // from its sources, and the driver cannot do that;
                          // update halvornd." (driverCannotEnforceOptions)
    Table1Refused,        // "Unable to apply rules-1 to the device!"
    Table2Refused,        // "Unable to apply rules-2 to the device!"; rules-1 stays in force
    AnswerLost,           // a program request went out whole and the driver went away
                          // before it answered (ProgramSent::AnswerLost): the new rules
                          // may be in force or not; nothing more is sent and the monitor
                          // is not started. A warning: "The driver stopped before it
                          // answered: the rules in force may be the new ones. kestrunctl
                          // status shows which."
    Applied,              // "Rules have been applied successfully!"
};

struct ApplyOutcome {
    ApplyResult result;
    std::optional<FormattedMessage> message;
    // What the driver answered to the version query; 0 before that step.
    std::uint64_t driverVersion = 0;
    // The map the monitor was started with; all zero unless applied.
    compiler::ReportMap reportMap;
    // Applied, but the monitor could not start: a warning that alerts will
    // not be shown and why, for after `message`.
    std::optional<FormattedMessage> monitorMessage;
    // Applied, and another firewall's chain may drop the connections of
    // some switched-on rules: a warning that names them and the
    // chain, for after `message` (firewallWarning). Nothing when the driver
    // lacks kFeatureAdvice, its answer fails or names none of these rules.
    std::optional<FormattedMessage> firewallMessage;
};

// The two programs of an Apply and the report map of rules-1, compiled.
struct CompiledTables {
    compiler::ProgramSpace tcp;
    compiler::ProgramSpace udp;
    compiler::ReportMap map;
};

// Compiles the switched-on rules as applyRules does, rules-1 then rules-2:
// Applied when both fit, else Table1CompileFailed or Table2CompileFailed.
ApplyResult compileForApply(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                            CompiledTables& tables);

// What to say of a device that did not open, for the reason its open
// failed: "Unable to open the device!", and for Reason::Forbidden a second
// line that names the group to join (messages::deviceRefusesUser).
FormattedMessage deviceNotOpenMessage(const OpenFailure& failure);

// sendRules then startMonitor, on one thread.
ApplyOutcome applyRules(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                        DriverDevice& device, MonitorControl& monitor);

// The driver's part of applyRules: compiling, the device's open, the version
// and feature queries, both programs and the advice query, in the same order
// and with the same outcome, except that an Applied outcome has no
// monitorMessage yet. Any thread; it touches no monitor.
ApplyOutcome sendRules(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                       DriverDevice& device);

// The rest of an Applied outcome's pass, on the monitor's thread: tells the
// monitor the rule set sendRules compiled, starts it with the outcome's map
// and, when it could not start, sets the outcome's monitorMessage. Does
// nothing for any other outcome.
void startMonitor(const rules::RuleSet& rules, DriverDevice& device, MonitorControl& monitor,
                  ApplyOutcome& outcome);

}  // namespace kestrun::driver
