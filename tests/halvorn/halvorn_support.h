// Test support for halvornd: the known-good vector requests, a writer of
// packed program requests made from a short list of records, a log sink
// that keeps its lines, and the names a failed expectation prints for a
// Status code.
//
// The writer lays out bytes from docs/formats.md on its own (blob pool, node
// pool, action pool, end to end from unit 0); it shares nothing with the
// daemon's decoder but the byte helpers.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/le_bytes.h"
#include "halvorn/program/status.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace halvorn::testing {

using Bytes = std::vector<std::uint8_t>;

using kestrun::testing::vectorNames;
using kestrun::testing::vectorRequest;

inline std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return kestrun::le::getU32(bytes.data() + at);
}
inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    kestrun::le::putU32(bytes.data() + at, value);
}

// Request offsets of the parts of a packed program, read from its header.
struct RequestMap {
    explicit RequestMap(const Bytes& request) : bytes(request) {}
    static constexpr std::size_t kProgram = 16;
    std::size_t poolStart(int pool) const { return get32(bytes, kProgram + 8 + 4 * pool); }
    std::size_t block(int pool) const { return kProgram + 32 + 8 * poolStart(pool); }
    std::size_t node(std::size_t i) const { return block(1) + 8 + 88 * i; }
    std::size_t action(std::size_t i) const { return block(2) + 8 + 56 * i; }
    const Bytes& bytes;
};

// The known-good one-incoming-tcp request with its action 9 sending port
// 8080 to 198.18.2.LAST:80 instead of this computer.
inline Bytes requestSendingTo(std::uint8_t last) {
    Bytes request = vectorRequest("one-incoming-tcp", 1);
    const std::size_t at = RequestMap(request).action(9);
    put32(request, at + 0x08, 23);
    request[at + 0x14] = 4;
    request[at + 0x18] = 198;
    request[at + 0x19] = 18;
    request[at + 0x1A] = 2;
    request[at + 0x1B] = last;
    return request;
}

// Records for the writer. Payload offsets are from the record's start.
struct NodeFields {
    std::uint32_t id = 0;
    std::uint32_t type = 3;
    bool entry = true;
    bool incoming = false;
    std::uint16_t firstPort = 0;
    std::uint16_t lastPort = 0;
    std::uint32_t firstActionId = 0;
    std::uint32_t actionCount = 0;
};

struct ActionFields {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::array<std::uint8_t, 56> bytes{};  // whole record; id and type are written over
};

inline ActionFields noAction(std::uint32_t id) { return {id, 0, {}}; }
inline ActionFields translate(std::uint32_t id, std::uint16_t port, bool single,
                              bool active = true) {
    ActionFields a{id, 20, {}};
    kestrun::le::putU16(a.bytes.data() + 0x10, port);
    a.bytes[0x12] = active ? 1 : 0;
    a.bytes[0x13] = single ? 1 : 0;
    return a;
}
inline ActionFields reflect(std::uint32_t id, std::uint32_t type = 22, bool on = true) {
    ActionFields a{id, type, {}};
    a.bytes[0x10] = on ? 1 : 0;
    return a;
}
inline ActionFields link(std::uint32_t id, std::uint32_t targetId, bool flag) {
    ActionFields a{id, 3, {}};
    kestrun::le::putU32(a.bytes.data() + 0x10, targetId);
    a.bytes[0x14] = flag ? 1 : 0;
    return a;
}
inline ActionFields report(std::uint32_t id, bool isLong, std::uint32_t streamId = 1010105) {
    ActionFields a{id, isLong ? 13u : 14u, {}};
    kestrun::le::putU32(a.bytes.data() + 0x10, streamId);
    return a;
}
inline ActionFields blobData(std::uint32_t id, std::uint32_t blobId) {
    ActionFields a{id, 4, {}};
    kestrun::le::putU32(a.bytes.data() + 0x10, blobId);
    return a;
}
inline ActionFields blobArgument(std::uint32_t id, std::uint32_t blobId) {
    ActionFields a{id, 11, {}};
    kestrun::le::putU32(a.bytes.data() + 0x14, blobId);
    return a;
}

// A blob: the 9-byte header and its data.
inline Bytes blob(std::uint32_t id, std::size_t length, bool live = true) {
    Bytes b(9 + length, 0xAB);
    b[0] = live ? 1 : 0;
    kestrun::le::putU32(b.data() + 1, id);
    kestrun::le::putU32(b.data() + 5, static_cast<std::uint32_t>(length));
    return b;
}

inline constexpr std::uint32_t kTcpTable = 1010104;
inline constexpr std::uint32_t kUdpTable = 1110105;

// A packed request: blob pool at unit 0, then the node pool, then the action
// pool, every capacity equal to its count.
inline Bytes buildRequest(std::uint32_t tableId, const std::vector<NodeFields>& nodes,
                          const std::vector<ActionFields>& actions, const Bytes& blobPool = {}) {
    const auto units = [](std::size_t bytes) { return (bytes + 15) / 8; };
    const std::size_t u0 = units(blobPool.size());
    const std::size_t u1 = units(nodes.size() * 88);
    const std::size_t u2 = units(actions.size() * 56);
    const std::size_t used = u0 + u1 + u2;
    Bytes r(16 + 32 + 8 * used, 0);
    put32(r, 0, tableId);
    put32(r, 4, 0xFFFFFFFF);
    put32(r, 8, static_cast<std::uint32_t>(32 + 8 * used));
    r[16] = 1;
    put32(r, 16 + 8, 0);
    put32(r, 16 + 12, static_cast<std::uint32_t>(u0));
    put32(r, 16 + 16, static_cast<std::uint32_t>(u0 + u1));
    put32(r, 16 + 20, static_cast<std::uint32_t>(used));
    put32(r, 16 + 24, static_cast<std::uint32_t>(used));
    const std::size_t b0 = 48;
    const std::size_t b1 = 48 + 8 * u0;
    const std::size_t b2 = 48 + 8 * (u0 + u1);
    put32(r, b0, static_cast<std::uint32_t>(blobPool.size()));
    put32(r, b0 + 4, static_cast<std::uint32_t>(blobPool.size()));
    std::copy(blobPool.begin(), blobPool.end(), r.begin() + static_cast<std::ptrdiff_t>(b0 + 8));
    put32(r, b1, static_cast<std::uint32_t>(nodes.size()));
    put32(r, b1 + 4, static_cast<std::uint32_t>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::size_t at = b1 + 8 + 88 * i;
        const NodeFields& n = nodes[i];
        put32(r, at + 0x14, n.id);
        put32(r, at + 0x18, n.type);
        r[at + 0x1E] = n.entry ? 1 : 0;
        put32(r, at + 0x20, n.firstActionId);
        put32(r, at + 0x24, n.actionCount);
        r[at + 0x30] = n.incoming ? 1 : 0;
        kestrun::le::putU16(r.data() + at + 0x32, n.firstPort);
        kestrun::le::putU16(r.data() + at + 0x34, n.lastPort);
    }
    put32(r, b2, static_cast<std::uint32_t>(actions.size()));
    put32(r, b2 + 4, static_cast<std::uint32_t>(actions.size()));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const std::size_t at = b2 + 8 + 56 * i;
        std::copy(actions[i].bytes.begin(), actions[i].bytes.end(),
                  r.begin() + static_cast<std::ptrdiff_t>(at));
        put32(r, at + 0x04, actions[i].id);
        put32(r, at + 0x08, actions[i].type);
    }
    return r;
}

// Keeps every log line; safe from any thread.
class CapturedLog {
  public:
    auto sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view text) const {
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::string text;
        for (const std::string& line : lines()) text += line + "\n";
        return text;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace halvorn::testing

namespace halvorn {

// A failed expectation on a code names it.
inline void PrintTo(Status::Code code, std::ostream* out) {
    static constexpr const char* kNames[] = {"Ok",    "Refused",  "IoError", "Corruption",
                                             "Usage", "NotFound", "InUse"};
    const auto index = static_cast<std::size_t>(code);
    *out << (index < std::size(kNames) ? kNames[index] : "an unknown code");
}

}  // namespace halvorn
