#include "halvorn/kernel/nft_elements.h"

#include <arpa/inet.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>

#include <array>
#include <cstring>
#include <utility>

namespace halvorn {
namespace {

using Data = std::pair<std::array<std::uint8_t, 2>, std::uint32_t>;

std::uint16_t bigEndian(std::uint16_t port) { return htons(port); }

NftSetElem element(std::uint16_t key, const void* data, std::uint32_t length, bool intervalEnd) {
    NftSetElem e(nftnl_set_elem_alloc());
    const std::uint16_t k = bigEndian(key);
    nftnl_set_elem_set(e.get(), NFTNL_SET_ELEM_KEY, &k, sizeof k);
    if (data != nullptr) nftnl_set_elem_set(e.get(), NFTNL_SET_ELEM_DATA, data, length);
    if (intervalEnd)
        nftnl_set_elem_set_u32(e.get(), NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    return e;
}

// The kernel's elements of an interval set: each interval's first port with
// its data, and the port after its last flagged as an end (none after 65535).
// An interval that begins where the one before ends still has that end: the
// kernel takes two starts in a row for an overlap. As nft does, a set whose
// first interval begins above 0 starts with an end at 0.
template <typename Element, typename DataOf>
std::vector<NftSetElem> intervalElements(const std::vector<Element>& elements, DataOf data) {
    std::vector<NftSetElem> out;
    if (!elements.empty() && elements.front().first != 0)
        out.push_back(element(0, nullptr, 0, true));
    for (const Element& e : elements) {
        const auto [bytes, length] = data(e);
        out.push_back(element(e.first, length != 0 ? bytes.data() : nullptr, length, false));
        if (e.last != 65535)
            out.push_back(element(static_cast<std::uint16_t>(e.last + 1), nullptr, 0, true));
    }
    return out;
}

Data portData(std::uint16_t port) {
    Data d{};
    const std::uint16_t p = bigEndian(port);
    std::memcpy(d.first.data(), &p, sizeof p);
    d.second = 2;
    return d;
}

}  // namespace

std::vector<NftSetElem> sameElements(const std::vector<FixedElement>& elements) {
    return intervalElements(elements, [](const FixedElement&) { return Data{}; });
}

std::vector<NftSetElem> elementsOf(const KernelMap& map, MapForm form) {
    if (form == MapForm::Fixed)
        return intervalElements(map.fixed, [](const FixedElement& e) { return portData(e.to); });
    std::vector<NftSetElem> out;
    out.reserve(map.ports.size());
    for (const PortElement& e : map.ports) {
        const Data d = portData(e.to);
        out.push_back(element(e.port, d.first.data(), d.second, false));
    }
    return out;
}

}  // namespace halvorn
