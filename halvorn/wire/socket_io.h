// Blocking whole-buffer reads and writes on a connected stream socket.
//
// All retry on EINTR and short transfers and report anything else (end of
// stream, an error, a shutdown() from another thread) as a failure. Writes use
// MSG_NOSIGNAL, so a vanished peer is an error, never a SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace halvorn {

bool readExact(int fd, std::span<std::uint8_t> buffer);
// Waits for at least one byte and reads what is there, up to buffer.size()
// (not 0); nothing at the end of the stream or on an error.
std::optional<std::size_t> readSome(int fd, std::span<std::uint8_t> buffer);
bool writeAll(int fd, std::span<const std::uint8_t> bytes);
// Whether the peer has closed the connection, or shut down its sending side,
// or the connection failed; reads nothing and never waits.
bool peerHasHungUp(int fd);

}  // namespace halvorn
