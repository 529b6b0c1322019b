/*
 * Builds an event stream's device path from its number.
 */
#include "driver/control_codes.h"

#include <cstdio>

namespace kestrun::driver {

std::string eventStreamPath(std::uint32_t streamId) {
    // Room for eight hex digits and the terminating zero.
    char number[9];
    std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(streamId));
    std::string path(kDevicePath);
    path += '\\';
    path += number;
    return path;
}

}  // namespace kestrun::driver
