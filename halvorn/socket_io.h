// Blocking whole-buffer reads and writes on a connected stream socket.
//
// Both retry on EINTR and short transfers and report anything else (end of
// stream, an error, a shutdown() from another thread) as false. Writes use
// MSG_NOSIGNAL, so a vanished peer is an error, never a SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

bool readExact(int fd, std::span<std::uint8_t> buffer);
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace halvorn
