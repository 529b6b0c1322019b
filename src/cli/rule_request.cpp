#include "cli/rule_request.h"

#include <string>
#include <variant>

#include "cli/cli_support.h"
#include "rules/port_text.h"

namespace kestrun::cli {

namespace {

// As many digits as parsePortSpan takes: a port may be written with leading
// zeros up to them.
constexpr std::size_t kPortDigitsAtMost = 10;

// The options that may be given once, and whether each was.
struct Seen {
    bool direction = false;
    bool ports = false;
    bool target = false;
    bool address = false;
    bool interfaceName = false;
    bool name = false;
};

// Reads the arguments of one command, whose name starts its messages.
class RuleArguments {
  public:
    RuleArguments(std::span<const std::string_view> args, std::string_view command,
                  std::ostream& err)
        : args_(args), command_(command), err_(err) {}

    // Reads args[i] into request; false on a usage error.
    bool read(std::size_t& i, NewRuleRequest& request, Seen& seen);

  private:
    bool readOption(std::size_t& i, NewRuleRequest& request, Seen& seen);

    // The value of the option at args[i] (see optionValue); prints what is
    // missing when there is none.
    std::optional<std::string_view> requiredValue(std::size_t& i, std::string_view name,
                                                  std::string_view what) {
        const std::optional<std::string_view> value = optionValue(args_, i, name);
        if (!value) err_ << "kestrunctl: " << command_ << ": " << name << " needs " << what << '\n';
        return value;
    }

    // The same for a value that may not be empty either.
    std::optional<std::string_view> textValue(std::size_t& i, std::string_view name,
                                              std::string_view what) {
        std::optional<std::string_view> value = optionValue(args_, i, name);
        if (!value || value->empty()) {
            err_ << "kestrunctl: " << command_ << ": " << name << " needs " << what << '\n';
            return std::nullopt;
        }
        return value;
    }

    bool setOnce(bool& seen, std::string_view what) {
        if (seen) {
            err_ << "kestrunctl: " << command_ << ": give " << what << " once\n";
            return false;
        }
        seen = true;
        return true;
    }

    bool refuse(std::string_view reason) {
        err_ << "kestrunctl: " << command_ << ": " << reason << '\n';
        return false;
    }

    std::span<const std::string_view> args_;
    std::string_view command_;
    std::ostream& err_;
};

bool RuleArguments::read(std::size_t& i, NewRuleRequest& request, Seen& seen) {
    const std::string_view arg = args_[i];
    if (arg == "--incoming" || arg == "--outgoing") {
        request.outgoing = arg == "--outgoing";
        return setOnce(seen.direction, "--incoming or --outgoing");
    }
    if (arg.starts_with("--tcp") || arg.starts_with("--udp")) {
        const std::string_view name = arg.substr(0, 5);
        const std::optional<std::string_view> value = requiredValue(i, name, "the ports, N or N-M");
        if (!value) return false;
        const std::optional<PortSpan> ports = parsePortSpan(*value);
        if (!ports) {
            return refuse("'" + std::string(*value) + "' is not a port (N) or a port range (N-M)");
        }
        request.tcp = name == "--tcp";
        request.ports = *ports;
        return setOnce(seen.ports, "--tcp or --udp");
    }
    if (arg.starts_with("--to")) {
        const std::optional<std::string_view> value =
            requiredValue(i, "--to", "a port P or a range P-Q");
        if (!value) return false;
        const std::optional<PortSpan> target = parsePortSpan(*value);
        if (!target) {
            return refuse("'" + std::string(*value) + "' is not a port (P) or a port range (P-Q)");
        }
        request.target = *target;
        return setOnce(seen.target, "--to");
    }
    if (arg.starts_with("--address")) {
        const std::optional<std::string_view> value =
            requiredValue(i, "--address", "an IPv4 or IPv6 address");
        if (!value) return false;
        // Any address is read here; one the editor refuses is refused with
        // the editor's other checks, in its words.
        request.address = rules::readTargetAddress(*value);
        if (!request.address) {
            return refuse("'" + std::string(*value) + "' is not an IPv4 or IPv6 address");
        }
        return setOnce(seen.address, "--address");
    }
    if (arg == "--reflection") {
        request.reflection = true;
        return true;
    }
    if (arg == "--disabled") {
        request.disabled = true;
        return true;
    }
    return readOption(i, request, seen);
}

// The rule's options.
bool RuleArguments::readOption(std::size_t& i, NewRuleRequest& request, Seen& seen) {
    const std::string_view arg = args_[i];
    rules::RuleOptions& options = request.options;
    if (arg.starts_with("--from")) {
        const std::optional<std::string_view> value =
            requiredValue(i, "--from", "an address or a network, such as 198.18.0.0/15");
        if (!value) return false;
        std::variant<rules::SourceNetwork, std::string> source = rules::parseSourceNetwork(*value);
        if (const std::string* reason = std::get_if<std::string>(&source)) return refuse(*reason);
        options.sources.push_back(std::get<rules::SourceNetwork>(source));
        return true;
    }
    if (arg.starts_with("--interface")) {
        const std::optional<std::string_view> value =
            textValue(i, "--interface", "an interface name, such as eth0");
        if (!value) return false;
        if (const std::string reason = rules::interfaceNameRefusal(*value); !reason.empty()) {
            return refuse(reason);
        }
        options.interfaceName = *value;
        return setOnce(seen.interfaceName, "--interface");
    }
    if (arg.starts_with("--name")) {
        const std::optional<std::string_view> value = textValue(i, "--name", "a name");
        if (!value) return false;
        if (const std::string reason = rules::ruleNameRefusal(*value); !reason.empty()) {
            return refuse("--name: " + reason);
        }
        options.name = *value;
        return setOnce(seen.name, "--name");
    }
    if (arg == "--keep-client-address") {
        options.keepClientAddress = true;
        return true;
    }
    return refuse("unknown argument '" + std::string(arg) + "'");
}

}  // namespace

std::optional<PortSpan> parsePortSpan(std::string_view text) {
    const rules::PortRangeReading range = rules::readPortRange(text, '-', kPortDigitsAtMost);
    if (!range.ok()) return std::nullopt;
    return PortSpan{range.first, range.last, range.single};
}

std::optional<NewRuleRequest> parseNewRule(std::span<const std::string_view> args,
                                           std::string_view command, std::ostream& err) {
    NewRuleRequest request;
    Seen seen;
    RuleArguments reader(args, command, err);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!reader.read(i, request, seen)) return std::nullopt;
    }
    if (!seen.direction || !seen.ports || !seen.target) {
        err << "kestrunctl: " << command
            << " needs --incoming or --outgoing, --tcp or --udp with the ports, and --to\n";
        return std::nullopt;
    }
    if (request.options.keepClientAddress && !request.address) {
        err << "kestrunctl: " << command
            << ": --keep-client-address needs --address: only connections sent on to another "
               "computer can keep the client's address\n";
        return std::nullopt;
    }
    // Each field was checked as it was read; what is left is their number.
    if (const std::string reason = rules::ruleOptionsRefusal(request.options, request.outgoing);
        !reason.empty()) {
        err << "kestrunctl: " << command << ": " << reason << '\n';
        return std::nullopt;
    }
    return request;
}

rules::ForwardingRule ruleFor(const NewRuleRequest& request, std::uint32_t id) {
    rules::ForwardingRule rule;
    rule.ruleId = id;
    rule.enabled = request.disabled ? 0 : 1;
    rule.isTcp = request.tcp ? 1 : 0;
    rule.firstPort = request.ports.first;
    rule.lastPort = request.ports.last;
    rule.translateFirstPort = request.target.first;
    rule.singlePort = request.target.single ? 1 : 0;
    rule.outgoing = request.outgoing ? 1 : 0;
    rule.reflection = request.reflection ? 1 : 0;
    return rule;
}

}  // namespace kestrun::cli
