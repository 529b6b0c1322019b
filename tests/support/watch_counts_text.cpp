/*
 * Writes the nftables scripts that log watched connections and count translated ones, and turns a
 * listing of the counters back into numbers. The watch table comes in two forms built from the
 * same plan and the same per-chain rules: edits to the chains in place, or a full rebuild. The
 * counts table stands apart: its rules note in the conntrack mark how far a connection has been
 * counted and bump a per-port counter in a named set. Those set names are what ties the generated
 * script to the parser. Functions here only return text or values; none of them loads anything
 * into the kernel.
 */
#include "support/watch_counts_text.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>
#include <tuple>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nflog_watcher.h"

namespace halvorn {
namespace {

// A lower priority runs earlier in a hook, so the watch rules still see the destination port as
// the sender wrote it, before any translation at -100 rewrites it.
constexpr int kWatchPriority = -101;  // just before halvorn's NAT chains at -100

// Spans become the body of an anonymous set: {80,80} and {5000,5009} give "{ 80, 5000-5009 }". An
// empty list would give a set without elements, so chainRules calls this only for lists that have
// spans.
std::string spansText(const std::vector<WatchSpan>& spans) {
    std::string text = "{ ";
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(spans[i].first);
        if (spans[i].last != spans[i].first) text += "-" + std::to_string(spans[i].last);
    }
    return text + " }";
}

// The watcher's overflow marker (nflog_watcher.h), logged to the group and
// dropped. The mark first: any other packet is done with after one compare.
std::string markerRule(std::uint16_t logGroup) {
    // "0x", eight digits and the terminator take 11 bytes, so the 16 always suffice.
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", kMarkerMark);
    return "meta mark " + std::string(mark) + " ip daddr 127.0.0.1 udp dport " +
           std::to_string(kMarkerPort) + " log prefix \"" + std::string(kMarkerPrefix) +
           "\" group " + std::to_string(logGroup) + " drop";
}

// One chain's rules: per protocol, the watched ports logged to the group;
// with `marker`, the marker's rule after them.
std::vector<std::string> chainRules(const char* match, const std::vector<WatchSpan>& tcp,
                                    const std::vector<WatchSpan>& udp, std::uint16_t logGroup,
                                    bool marker) {
    // The port first: a connection to a port no alert watches is done with
    // after one set lookup, before the route lookup of `fib`.
    const std::string log = " " + std::string(match) + "log group " + std::to_string(logGroup);
    std::vector<std::string> rules;
    // `log` carries the leading space, and a non-empty `match` has to end in one: the pieces join
    // as "tcp dport { 80 } fib daddr type local log group 5". Logging is no verdict, so the packet
    // goes on to the chain's accept policy.
    if (!tcp.empty()) rules.push_back("tcp dport " + spansText(tcp) + log);
    if (!udp.empty()) rules.push_back("udp dport " + spansText(udp) + log);
    if (marker) rules.push_back(markerRule(logGroup));
    return rules;
}

std::string chainDeclaration(std::string_view name, std::string_view hook) {
    return "chain inet " + std::string(kWatchTable) + " " + std::string(name) +
           " { type nat hook " + std::string(hook) + " priority " + std::to_string(kWatchPriority) +
           "; policy accept; }";
}

// The table whole, as a block.
std::string chainText(std::string_view name, std::string_view hook, const char* match,
                      const std::vector<WatchSpan>& tcp, const std::vector<WatchSpan>& udp,
                      std::uint16_t logGroup, bool marker) {
    // A chain without rules is left out of the block altogether. Nothing needs deleting here,
    // unlike in chainChange, because wholeWatchText has already removed the old table.
    if (tcp.empty() && udp.empty() && !marker) return "";
    std::string text = "\tchain " + std::string(name) + " {\n\t\ttype nat hook " +
                       std::string(hook) + " priority " + std::to_string(kWatchPriority) +
                       "; policy accept;\n";
    for (const std::string& rule : chainRules(match, tcp, udp, logGroup, marker))
        text += "\t\t" + rule + "\n";
    return text + "\t}\n";
}

// One chain changed in place: declared when missing, its rules replaced
// (or the chain deleted when it has none), so that at no moment two chains
// that log the same connection are hooked.
std::string chainChange(std::string_view name, std::string_view hook, const char* match,
                        const std::vector<WatchSpan>& tcp, const std::vector<WatchSpan>& udp,
                        std::uint16_t logGroup, bool marker) {
    const std::string chain = "chain inet " + std::string(kWatchTable) + " " + std::string(name);
    // Adding a chain that exists already with the same declaration changes nothing. It comes first
    // so that the delete or flush after it always finds a chain to act on.
    std::string text = "add " + chainDeclaration(name, hook) + "\n";
    if (tcp.empty() && udp.empty() && !marker) return text + "delete " + chain + "\n";
    // Without the flush, the rules of the previous plan would stay and the new ones would be
    // appended after them.
    text += "flush " + chain + "\n";
    for (const std::string& rule : chainRules(match, tcp, udp, logGroup, marker))
        text += "add rule inet " + std::string(kWatchTable) + " " + std::string(name) + " " + rule +
                "\n";
    return text;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// countsText declares the sets under these names and parseCounts looks for the same names in the
// listing, so both must keep going through this function.
const char* setName(Protocol protocol, Direction direction, bool answered) {
    static const char* names[2][2][2] = {
        {{"tcp_out_new", "tcp_out_answered"}, {"tcp_in_new", "tcp_in_answered"}},
        {{"udp_out_new", "udp_out_answered"}, {"udp_in_new", "udp_in_answered"}}};
    return names[protocol == Protocol::Tcp ? 0 : 1][direction == Direction::Incoming ? 1 : 0]
                [answered ? 1 : 0];
}

std::string tableName() { return "inet " + std::string(kCountsTable); }

}  // namespace

// Deleting a table that does not exist is an error in nft, so it is added first; the text then
// works whether or not the table was there.
std::string removeWatchText() {
    const std::string table = "table inet " + std::string(kWatchTable) + "\n";
    return "add " + table + "delete " + table;
}

std::string watchText(const WatchPlan& plan, std::uint16_t logGroup) {
    if (plan.empty()) return removeWatchText();
    // Index 1 of the plan's arrays holds incoming ports and goes to prerouting, index 0 outgoing
    // ones and goes to output. Only output gets the marker rule, so with a non-empty plan that
    // chain is kept even when it watches no ports.
    return "add table inet " + std::string(kWatchTable) + "\n" +
           chainChange("prerouting", "prerouting", "fib daddr type local ", plan.tcp[1],
                       plan.udp[1], logGroup, false) +
           chainChange("output", "output", "", plan.tcp[0], plan.udp[0], logGroup, true);
}

std::string wholeWatchText(const WatchPlan& plan, std::uint16_t logGroup) {
    if (plan.empty()) return removeWatchText();
    // A table block loaded over an existing table adds to it, which would double the rules; hence
    // the removal in front.
    return removeWatchText() + "table inet " + std::string(kWatchTable) + " {\n" +
           chainText("prerouting", "prerouting", "fib daddr type local ", plan.tcp[1], plan.udp[1],
                     logGroup, false) +
           chainText("output", "output", "", plan.tcp[0], plan.udp[0], logGroup, true) + "}\n";
}

std::string countsText() {
    const std::string counted = hex(kCountedMark);
    // The answer rules mask the mark with all three bits and compare it with the counted state of
    // one direction. Incoming matches counted alone, outgoing counted plus outgoing; once the
    // answered bit is set neither matches, so an answer counts once.
    const std::string all = hex(kCountedMark | kOutgoingMark | kAnsweredMark);
    const std::string outgoing = hex(kCountedMark | kOutgoingMark);
    std::string sets;
    std::string answers;
    std::string firsts[2];  // [incoming]
    for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
        const std::string p = protocol == Protocol::Tcp ? "tcp" : "udp";
        for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
            const bool in = direction == Direction::Incoming;
            for (const bool answered : {false, true}) {
                sets += std::string("\tset ") + setName(protocol, direction, answered) +
                        " { type inet_service; size 65535; flags dynamic; counter; }\n";
            }
            // A first packet dropped later leaves no connection to mark, and
            // the peer sends it again: the tries of the last few seconds
            // are remembered by their source, so each connection counts once.
            for (const char* family : {"4", "6"}) {
                // A set has one fixed key type, so IPv4 and IPv6 sources need a set each, such as
                // tcp_in_new_tries4 and tcp_in_new_tries6.
                const std::string tries =
                    std::string(setName(protocol, direction, false)) + "_tries" + family;
                const std::string address = family[0] == '4' ? "ip saddr" : "ip6 saddr";
                const std::string key = address + " . th sport . ct original proto-dst";
                sets += "\tset " + tries + " { type " +
                        (family[0] == '4' ? "ipv4_addr" : "ipv6_addr") +
                        " . inet_service . inet_service; size 65535; flags dynamic,timeout; "
                        "timeout 5s; }\n";
                // Statements run left to right and stop at the first test that fails, so all tests
                // stand before the ones that change something. The new try is remembered, the
                // connection marked, and only then the port's counter bumped. The key is the
                // original destination port, the one before translation.
                firsts[in ? 1 : 0] += "\t\tct state new ct status dnat ct mark & " + counted +
                                      " == 0 meta nfproto ipv" + family + " meta l4proto " + p +
                                      " " + key + " != @" + tries + " add @" + tries + " { " + key +
                                      " } ct mark set ct mark | " + (in ? counted : outgoing) +
                                      " update @" + setName(protocol, direction, false) +
                                      " { ct original proto-dst }\n";
            }
            // In a reply the packet's own destination port is the client's, so the port is taken
            // from the connection's original direction. That puts the answer under the same port
            // as the first packet.
            answers += "\t\tct direction reply ct mark & " + all +
                       " == " + (in ? counted : outgoing) + " meta l4proto " + p +
                       " ct mark set ct mark | " + hex(kAnsweredMark) + " update @" +
                       setName(protocol, direction, true) + " { ct original proto-dst }\n";
        }
    }
    // Every packet passes both chains: what no NAT translated, and a
    // connection counted whole, leave at the first rules.
    const std::string guards = "\t\tct status & dnat == 0 accept\n\t\tct mark & " +
                               hex(kAnsweredMark) + " == " + hex(kAnsweredMark) + " accept\n";
    // The guards must lead the chain: behind the counting rules they would spare no packet any
    // work.
    firsts[0] = guards + firsts[0];
    firsts[1] = guards + firsts[1];
    const std::string t = tableName();
    // Add, delete and declare again: loading this text starts every counter from zero. Priority
    // -99 comes after the NAT chains at -100, so a first packet already has its dnat status when
    // it is tested. Both chains carry all the answer rules, since a reply may arrive from another
    // computer or be sent by this one; the mark, not the hook, tells the direction.
    return "add table " + t + "\ndelete table " + t + "\ntable " + t + " {\n" + sets +
           "\tchain prerouting {\n\t\ttype filter hook prerouting priority -99; policy accept;\n" +
           firsts[1] + answers + "\t}\n" +
           "\tchain output {\n\t\ttype filter hook output priority -99; policy accept;\n" +
           firsts[0] + answers + "\t}\n}\n";
}

// Works on whitespace-separated words, so line breaks and indentation in the listing do not
// matter. `set tcp_in_new` with `443 counter packets 3` and `set tcp_in_answered` with `443
// counter packets 2` give one entry for port 443: 3 connections, 2 answered.
std::vector<PortCount> parseCounts(const std::string& listing) {
    std::map<std::tuple<Protocol, Direction, std::uint16_t>, PortCount> counts;
    std::istringstream in(listing);
    std::string word;
    std::string set;
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The word "set" also occurs in rules, as in `ct mark set ct mark`. The name then becomes
        // "ct", which matches no counter set, so nothing is counted under it.
        if (words[i] == "set" && i + 1 < words.size()) {
            set = words[++i];
            continue;
        }
        // `PORT counter packets N bytes M`, in an element list.
        if (words[i] != "counter" || i == 0 || i + 2 >= words.size() || words[i + 1] != "packets")
            continue;
        std::string portWord = words[i - 1];
        // The opening brace may be glued to the first port, as in "{443"; a brace standing alone
        // leaves an empty word, which fails to parse and is skipped.
        if (!portWord.empty() && portWord.front() == '{') portWord.erase(0, 1);
        unsigned port = 0;
        std::uint64_t packets = 0;
        const auto [pe, pc] =
            std::from_chars(portWord.data(), portWord.data() + portWord.size(), port);
        const std::string& n = words[i + 2];
        const auto [ne, nc] = std::from_chars(n.data(), n.data() + n.size(), packets);
        // The port must be a number to its last character and fit 16 bits before the casts below;
        // an element that fails is skipped and the rest still count.
        if (pc != std::errc() || pe != portWord.data() + portWord.size() || port > 65535 ||
            nc != std::errc())
            continue;
        for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
            for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                for (const bool answered : {false, true}) {
                    // Elements of any other set, the tries sets included, match none of the eight
                    // names and are dropped.
                    if (set != setName(protocol, direction, answered)) continue;
                    // The first hit creates the entry; the set for the other stage finds it again
                    // by the same key and fills in its own number.
                    PortCount& c = counts[{protocol, direction, static_cast<std::uint16_t>(port)}];
                    c.protocol = protocol;
                    c.direction = direction;
                    c.port = static_cast<std::uint16_t>(port);
                    (answered ? c.answered : c.connections) += packets;
                }
            }
        }
    }
    std::vector<PortCount> out;
    // The map's order carries over: by protocol, then direction, then port.
    for (const auto& [key, count] : counts) out.push_back(count);
    return out;
}

}  // namespace halvorn
