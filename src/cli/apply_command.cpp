// kestrunctl apply and kestrunctl status: the driver, from a terminal.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "cli/watch.h"
#include "compiler/rule_records.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"
#include "driver/firewall_advice.h"
#include "driver/port_counts.h"
#include "driver/program_digests.h"
#include "notify/translation_monitor.h"
#include "rules/rule_set.h"
#include "rules/rule_text.h"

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

// "Incoming TCP 8080 - 8080", as kestrunctl show reads the rule.
std::string ruleHeading(const rules::RuleSet& ruleSet, std::size_t position) {
    const rules::ForwardingRule& rule = ruleSet[position];
    return rules::ruleColumnText(rule, rules::RuleColumn::ApplyToTraffic) + " " +
           rules::ruleColumnText(rule, rules::RuleColumn::Protocol) + " " +
           rules::ruleColumnText(rule, rules::RuleColumn::DstPortRange);
}

// "3 connections, 3 answered", "1 connection, 0 answered".
std::string countsText(std::uint64_t connections, std::uint64_t answered) {
    return std::to_string(connections) + (connections == 1 ? " connection, " : " connections, ") +
           std::to_string(answered) + " answered";
}

// One record of the advice for status --json: the rules it concerns by
// number with a rule file, else its ports as [first, last] pairs.
std::string adviceJson(const driver::FirewallAdvice& record, const rules::RuleSet* ruleSet) {
    using Family = driver::FirewallAdvice::Family;
    using Hook = driver::FirewallAdvice::Hook;
    std::string text = "{";
    if (ruleSet != nullptr) {
        text += "\"rules\": [";
        const std::vector<std::uint32_t> numbers = driver::rulesNamedByAdvice(record, *ruleSet);
        for (std::size_t k = 0; k < numbers.size(); ++k)
            text += (k > 0 ? ", " : "") + std::to_string(numbers[k]);
    } else {
        text += "\"ports\": [";
        for (std::size_t k = 0; k < record.ports.size(); ++k) {
            text += std::string(k > 0 ? ", " : "") + "[" + std::to_string(record.ports[k].first) +
                    ", " + std::to_string(record.ports[k].last) + "]";
        }
    }
    const char* family = record.family == Family::Legacy ? "legacy"
                         : record.family == Family::Inet ? "inet"
                         : record.family == Family::Ip6  ? "ip6"
                                                         : "ip";
    const std::string hook = record.hook == Hook::None
                                 ? "null"
                                 : "\"" + std::string(driver::hookName(record.hook)) + "\"";
    text += std::string("], \"direction\": \"") + (record.outgoing ? "outgoing" : "incoming") +
            "\", \"protocol\": \"" + (record.tcp ? "tcp" : "udp") + "\", \"family\": \"" + family +
            "\", \"table\": " + jsonString(record.table) +
            ", \"chain\": " + jsonString(record.chain) + ", \"hook\": " + hook +
            ", \"reason\": " + jsonString(record.reason) + "}";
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
    TerminalPresence presence(err);
    watcher.setPresenceSink(&presence);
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
        case driver::ApplyResult::AnswerLost:
            // Neither a success nor a failure: a status of its own.
            printMessage(*outcome.message, err);
            return kExitAnswerLost;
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
    std::optional<std::string> ruleFile;
    bool json = false;
    // With a rule file: the notifications its programs are compiled with, as
    // kestrunctl apply compiles them.
    compiler::NotificationToggles toggles = RuleCommandOptions{}.toggles;
    bool notifyGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--json") {
            json = true;
        } else if (arg.starts_with("--notify")) {
            const std::optional<std::string_view> value = optionValue(args, i, "--notify");
            if (!value) {
                err << "kestrunctl: --notify needs a list\n";
                return kExitUsage;
            }
            const std::optional<compiler::NotificationToggles> parsed = parseNotify(*value, err);
            if (!parsed) return kExitUsage;
            toggles = *parsed;
            notifyGiven = true;
        } else if (arg.starts_with('-') || ruleFile) {
            err << "kestrunctl: status takes a rule file, --notify and --json, nothing else\n";
            return kExitUsage;
        } else {
            ruleFile = std::string(arg);
        }
    }
    if (notifyGiven && !ruleFile) {
        err << "kestrunctl: --notify needs a rule file to compile\n";
        return kExitUsage;
    }
    // Fresh id counters, as kestrunctl apply compiles the file.
    rules::RuleSet ruleSet;
    if (ruleFile && !loadAsFreshStart(*ruleFile, ruleSet, err)) return kExitFailure;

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
    const std::string driverJson = "{\"socket\": " + jsonString(socketOf(channel)) +
                                   ", \"interface\": \"" + hex +
                                   "\", \"compatible\": " + (compatible ? "true" : "false") + "}";
    if (!json) {
        (compatible ? out : err) << socketOf(channel) << ": driver interface " << hex << " ("
                                 << dottedVersion(version) << "), "
                                 << (compatible ? "compatible" : "not compatible with this Kestrun")
                                 << '\n';
    }
    if (!compatible) {
        if (json) {
            out << "{\"driver\": " << driverJson
                << ", \"in_force\": null, \"reason\": null, \"rules\": [], \"ports\": [], "
                   "\"warnings\": [], \"file_in_force\": null}\n";
        }
        return kExitFailure;
    }
    const std::optional<std::string> notInForce = device.queryNotInForce();
    if (notInForce && !json) {
        err << socketOf(channel) << ": the rules are not in force: " << *notInForce << '\n';
    }
    const std::uint64_t features = device.queryFeatures();
    // Whether the rule file's programs are those in force: what the driver
    // took has the digests of the requests the file compiles to, and the
    // driver says they are in force. Nothing from a driver that keeps no
    // digests, or whose answer fails.
    std::optional<bool> fileInForce;
    if (ruleFile && (features & driver::kFeatureProgramDigests) != 0) {
        if (const std::optional<driver::ProgramDigests> held = device.queryDigests()) {
            const std::optional<driver::ProgramDigests> compiled =
                driver::digestsOfRules(ruleSet, toggles);
            fileInForce = !notInForce && compiled && *compiled == *held;
        }
    }
    if (fileInForce && !json) {
        out << socketOf(channel) << ": " << *ruleFile << ": "
            << (*fileInForce ? "in force" : "not in force") << '\n';
    }
    // Which other firewalls may drop the connections of the rules in force.
    // Advice only, so the exit code stays what the lines above made it.
    std::vector<driver::FirewallAdvice> advice;
    if ((features & driver::kFeatureAdvice) != 0) {
        if (auto answered = device.queryAdvice()) advice = std::move(*answered);
    }
    if (!json) {
        // By port: the driver does not know the rule file's numbers.
        for (const std::string& line : driver::firewallPortLines(advice))
            out << socketOf(channel) << ": " << line << '\n';
    }
    std::vector<driver::PortCount> ports;
    if ((features & driver::kFeatureCounts) != 0) {
        if (auto counted = device.queryCounts()) ports = std::move(*counted);
    }
    const std::vector<driver::RuleCount> byRule =
        ruleFile ? driver::countsByRule(ruleSet, ports) : std::vector<driver::RuleCount>{};

    if (!json) {
        if ((features & driver::kFeatureCounts) == 0) {
            // A driver that does not count: nothing to say.
        } else if (ruleFile) {
            for (const driver::RuleCount& count : byRule) {
                const std::size_t position = *ruleSet.findById(count.rule);
                out << "Rule " << count.rule << " (" << ruleHeading(ruleSet, position)
                    << "): " << countsText(count.connections, count.answered) << '\n';
            }
        } else {
            for (const driver::PortCount& port : ports) {
                out << (port.outgoing ? "Outgoing " : "Incoming ") << (port.tcp ? "TCP " : "UDP ")
                    << port.port << ": " << countsText(port.connections, port.answered) << '\n';
            }
        }
        return notInForce ? kExitFailure : kExitOk;
    }

    std::string text =
        "{\"driver\": " + driverJson + ", \"in_force\": " + (notInForce ? "false" : "true") +
        ", \"reason\": " + (notInForce ? jsonString(*notInForce) : "null") + ", \"rules\": [";
    for (std::size_t k = 0; k < byRule.size(); ++k) {
        text += std::string(k > 0 ? ", " : "") + "{\"rule\": " + std::to_string(byRule[k].rule) +
                ", \"connections\": " + std::to_string(byRule[k].connections) +
                ", \"answered\": " + std::to_string(byRule[k].answered) + "}";
    }
    text += "], \"ports\": [";
    for (std::size_t k = 0; k < ports.size(); ++k) {
        text += std::string(k > 0 ? ", " : "") + "{\"protocol\": \"" +
                (ports[k].tcp ? "tcp" : "udp") + "\", \"direction\": \"" +
                (ports[k].outgoing ? "outgoing" : "incoming") +
                "\", \"port\": " + std::to_string(ports[k].port) +
                ", \"connections\": " + std::to_string(ports[k].connections) +
                ", \"answered\": " + std::to_string(ports[k].answered) + "}";
    }
    text += "], \"warnings\": [";
    for (std::size_t k = 0; k < advice.size(); ++k) {
        text +=
            std::string(k > 0 ? ", " : "") + adviceJson(advice[k], ruleFile ? &ruleSet : nullptr);
    }
    text += "], \"file_in_force\": ";
    text += !fileInForce ? "null" : *fileInForce ? "true" : "false";
    out << text << "}\n";
    return notInForce ? kExitFailure : kExitOk;
}

}  // namespace kestrun::cli
