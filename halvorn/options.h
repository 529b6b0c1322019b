// halvornd's command line.
//
//   halvornd [--backend sim] [--device-dir DIR] [--interface-version HEX] [--state-dir DIR]
//   halvornd simulate [--device-dir DIR] tcp|udp outgoing|incoming PORT [PEER]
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

#include "halvorn/device.h"
#include "halvorn/interpreter.h"

namespace halvorn {

inline constexpr const char* kDefaultDeviceDir = "/run/halvorn";
inline constexpr std::uint32_t kDefaultPeer = 0xC6120001;  // 198.18.0.1

struct ServeOptions {
    std::optional<std::filesystem::path> deviceDir;
    std::uint64_t interfaceVersion = kDefaultInterfaceVersion;
    std::optional<std::filesystem::path> stateDir;
};

struct SimulateOptions {
    std::optional<std::filesystem::path> deviceDir;
    Connection connection;
};

struct CommandLine {
    enum class Kind { Serve, Simulate, Help, Error };
    Kind kind = Kind::Error;
    ServeOptions serve;
    SimulateOptions simulate;
    std::string error;  // one line, for Kind::Error
};

// `args` without the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The option, else $HALVORN_DEVICE_DIR when set and not empty, else /run/halvorn.
std::filesystem::path resolveDeviceDir(const std::optional<std::filesystem::path>& option,
                                       const char* environment);

std::string usageText();

}  // namespace halvorn
