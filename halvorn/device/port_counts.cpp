#include "halvorn/device/port_counts.h"

#include "common/le_bytes.h"

namespace halvorn {

std::vector<std::uint8_t> encodePortCounts(const std::vector<PortCount>& counts) {
    std::vector<std::uint8_t> out(4 + counts.size() * kPortCountSize);
    kestrun::le::putU32(out.data(), static_cast<std::uint32_t>(counts.size()));
    std::uint8_t* at = out.data() + 4;
    for (const PortCount& c : counts) {
        at[0] = c.protocol == Protocol::Tcp ? 6 : 17;
        at[1] = c.direction == Direction::Incoming ? 1 : 0;
        kestrun::le::putU16(at + 2, c.port);
        kestrun::le::putU64(at + 4, c.connections);
        kestrun::le::putU64(at + 12, c.answered);
        at += kPortCountSize;
    }
    return out;
}

void SimulatedCounts::count(const Connection& connection, const Outcome& outcome) {
    if (!outcome.translatedPort && !outcome.reflected && !outcome.target) return;
    kestrun::MutexLock lock(&mutex_);
    ++counts_[{connection.protocol, connection.direction, connection.port}];
}

void SimulatedCounts::reset(Table table) {
    const Protocol protocol = table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    kestrun::MutexLock lock(&mutex_);
    std::erase_if(counts_, [&](const auto& entry) { return std::get<0>(entry.first) == protocol; });
}

std::vector<PortCount> SimulatedCounts::counts() const {
    kestrun::MutexLock lock(&mutex_);
    std::vector<PortCount> out;
    for (const auto& [key, connections] : counts_) {
        const auto& [protocol, direction, port] = key;
        out.push_back({protocol, direction, port, connections, connections});
    }
    return out;
}

}  // namespace halvorn
