#include "halvorn/device/blockers.h"

#include <algorithm>

#include "common/le_bytes.h"

namespace halvorn {
namespace {

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFF);
    const std::size_t at = out.size();
    out.resize(at + 2 + length);
    kestrun::le::putU16(out.data() + at, static_cast<std::uint16_t>(length));
    std::copy_n(text.begin(), length, out.begin() + static_cast<std::ptrdiff_t>(at + 2));
}

}  // namespace

std::vector<std::uint8_t> encodeBlockers(const std::vector<Blocker>& blockers, bool allHooks) {
    std::vector<std::uint8_t> out(4);
    std::uint32_t records = 0;
    for (const Blocker& b : blockers) {
        if (!allHooks && (b.outgoing || b.hook > kHookForward)) continue;
        ++records;
        const std::uint8_t protocol = b.table == Table::Tcp ? 6 : 17;
        const std::uint8_t direction = b.outgoing ? 1 : 0;
        out.insert(out.end(), {b.family, b.hook, protocol, direction});
        putText(out, b.nftTable);
        putText(out, b.chain);
        putText(out, b.reason);
        const std::size_t count = std::min<std::size_t>(b.ports.size(), 0xFFFF);
        std::size_t at = out.size();
        out.resize(at + 2 + 4 * count);
        kestrun::le::putU16(out.data() + at, static_cast<std::uint16_t>(count));
        at += 2;
        for (std::size_t i = 0; i < count; ++i, at += 4) {
            kestrun::le::putU16(out.data() + at, b.ports[i].first);
            kestrun::le::putU16(out.data() + at + 2, b.ports[i].second);
        }
    }
    kestrun::le::putU32(out.data(), records);
    return out;
}

}  // namespace halvorn
