/*
 * Turns the daemon's arguments into a CommandLine, touching neither files nor the environment. The
 * first argument alone picks the simulate or take-down parser; anything else is parsed as options
 * for serving. Each parser walks the arguments once with an ArgReader, whose position moves on
 * when an option takes the following argument as its value. The first mistake ends the parse with
 * a Usage status, and --help ends it at once with whatever follows unread. Rules that tie one
 * serving option to another are checked after the walk, so the order of options does not matter.
 */
#include "halvorn/service/options.h"

#include <charconv>

#include "halvorn/program/simulate_request.h"

namespace halvorn {
namespace {

// Walks the arguments, splitting "--name=value" and "--name value".
class ArgReader {
  public:
    // Keeps a reference, so the vector must outlive the reader. The subcommand parsers pass 1 to
    // step over their own name.
    explicit ArgReader(const std::vector<std::string>& args, std::size_t from = 0)
        : args_(args), next_(from) {}

    bool done() const { return next_ >= args_.size(); }
    const std::string& peek() const { return args_[next_]; }
    // Neither this nor peek() checks the range: call them only while done() is false.
    std::string take() { return args_[next_++]; }

    struct Option {
        std::string name;
        std::string value;  // empty for an option that carries none
    };

    // For an argument that starts with "--": its name, and its value when the
    // option carries one. Usage when a value is missing, or given to an
    // option that takes none.
    Result<Option> option(const std::string& arg, bool needsValue) {
        // Only the first '=' splits, so "--state-dir=a=b" has the value "a=b". Without one, find()
        // gives npos and substr() keeps the whole argument as the name.
        const std::size_t eq = arg.find('=');
        Option parsed{arg.substr(0, eq), {}};
        if (!needsValue) {
            if (eq != std::string::npos) {
                return Status::Usage("option " + parsed.name + " takes no value");
            }
            return parsed;
        }
        if (eq != std::string::npos) {
            parsed.value = arg.substr(eq + 1);
        } else if (!done()) {
            // The next argument is taken whatever it looks like: "--group --flush-on-exit" names a
            // group "--flush-on-exit" and sets no flag.
            parsed.value = take();
        }
        // Catches three cases at once: "--group=", an empty argument after "--group", and
        // "--group" as the last argument.
        if (parsed.value.empty()) return Status::Usage("option " + parsed.name + " needs a value");
        return parsed;
    }

  private:
    const std::vector<std::string>& args_;
    std::size_t next_;
};

std::string optionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

std::optional<std::uint64_t> parseHex64(std::string text) {
    // from_chars takes no "0x" in base 16, so the prefix is cut off first. A bare "0x" is too
    // short for the cut and fails below, where the parse stops at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    // Counted without the prefix: 16 hex digits are exactly 64 bits, so the value cannot overflow.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The end must be reached as well, or "12zz" would pass as 0x12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parsePort(const std::string& text) {
    // Five digits reach at most 99999, which fits an unsigned; the range check below then refuses
    // 65536 and up. Leading zeros count towards the five, so "00080" is 80 but "000080" is
    // refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

Status error(std::string message) { return Status::Usage(std::move(message)); }

Result<CommandLine> parseSimulate(const std::vector<std::string>& args) {
    CommandLine line;
    line.kind = CommandLine::Kind::Simulate;
    // Collected here and read after the loop, so options may stand before, between or after the
    // positional arguments.
    std::vector<std::string> positional;
    ArgReader reader(args, 1);
    while (!reader.done()) {
        const std::string arg = reader.take();
        if (arg == "--help") {
            line.kind = CommandLine::Kind::Help;
            return line;
        }
        // rfind() from position 0 tests the start of the argument only. A single dash does not
        // make an option: "-1" is kept as a positional argument and judged later by its place.
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        // Checked before option() is called, so that an unknown name is reported as such and not
        // as a missing value.
        if (optionName(arg) != "--device-dir" && optionName(arg) != "--on")
            return error("unknown option " + optionName(arg));
        Result<ArgReader::Option> option = reader.option(arg, true);
        if (!option.ok()) return option.status();
        if (optionName(arg) == "--on") {
            // The interface the connection arrives on or leaves by.
            const std::string& name = option.value().value;
            // Linux interface names hold at most 15 bytes before the terminator. The explicit
            // length of 9 keeps the final NUL in the set of refused characters; without it the
            // string would end before that NUL.
            const bool named =
                !name.empty() && name.size() <= 15 && name != "." && name != ".." &&
                name.find_first_of(std::string("/: \t\n\v\f\r\0", 9)) == std::string::npos;
            if (!named) return error("interface " + name + " is not an interface name");
            line.simulate.connection.interfaceName = name;
        } else {
            line.simulate.deviceDir = option.value().value;
        }
    }
    // From here on positional[0] to positional[2] exist; the peer is the only one that may be
    // absent.
    if (positional.size() < 3 || positional.size() > 4) {
        return error("simulate needs tcp|udp outgoing|incoming PORT [PEER]");
    }
    Connection& c = line.simulate.connection;
    if (positional[0] == "tcp") {
        c.protocol = Protocol::Tcp;
    } else if (positional[0] == "udp") {
        c.protocol = Protocol::Udp;
    } else {
        return error("protocol " + positional[0] + " is neither tcp nor udp");
    }
    if (positional[1] == "outgoing") {
        c.direction = Direction::Outgoing;
    } else if (positional[1] == "incoming") {
        c.direction = Direction::Incoming;
    } else {
        return error("direction " + positional[1] + " is neither outgoing nor incoming");
    }
    const auto port = parsePort(positional[2]);
    if (!port) return error("port " + positional[2] + " is not a number from 0 to 65535");
    c.port = *port;
    // Stands when no PEER is given; a fourth argument replaces it below.
    c.peer = kDefaultPeer;
    if (positional.size() == 4) {
        const auto peer = parseIpv4(positional[3]);
        // IPv6 is tried only once IPv4 has failed, so at most one of the two holds a value.
        const auto peer6 = peer ? std::nullopt : parseIpv6(positional[3]);
        if (!peer && !peer6)
            return error("peer " + positional[3] + " is not a dotted IPv4 address");
        // For an IPv6 peer this puts 0 in place of the default, and peer6 carries the address. For
        // an IPv4 peer, peer6 is left empty.
        c.peer = peer.value_or(0);
        c.peer6 = peer6;
    }
    return line;
}

Result<CommandLine> parseTakeDown(const std::vector<std::string>& args) {
    CommandLine line;
    line.kind = CommandLine::Kind::TakeDown;
    ArgReader reader(args, 1);
    while (!reader.done()) {
        const std::string arg = reader.take();
        // Take-down has no positional arguments, so whatever lacks the dashes is an error, unlike
        // in parseSimulate().
        if (arg.rfind("--", 0) != 0) return error("take-down takes no argument " + arg);
        const std::string name = optionName(arg);
        if (name == "--help") {
            // Called only for its check: "--help=x" is refused because the option takes no value.
            if (Result<ArgReader::Option> flag = reader.option(arg, false); !flag.ok())
                return flag.status();
            line.kind = CommandLine::Kind::Help;
            return line;
        }
        if (name != "--state-dir") return error("unknown option " + name);
        Result<ArgReader::Option> option = reader.option(arg, true);
        if (!option.ok()) return option.status();
        line.takeDown.stateDir = option.value().value;
    }
    return line;
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    // Only the first place counts: in "--backend nft simulate" the last word reaches the loop
    // below and is refused as an unexpected argument.
    if (!args.empty() && args[0] == "simulate") return parseSimulate(args);
    if (!args.empty() && args[0] == "take-down") return parseTakeDown(args);
    CommandLine line;
    line.kind = CommandLine::Kind::Serve;
    ArgReader reader(args);
    while (!reader.done()) {
        const std::string arg = reader.take();
        if (arg.rfind("--", 0) != 0) return error("unexpected argument " + arg);
        const std::string name = optionName(arg);
        // Options without a value go first, because option() has to be told which kind it reads;
        // with true, "--flush-on-exit" would swallow the argument after it.
        if (name == "--help" || name == "--flush-on-exit") {
            if (Result<ArgReader::Option> flag = reader.option(arg, false); !flag.ok())
                return flag.status();
            if (name == "--help") {
                line.kind = CommandLine::Kind::Help;
                return line;
            }
            line.serve.flushOnExit = true;
            continue;
        }
        // This list and the chain below must agree: a name added here without a branch of its own
        // would fall to the last else and be read as an interface version.
        if (name != "--backend" && name != "--device-dir" && name != "--interface-version" &&
            name != "--state-dir" && name != "--group" && name != "--log-group") {
            return error("unknown option " + name);
        }
        Result<ArgReader::Option> option = reader.option(arg, true);
        if (!option.ok()) return option.status();
        const std::string& value = option.value().value;
        if (name == "--backend") {
            if (value == "sim") {
                line.serve.backend = BackendKind::Sim;
            } else if (value == "nft") {
                line.serve.backend = BackendKind::Nft;
            } else {
                return error("unknown backend " + value + " (the backends are sim and nft)");
            }
        } else if (name == "--device-dir") {
            line.serve.deviceDir = value;
        } else if (name == "--state-dir") {
            line.serve.stateDir = value;
        } else if (name == "--group") {
            line.serve.group = value;
        } else if (name == "--log-group") {
            // A log group has the same range as a port, 0 to 65535, so the same parser serves.
            const auto group = parsePort(value);
            if (!group) return error("log group " + value + " is not a number from 0 to 65535");
            line.serve.logGroup = *group;
        } else {
            // Only --interface-version is left by now, as the list above let no other name
            // through.
            const auto version = parseHex64(value);
            if (!version)
                return error("interface version " + value + " is not up to 16 hex digits");
            line.serve.interfaceVersion = *version;
        }
    }
    // Waits until the loop is over, since "--flush-on-exit --backend nft" is valid although the
    // flag comes before the backend it needs.
    if (line.serve.flushOnExit && line.serve.backend != BackendKind::Nft)
        return error("--flush-on-exit needs --backend nft");
    if (line.serve.logGroup && line.serve.backend != BackendKind::Nft)
        return error("--log-group needs --backend nft");
    // serve() dereferences stateDir for the nft backend without a test and relies on this default.
    // With the sim backend it stays unset unless the option was given.
    if (line.serve.backend == BackendKind::Nft && !line.serve.stateDir)
        line.serve.stateDir = kDefaultNftStateDir;
    return line;
}

std::filesystem::path resolveDeviceDir(const std::optional<std::filesystem::path>& option,
                                       const char* environment) {
    // The option wins over the environment, and the environment over the built-in default. A
    // variable that is set but empty counts as unset.
    if (option) return *option;
    if (environment != nullptr && *environment != '\0') return environment;
    return kDefaultDeviceDir;
}

std::string usageText() {
    // The defaults and choices are typed out here, not built from the constants, so a change to
    // one of those, or to an option above, has to be repeated in this text.
    return "usage: halvornd [--backend sim|nft] [--device-dir DIR] [--interface-version HEX]\n"
           "                [--state-dir DIR] [--group NAME] [--flush-on-exit] [--log-group N]\n"
           "       halvornd simulate [--device-dir DIR] tcp|udp outgoing|incoming PORT [PEER]\n"
           "       halvornd take-down [--state-dir DIR]\n"
           "\n"
           "Serves the device socket DIR/Halvorn in the foreground until SIGINT or SIGTERM.\n"
           "  --backend sim|nft        where programs take effect: sim runs simulated\n"
           "                           connections, nft puts them in the kernel's NAT\n"
           "  --device-dir DIR         folder of the socket; default $HALVORN_DEVICE_DIR,\n"
           "                           else /run/halvorn\n"
           "  --interface-version HEX  answer to the version query; default 0x0004002700000000\n"
           "  --state-dir DIR          keep accepted program requests in DIR and restore them\n"
           "                           at start; with nft, default /var/lib/halvorn\n"
           "  --group NAME             members of the group may use the device too; the\n"
           "                           socket is then 0660 to that group\n"
           "  --flush-on-exit          nft: remove the nft table when stopped (it is left\n"
           "                           in force otherwise)\n"
           "  --log-group N            nft: the nfnetlink_log group that tells halvornd of\n"
           "                           the connections alerts watch; default 5327\n"
           "simulate runs one connection through the programs in force and prints what they\n"
           "did; PEER is a dotted IPv4 address, default 198.18.0.1.\n"
           "  --on INTERFACE           simulate: the interface the connection arrives on\n"
           "                           (incoming) or leaves by (outgoing); with it, or an\n"
           "                           IPv6 PEER, the long simulate request is sent\n"
           "take-down removes the nft backend's tables from the kernel and puts the\n"
           "forwarding switches back as the state folder DIR (default /var/lib/halvorn)\n"
           "recorded them; it refuses while a halvornd serves them.\n";
}

}  // namespace halvorn
