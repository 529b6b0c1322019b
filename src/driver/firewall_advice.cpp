#include "driver/firewall_advice.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

#include "common/le_bytes.h"
#include "compiler/rule_conflicts.h"

namespace kestrun::driver {

namespace {

constexpr std::uint8_t kTcpProtocol = 6;
constexpr std::uint8_t kUdpProtocol = 17;

// Reads the answer front to back; every read past its end fails.
class AnswerReader {
  public:
    explicit AnswerReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool u8(std::uint8_t& value) {
        if (left() < 1) return false;
        value = bytes_[at_++];
        return true;
    }
    bool u16(std::uint16_t& value) {
        if (left() < 2) return false;
        value = le::getU16(bytes_.data() + at_);
        at_ += 2;
        return true;
    }
    bool u32(std::uint32_t& value) {
        if (left() < 4) return false;
        value = le::getU32(bytes_.data() + at_);
        at_ += 4;
        return true;
    }
    // A u16 length and that many bytes, control characters as spaces.
    bool text(std::string& value) {
        std::uint16_t length = 0;
        if (!u16(length) || left() < length) return false;
        value.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        for (char& c : value) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        }
        return true;
    }
    std::size_t left() const { return bytes_.size() - at_; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

bool knownFamily(std::uint8_t family) {
    using Family = FirewallAdvice::Family;
    for (const Family known : {Family::Legacy, Family::Inet, Family::Ip, Family::Ip6}) {
        if (family == static_cast<std::uint8_t>(known)) return true;
    }
    return false;
}

// Legacy goes with no hook, the nft families with a hook; forward carries
// no outgoing connection.
bool hookFits(std::uint8_t family, std::uint8_t hook, bool outgoing) {
    using Hook = FirewallAdvice::Hook;
    if (family == static_cast<std::uint8_t>(FirewallAdvice::Family::Legacy))
        return hook == static_cast<std::uint8_t>(Hook::None);
    switch (static_cast<Hook>(hook)) {
        case Hook::Input:
        case Hook::Postrouting:
            return true;
        case Hook::Forward:
            return !outgoing;
        case Hook::Output:
            return outgoing;
        case Hook::None:
            break;
    }
    return false;
}

std::optional<FirewallAdvice> readRecord(AnswerReader& reader) {
    std::uint8_t family = 0, hook = 0, protocol = 0, direction = 0;
    if (!reader.u8(family) || !reader.u8(hook) || !reader.u8(protocol) || !reader.u8(direction))
        return std::nullopt;
    if (!knownFamily(family) || direction > 1 || !hookFits(family, hook, direction == 1))
        return std::nullopt;
    if (protocol != kTcpProtocol && protocol != kUdpProtocol) return std::nullopt;
    FirewallAdvice record;
    record.family = static_cast<FirewallAdvice::Family>(family);
    record.hook = static_cast<FirewallAdvice::Hook>(hook);
    record.tcp = protocol == kTcpProtocol;
    record.outgoing = direction == 1;
    std::uint16_t ranges = 0;
    if (!reader.text(record.table) || !reader.text(record.chain) || !reader.text(record.reason) ||
        !reader.u16(ranges) || reader.left() < std::size_t{ranges} * 4) {
        return std::nullopt;
    }
    record.ports.reserve(ranges);
    for (std::uint16_t k = 0; k < ranges; ++k) {
        PortRange range;
        reader.u16(range.first);
        reader.u16(range.last);
        if (range.first > range.last) return std::nullopt;
        record.ports.push_back(range);
    }
    return record;
}

// The records of one chain, whatever their protocols, in the order the
// driver named the chains.
std::vector<std::vector<const FirewallAdvice*>> byChain(const std::vector<FirewallAdvice>& advice) {
    std::vector<std::vector<const FirewallAdvice*>> chains;
    for (const FirewallAdvice& record : advice) {
        const auto same = [&](const std::vector<const FirewallAdvice*>& chain) {
            const FirewallAdvice& first = *chain.front();
            return first.family == record.family && first.hook == record.hook &&
                   first.table == record.table && first.chain == record.chain &&
                   first.reason == record.reason;
        };
        const auto found = std::find_if(chains.begin(), chains.end(), same);
        if (found != chains.end()) {
            found->push_back(&record);
        } else {
            chains.push_back({&record});
        }
    }
    return chains;
}

std::string_view familyName(FirewallAdvice::Family family) {
    switch (family) {
        case FirewallAdvice::Family::Inet:
            return "inet";
        case FirewallAdvice::Family::Ip:
            return "ip";
        case FirewallAdvice::Family::Ip6:
            return "ip6";
        case FirewallAdvice::Family::Legacy:
            break;
    }
    return {};
}

// What the chain does to the connections it does not accept, after its name.
std::string whatItDoes(const std::string& reason) {
    if (reason == "policy drop") return " drops what it does not accept";
    if (reason == "a final drop") return " ends in a drop";
    if (reason == "a final reject") return " ends in a reject";
    // A reason this client does not know yet, in the driver's words.
    return ": " + reason;
}

// "table ip filter, chain INPUT (input hook) drops what it does not accept",
// or the legacy ruleset's words.
std::string chainText(const FirewallAdvice& record) {
    if (record.family == FirewallAdvice::Family::Legacy) {
        std::string tables;
        if (!record.table.empty()) {
            const bool several = record.table.find(',') != std::string::npos;
            tables = std::string(several ? " (tables " : " (table ") + record.table + ")";
        }
        return "a legacy iptables ruleset" + tables +
               " is in force, which halvornd cannot read; it may drop them too";
    }
    return chainName(record) + whatItDoes(record.reason);
}

// "rule 1", "rules 1 and 4", "rules 1, 2 and 4".
std::string rulesText(const std::set<std::uint32_t>& numbers) {
    std::string text = numbers.size() == 1 ? "rule " : "rules ";
    std::size_t k = 0;
    for (const std::uint32_t number : numbers) {
        if (k > 0) text += k + 1 == numbers.size() ? " and " : ", ";
        text += std::to_string(number);
        ++k;
    }
    return text;
}

// "TCP port 8080", "UDP ports 53, 9000-9009", from the ranges of one
// protocol, merged.
std::string portsText(bool tcp, std::vector<PortRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const PortRange& a, const PortRange& b) { return a.first < b.first; });
    std::vector<PortRange> merged;
    for (const PortRange& range : ranges) {
        if (!merged.empty() && std::uint32_t{merged.back().last} + 1 >= range.first) {
            merged.back().last = std::max(merged.back().last, range.last);
        } else {
            merged.push_back(range);
        }
    }
    const bool onePort = merged.size() == 1 && merged[0].first == merged[0].last;
    std::string text = std::string(tcp ? "TCP" : "UDP") + (onePort ? " port " : " ports ");
    for (std::size_t k = 0; k < merged.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(merged[k].first);
        if (merged[k].last != merged[k].first) text += "-" + std::to_string(merged[k].last);
    }
    return text;
}

}  // namespace

std::string_view hookName(FirewallAdvice::Hook hook) {
    switch (hook) {
        case FirewallAdvice::Hook::Input:
            return "input";
        case FirewallAdvice::Hook::Forward:
            return "forward";
        case FirewallAdvice::Hook::Output:
            return "output";
        case FirewallAdvice::Hook::Postrouting:
            return "postrouting";
        case FirewallAdvice::Hook::None:
            break;
    }
    return {};
}

std::string chainName(const FirewallAdvice& record) {
    if (record.family == FirewallAdvice::Family::Legacy) return "a legacy iptables ruleset";
    return "table " + std::string(familyName(record.family)) + " " + record.table + ", chain " +
           record.chain + " (" + std::string(hookName(record.hook)) + " hook)";
}

std::optional<std::vector<FirewallAdvice>> decodeAdvice(std::span<const std::uint8_t> answer) {
    AnswerReader reader(answer);
    std::uint32_t count = 0;
    if (!reader.u32(count)) return std::nullopt;
    // A record takes 12 bytes at least: a count past that cannot be right.
    if (count > reader.left() / 12) return std::nullopt;
    std::vector<FirewallAdvice> records;
    records.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::optional<FirewallAdvice> record = readRecord(reader);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    if (reader.left() != 0) return std::nullopt;
    return records;
}

std::optional<FormattedMessage> firewallWarning(const std::vector<FirewallAdvice>& advice,
                                                const rules::RuleSet& rules) {
    // Built only for a protocol that some record names: [TCP, UDP].
    std::optional<compiler::RuleLookup> lookups[2];
    std::vector<messages::FirewallClause> clauses;
    for (const std::vector<const FirewallAdvice*>& chain : byChain(advice)) {
        std::set<std::uint32_t> numbers;
        for (const FirewallAdvice* record : chain) {
            std::optional<compiler::RuleLookup>& lookup = lookups[record->tcp ? 0 : 1];
            if (!lookup) lookup.emplace(rules, record->tcp);
            for (const PortRange& range : record->ports) {
                // One table read a port; a rule's ports come in a row, so
                // the set is touched only where the rule changes.
                std::optional<std::uint32_t> previous;
                for (std::uint32_t port = range.first; port <= range.last; ++port) {
                    const std::optional<std::uint32_t> number =
                        lookup->ruleNumber(record->outgoing, static_cast<std::uint16_t>(port));
                    if (number && number != previous) numbers.insert(*number);
                    previous = number;
                }
            }
        }
        if (!numbers.empty()) clauses.push_back({rulesText(numbers), chainText(*chain.front())});
    }
    if (clauses.empty()) return std::nullopt;
    return messages::firewallMayDrop(clauses);
}

std::vector<std::string> firewallPortLines(const std::vector<FirewallAdvice>& advice) {
    std::vector<std::string> lines;
    for (const std::vector<const FirewallAdvice*>& chain : byChain(advice)) {
        std::string ports;
        for (const bool outgoing : {false, true}) {
            bool first = true;
            for (const bool tcp : {true, false}) {
                std::vector<PortRange> ranges;
                for (const FirewallAdvice* record : chain) {
                    if (record->tcp == tcp && record->outgoing == outgoing)
                        ranges.insert(ranges.end(), record->ports.begin(), record->ports.end());
                }
                if (ranges.empty()) continue;
                if (!ports.empty()) ports += " and ";
                if (first) ports += outgoing ? "outgoing " : "incoming ";
                first = false;
                ports += portsText(tcp, std::move(ranges));
            }
        }
        if (ports.empty()) continue;
        lines.push_back("another firewall may drop connections to " + ports + ": " +
                        chainText(*chain.front()) + ".");
    }
    return lines;
}

}  // namespace kestrun::driver
