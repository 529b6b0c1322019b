#include "halvorn/kernel/nft_option_plan.h"

#include <algorithm>

namespace halvorn {
namespace {

using Row = std::vector<SourceNetwork>;

std::uint8_t familyOf(bool ipv6) { return ipv6 ? 6 : 4; }

bool isReport(ActionType type) {
    return type == ActionType::LongReport || type == ActionType::ShortReport ||
           type == ActionType::None || type == ActionType::BlobData ||
           type == ActionType::BlobArgument;
}

// Whether a guarded action moves no connection: a report, or a followed
// link into a run of reports (the alert nodes a rule reports through).
bool movesNothing(const Program& program, const Action& action) {
    if (isReport(action.type)) return true;
    if (action.type != ActionType::Link || !action.linkFlag ||
        action.targetNode >= program.nodes.size())
        return false;
    const Node& node = program.nodes[action.targetNode];
    for (std::uint32_t i = 0; i < node.actionCount; ++i) {
        const ActionType type = program.actions[node.firstAction + i].type;
        if (type == ActionType::Link) continue;  // not followed in a linked run
        if (!isReport(type)) return false;
    }
    return true;
}

// The rows of source matches one node's run sees, added to `rows` once each.
void addRowsOf(const Program& program, const Node& node, std::vector<Row>& rows) {
    Row row;
    for (std::uint32_t i = 0; i <= node.actionCount; ++i) {
        const Action* action =
            i < node.actionCount ? &program.actions[node.firstAction + i] : nullptr;
        if (action != nullptr && action->type == ActionType::SourceMatch) {
            row.push_back(action->source);
        } else if (!row.empty()) {
            if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
            row.clear();
        }
    }
}

// The rows that can decide where a connection for `port` lands: those of the
// pass-1 nodes that hold the port and of every pass-2 node (which sees the
// port translated), and of the runs their links reach.
std::vector<Row> rowsAt(const Program& program, Direction direction, std::uint16_t port) {
    std::vector<Row> rows;
    const bool incoming = direction == Direction::Incoming;
    for (const Node& node : program.nodes) {
        if (!node.entryNode || node.incoming != incoming) continue;
        const bool holds =
            node.type == NodeType::Reflection ||
            (node.type == NodeType::PortRange && node.firstPort <= port && port <= node.lastPort);
        if (!holds) continue;
        addRowsOf(program, node, rows);
        for (std::uint32_t i = 0; i < node.actionCount; ++i) {
            const Action& action = program.actions[node.firstAction + i];
            if (action.type == ActionType::Link && action.targetNode < program.nodes.size())
                addRowsOf(program, program.nodes[action.targetNode], rows);
        }
    }
    return rows;
}

// Runs of spans that the same rows decide, as [first, last] and the rows.
struct Window {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    std::vector<Row> rows;
};

std::vector<Window> windowsOf(const Program& program, Direction direction) {
    std::vector<Window> windows;
    const std::vector<std::uint32_t> starts = planSpanStarts(program, direction);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto lo = static_cast<std::uint16_t>(starts[i]);
        const auto hi =
            static_cast<std::uint16_t>((i + 1 < starts.size() ? starts[i + 1] : 65536) - 1);
        std::vector<Row> rows =
            direction == Direction::Incoming ? rowsAt(program, direction, lo) : std::vector<Row>{};
        if (!windows.empty() && windows.back().rows == rows) {
            windows.back().last = hi;
        } else {
            windows.push_back({lo, hi, std::move(rows)});
        }
    }
    return windows;
}

std::vector<std::string> interfacesOf(const Program& program) {
    std::vector<std::string> names;
    for (const Action& action : program.actions) {
        if (action.type != ActionType::InterfaceMatch) continue;
        const std::string name(action.interfaceName.view());
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

// A row's networks of one family: what an IPv4 (IPv6) connection can meet.
Row pieceOf(const Row& row, bool ipv6) {
    Row piece;
    for (const SourceNetwork& network : row) {
        if (network.ipv6 == ipv6 && std::find(piece.begin(), piece.end(), network) == piece.end())
            piece.push_back(network);
    }
    return piece;
}

// The rules of one plan, every one under the case's conditions.
void addRules(const DirectionPlan& plan, const OptionRule& conditions, bool ipv6,
              std::vector<OptionRule>& rules) {
    const auto add = [&](std::uint16_t first, std::uint16_t last, const Landing& landing) {
        OptionRule rule = conditions;
        rule.first = first;
        rule.last = last;
        rule.landing = landing;
        rules.push_back(std::move(rule));
    };
    const auto addSpans = [&](const std::vector<PortSpan>& spans, Landing landing) {
        for (const PortSpan& span : spans) {
            if (!span.shifted) {
                landing.port = span.to;
                add(span.first, span.last, landing);
                continue;
            }
            for (std::uint32_t port = span.first; port <= span.last; ++port) {
                const auto p = static_cast<std::uint16_t>(port);
                landing.port = span.target(p);
                add(p, p, landing);
            }
        }
    };
    for (const PortSpan& span : plan.redirectSame) add(span.first, span.last, {});
    addSpans(plan.redirect, Landing{Landing::Kind::Redirect});
    addSpans(plan.dnat, Landing{Landing::Kind::Dnat});
    for (const ForwardSpan& forward : plan.forward) {
        // A connection of the other family is not sent to the address, as
        // the forwarding rules of a program without options do.
        if (forward.target.ipv6 != ipv6) continue;
        Landing landing{Landing::Kind::Forward, 0, forward.target, forward.keepsClientAddress};
        addSpans({forward.ports}, landing);
    }
}

std::optional<std::vector<OptionRule>> build(const Program& program, Direction direction,
                                             std::string* why) {
    for (std::size_t i = 0; i < program.actions.size(); ++i) {
        if (program.actions[i].type != ActionType::TakenCheck) continue;
        if (i + 1 < program.actions.size() && !movesNothing(program, program.actions[i + 1])) {
            if (why)
                *why = "action " + std::to_string(program.actions[i].index) +
                       " checks whether its run took the connection before an action "
                       "that may move it, which the nft backend does not plan";
            return std::nullopt;
        }
    }
    std::vector<std::string> interfaces = interfacesOf(program);
    std::vector<OptionRule> rules;
    for (const Window& window : windowsOf(program, direction)) {
        for (const bool ipv6 : {false, true}) {
            // Each family's distinct pieces, and for each the rows it stands for.
            // An outgoing connection meets no source match: its window has none.
            std::vector<Row> pieces;
            std::vector<std::vector<Row>> rowsOfPiece;
            for (const Row& row : window.rows) {
                const Row piece = pieceOf(row, ipv6);
                if (piece.empty()) continue;
                const auto at = std::find(pieces.begin(), pieces.end(), piece);
                if (at == pieces.end()) {
                    pieces.push_back(piece);
                    rowsOfPiece.push_back({row});
                } else {
                    rowsOfPiece[static_cast<std::size_t>(at - pieces.begin())].push_back(row);
                }
            }
            if (pieces.size() > kMaxSourceRows) {
                if (why)
                    *why = "its rules name " + std::to_string(pieces.size()) + " sets of " +
                           (ipv6 ? "IPv6" : "IPv4") + " sources for one port, over the " +
                           std::to_string(kMaxSourceRows) + " the nft backend takes";
                return std::nullopt;
            }
            std::vector<std::string> onInterfaces = interfaces;
            onInterfaces.push_back("");  // on none of them
            for (const std::string& interface : onInterfaces) {
                for (std::uint32_t met = 0; met < (1u << pieces.size()); ++met) {
                    MatchChoice choice;
                    choice.interfaceName = interface;
                    OptionRule conditions;
                    conditions.family = familyOf(ipv6);
                    conditions.interfaceName = interface;
                    if (interface.empty()) conditions.notInterfaces = interfaces;
                    std::vector<const Row*> inPieces;
                    for (std::size_t r = 0; r < pieces.size(); ++r) {
                        if (met & (1u << r)) {
                            inPieces.push_back(&pieces[r]);
                            for (const Row& row : rowsOfPiece[r]) choice.rowsMet.push_back(row);
                        } else {
                            conditions.sourceNotIn.insert(conditions.sourceNotIn.end(),
                                                          pieces[r].begin(), pieces[r].end());
                        }
                    }
                    const DirectionPlan plan =
                        planDirection(program, direction, &choice, window.first, window.last);
                    if (plan.empty()) continue;
                    // Within each met row, one network at a time: the rules of one
                    // choice land alike, so their overlap does no harm.
                    std::vector<std::size_t> pick(inPieces.size(), 0);
                    while (true) {
                        OptionRule picked = conditions;
                        for (std::size_t k = 0; k < inPieces.size(); ++k)
                            picked.sourceIn.push_back((*inPieces[k])[pick[k]]);
                        addRules(plan, picked, ipv6, rules);
                        if (rules.size() > kMaxOptionRules) {
                            if (why)
                                *why = "its rules with options take over " +
                                       std::to_string(kMaxOptionRules) +
                                       " nft rules in one direction";
                            return std::nullopt;
                        }
                        std::size_t k = 0;
                        for (; k < pick.size(); ++k) {
                            if (++pick[k] < inPieces[k]->size()) break;
                            pick[k] = 0;
                        }
                        if (k == pick.size()) break;
                    }
                }
            }
        }
    }
    return rules;
}

bool within(const TargetAddress& address, const SourceNetwork& network) {
    return inNetwork(address, network);
}

}  // namespace

bool MatchChoice::meets(const std::vector<SourceNetwork>& row) const {
    return std::find(rowsMet.begin(), rowsMet.end(), row) != rowsMet.end();
}

bool hasRuleOptions(const Program& program) {
    for (const Action& action : program.actions) {
        if (action.type == ActionType::SourceMatch || action.type == ActionType::InterfaceMatch ||
            action.type == ActionType::TakenCheck ||
            (action.type == ActionType::TranslateAddress && action.keepClientAddress))
            return true;
    }
    return false;
}

std::optional<std::string> unplannedReason(const Program& program) {
    if (!hasRuleOptions(program)) return std::nullopt;
    std::string why;
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
        if (!build(program, direction, &why)) return why;
    }
    return std::nullopt;
}

std::vector<OptionRule> optionRules(const Program& program, Direction direction) {
    return build(program, direction, nullptr).value_or(std::vector<OptionRule>{});
}

std::optional<Landing> landingOf(const std::vector<OptionRule>& rules,
                                 const Connection& connection) {
    const bool ipv6 = connection.peer6.has_value();
    const std::optional<TargetAddress> source = sourceOf(connection);
    const std::string& on = connection.interfaceName;
    for (const OptionRule& rule : rules) {
        if (rule.family != familyOf(ipv6) || connection.port < rule.first ||
            connection.port > rule.last)
            continue;
        if (!rule.interfaceName.empty() && rule.interfaceName != on) continue;
        if (std::find(rule.notInterfaces.begin(), rule.notInterfaces.end(), on) !=
            rule.notInterfaces.end())
            continue;
        const auto in = [&](const SourceNetwork& n) { return source && within(*source, n); };
        if (!std::all_of(rule.sourceIn.begin(), rule.sourceIn.end(), in)) continue;
        if (std::any_of(rule.sourceNotIn.begin(), rule.sourceNotIn.end(), in)) continue;
        Landing landing = rule.landing;
        if (landing.kind == Landing::Kind::Redirect && landing.port == 0)
            landing.port = connection.port;
        // Translated to where it was going: nothing changes.
        const bool stays =
            landing.port == connection.port &&
            (landing.kind == Landing::Kind::Dnat || (landing.kind == Landing::Kind::Redirect &&
                                                     connection.direction == Direction::Incoming));
        return stays ? std::nullopt : std::optional<Landing>(landing);
    }
    return std::nullopt;
}

}  // namespace halvorn
