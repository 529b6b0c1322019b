#include "driver/apply.h"

#include <utility>

#include "compiler/rule_program.h"
#include "driver/control_codes.h"

namespace kestrun::driver {

namespace {

ApplyOutcome ended(ApplyResult result, std::optional<FormattedMessage> message = std::nullopt,
                   std::uint64_t driverVersion = 0) {
    return {result, std::move(message), driverVersion, {}, std::nullopt};
}

// A table whose rules do not fit in a program: which one, and its limit.
ApplyOutcome doesNotFit(ApplyResult result) {
    const bool tcp = result == ApplyResult::Table1CompileFailed;
    return ended(result, messages::unableToApplyTooManyRules(tcp ? messages::RuleTable::Tcp
                                                                 : messages::RuleTable::Udp));
}

}  // namespace

FormattedMessage deviceNotOpenMessage(const OpenFailure& failure) {
    if (failure.reason == OpenFailure::Reason::Forbidden) {
        return messages::deviceRefusesUser(failure.user, failure.group);
    }
    return messages::kUnableToOpenDevice;
}

ApplyOutcome applyRules(const rules::RuleSet& rules, compiler::NotificationToggles toggles,
                        DriverDevice& device, MonitorControl& monitor) {
    // Both buffers live for this pass only and are released on every path.
    compiler::ProgramSpace tcp;
    if (!compiler::initProgram(tcp.program)) return doesNotFit(ApplyResult::Table1CompileFailed);
    compiler::ProgramSpace udp;
    if (!compiler::initProgram(udp.program)) return doesNotFit(ApplyResult::Table2CompileFailed);

    compiler::ReportMap map;
    if (!compiler::compileTable1(rules, toggles, tcp.program, map)) {
        return doesNotFit(ApplyResult::Table1CompileFailed);
    }
    if (!compiler::compileTable2(rules, udp.program)) {
        return doesNotFit(ApplyResult::Table2CompileFailed);
    }

    if (!device.isOpen()) {
        return ended(ApplyResult::DeviceNotOpen, deviceNotOpenMessage(device.openFailure()));
    }
    const std::uint64_t version = device.queryVersion();
    if (!isCompatibleDriverVersion(version)) {
        return ended(ApplyResult::DriverIncompatible, messages::incompatibleDriver(version),
                     version);
    }
    // Only programs that need it ask: the calls of any other Apply stay as
    // they always were.
    if (compiler::sendsToAddresses(rules) &&
        (device.queryFeatures() & kFeatureTargetAddresses) == 0) {
        return ended(ApplyResult::DriverCannotForward, messages::kDriverCannotForward, version);
    }
    // A refusal asks the driver whether its rules are out of force, and why:
    // an Apply that goes through makes the calls it always made.
    const auto refused = [&](ApplyResult result, Message refusal) {
        if (const std::optional<std::string> reason = device.queryNotInForce())
            return ended(result, messages::notInForce(refusal, *reason), version);
        return ended(result, refusal, version);
    };
    if (!device.sendProgram(tcp.program, compiler::Table::Tcp)) {
        return refused(ApplyResult::Table1Refused, messages::kUnableToApplyRules1);
    }
    if (!device.sendProgram(udp.program, compiler::Table::Udp)) {
        return refused(ApplyResult::Table2Refused, messages::kUnableToApplyRules2);
    }
    ApplyOutcome outcome{ApplyResult::Applied, messages::kRulesApplied, version, map, std::nullopt};
    monitor.rulesApplied(rules);
    const MonitorStart started = monitor.start(device, map);
    if (started.failed()) outcome.monitorMessage = messages::alertsUnavailable(started.reason);
    return outcome;
}

}  // namespace kestrun::driver
