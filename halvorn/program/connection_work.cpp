#include "halvorn/program/connection_work.h"

#include <algorithm>
#include <utility>

namespace halvorn {
namespace {

bool endsRun(const Action& action) { return action.type == ActionType::Link && !action.linkFlag; }
bool follows(const Action& action) { return action.type == ActionType::Link && action.linkFlag; }

// The largest sum of steps that one port meets among the entry nodes of one
// pass and direction: a sweep over the ends of their ranges.
std::uint64_t mostOnOnePort(const Program& program, const std::vector<std::uint64_t>& steps,
                            NodeType type, bool incoming) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> edges;  // port, change
    for (const Node& node : program.nodes) {
        if (!node.entryNode || node.type != type || node.incoming != incoming) continue;
        if (node.firstPort > node.lastPort || steps[node.index] == 0) continue;
        const auto cost = static_cast<std::int64_t>(steps[node.index]);
        edges.emplace_back(node.firstPort, cost);
        edges.emplace_back(std::uint32_t{node.lastPort} + 1, -cost);
    }
    std::sort(edges.begin(), edges.end());
    std::int64_t now = 0;
    std::int64_t most = 0;
    for (std::size_t i = 0; i < edges.size();) {
        const std::uint32_t port = edges[i].first;
        for (; i < edges.size() && edges[i].first == port; ++i) now += edges[i].second;
        most = std::max(most, now);
    }
    return static_cast<std::uint64_t>(most);
}

}  // namespace

std::vector<std::uint64_t> entryRunSteps(const Program& program) {
    const std::vector<Action>& actions = program.actions;
    const std::size_t count = actions.size();
    // endAt[i]: the first action at or after i that ends a run, else count.
    std::vector<std::uint32_t> endAt(count + 1, static_cast<std::uint32_t>(count));
    for (std::size_t i = count; i-- > 0;) {
        endAt[i] = endsRun(actions[i]) ? static_cast<std::uint32_t>(i) : endAt[i + 1];
    }
    // The actions a node's run reaches: up to and including the first that
    // ends it. A linked run reaches the same ones and follows no link.
    const auto reached = [&](const Node& node) -> std::uint64_t {
        if (node.actionCount == 0) return 0;
        const std::uint64_t last = std::uint64_t{node.firstAction} + node.actionCount;
        const std::uint64_t end = endAt[node.firstAction];
        return end < last ? end - node.firstAction + 1 : node.actionCount;
    };
    std::vector<std::uint64_t> linkedSteps;
    linkedSteps.reserve(program.nodes.size());
    for (const Node& node : program.nodes) linkedSteps.push_back(reached(node));
    // followed[i]: the steps of the linked runs that actions 0 to i-1 start.
    std::vector<std::uint64_t> followed(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        followed[i + 1] =
            followed[i] + (follows(actions[i]) ? linkedSteps[actions[i].targetNode] : 0);
    }
    std::vector<std::uint64_t> steps;
    steps.reserve(program.nodes.size());
    for (const Node& node : program.nodes) {
        const std::uint64_t own = reached(node);
        steps.push_back(
            own == 0 ? 0 : own + followed[node.firstAction + own] - followed[node.firstAction]);
    }
    return steps;
}

std::uint64_t worstConnectionSteps(const Program& program) {
    const std::vector<std::uint64_t> steps = entryRunSteps(program);
    std::uint64_t worst = 0;
    for (const bool incoming : {false, true}) {
        worst = std::max(worst, mostOnOnePort(program, steps, NodeType::PortRange, incoming) +
                                    mostOnOnePort(program, steps, NodeType::Reflection, incoming));
    }
    return worst;
}

}  // namespace halvorn
