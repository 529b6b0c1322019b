#include "halvorn/kernel/watch_rules.h"

#include <algorithm>

#include "halvorn/kernel/nft_netlink.h"
#include "halvorn/kernel/nft_option_plan.h"
#include "halvorn/kernel/watch_transaction.h"

namespace halvorn {
namespace {

constexpr std::uint32_t kPorts = 65536;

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

// Whether a pass-1 node, or a pass-2 node seeing the port untranslated,
// holds the port: a translated port's records come with its pass-1 node's.
bool entered(const Program& program, Direction direction, std::uint16_t port) {
    const bool incoming = direction == Direction::Incoming;
    return std::any_of(program.nodes.begin(), program.nodes.end(), [&](const Node& node) {
        return node.entryNode && node.incoming == incoming &&
               (node.type == NodeType::PortRange || node.type == NodeType::Reflection) &&
               node.firstPort <= port && port <= node.lastPort;
    });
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
    // The probe connection comes from no source and on no interface, so it
    // meets no match: a program with options is watched wherever an entry
    // node of the direction holds the port, and halvornd's run of the real
    // connection tells whether it produces records.
    const bool options = hasRuleOptions(*program);
    Connection connection;
    connection.protocol = program->table == Table::Tcp ? Protocol::Tcp : Protocol::Udp;
    connection.direction = direction;
    std::uint32_t begin = 0;
    while (begin < kPorts) {
        std::uint32_t end = begin + 1;
        while (cut[end] == 0) ++end;
        connection.port = static_cast<std::uint16_t>(begin);
        if (interpret(program, connection).recordCount > 0 ||
            (options && entered(*program, direction, connection.port))) {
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

WatchTable::WatchTable(std::unique_ptr<NftNetlink> netlink, std::uint16_t logGroup)
    : netlink_(std::move(netlink)), logGroup_(logGroup) {}

WatchTable::~WatchTable() = default;

Status WatchTable::installed(Table table, const std::shared_ptr<const Program>& program) {
    programs_[table == Table::Tcp ? 0 : 1] = program;
    WatchPlan plan = planWatch(programs_[0].get(), programs_[1].get());
    if (inForce_ && *inForce_ == plan) return Status::OK();
    WatchTransaction transaction;
    transaction.change(plan, logGroup_);
    if (Status applied = netlink_->commit(transaction); !applied.ok()) return applied;
    inForce_ = std::move(plan);
    return Status::OK();
}

Status WatchTable::reassert() {
    // Another program changed the table: it is replaced whole, whatever it
    // holds now.
    WatchPlan plan = planWatch(programs_[0].get(), programs_[1].get());
    WatchTransaction transaction;
    transaction.replace(plan, logGroup_);
    Status put = netlink_->commit(transaction);
    if (put.ok()) inForce_ = std::move(plan);
    return put;
}

Status WatchTable::remove() {
    inForce_.reset();
    WatchTransaction transaction;
    transaction.resetTable();
    return netlink_->commit(transaction);
}

}  // namespace halvorn
