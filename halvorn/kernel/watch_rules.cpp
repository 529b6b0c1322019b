#include "halvorn/kernel/watch_rules.h"

#include <algorithm>
#include <cstdio>

#include "halvorn/kernel/nflog_watcher.h"
#include "halvorn/kernel/nft_backend.h"

namespace halvorn {
namespace {

constexpr std::uint32_t kPorts = 65536;
constexpr int kWatchPriority = -101;  // just before halvorn's NAT chains at -100

// Whether a node's run meets a report action; a linked run follows no link,
// a node's run looks into the linked runs it starts (`linked`, per node).
bool runReports(const Program& program, const Node& node, const std::vector<char>* linked) {
    for (std::uint32_t i = 0; i < node.actionCount; ++i) {
        const Action& action = program.actions[node.firstAction + i];
        if (action.type == ActionType::LongReport || action.type == ActionType::ShortReport)
            return true;
        if (action.type != ActionType::Link) continue;
        if (!action.linkFlag) break;
        if (linked != nullptr && (*linked)[action.targetNode] != 0) return true;
    }
    return false;
}

// The shifts a translation can make, 0 (none, or one to a single port) among them.
std::vector<std::uint16_t> shiftsOf(const Program& program) {
    std::vector<std::uint16_t> shifts{0};
    for (const Action& action : program.actions) {
        if (isTranslate(action.type) && !action.singlePort) shifts.push_back(action.translatePort);
    }
    std::sort(shifts.begin(), shifts.end());
    shifts.erase(std::unique(shifts.begin(), shifts.end()), shifts.end());
    return shifts;
}

// cut[p] != 0: a span begins at p. Every port of a span meets the same pass-1
// nodes, so the same first translation, and, through it, the same pass-2 nodes.
std::vector<char> cutsOf(const Program& program, bool incoming) {
    std::vector<char> cut(kPorts + 1, 0);
    cut[0] = 1;
    cut[kPorts] = 1;
    const std::vector<std::uint16_t> shifts = shiftsOf(program);
    for (const std::uint16_t shift : shifts) cut[(kPorts - shift) % kPorts] = 1;
    for (const Node& node : program.nodes) {
        if (!node.entryNode || node.incoming != incoming) continue;
        const std::uint32_t begin = node.firstPort;
        const std::uint32_t end = std::uint32_t{node.lastPort} + 1;
        if (node.type == NodeType::PortRange) {
            cut[begin] = 1;
            cut[end] = 1;
        } else if (node.type == NodeType::Reflection) {
            for (const std::uint16_t shift : shifts) {
                cut[(begin + kPorts - shift) % kPorts] = 1;
                cut[(end + kPorts - shift) % kPorts] = 1;
            }
        }
    }
    return cut;
}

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
    if (!tcp.empty()) rules.push_back("tcp dport " + spansText(tcp) + log);
    if (!udp.empty()) rules.push_back("udp dport " + spansText(udp) + log);
    if (marker) rules.push_back(markerRule(logGroup));
    return rules;
}

std::string chainDeclaration(std::string_view name, std::string_view hook) {
    return "chain inet " + std::string(kWatchTable) + " " + std::string(name) + " { type nat hook " +
           std::string(hook) + " priority " + std::to_string(kWatchPriority) +
           "; policy accept; }";
}

// The table whole, as a block.
std::string chainText(std::string_view name, std::string_view hook, const char* match,
                      const std::vector<WatchSpan>& tcp, const std::vector<WatchSpan>& udp,
                      std::uint16_t logGroup, bool marker) {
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
    std::string text = "add " + chainDeclaration(name, hook) + "\n";
    if (tcp.empty() && udp.empty() && !marker) return text + "delete " + chain + "\n";
    text += "flush " + chain + "\n";
    for (const std::string& rule : chainRules(match, tcp, udp, logGroup, marker))
        text += "add rule inet " + std::string(kWatchTable) + " " + std::string(name) + " " + rule +
                "\n";
    return text;
}

}  // namespace

bool producesRecords(const Program* program) {
    if (program == nullptr) return false;
    std::vector<char> linked;
    linked.reserve(program->nodes.size());
    for (const Node& node : program->nodes)
        linked.push_back(runReports(*program, node, nullptr) ? 1 : 0);
    return std::any_of(program->nodes.begin(), program->nodes.end(), [&](const Node& node) {
        return node.entryNode &&
               (node.type == NodeType::PortRange || node.type == NodeType::Reflection) &&
               runReports(*program, node, &linked);
    });
}

std::vector<WatchSpan> watchedPorts(const Program* program, Direction direction) {
    std::vector<WatchSpan> spans;
    if (!producesRecords(program)) return spans;
    const std::vector<char> cut = cutsOf(*program, direction == Direction::Incoming);
    Connection connection;
    connection.protocol = program->table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    connection.direction = direction;
    std::uint32_t begin = 0;
    while (begin < kPorts) {
        std::uint32_t end = begin + 1;
        while (cut[end] == 0) ++end;
        connection.port = static_cast<std::uint16_t>(begin);
        if (interpret(program, connection).recordCount > 0) {
            const auto last = static_cast<std::uint16_t>(end - 1);
            if (!spans.empty() && std::uint32_t{spans.back().last} + 1 == begin) {
                spans.back().last = last;
            } else {
                spans.push_back({static_cast<std::uint16_t>(begin), last});
            }
        }
        begin = end;
    }
    return spans;
}

bool WatchPlan::empty() const {
    return tcp[0].empty() && tcp[1].empty() && udp[0].empty() && udp[1].empty();
}

WatchPlan planWatch(const Program* tcp, const Program* udp) {
    WatchPlan plan;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        const int at = direction == Direction::Incoming ? 1 : 0;
        plan.tcp[at] = watchedPorts(tcp, direction);
        plan.udp[at] = watchedPorts(udp, direction);
    }
    return plan;
}

std::string removeWatchText() {
    const std::string table = "table inet " + std::string(kWatchTable) + "\n";
    return "add " + table + "delete " + table;
}

std::string watchText(const WatchPlan& plan, std::uint16_t logGroup) {
    if (plan.empty()) return removeWatchText();
    return "add table inet " + std::string(kWatchTable) + "\n" +
           chainChange("prerouting", "prerouting", "fib daddr type local ", plan.tcp[1],
                       plan.udp[1], logGroup, false) +
           chainChange("output", "output", "", plan.tcp[0], plan.udp[0], logGroup, true);
}

std::string wholeWatchText(const WatchPlan& plan, std::uint16_t logGroup) {
    if (plan.empty()) return removeWatchText();
    return removeWatchText() + "table inet " + std::string(kWatchTable) + " {\n" +
           chainText("prerouting", "prerouting", "fib daddr type local ", plan.tcp[1], plan.udp[1],
                     logGroup, false) +
           chainText("output", "output", "", plan.tcp[0], plan.udp[0], logGroup, true) + "}\n";
}

WatchTable::WatchTable(std::unique_ptr<NftSession> session, std::uint16_t logGroup)
    : session_(std::move(session)), logGroup_(logGroup) {}

WatchTable::~WatchTable() = default;

Status WatchTable::installed(Table table, const std::shared_ptr<const Program>& program) {
    programs_[table == Table::Tcp ? 0 : 1] = program;
    std::string text = watchText(planWatch(programs_[0].get(), programs_[1].get()), logGroup_);
    if (text == inForce_) return Status::OK();
    if (Status applied = session_->run(text); !applied.ok()) return applied;
    inForce_ = std::move(text);
    return Status::OK();
}

Status WatchTable::reassert() {
    // Another program changed the table: it is replaced whole, whatever it
    // holds now.
    const WatchPlan plan = planWatch(programs_[0].get(), programs_[1].get());
    Status put = session_->run(wholeWatchText(plan, logGroup_));
    if (put.ok()) inForce_ = watchText(plan, logGroup_);
    return put;
}

Status WatchTable::remove() {
    inForce_.clear();
    return session_->run(removeWatchText());
}

}  // namespace halvorn
