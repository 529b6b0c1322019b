// Connections counted by the port they were made to: how many a program in
// force translated, and how many of those the other end answered.
//
// The count query (0x2240F8) answers them: u32 the number of records, then
// each record of 20 bytes: u8 protocol (6 TCP, 17 UDP), u8 direction (0
// outgoing, 1 incoming), u16 the destination port as the connection was
// made (before translation), u64 connections translated, u64 of those
// answered. Little-endian, in protocol, direction and port order; only ports
// with a connection counted. The counts of a program table start again from
// 0 whenever its program changes.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "common/mutex.h"
#include "halvorn/program/interpreter.h"

namespace halvorn {

struct PortCount {
    Protocol protocol = Protocol::Tcp;
    Direction direction = Direction::Outgoing;
    std::uint16_t port = 0;
    std::uint64_t connections = 0;
    std::uint64_t answered = 0;
    bool operator==(const PortCount&) const = default;
};

inline constexpr std::size_t kPortCountSize = 20;

std::vector<std::uint8_t> encodePortCounts(const std::vector<PortCount>& counts);

// The counts of simulated connections (the sim backend): a simulated
// connection that a program translates counts as made and answered, the
// simulation standing for both of its ends. Any thread.
class SimulatedCounts {
  public:
    void count(const Connection& connection, const Outcome& outcome) EXCLUDES(mutex_);
    // A new program for the table: its counts start again.
    void reset(Table table) EXCLUDES(mutex_);
    std::vector<PortCount> counts() const EXCLUDES(mutex_);

  private:
    using Key = std::tuple<Protocol, Direction, std::uint16_t>;
    mutable kestrun::Mutex mutex_;
    std::map<Key, std::uint64_t> counts_ GUARDED_BY(mutex_);
};

}  // namespace halvorn
