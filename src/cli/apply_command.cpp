// kestrunctl apply and kestrunctl status: the driver, from a terminal.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/cli_support.h"
#include "cli/commands.h"
#include "compiler/rule_records.h"
#include "driver/apply.h"
#include "driver/channel_unix.h"
#include "driver/control_codes.h"
#include "driver/driver_device.h"

namespace kestrun::cli {

namespace {

struct ApplyOptions {
    std::string ruleFile;
    compiler::NotificationToggles toggles{true, true, true};  // as on a first run
};

std::optional<ApplyOptions> parseApplyOptions(std::span<const std::string_view> args,
                                              std::ostream& err) {
    ApplyOptions options;
    bool haveFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.starts_with("--notify")) {
            std::optional<std::string_view> value = optionValue(args, i, "--notify");
            if (!value) {
                err << "kestrunctl: --notify needs a list\n";
                return std::nullopt;
            }
            std::optional<compiler::NotificationToggles> toggles = parseNotify(*value, err);
            if (!toggles) return std::nullopt;
            options.toggles = *toggles;
        } else if (arg.starts_with("-") && arg != "-") {
            err << "kestrunctl: apply: unknown option '" << arg << "'\n";
            return std::nullopt;
        } else if (!haveFile) {
            options.ruleFile = arg;
            haveFile = true;
        } else {
            err << "kestrunctl: apply takes one rule file\n";
            return std::nullopt;
        }
    }
    if (!haveFile) {
        err << "kestrunctl: apply needs a rule file\n";
        return std::nullopt;
    }
    return options;
}

// A message of the system, as its text stands, on a line of its own.
void printMessage(const FormattedMessage& message, std::ostream& stream) {
    stream << message.text;
    if (!message.text.ends_with('\n')) stream << '\n';
}

std::string socketOf(const driver::UnixDeviceChannel& channel) {
    return (channel.deviceDir() / "Halvorn").string();
}

void explainAbsentDevice(const driver::UnixDeviceChannel& channel, std::ostream& err) {
    err << "kestrunctl: no driver answers at " << socketOf(channel)
        << " (start halvornd, or set " << driver::kDeviceDirVariable << ")\n";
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

}  // namespace

int apply(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::optional<ApplyOptions> options = parseApplyOptions(args, err);
    if (!options) return kExitUsage;

    rules::RuleSet ruleSet;
    if (!loadRulesOrReport(options->ruleFile, ruleSet, err)) return kExitFailure;

    // Ids start at 0, as in a Kestrun that has just started: what the driver
    // receives is then exactly what "kestrunctl compile" writes.
    compiler::tcpIdCounter.store(0);
    compiler::udpIdCounter.store(0);

    driver::UnixDeviceChannel channel;
    driver::DriverDevice device(channel);
    device.open();
    driver::NoMonitor monitor;
    const driver::ApplyOutcome outcome =
        driver::applyRules(ruleSet, options->toggles, device, monitor);

    switch (outcome.result) {
        case driver::ApplyResult::Table1CompileFailed:
            reportDoesNotFit(options->ruleFile, compiler::Table::Tcp, err);
            return kExitCompileFailed;
        case driver::ApplyResult::Table2CompileFailed:
            reportDoesNotFit(options->ruleFile, compiler::Table::Udp, err);
            return kExitCompileFailed;
        case driver::ApplyResult::Applied:
            printMessage(*outcome.message, out);
            return kExitOk;
        case driver::ApplyResult::DeviceNotOpen:
            printMessage(*outcome.message, err);
            explainAbsentDevice(channel, err);
            return kExitFailure;
        case driver::ApplyResult::DriverIncompatible:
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
        printMessage(messages::kUnableToOpenDevice, err);
        explainAbsentDevice(channel, err);
        return kExitFailure;
    }
    const std::uint64_t version = device.queryVersion();
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%016llx", static_cast<unsigned long long>(version));
    const bool compatible = driver::isCompatibleDriverVersion(version);
    (compatible ? out : err) << socketOf(channel) << ": driver interface " << hex << " ("
                             << dottedVersion(version) << "), "
                             << (compatible ? "compatible" : "not compatible with this Kestrun")
                             << '\n';
    return compatible ? kExitOk : kExitFailure;
}

}  // namespace kestrun::cli
