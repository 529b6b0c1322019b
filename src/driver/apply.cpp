#include "driver/apply.h"

#include <algorithm>
#include <utility>

#include "compiler/rule_option_program.h"
#include "compiler/rule_program.h"
#include "driver/control_codes.h"
#include "driver/firewall_advice.h"

namespace kestrun::driver {

namespace {

ApplyOutcome ended(ApplyResult result, std::optional<FormattedMessage> message = std::nullopt,
                   std::uint64_t driverVersion = 0) {
    return {result, std::move(message), driverVersion, {}, std::nullopt, std::nullopt};
}

// Whether a switched-on rule goes into either program: only their
// connections pass the other firewalls' chains that the advice names.
bool hasRulesInForce(const rules::RuleSet& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const rules::ForwardingRule& rule) {
        return compiler::qualifiesForTable(rule, compiler::Table::Tcp) ||
               compiler::qualifiesForTable(rule, compiler::Table::Udp);
    });
}

// A table whose rules do not fit in a program: which one, how many rules it
// would hold, and its limit.
ApplyOutcome doesNotFit(ApplyResult result, const rules::RuleSet& rules) {
    const bool tcp = result == ApplyResult::Table1CompileFailed;
    const compiler::Table table = tcp ? compiler::Table::Tcp : compiler::Table::Udp;
    const auto count = static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [table](const rules::ForwardingRule& rule) {
            return compiler::qualifiesForTable(rule, table);
        }));
    return ended(result, messages::unableToApplyTooManyRules(
                             tcp ? messages::RuleTable::Tcp : messages::RuleTable::Udp, count));
}

// The refusal of a rule set whose rule at position carries options that the
// driver would leave out of force.
ApplyOutcome cannotEnforce(const rules::RuleSet& rules, std::size_t position,
                           std::uint64_t version) {
    const rules::RuleOptions options = compiler::enforcedOptions(rules, position);
    return ended(ApplyResult::DriverCannotForward,
                 messages::driverCannotEnforceOptions(
                     position + 1, !options.sources.empty(), options.interfaceName,
                     rules[position].isOutgoing(), options.keepClientAddress),
                 version);
}

}  // namespace

FormattedMessage deviceNotOpenMessage(const OpenFailure& failure) {
    if (failure.reason == OpenFailure::Reason::Forbidden) {
        return messages::deviceRefusesUser(failure.user, failure.group);
    }
    return messages::kUnableToOpenDevice;
}

ApplyResult compileForApply(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                            CompiledTables& tables) {
    if (!compiler::initProgram(tables.tcp.program)) return ApplyResult::Table1CompileFailed;
    if (!compiler::initProgram(tables.udp.program)) return ApplyResult::Table2CompileFailed;
    if (!compiler::compileTable1(rules, toggles, tables.tcp.program, tables.map))
        return ApplyResult::Table1CompileFailed;
    if (!compiler::compileTable2(rules, tables.udp.program))
        return ApplyResult::Table2CompileFailed;
    return ApplyResult::Applied;
}

ApplyOutcome applyRules(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                        DriverDevice& device, MonitorControl& monitor) {
    ApplyOutcome outcome = sendRules(rules, toggles, device);
    startMonitor(rules, device, monitor, outcome);
    return outcome;
}

ApplyOutcome sendRules(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                       DriverDevice& device) {
    // Both buffers live for this pass only and are released on every path.
    CompiledTables tables;
    if (const ApplyResult compiled = compileForApply(rules, toggles, tables);
        compiled != ApplyResult::Applied) {
        return doesNotFit(compiled, rules);
    }
    compiler::RuleProgram& tcp = tables.tcp.program;
    compiler::RuleProgram& udp = tables.udp.program;
    const compiler::ReportMap& map = tables.map;

    // The driver may have started since the device was last opened, or
    // restarted, which leaves the connection open but answering nothing: it
    // is opened again then, once, before Apply says there is no driver.
    if (!device.isOpen()) device.open();
    std::optional<std::uint64_t> answered = device.readVersion();
    if (!answered) {
        device.open();
        answered = device.readVersion();
    }
    if (!device.isOpen()) {
        return ended(ApplyResult::DeviceNotOpen, deviceNotOpenMessage(device.openFailure()));
    }
    const std::uint64_t version = answered.value_or(0);
    if (!isCompatibleDriverVersion(version)) {
        return ended(ApplyResult::DriverIncompatible, messages::incompatibleDriver(version),
                     version);
    }
    // Only programs that need it ask before sending: the calls that put any
    // other rule set in force stay as they always were.
    std::optional<std::uint64_t> features;
    if (compiler::sendsToAddresses(rules)) {
        features = device.queryFeatures();
        if ((*features & kFeatureTargetAddresses) == 0) {
            return ended(ApplyResult::DriverCannotForward, messages::kDriverCannotForward, version);
        }
    }
    // A rule that takes connections only from some sources or on one
    // interface, or that keeps the client's address, is never put in force
    // without them: a driver that does not say it enforces them is sent
    // nothing.
    if (const std::optional<std::size_t> position = compiler::firstRuleWithEnforcedOptions(rules)) {
        if (!features) features = device.queryFeatures();
        if ((*features & kFeatureRuleOptions) == 0) return cannotEnforce(rules, *position, version);
    }
    // A refusal asks the driver whether its rules are out of force, and why:
    // an Apply that goes through makes the calls it always made.
    // Only a rule that sends to another computer can be refused for what
    // this computer is (its own address): the features are known by then.
    const auto refused = [&](ApplyResult result, Message refusal) {
        FormattedMessage message = refusal;
        if (features && (*features & kFeatureRefusalReasons) != 0) {
            if (const std::optional<std::string> reason = device.queryRefusal())
                message = messages::refusedBecause(refusal, *reason);
        }
        if (const std::optional<std::string> reason = device.queryNotInForce())
            return ended(result, messages::notInForce(message, *reason), version);
        return ended(result, message, version);
    };
    // A driver that went away with a request may have put it in force: that
    // is no refusal, and there is no driver left to ask why.
    const auto lost = [&] {
        return ended(ApplyResult::AnswerLost, messages::kDriverStoppedBeforeAnswer, version);
    };
    switch (device.sendProgram(tcp, compiler::Table::Tcp)) {
        case ProgramSent::Applied:
            break;
        case ProgramSent::Refused:
            return refused(ApplyResult::Table1Refused, messages::kUnableToApplyRules1);
        case ProgramSent::AnswerLost:
            return lost();
    }
    switch (device.sendProgram(udp, compiler::Table::Udp)) {
        case ProgramSent::Applied:
            break;
        case ProgramSent::Refused:
            return refused(ApplyResult::Table2Refused, messages::kUnableToApplyRules2);
        case ProgramSent::AnswerLost:
            return lost();
    }
    ApplyOutcome outcome{ApplyResult::Applied, messages::kRulesApplied, version, map, std::nullopt,
                         std::nullopt};
    // Asked before the monitor starts its threads, so that all of this
    // pass's calls come before theirs. A rule set with no rule in force has
    // nothing to be told, and asks nothing.
    if (hasRulesInForce(rules)) {
        if (!features) features = device.queryFeatures();
        if ((*features & kFeatureAdvice) != 0) {
            if (const auto advice = device.queryAdvice())
                outcome.firewallMessage = firewallWarning(*advice, rules);
        }
    }
    return outcome;
}

void startMonitor(const rules::RuleSet& rules, DriverDevice& device, MonitorControl& monitor,
                  ApplyOutcome& outcome) {
    if (outcome.result != ApplyResult::Applied) return;
    monitor.rulesApplied(rules);
    const MonitorStart started = monitor.start(device, outcome.reportMap);
    if (started.failed()) outcome.monitorMessage = messages::alertsUnavailable(started.reason);
}

}  // namespace kestrun::driver
