// halvornd's command line.
//
//   halvornd [--backend sim|nft] [--device-dir DIR] [--interface-version HEX]
//            [--state-dir DIR] [--group NAME] [--flush-on-exit] [--log-group N]
//   halvornd simulate [--device-dir DIR] tcp|udp outgoing|incoming PORT [PEER]
//   halvornd take-down [--state-dir DIR]
//   halvornd --help
//
// Every option takes its value as the next argument or after "=". Parsing is
// pure: it reads the arguments only, never the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/device/device.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/status.h"

namespace halvorn {

inline constexpr const char* kDefaultDeviceDir = "/run/halvorn";
inline constexpr const char* kDefaultNftStateDir = "/var/lib/halvorn";
inline constexpr std::uint16_t kDefaultLogGroup = 5327;    // the alert watch's nflog group
inline constexpr std::uint32_t kDefaultPeer = 0xC6120001;  // 198.18.0.1

enum class BackendKind { Sim, Nft };

struct ServeOptions {
    BackendKind backend = BackendKind::Sim;
    std::optional<std::filesystem::path> deviceDir;
    std::uint64_t interfaceVersion = kDefaultInterfaceVersion;
    // With the nft backend, /var/lib/halvorn unless given.
    std::optional<std::filesystem::path> stateDir;
    std::optional<std::string> group;  // a group name, or a number
    bool flushOnExit = false;          // nft only: remove the nft table at stop
    // nft only: the nfnetlink_log group of the alert watch; kDefaultLogGroup unless given.
    std::optional<std::uint16_t> logGroup;
};

struct SimulateOptions {
    std::optional<std::filesystem::path> deviceDir;
    Connection connection;
};

// Takes the nft backend's tables out of the kernel, once no daemon serves them.
struct TakeDownOptions {
    std::filesystem::path stateDir = kDefaultNftStateDir;
};

struct CommandLine {
    enum class Kind { Serve, Simulate, TakeDown, Help };
    Kind kind = Kind::Serve;
    ServeOptions serve;
    SimulateOptions simulate;
    TakeDownOptions takeDown;
};

// `args` without the program name. Usage, with one line that says what is
// wrong, for a command line that does not parse.
Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// The option, else $HALVORN_DEVICE_DIR when set and not empty, else /run/halvorn.
std::filesystem::path resolveDeviceDir(const std::optional<std::filesystem::path>& option,
                                       const char* environment);

std::string usageText();

}  // namespace halvorn
