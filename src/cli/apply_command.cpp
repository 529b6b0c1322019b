// kestrunctl apply and kestrunctl status: the driver, from a terminal.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/watch.h"
#include "compiler/rule_records.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "driver/firewall_advice.h"
#include "notify/translation_monitor.h"

namespace kestrun::cli {

namespace {

// A message of the system, as its text stands, on a line of its own.
void printMessage(const FormattedMessage& message, std::ostream& stream) {
    stream << message.text;
    if (!message.text.ends_with('\n')) stream << '\n';
}

std::string socketOf(const driver::UnixDeviceChannel& channel) {
    return (channel.deviceDir() / "Halvorn").string();
}

// After "Unable to open the device!": what to do about it. A device that
// keeps this user out has said whom to add to which group in the message
// itself; any other is taken for one that no driver serves.
void explainClosedDevice(driver::DriverDevice& device, const driver::UnixDeviceChannel& channel,
                         std::ostream& err) {
    if (device.openFailure().reason == driver::OpenFailure::Reason::Forbidden) return;
    err << "kestrunctl: no driver answers at " << socketOf(channel) << " (start halvornd, or set "
        << driver::kDeviceDirVariable << ")\n";
}

// 0x0004002700000000 reads as 4.39.0.0.
std::string dottedVersion(std::uint64_t version) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                  static_cast<unsigned>((version >> 32) & 0xFFFF),
                  static_cast<unsigned>((version >> 16) & 0xFFFF),
                  static_cast<unsigned>(version & 0xFFFF));
    return text;
}

// For --watch: holds the stop signals back just before the monitor starts
// its threads, which inherit that, so that from then on only waitFor() takes
// them. Until then, while Apply waits on the driver, Ctrl-C ends kestrunctl at
// once (cli/interrupt.h).
class WatchStart final : public driver::MonitorControl {
  public:
    WatchStart(notify::TranslationMonitor& monitor, std::optional<StopSignals>& signals)
        : monitor_(monitor), signals_(signals) {}

    driver::MonitorStart start(driver::DriverDevice& device,
                               const compiler::ReportMap& map) override {
        if (!signals_) signals_.emplace();
        return monitor_.start(device, map);
    }
    void rulesApplied(const rules::RuleSet& rules) override { monitor_.rulesApplied(rules); }

  private:
    notify::TranslationMonitor& monitor_;
    std::optional<StopSignals>& signals_;
};

}  // namespace

int apply(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<RuleCommandOptions> options = parseRuleCommand(args, RuleCommandKind::Apply, err);
    if (!options) return kExitUsage;

    // With fresh id counters the driver receives exactly what "kestrunctl
    // compile" writes for the same file and notifications.
    rules::RuleSet ruleSet;
    if (!loadAsFreshStart(options->ruleFile, ruleSet, err)) return kExitFailure;

    driver::UnixDeviceChannel channel;
    driver::DriverDevice device(channel);
    device.open();
    // With --watch, Apply ends by starting the monitor's threads: the stop
    // signals are held back then, so that only waitFor() takes them.
    std::optional<StopSignals> stopSignals;
    // With --json the connections are printed one by one, and the alerts not.
    TerminalAlerts alerts(out);
    NoAlerts noAlerts;
    JsonConnections json(out);
    notify::TranslationMonitor watcher(options->json ? static_cast<notify::AlertSink&>(noAlerts)
                                                     : alerts);
    if (options->json) watcher.setConnectionSink(&json);
    WatchStart watchStart(watcher, stopSignals);
    driver::NoMonitor noMonitor;
    const driver::ApplyOutcome outcome = driver::applyRules(
        ruleSet, options->toggles, device,
        options->watch ? static_cast<driver::MonitorControl&>(watchStart) : noMonitor);

    switch (outcome.result) {
        case driver::ApplyResult::Table1CompileFailed:
            reportDoesNotFit(options->ruleFile, compiler::Table::Tcp, err);
            return kExitCompileFailed;
        case driver::ApplyResult::Table2CompileFailed:
            reportDoesNotFit(options->ruleFile, compiler::Table::Udp, err);
            return kExitCompileFailed;
        case driver::ApplyResult::Applied:
            // With --json, standard output holds nothing but the connections.
            printMessage(*outcome.message, options->json ? err : out);
            out.flush();
            // Another firewall may drop some of the rules' connections:
            // advice, so the Apply still succeeds.
            if (outcome.firewallMessage) printMessage(*outcome.firewallMessage, err);
            // The rules are in force whatever the monitor did: with nothing
            // to watch, say why and end as a successful Apply.
            if (outcome.monitorMessage) {
                printMessage(*outcome.monitorMessage, err);
                return kExitOk;
            }
            return options->watch ? watchAlerts(watcher, *stopSignals, err) : kExitOk;
        case driver::ApplyResult::DeviceNotOpen:
            printMessage(*outcome.message, err);
            explainClosedDevice(device, channel, err);
            return kExitFailure;
        case driver::ApplyResult::DriverIncompatible:
        case driver::ApplyResult::DriverCannotForward:
        case driver::ApplyResult::Table1Refused:
        case driver::ApplyResult::Table2Refused:
            printMessage(*outcome.message, err);
            return kExitFailure;
    }
    return kExitFailure;
}

int status(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (!args.empty()) {
        err << "kestrunctl: status takes no arguments\n";
        return kExitUsage;
    }
    driver::UnixDeviceChannel channel;
    driver::DriverDevice device(channel);
    device.open();
    if (!device.isOpen()) {
        printMessage(driver::deviceNotOpenMessage(device.openFailure()), err);
        explainClosedDevice(device, channel, err);
        return kExitFailure;
    }
    const std::optional<std::uint64_t> answer = device.readVersion();
    if (!answer) {
        err << "kestrunctl: " << socketOf(channel)
            << ": the driver gave no usable answer to the version query\n";
        return kExitFailure;
    }
    const std::uint64_t version = *answer;
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(version));
    const bool compatible = driver::isCompatibleDriverVersion(version);
    (compatible ? out : err) << socketOf(channel) << ": driver interface " << hex << " ("
                             << dottedVersion(version) << "), "
                             << (compatible ? "compatible" : "not compatible with this Kestrun")
                             << '\n';
    if (!compatible) return kExitFailure;
    const std::optional<std::string> notInForce = device.queryNotInForce();
    if (notInForce) {
        err << socketOf(channel) << ": the rules are not in force: " << *notInForce << '\n';
    }
    // Which other firewalls may drop the connections of the rules in force,
    // by port: there is no rule file here to number them. Advice only, so
    // the exit code stays what the lines above made it.
    if ((device.queryFeatures() & driver::kFeatureAdvice) != 0) {
        if (const auto advice = device.queryAdvice()) {
            for (const std::string& line : driver::firewallPortLines(*advice))
                out << socketOf(channel) << ": " << line << '\n';
        }
    }
    return notInForce ? kExitFailure : kExitOk;
}

}  // namespace kestrun::cli
