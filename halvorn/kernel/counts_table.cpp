#include "halvorn/kernel/counts_table.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

#include "halvorn/kernel/nft_backend.h"

namespace halvorn {
namespace {

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

const char* setName(Protocol protocol, Direction direction, bool answered) {
    static const char* names[2][2][2] = {
        {{"tcp_out_new", "tcp_out_answered"}, {"tcp_in_new", "tcp_in_answered"}},
        {{"udp_out_new", "udp_out_answered"}, {"udp_in_new", "udp_in_answered"}}};
    return names[protocol == Protocol::Tcp ? 0 : 1][direction == Direction::Incoming ? 1 : 0]
                [answered ? 1 : 0];
}

std::string tableName() { return "inet " + std::string(kCountsTable); }

}  // namespace

std::string countsText() {
    const std::string counted = hex(kCountedMark);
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
                const std::string tries =
                    std::string(setName(protocol, direction, false)) + "_tries" + family;
                const std::string address = family[0] == '4' ? "ip saddr" : "ip6 saddr";
                const std::string key = address + " . th sport . ct original proto-dst";
                sets += "\tset " + tries + " { type " +
                        (family[0] == '4' ? "ipv4_addr" : "ipv6_addr") +
                        " . inet_service . inet_service; size 65535; flags dynamic,timeout; "
                        "timeout 5s; }\n";
                firsts[in ? 1 : 0] += "\t\tct state new ct status dnat ct mark & " + counted +
                                      " == 0 meta nfproto ipv" + family + " meta l4proto " + p +
                                      " " + key + " != @" + tries + " add @" + tries + " { " + key +
                                      " } ct mark set ct mark | " + (in ? counted : outgoing) +
                                      " update @" + setName(protocol, direction, false) +
                                      " { ct original proto-dst }\n";
            }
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
    firsts[0] = guards + firsts[0];
    firsts[1] = guards + firsts[1];
    const std::string t = tableName();
    return "add table " + t + "\ndelete table " + t + "\ntable " + t + " {\n" + sets +
           "\tchain prerouting {\n\t\ttype filter hook prerouting priority -99; policy accept;\n" +
           firsts[1] + answers + "\t}\n" +
           "\tchain output {\n\t\ttype filter hook output priority -99; policy accept;\n" +
           firsts[0] + answers + "\t}\n}\n";
}

std::vector<PortCount> parseCounts(const std::string& listing) {
    std::map<std::tuple<Protocol, Direction, std::uint16_t>, PortCount> counts;
    std::istringstream in(listing);
    std::string word;
    std::string set;
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "set" && i + 1 < words.size()) {
            set = words[++i];
            continue;
        }
        // `PORT counter packets N bytes M`, in an element list.
        if (words[i] != "counter" || i == 0 || i + 2 >= words.size() || words[i + 1] != "packets")
            continue;
        std::string portWord = words[i - 1];
        if (!portWord.empty() && portWord.front() == '{') portWord.erase(0, 1);
        unsigned port = 0;
        std::uint64_t packets = 0;
        const auto [pe, pc] =
            std::from_chars(portWord.data(), portWord.data() + portWord.size(), port);
        const std::string& n = words[i + 2];
        const auto [ne, nc] = std::from_chars(n.data(), n.data() + n.size(), packets);
        if (pc != std::errc() || pe != portWord.data() + portWord.size() || port > 65535 ||
            nc != std::errc())
            continue;
        for (const Protocol protocol : {Protocol::Tcp, Protocol::Udp}) {
            for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
                for (const bool answered : {false, true}) {
                    if (set != setName(protocol, direction, answered)) continue;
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
    for (const auto& [key, count] : counts) out.push_back(count);
    return out;
}

CountsTable::CountsTable(std::unique_ptr<NftSession> session) : session_(std::move(session)) {}
CountsTable::~CountsTable() = default;

Status CountsTable::replace() { return session_->run(countsText()); }

Status CountsTable::reset(Table table) {
    const Protocol protocol = table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    std::string text;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        for (const bool answered : {false, true})
            text +=
                "flush set " + tableName() + " " + setName(protocol, direction, answered) + "\n";
        for (const char* family : {"4", "6"}) {
            text += "flush set " + tableName() + " " + setName(protocol, direction, false) +
                    "_tries" + family + "\n";
        }
    }
    return session_->run(text);
}

Result<std::vector<PortCount>> CountsTable::read() {
    if (Status listed = session_->run("list table " + tableName()); !listed.ok()) return listed;
    return parseCounts(session_->output());
}

Status CountsTable::remove() {
    const std::string t = tableName();
    return session_->run("add table " + t + "\ndelete table " + t + "\n");
}

}  // namespace halvorn
