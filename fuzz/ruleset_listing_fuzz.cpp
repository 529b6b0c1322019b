// Fuzz target: the tests' reader of the kernel's ruleset as nft lists it
// (tests/support/nft_listing_text.h), the other programs' tables, names and
// rules included, walked as halvornd walks the ruleset it reads over netlink,
// and the advice query's answer made from it, read back by the client's
// decoder.
//
// The input is a listing. Checked: the reader and the search for blocking
// chains end on any text; every port range they name is ordered, and the
// answer encoded from them decodes to the same chains and ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/firewall_advice.h"
#include "halvorn/kernel/ruleset_advice.h"
#include "support/nft_listing_text.h"

namespace {

// Incoming and outgoing translations of every kind, to this computer and to
// another one.
halvorn::KernelTable translating(halvorn::Table table) {
    halvorn::KernelTable t;
    t.table = table;
    t.inRedirect.fixed.push_back({22, 22, 2222});
    t.inRedirect.fixed.push_back({8080, 8089, 80});
    for (std::uint16_t p = 9000; p < 9016; ++p)
        t.inRedirect.ports.push_back({p, static_cast<std::uint16_t>(p + 500)});
    halvorn::ForwardElement forward;
    forward.first = 8443;
    forward.last = 8450;
    forward.target.bytes = {198, 18, 2, 2};
    forward.min = forward.max = 443;
    t.inForward.push_back(forward);
    t.outSame.push_back({53, 53, 0});
    t.outRedirect.fixed.push_back({5000, 5009, 80});
    t.outDnat.fixed.push_back({7000, 7000, 22});
    forward.first = forward.last = 6000;
    t.outForward.push_back(forward);
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string listing(reinterpret_cast<const char*>(data), size);
    const std::vector<halvorn::ChainVerdict> chains = halvorn::readChains(listing);
    const std::vector<halvorn::Blocker> blockers = halvorn::findBlockers(
        chains, {translating(halvorn::Table::Tcp), translating(halvorn::Table::Udp)}, {});
    for (const halvorn::Blocker& b : blockers) {
        for (const auto& [first, last] : b.ports) {
            if (first > last) std::abort();
        }
    }
    const std::vector<std::uint8_t> answer = halvorn::encodeBlockers(blockers, true);
    const auto decoded = kestrun::driver::decodeAdvice(answer);
    if (!decoded || decoded->size() != blockers.size()) std::abort();
    for (std::size_t i = 0; i < blockers.size(); ++i) {
        const kestrun::driver::FirewallAdvice& a = (*decoded)[i];
        const halvorn::Blocker& b = blockers[i];
        if (a.ports.size() != b.ports.size() || a.reason != b.reason || a.outgoing != b.outgoing)
            std::abort();
        for (std::size_t r = 0; r < a.ports.size(); ++r) {
            if (a.ports[r].first != b.ports[r].first || a.ports[r].last != b.ports[r].second)
                std::abort();
        }
    }
    return 0;
}
