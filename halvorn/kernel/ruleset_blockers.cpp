/*
 * Works out which ports of the rules in force would run into another table's drop. For each kernel
 * table it lays out where every port lands, incoming and outgoing, then asks each dropping chain
 * whether the connection passes its hook and whether it accepts the landing port. Ports that pass
 * the hook and are not accepted are folded into ranges and reported with the chain. Legacy
 * iptables tables are known only by name, so their presence reports each translated port.
 */
#include <algorithm>
#include <fstream>

#include "halvorn/kernel/ruleset_advice.h"

namespace halvorn {
namespace {

using Ranges = PortRanges;

// Where each port of a table and direction lands after translation.
struct PortLanding {
    enum class Kind : std::uint8_t {
        None,
        ThisComputer,  // incoming, sent to this computer
        Loopback,      // outgoing, sent to this computer
        OtherIpv4,     // sent to another computer's address
        OtherIpv6,
        OtherKept,  // outgoing, to the address it was made to, of either family
    };
    // None marks a port that no rule translates; passes() turns it down, so it is never reported.
    Kind kind = Kind::None;
    std::uint16_t port = 0;
};

using Landings = std::vector<PortLanding>;  // one a port

void land(Landings& out, const KernelMap& map, PortLanding::Kind kind) {
    for (const FixedElement& e : map.fixed) {
        // The counter is wider than a port so that a range ending at 65535 can finish; a 16-bit
        // one would wrap to 0 and loop forever.
        for (std::uint32_t p = e.first; p <= e.last; ++p) out[p] = {kind, e.to};
    }
    for (const PortElement& e : map.ports) out[e.port] = {kind, e.to};
}

// Only the family of the target is kept, because passes() compares no addresses.
void land(Landings& out, const std::vector<ForwardElement>& forwards) {
    for (const ForwardElement& e : forwards) {
        for (std::uint32_t p = e.first; p <= e.last; ++p) {
            out[p] = {e.target.ipv6 ? PortLanding::Kind::OtherIpv6 : PortLanding::Kind::OtherIpv4,
                      e.port(static_cast<std::uint16_t>(p))};
        }
    }
}

// [incoming, outgoing].
std::array<Landings, 2> landings(const KernelTable& table) {
    using Kind = PortLanding::Kind;
    // The index is the port before translation, hence 65536 slots. Each step below writes over the
    // earlier ones, so their order decides: a port in both outSame and outForward ends up as
    // forwarded.
    std::array<Landings, 2> out{Landings(65536), Landings(65536)};
    land(out[0], table.inRedirect, Kind::ThisComputer);
    land(out[0], table.inForward);
    // The port stays as it is here: 8080 lands on 8080, over loopback.
    for (const FixedElement& e : table.outSame) {
        for (std::uint32_t p = e.first; p <= e.last; ++p)
            out[1][p] = {Kind::Loopback, static_cast<std::uint16_t>(p)};
    }
    land(out[1], table.outRedirect, Kind::Loopback);
    land(out[1], table.outDnat, Kind::OtherKept);
    land(out[1], table.outForward);
    return out;
}

// Whether a connection that landed so passes a chain on its hook.
bool passes(const ChainVerdict& chain, const PortLanding& landing, bool outgoing) {
    using Kind = PortLanding::Kind;
    if (landing.kind == Kind::None) return false;
    const bool toOther = landing.kind == Kind::OtherIpv4 || landing.kind == Kind::OtherIpv6 ||
                         landing.kind == Kind::OtherKept;
    // An ip chain sees no IPv6 packets and an ip6 chain no IPv4 ones. OtherKept may be of either
    // family, so it is held against both.
    if ((landing.kind == Kind::OtherIpv4 && chain.family == kFamilyIpv6) ||
        (landing.kind == Kind::OtherIpv6 && chain.family == kFamilyIpv4)) {
        return false;
    }
    switch (chain.hook) {
        case kHookInput:
            return landing.kind == Kind::ThisComputer || landing.kind == Kind::Loopback;
        case kHookForward:
            // Only an incoming connection is sent on by this computer.
            return toOther && !outgoing;
        case kHookOutput:
            // Whatever its target, a connection made on this computer leaves through output.
            return outgoing;
        case kHookPostrouting:
            return toOther || landing.kind == Kind::Loopback;
        default:
            return false;
    }
}

}  // namespace

std::vector<Blocker> findBlockers(const std::vector<ChainVerdict>& chains,
                                  const std::vector<KernelTable>& tables,
                                  const std::vector<std::string>& legacyTables) {
    std::vector<Blocker> blockers;
    const bool anyDrops = std::any_of(chains.begin(), chains.end(),
                                      [](const ChainVerdict& c) { return !c.drops.empty(); });
    // The landings take 131072 entries a table, so they are not built when nothing could be
    // reported.
    if (!anyDrops && legacyTables.empty()) return blockers;
    for (const KernelTable& table : tables) {
        const std::array<Landings, 2> landed = landings(table);
        for (const bool outgoing : {false, true}) {
            const Landings& ports = landed[outgoing ? 1 : 0];
            // Folds the ports for which `blocked` holds into inclusive ranges. Ports come in
            // rising order, so only the last range can grow: 80, 81 and 83 give 80-81 and 83-83.
            const auto portsWhere = [&](auto&& blocked) {
                Ranges ranges;
                for (std::uint32_t p = 0; p < ports.size(); ++p) {
                    if (!blocked(ports[p])) continue;
                    if (!ranges.empty() && ranges.back().second + 1u == p)
                        ranges.back().second = static_cast<std::uint16_t>(p);
                    else
                        ranges.emplace_back(static_cast<std::uint16_t>(p),
                                            static_cast<std::uint16_t>(p));
                }
                return ranges;
            };
            for (const ChainVerdict& chain : chains) {
                if (chain.drops.empty()) continue;
                // The ranges name ports before translation, while the chain is asked about the
                // port after it: if 8080 lands on 80 and the chain accepts only 443, then 8080 is
                // reported.
                Ranges dropped = portsWhere([&](const PortLanding& landing) {
                    const bool loopback = landing.kind == PortLanding::Kind::Loopback;
                    return passes(chain, landing, outgoing) &&
                           !chain.accepts(table.table, landing.port, loopback);
                });
                if (dropped.empty()) continue;
                blockers.push_back({chain.family, chain.hook, table.table, chain.table, chain.chain,
                                    chain.drops, std::move(dropped), outgoing});
            }
            if (!legacyTables.empty()) {
                Ranges all = portsWhere([](const PortLanding& landing) {
                    return landing.kind != PortLanding::Kind::None;
                });
                if (all.empty()) continue;
                std::string names;
                for (const std::string& name : legacyTables)
                    names += (names.empty() ? "" : ", ") + name;
                // Family and hook are 0 and the chain is empty, because a table name does not tell
                // which hook would drop.
                blockers.push_back(
                    {0, 0, table.table, names, "", "legacy ruleset", std::move(all), outgoing});
            }
        }
    }
    return blockers;
}

std::vector<std::string> legacyIptablesTables(const std::string& procNet) {
    std::vector<std::string> names;
    // Both files may list the same table, such as filter, so each name is kept once. A file that
    // cannot be opened gives no lines and adds nothing.
    for (const char* file : {"ip_tables_names", "ip6_tables_names"}) {
        std::ifstream in(procNet + "/" + file);
        for (std::string name; std::getline(in, name);) {
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
    }
    return names;
}

}  // namespace halvorn
