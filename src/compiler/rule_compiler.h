// The two rule compilers: the switched-on rules of a rule set become the
// programs of table 1 (TCP, "rules-1") and table 2 (UDP, "rules-2").
//
// Both work on a freshly initialised, empty program in linked form and run in
// three passes: reserve every node slot, reserve three (table 2: two) action
// slots per node, then write the records by index and trim the spare slots off
// the end. All growth happens in the reservation passes, one record at a time,
// so the build pass never moves a pool. The build pass first runs only
// counting its records, so that their ids are drawn in one step. Nothing is
// allocated.
//
// A rule qualifies for a table when it is switched on, has the table's
// protocol, and is not an incoming rule with reflection on (neither table
// compiles those). Qualifying rules are compiled in rule-set order.
//
// Table 1 opens with three report nodes, which make the driver write events to
// its event stream, and adds alert nodes that link a rule's traffic into one of
// them according to the three notification toggles:
//
//   nodes  actions   content
//   0      0 1 2     reflected connections: long report, short report, link to 0
//   1      3 4 5     outgoing translations
//   2      6 7 8     incoming translations
//   3 ...  9 ...     per rule: main node, reflection node, alert nodes
//
// An alert kind's nodes of a rule cover only the ports that reach it
// (nextTakenPorts, nextReflectedPorts in rule_conflicts.h), one node a run:
// every node that holds a port runs, and a connection raises one alert of a
// kind. A rule that no other rule shadows has one alert node a kind over its
// whole range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "compiler/rule_program.h"
#include "rules/rule_set.h"

namespace kestrun::compiler {

// What the translation monitor needs to read the driver's events of table 1:
// the stream to open and the event kind of each report action, which is that
// action's index in pool 2. All zero when no TCP rule was compiled.
struct ReportMap {
    std::uint32_t streamId = 0;
    std::uint32_t outgoingLongKind = 0;
    std::uint32_t incomingLongKind = 0;
    std::uint32_t reflectedLongKind = 0;
    std::uint32_t outgoingShortKind = 0;
    std::uint32_t incomingShortKind = 0;
    std::uint32_t reflectedShortKind = 0;

    // The seven words in their fixed order.
    std::array<std::uint32_t, 7> words() const {
        return {streamId,          outgoingLongKind,  incomingLongKind,  reflectedLongKind,
                outgoingShortKind, incomingShortKind, reflectedShortKind};
    }

    friend bool operator==(const ReportMap&, const ReportMap&) = default;
};

// The user's notification toggles, as they stand when Apply compiles.
struct NotificationToggles {
    bool incomingTranslation = false;
    bool outgoingTranslation = false;
    bool reflection = false;
};

// Fixed positions of the report records in table 1.
inline constexpr std::uint32_t kReflectedReportNode = 0;
inline constexpr std::uint32_t kOutgoingReportNode = 1;
inline constexpr std::uint32_t kIncomingReportNode = 2;
inline constexpr std::uint32_t kReportNodeCount = 3;

// Whether a rule goes into table 1 or table 2.
bool qualifiesForTable(const rules::ForwardingRule& rule, Table table);

// Whether a rule changes the destination port: a range, or a single port that
// maps to another port.
bool translates(const rules::ForwardingRule& rule);

// Whether the rule at a position compiles to a translate action, so that its
// connections go elsewhere: it translates, or it sends them to another
// computer (a target address on a rule that does not reflect).
bool movesConnections(const rules::RuleSet& rules, std::size_t position);

// Whether the programs of a rule set hold a translate-to-address action
// (type 23): some rule that qualifies for a table has a target address and
// does not reflect. A reflecting rule sends its connections to this computer
// and compiles as it would without its address.
bool sendsToAddresses(const rules::RuleSet& rules);

// Compiles the qualifying TCP rules into an empty program and fills the map.
// When no rule qualifies, the program holds three empty nodes and the map is
// all zero. False when the program is not in linked form or a pool cannot grow
// within the buffer; the program's content is then undefined.
bool compileTable1(const rules::RuleSet& rules, NotificationToggles toggles, RuleProgram program,
                   ReportMap& map);

// Compiles the qualifying UDP rules into an empty program. Table 2 reports
// nothing, so it has no map. When no rule qualifies, both record pools stay
// empty.
bool compileTable2(const rules::RuleSet& rules, RuleProgram program);

}  // namespace kestrun::compiler
