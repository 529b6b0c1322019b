#include "compiler/rule_compiler.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "compiler/program_allocator.h"
#include "compiler/record_builder.h"
#include "compiler/rule_conflicts.h"
#include "compiler/rule_option_program.h"

namespace kestrun::compiler {

namespace {

using rules::ForwardingRule;
using rules::RuleSet;
using rules::TargetAddress;

// The address a rule's connections go to, where it has one and it counts: a
// reflecting rule sends its connections to this computer, whatever address it
// carries, so it compiles as it always did.
std::optional<TargetAddress> effectiveAddress(const RuleSet& rules, std::size_t position) {
    if (rules[position].isReflecting()) return std::nullopt;
    return rules.addressAt(position);
}

bool movesConnections(const ForwardingRule& rule, const std::optional<TargetAddress>& address) {
    return address.has_value() || translates(rule);
}

constexpr std::int32_t kReportOrderKey = 1;
constexpr std::int32_t kReportOrderBound = 2;
constexpr std::int32_t kRuleOrderKey = 0;
constexpr std::int32_t kRuleOrderBound = 2147483647;

// Table 1 uses three actions per node at most, table 2 two.
constexpr std::uint32_t kTable1ActionsPerNode = 3;
constexpr std::uint32_t kTable2ActionsPerNode = 2;

std::uint64_t qualifyingRules(const RuleSet& rules, Table table) {
    std::uint64_t count = 0;
    for (const ForwardingRule& rule : rules) {
        if (qualifiesForTable(rule, table)) ++count;
    }
    return count;
}

bool reserveNodes(RuleProgram program, Table table, std::uint64_t count) {
    return reserveSlots(program, table, Pool::Nodes, count);
}

bool reserveActions(RuleProgram program, Table table, std::uint64_t count) {
    return reserveSlots(program, table, Pool::Actions, count);
}

// Drops the slots past the last node and action that the build pass wrote, as
// removing the last record of a pool over and over would: no written record
// refers to the spare tail, so the repairs of removeNode and removeAction find
// nothing, and removing the last record moves nothing. That leaves lowering the
// counts, done here in one step each.
void trimSpare(RuleProgram program, std::uint32_t nodes, std::uint32_t actions) {
    if (program.poolCount(Pool::Nodes) > nodes) program.setPoolCount(Pool::Nodes, nodes);
    if (program.poolCount(Pool::Actions) > actions) program.setPoolCount(Pool::Actions, actions);
}

// The port of a rule's translate action: the target port of a single-port
// rule, the offset from the matched range to the target range otherwise.
std::uint16_t translatePort(const ForwardingRule& rule) {
    if (rule.isSinglePort()) return rule.translateFirstPort;
    return static_cast<std::uint16_t>(rule.translateFirstPort - rule.firstPort);
}

// The last port of the range that reflected traffic arrives on.
std::uint16_t reflectionLastPort(const ForwardingRule& rule) {
    if (rule.isSinglePort()) return rule.translateFirstPort;
    return static_cast<std::uint16_t>(rule.translateFirstPort + (rule.lastPort - rule.firstPort));
}

auto translateOrNothing(const ForwardingRule& rule, const std::optional<TargetAddress>& address,
                        bool keepClientAddress) {
    return [&rule, &address, keepClientAddress](ActionRecord action, IdSource ids) {
        if (address) {
            initTranslateAddressAction(action, ids, rule.isSinglePort(), translatePort(rule),
                                       address->ipv6 ? kTargetFamilyIpv6 : kTargetFamilyIpv4,
                                       address->bytes);
            if (keepClientAddress) setKeepClientAddress(action);
        } else if (translates(rule)) {
            initTranslateAction(action, ids, rule.isSinglePort(), translatePort(rule));
        } else {
            initNoAction(action, ids);
        }
    };
}

auto reflectOrNothing(const ForwardingRule& rule) {
    return [&rule](ActionRecord action, IdSource ids) {
        if (rule.isReflecting()) {
            initReflectAction(action, ids, true);
        } else {
            initNoAction(action, ids);
        }
    };
}

auto rangeNode(const ForwardingRule& rule) {
    return [&rule](NodeRecord node, IdSource ids) {
        initRangeNode(node, ids, rule.firstPort, rule.lastPort, !rule.isOutgoing());
    };
}

auto spanNode(const ForwardingRule& rule, PortSpan span) {
    return [&rule, span](NodeRecord node, IdSource ids) {
        initRangeNode(node, ids, span.firstPort, span.lastPort, !rule.isOutgoing());
    };
}

auto reflectionNode(const ForwardingRule& rule) {
    return [&rule](NodeRecord node, IdSource ids) {
        initReflectionNode(node, ids, rule.translateFirstPort, reflectionLastPort(rule),
                           !rule.isOutgoing());
    };
}

auto linkTo(std::uint32_t target, bool flag) {
    return [target, flag](ActionRecord action, IdSource ids) {
        initLinkAction(action, ids, target, flag);
    };
}

auto reflect() {
    return [](ActionRecord action, IdSource ids) { initReflectAction(action, ids, true); };
}

auto nothing() {
    return [](ActionRecord action, IdSource ids) { initNoAction(action, ids); };
}

// Table 1, one rule: the main node, then the reflection node and the alert
// nodes that its flags and the toggles call for. Every node closes with a link
// to itself, and opens with the match actions of the rule's options.
void buildTable1Rule(Builder& b, const RuleSet& rules, std::size_t position,
                     NotificationToggles toggles, bool narrowed) {
    const ForwardingRule& rule = rules[position];
    const std::optional<TargetAddress> address = effectiveAddress(rules, position);
    const rules::RuleOptions options = enforcedOptions(rules, position);
    auto closeRuleGroup = [&b] {
        b.action(linkTo(b.nodeIndex(), false));
        b.close(kRuleOrderKey, kRuleOrderBound);
    };
    // An alert node matches the rule's traffic again and links it into a report
    // node; first is the action that does the linking. Every node that matches
    // a connection runs, so a connection must meet one alert node of a kind:
    // the rule's alert nodes of a kind cover the ports next(...) gives it, one
    // node a run. For a rule that nothing shadows that is one node over its
    // whole range; a rule that another one shadows reports nothing for the
    // connections that rule takes. A range that ends before it begins holds
    // no port and keeps its one node, as it always had.
    auto alert = [&](auto next, auto first) {
        if (rule.firstPort > rule.lastPort) {
            b.node(rangeNode(rule));
            addMatchActions(b, options);
            b.action(first);
            closeRuleGroup();
            return;
        }
        for (std::uint32_t from = rule.firstPort;;) {
            const std::optional<PortSpan> span = next(rules, position, from);
            if (!span) break;
            b.node(spanNode(rule, *span));
            addMatchActions(b, options);
            b.action(first);
            closeRuleGroup();
            from = std::uint32_t{span->lastPort} + 1;
        }
    };

    // An identity rule translates nothing, so its alert node reports nothing;
    // one that sends its port to another computer does move it.
    const bool translating = movesConnections(rule, address);
    const bool alerts =
        rule.isOutgoing() ? toggles.outgoingTranslation : toggles.incomingTranslation;
    b.node(rangeNode(rule));
    addMatchActions(b, options);
    b.action(translateOrNothing(rule, address, options.keepClientAddress));
    b.action(reflectOrNothing(rule));
    // Where rules take connections by more than their ports, a rule reports
    // from its own run, and only what that run took: each alert's link is
    // skipped unless its check finds the connection taken here.
    if (narrowed) {
        const auto check = [&b](TakenBy by) {
            b.action([by](ActionRecord a, IdSource t) { initTakenCheckAction(a, t, by); });
        };
        if (rule.isReflecting() && toggles.reflection) {
            check(TakenBy::Reflection);
            b.action(linkTo(kReflectedReportNode, true));
        }
        if (alerts && translating) {
            check(TakenBy::Translation);
            b.action(linkTo(rule.isOutgoing() ? kOutgoingReportNode : kIncomingReportNode, true));
        }
    }
    closeRuleGroup();

    if (rule.isReflecting()) {
        b.node(reflectionNode(rule));
        addMatchActions(b, options);
        b.action(reflect());
        closeRuleGroup();
    }
    if (narrowed) return;
    if (rule.isReflecting() && toggles.reflection) {
        alert(nextReflectedPorts, linkTo(kReflectedReportNode, true));
    }
    if (rule.isOutgoing() && toggles.outgoingTranslation) {
        if (translating) {
            alert(nextTakenPorts, linkTo(kOutgoingReportNode, true));
        } else {
            alert(nextTakenPorts, nothing());
        }
    }
    if (!rule.isOutgoing() && toggles.incomingTranslation) {
        if (translating) {
            alert(nextTakenPorts, linkTo(kIncomingReportNode, true));
        } else {
            alert(nextTakenPorts, nothing());
        }
    }
}

void buildReportNodes(Builder& b) {
    for (std::uint32_t k = 0; k < kReportNodeCount; ++k) {
        b.node(initReportNode);
        b.action([](ActionRecord a, IdSource t) { initReportAction(a, t, ReportLength::Long); });
        b.action([](ActionRecord a, IdSource t) { initReportAction(a, t, ReportLength::Short); });
        b.action(linkTo(k, false));
        b.close(kReportOrderKey, kReportOrderBound);
    }
}

// Table 2, one rule: the main node and, with reflection, a reflection node.
// No links, no order fields; the match actions of its options first.
void buildTable2Rule(Builder& b, const RuleSet& rules, std::size_t position) {
    const ForwardingRule& rule = rules[position];
    const std::optional<TargetAddress> address = effectiveAddress(rules, position);
    const rules::RuleOptions options = enforcedOptions(rules, position);
    b.node(rangeNode(rule));
    addMatchActions(b, options);
    b.action(translateOrNothing(rule, address, options.keepClientAddress));
    b.action(reflectOrNothing(rule));
    b.close();

    if (rule.isReflecting()) {
        b.node(reflectionNode(rule));
        addMatchActions(b, options);
        b.action(reflect());
        b.close();
    }
}

// The build pass of each table: every qualifying rule in rule-set order,
// after table 1's report nodes.
void buildTable1(Builder& b, const RuleSet& rules, NotificationToggles toggles) {
    buildReportNodes(b);
    const bool narrowed = narrowsConnections(rules, Table::Tcp);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (qualifiesForTable(rules[i], Table::Tcp))
            buildTable1Rule(b, rules, i, toggles, narrowed);
    }
}

void buildTable2(Builder& b, const RuleSet& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (qualifiesForTable(rules[i], Table::Udp)) buildTable2Rule(b, rules, i);
    }
}

}  // namespace

bool qualifiesForTable(const ForwardingRule& rule, Table table) {
    if (!rule.isEnabled()) return false;
    if (rule.isTcpRule() != (table == Table::Tcp)) return false;
    return rule.isOutgoing() || !rule.isReflecting();
}

bool translates(const ForwardingRule& rule) {
    return rule.lastPort > rule.firstPort || rule.firstPort != rule.translateFirstPort;
}

bool movesConnections(const RuleSet& rules, std::size_t position) {
    return movesConnections(rules[position], effectiveAddress(rules, position));
}

bool sendsToAddresses(const RuleSet& rules) {
    if (!rules.hasAddresses()) return false;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const bool compiled =
            qualifiesForTable(rules[i], Table::Tcp) || qualifiesForTable(rules[i], Table::Udp);
        if (compiled && effectiveAddress(rules, i)) return true;
    }
    return false;
}

bool compileTable1(const RuleSet& rules, NotificationToggles toggles, RuleProgram program,
                   ReportMap& map) {
    map = ReportMap{};
    constexpr Table table = Table::Tcp;

    // Nodes a rule may need: main and reflection, plus one per toggle that is
    // on. At most four are used, unless another rule shadows the middle of a
    // rule's range and cuts its alert nodes in two; the spare ones are trimmed
    // at the end.
    const std::uint64_t perRule = 2 + std::uint64_t{toggles.incomingTranslation} +
                                  std::uint64_t{toggles.outgoingTranslation} +
                                  std::uint64_t{toggles.reflection};
    const std::uint64_t ruleCount = qualifyingRules(rules, table);
    const std::uint64_t reserved = kReportNodeCount + perRule * ruleCount;
    if (!reserveNodes(program, table, reserved)) return false;
    if (ruleCount == 0) return true;
    Builder counter;
    buildTable1(counter, rules, toggles);
    // Only alert nodes cut in pieces can need more than that; they come after
    // the reservation made for every rule, as further single reservations would.
    if (counter.nodeIndex() > reserved &&
        !reserveNodes(program, table, counter.nodeIndex() - reserved)) {
        return false;
    }
    const std::uint64_t actions =
        std::uint64_t{kTable1ActionsPerNode} * program.poolCount(Pool::Nodes);
    if (!reserveActions(program, table, actions)) return false;
    // Only the match actions of rules with options can need more.
    if (counter.actionIndex() > actions &&
        !reserveActions(program, table, counter.actionIndex() - actions)) {
        return false;
    }

    IdRun ids(table, counter.records());
    Builder b(program, ids);
    buildTable1(b, rules, toggles);
    if (!b.ok()) return false;

    map.streamId = kEventStreamId;
    map.outgoingLongKind = kTable1ActionsPerNode * kOutgoingReportNode;
    map.incomingLongKind = kTable1ActionsPerNode * kIncomingReportNode;
    map.reflectedLongKind = kTable1ActionsPerNode * kReflectedReportNode;
    map.outgoingShortKind = map.outgoingLongKind + 1;
    map.incomingShortKind = map.incomingLongKind + 1;
    map.reflectedShortKind = map.reflectedLongKind + 1;

    trimSpare(program, b.nodeIndex(), b.actionIndex());
    return true;
}

bool compileTable2(const RuleSet& rules, RuleProgram program) {
    constexpr Table table = Table::Udp;
    const std::uint64_t ruleCount = qualifyingRules(rules, table);
    if (!reserveNodes(program, table, 2 * ruleCount)) return false;
    if (ruleCount == 0) return true;
    const std::uint64_t actions =
        std::uint64_t{kTable2ActionsPerNode} * program.poolCount(Pool::Nodes);
    if (!reserveActions(program, table, actions)) return false;

    Builder counter;
    buildTable2(counter, rules);
    if (counter.actionIndex() > actions &&
        !reserveActions(program, table, counter.actionIndex() - actions)) {
        return false;
    }
    IdRun ids(table, counter.records());
    Builder b(program, ids);
    buildTable2(b, rules);
    if (!b.ok()) return false;

    trimSpare(program, b.nodeIndex(), b.actionIndex());
    return true;
}

}  // namespace kestrun::compiler
