// The compilers, the forms and the composing of requests against plain
// references kept here: reservation one slot at a time through growPool, ids
// found by a linear search, the nodes sorted by a plain selection, and the
// request composed through a backup of the caller's program. Random rule sets
// and random programs must give the same bytes, results and id counters.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "compiler/program_allocator.h"
#include "compiler/program_forms.h"
#include "compiler/program_packing.h"
#include "compiler/program_request.h"
#include "compiler/rule_compiler.h"
#include "support/program_text.h"

namespace kestrun::compiler {
namespace {

using rules::ForwardingRule;
using rules::RuleSet;
using Bytes = std::vector<std::uint8_t>;
using Random = std::mt19937;

// Both ends are included. The standard fixes the numbers mt19937 yields but not how the
// distribution maps them, so one seed can give different cases on different standard libraries.
std::uint32_t draw(Random& random, std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

template <typename T, std::size_t N>
T pick(Random& random, const std::array<T, N>& values) {
    // Repeating a value in the array raises its odds: {0, 0, 1, 4} gives 0 half of the time.
    return values[draw(random, 0, N - 1)];
}

namespace reference {

// --- Reservation: one slot at a time ------------------------------------------------

template <typename Reserve, typename Init>
bool reserveEach(RuleProgram program, Table table, Pool pool, std::uint64_t count,
                 std::uint64_t size, Reserve reserve, Init init) {
    // Each turn tries to take a slot, grows the pool by one record if there is none, and tries
    // once more. Slots taken before a failure stay taken, and the fast path has to leave the same
    // partial result. The portable check sits inside the loop, so a count of 0 succeeds even on a
    // portable program.
    for (std::uint64_t n = 0; n < count; ++n) {
        if (program.portable()) return false;
        auto slot = reserve(program, table, nullptr);
        if (!slot) {
            // Room for the records present, one more, and 8 bytes besides. A pool with 2 nodes
            // asks for 2 * 88 + 88 + 8 = 272 bytes.
            const std::uint64_t bytes = std::uint64_t{program.poolCount(pool)} * size + size + 8;
            // The comparison is made in 64 bits before the cast, so a large sum can neither wrap
            // nor reach growPool as the special value kAllFreeRoom.
            if (bytes >= kAllFreeRoom) return false;
            if (!growPool(program, pool, static_cast<std::uint32_t>(bytes))) return false;
            slot = reserve(program, table, nullptr);
            if (!slot) return false;
        }
        init(*slot, table);
    }
    return true;
}

bool reserveSlots(RuleProgram program, Table table, Pool pool, std::uint64_t count) {
    // A node record takes 88 bytes and an action record 56. Any pool other than Nodes is handled
    // as Actions, so callers must not pass Blobs.
    if (pool == Pool::Nodes) {
        return reserveEach(program, table, pool, count, 88, reserveNode, initEmptyNode);
    }
    return reserveEach(program, table, pool, count, 56, reserveAction, initNoAction);
}

// --- The compilers, group by group ---------------------------------------------------

using NodeInit = std::function<void(NodeRecord)>;
using ActionInit = std::function<void(ActionRecord)>;

// A writer that only counts, when it has no program.
struct Writer {
    std::optional<RuleProgram> program;
    std::uint32_t node = 0;
    std::uint32_t action = 0;

    void group(const NodeInit& initNode, const std::vector<ActionInit>& actions,
               std::optional<std::pair<std::int32_t, std::int32_t>> order) {
        if (!program) {
            ++node;
            action += static_cast<std::uint32_t>(actions.size());
            return;
        }
        const NodeRecord n = *nodeAt(*program, node);
        initNode(n);
        for (std::size_t k = 0; k < actions.size(); ++k) {
            actions[k](*actionAt(*program, action + static_cast<std::uint32_t>(k)));
        }
        if (order) n.setOrder(order->first, order->second);
        n.setActions(action, static_cast<std::uint32_t>(actions.size()));
        ++node;
        action += static_cast<std::uint32_t>(actions.size());
    }

    void trim() const {
        if (program->poolCount(Pool::Nodes) > node) program->setPoolCount(Pool::Nodes, node);
        if (program->poolCount(Pool::Actions) > action)
            program->setPoolCount(Pool::Actions, action);
    }
};

ActionInit translateOrNone(const ForwardingRule& r, Table t) {
    if (!translates(r)) return [t](ActionRecord a) { initNoAction(a, t); };
    // A single port is stored as the new port itself, a range as the distance to add, modulo
    // 65536. Moving 5000 to 6000 stores 1000, and moving 6000 to 5000 stores 64536.
    const auto port = r.isSinglePort()
                          ? r.translateFirstPort
                          : static_cast<std::uint16_t>(r.translateFirstPort - r.firstPort);
    return [t, port, single = r.isSinglePort()](ActionRecord a) {
        initTranslateAction(a, t, single, port);
    };
}

ActionInit reflectOrNone(const ForwardingRule& r, Table t) {
    if (r.isReflecting()) return [t](ActionRecord a) { initReflectAction(a, t, true); };
    return [t](ActionRecord a) { initNoAction(a, t); };
}

ActionInit link(Table t, std::uint32_t target, bool flag) {
    return [t, target, flag](ActionRecord a) { initLinkAction(a, t, target, flag); };
}

NodeInit range(const ForwardingRule& r, Table t) {
    // The rule is captured by reference, which holds because group runs the initializer at once,
    // while the rule set is still alive.
    return [&r, t](NodeRecord n) { initRangeNode(n, t, r.firstPort, r.lastPort, !r.isOutgoing()); };
}

NodeInit span(const ForwardingRule& r, Table t, std::uint16_t first, std::uint16_t last) {
    return
        [&r, t, first, last](NodeRecord n) { initRangeNode(n, t, first, last, !r.isOutgoing()); };
}

NodeInit reflection(const ForwardingRule& r, Table t) {
    // The translated range is as long as the original and wraps in 16 bits. Ports 5000 to 5009
    // sent to 6000 end at 6009; ten ports starting at 65530 end at 3.
    const auto last =
        r.isSinglePort()
            ? r.translateFirstPort
            : static_cast<std::uint16_t>(r.translateFirstPort + (r.lastPort - r.firstPort));
    return [&r, t, last](NodeRecord n) {
        initReflectionNode(n, t, r.translateFirstPort, last, !r.isOutgoing());
    };
}

std::uint64_t qualifying(const RuleSet& rules, Table table) {
    std::uint64_t count = 0;
    for (const ForwardingRule& r : rules) count += qualifiesForTable(r, table) ? 1 : 0;
    return count;
}

// Port by port, which rule of table 1 a connection to a port of rule r's
// range meets for one kind of alert: the first rule in rule-set order for
// which isFor holds, among those of r's direction that hold the port.
using AlertOwner = std::function<bool(const ForwardingRule&)>;
std::optional<std::size_t> ownerOf(const RuleSet& rules, const ForwardingRule& r,
                                   std::uint16_t port, const AlertOwner& isFor) {
    for (std::size_t p = 0; p < rules.size(); ++p) {
        const ForwardingRule& other = rules[p];
        if (!qualifiesForTable(other, Table::Tcp) || other.isOutgoing() != r.isOutgoing()) continue;
        if (other.firstPort <= port && port <= other.lastPort && isFor(other)) return p;
    }
    return std::nullopt;
}

// The translation alert of a port goes to the rule that takes it: the first
// that translates, else the first that holds it at all.
std::optional<std::size_t> takerOf(const RuleSet& rules, const ForwardingRule& r,
                                   std::uint16_t port) {
    const auto first =
        ownerOf(rules, r, port, [](const ForwardingRule& o) { return translates(o); });
    return first ? first : ownerOf(rules, r, port, [](const ForwardingRule&) { return true; });
}

// The reflection alert, to the first rule that reflects it.
std::optional<std::size_t> reflectorOf(const RuleSet& rules, const ForwardingRule& r,
                                       std::uint16_t port) {
    return ownerOf(rules, r, port, [](const ForwardingRule& o) { return o.isReflecting(); });
}

// The runs of ports of the rule at position i whose alert of one kind is its
// own, one run a node; a reversed range keeps its one node.
template <typename Owner>
std::vector<std::pair<std::uint16_t, std::uint16_t>> ownRuns(const RuleSet& rules, std::size_t i,
                                                             Owner owner) {
    const ForwardingRule& r = rules[i];
    if (r.firstPort > r.lastPort) return {{r.firstPort, r.lastPort}};
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;
    bool open = false;
    for (std::uint32_t port = r.firstPort; port <= r.lastPort; ++port) {
        const bool own = owner(rules, r, static_cast<std::uint16_t>(port)) == i;
        if (own && open) runs.back().second = static_cast<std::uint16_t>(port);
        if (own && !open)
            runs.push_back({static_cast<std::uint16_t>(port), static_cast<std::uint16_t>(port)});
        open = own;
    }
    return runs;
}

void writeTable1Rules(Writer& w, const RuleSet& rules, NotificationToggles toggles) {
    constexpr Table t = Table::Tcp;
    const std::pair<std::int32_t, std::int32_t> ruleOrder{0, 2147483647};
    const ActionInit none = [](ActionRecord a) { initNoAction(a, t); };
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const ForwardingRule& r = rules[i];
        if (!qualifiesForTable(r, t)) continue;
        w.group(range(r, t), {translateOrNone(r, t), reflectOrNone(r, t), link(t, w.node, false)},
                ruleOrder);
        if (r.isReflecting()) {
            w.group(reflection(r, t), {reflectOrNone(r, t), link(t, w.node, false)}, ruleOrder);
        }
        if (r.isReflecting() && toggles.reflection) {
            for (const auto& [first, last] : ownRuns(rules, i, reflectorOf)) {
                w.group(span(r, t, first, last), {link(t, 0, true), link(t, w.node, false)},
                        ruleOrder);
            }
        }
        const bool alerts =
            r.isOutgoing() ? toggles.outgoingTranslation : toggles.incomingTranslation;
        const std::uint32_t reportNode = r.isOutgoing() ? 1 : 2;
        if (alerts) {
            for (const auto& [first, last] : ownRuns(rules, i, takerOf)) {
                w.group(span(r, t, first, last),
                        {translates(r) ? link(t, reportNode, true) : none, link(t, w.node, false)},
                        ruleOrder);
            }
        }
    }
}

bool compileTable1(const RuleSet& rules, NotificationToggles toggles, RuleProgram program,
                   ReportMap& map) {
    map = ReportMap{};
    constexpr Table t = Table::Tcp;
    const std::uint64_t perRule = 2 + int{toggles.incomingTranslation} +
                                  int{toggles.outgoingTranslation} + int{toggles.reflection};
    const std::uint64_t count = qualifying(rules, t);
    if (!reference::reserveSlots(program, t, Pool::Nodes, 3 + perRule * count)) return false;
    if (count == 0) return true;
    Writer counting;
    writeTable1Rules(counting, rules, toggles);
    const std::uint64_t needed = 3 + std::uint64_t{counting.node};
    if (needed > 3 + perRule * count &&
        !reference::reserveSlots(program, t, Pool::Nodes, needed - (3 + perRule * count))) {
        return false;
    }
    if (!reference::reserveSlots(program, t, Pool::Actions,
                                 3 * std::uint64_t{program.poolCount(Pool::Nodes)})) {
        return false;
    }

    Writer w{program};
    for (std::uint32_t k = 0; k < 3; ++k) {
        w.group([](NodeRecord n) { initReportNode(n, t); },
                {[](ActionRecord a) { initReportAction(a, t, ReportLength::Long); },
                 [](ActionRecord a) { initReportAction(a, t, ReportLength::Short); },
                 link(t, k, false)},
                std::pair{1, 2});
    }
    writeTable1Rules(w, rules, toggles);
    map = ReportMap{kEventStreamId, 3, 6, 0, 4, 7, 1};
    w.trim();
    return true;
}

bool compileTable2(const RuleSet& rules, RuleProgram program) {
    constexpr Table t = Table::Udp;
    const std::uint64_t count = qualifying(rules, t);
    // This table has no report nodes and no notification nodes, so a rule needs at most its range
    // and its reflection, with at most two actions each.
    if (!reference::reserveSlots(program, t, Pool::Nodes, 2 * count)) return false;
    if (count == 0) return true;
    if (!reference::reserveSlots(program, t, Pool::Actions,
                                 2 * std::uint64_t{program.poolCount(Pool::Nodes)})) {
        return false;
    }
    Writer w{program};
    for (const ForwardingRule& r : rules) {
        if (!qualifiesForTable(r, t)) continue;
        // No order is passed, so these nodes keep the order that their initializers gave them.
        w.group(range(r, t), {translateOrNone(r, t), reflectOrNone(r, t)}, std::nullopt);
        if (r.isReflecting()) w.group(reflection(r, t), {reflectOrNone(r, t)}, std::nullopt);
    }
    w.trim();
    return true;
}

// --- The forms: linear searches and a plain selection ---------------------------------

std::uint8_t* nodeBytes(RuleProgram p, std::uint32_t i) {
    // The product is widened to 64 bits. The pointer is good only until the pools move, so it is
    // worked out afresh for each access.
    return p.data() + p.contentsAddress(Pool::Nodes) + 88 * std::uint64_t{i};
}
std::uint8_t* actionBytes(RuleProgram p, std::uint32_t i) {
    return p.data() + p.contentsAddress(Pool::Actions) + 56 * std::uint64_t{i};
}

std::optional<std::uint32_t> firstNodeWithId(RuleProgram p, std::uint32_t id) {
    // Ids may repeat, and then the lowest index wins. The fast lookup has to settle duplicates in
    // the same way.
    for (std::uint32_t i = 0; i < p.poolCount(Pool::Nodes); ++i) {
        if (le::getU32(nodeBytes(p, i) + 0x14) == id) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> firstActionWithId(RuleProgram p, std::uint32_t id) {
    for (std::uint32_t i = 0; i < p.poolCount(Pool::Actions); ++i) {
        if (le::getU32(actionBytes(p, i) + 0x04) == id) return i;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> blobIdAt(RuleProgram p, std::uint32_t address) {
    const std::uint64_t contents = p.contentsAddress(Pool::Blobs);
    // An address names a blob's data, so the first possible one lies 9 bytes into the contents.
    // The end itself is allowed, because an empty blob at the very end has its data address there.
    if (address < contents + 9 || address > contents + p.poolCount(Pool::Blobs))
        return std::nullopt;
    // The id starts one byte into the 9-byte blob header, which is 8 bytes before the data. The
    // live flag is not read, so a dead blob gives its id here, while blobDataOf passes over it on
    // the way back.
    return le::getU32(p.data() + address - 8);
}

std::optional<std::uint32_t> blobDataOf(RuleProgram p, std::uint32_t id) {
    const std::uint64_t contents = p.contentsAddress(Pool::Blobs);
    for (std::uint64_t at = 0; at + 9 <= p.poolCount(Pool::Blobs);) {
        const std::uint8_t* blob = p.data() + contents + at;
        if (blob[0] != 0 && le::getU32(blob + 1) == id) {
            return static_cast<std::uint32_t>(contents + at + 9);
        }
        // The position is kept in 64 bits, so a huge length ends the walk instead of wrapping
        // round to an earlier blob.
        at += 9 + std::uint64_t{le::getU32(blob + 5)};
    }
    return std::nullopt;
}

// Every reference checked first, then converted: to ids, or back to places.
bool convert(RuleProgram p, bool toIds) {
    // The first pass only checks, so a bad reference anywhere leaves the program untouched. The
    // second cannot fail after that: it writes reference words, while the lookups read ids, counts
    // and blobs, which no conversion changes.
    for (const bool apply : {false, true}) {
        for (std::uint32_t i = 0; i < p.poolCount(Pool::Actions); ++i) {
            std::uint8_t* a = actionBytes(p, i);
            const std::uint32_t type = le::getU32(a + 8);
            // Links (3) and blob data (4) keep their reference at 0x10, blob arguments (11) at
            // 0x14. An offset of 0 stands for an action with nothing to convert.
            const std::size_t at = type == 3 ? 0x10 : type == 4 ? 0x10 : type == 11 ? 0x14 : 0;
            if (at == 0) continue;
            const std::uint32_t word = le::getU32(a + at);
            std::optional<std::uint32_t> converted;
            if (type == 3) {
                converted = toIds ? (word < p.poolCount(Pool::Nodes)
                                         ? std::optional(le::getU32(nodeBytes(p, word) + 0x14))
                                         : std::nullopt)
                                  : firstNodeWithId(p, word);
            } else {
                // Zero means no blob and stays zero in both forms. A link gets no such exception,
                // because 0 is a real node index.
                if (word == 0) continue;
                converted = toIds ? blobIdAt(p, word) : blobDataOf(p, word);
            }
            if (!converted) return false;
            if (apply) le::putU32(a + at, *converted);
        }
        for (std::uint32_t i = 0; i < p.poolCount(Pool::Nodes); ++i) {
            std::uint8_t* n = nodeBytes(p, i);
            // A node without actions may hold any number as its first action, so that word is
            // neither checked nor converted.
            if (le::getU32(n + 0x24) == 0) continue;
            const std::uint32_t first = le::getU32(n + 0x20);
            const std::optional<std::uint32_t> converted =
                toIds ? (first < p.poolCount(Pool::Actions)
                             ? std::optional(le::getU32(actionBytes(p, first) + 0x04))
                             : std::nullopt)
                      : firstActionWithId(p, first);
            if (!converted) return false;
            if (apply) le::putU32(n + 0x20, *converted);
        }
    }
    return true;
}

// Sorts by the signed key at 0x0C. Equal keys do not keep their order, because each swap throws
// the displaced node to where the smallest one was: 2a, 2b, 1 becomes 1, 2b, 2a. The fast sort
// must give this same order among ties for the bytes to agree.
void selectionSort(RuleProgram p) {
    const std::uint32_t count = p.poolCount(Pool::Nodes);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t smallest = i;
        for (std::uint32_t j = i + 1; j < count; ++j) {
            if (le::getI32(nodeBytes(p, j) + 0x0C) < le::getI32(nodeBytes(p, smallest) + 0x0C)) {
                smallest = j;
            }
        }
        if (smallest == i) continue;
        std::array<std::uint8_t, 80> held;
        // Only bytes 8 to 87 change places; the first 8 belong to the slot and stay where they
        // are.
        std::memcpy(held.data(), nodeBytes(p, i) + 8, 80);
        std::memcpy(nodeBytes(p, i) + 8, nodeBytes(p, smallest) + 8, 80);
        std::memcpy(nodeBytes(p, smallest) + 8, held.data(), 80);
    }
}

bool toPortable(RuleProgram p, Table table) {
    if (p.portable() || !p.layoutFits() || !convert(p, true)) return false;
    // Sorting has to follow the conversion. Links then hold ids, which survive the move, whereas
    // indexes would point at the wrong nodes.
    selectionSort(p);
    p.setPortable(true);
    p.setIdSnapshot(idCounter(table).load());
    return true;
}

bool toLinked(RuleProgram p, Table table) {
    if (!p.portable() || !p.layoutFits() || !convert(p, false)) return false;
    // Nodes stay in sorted order, since the links now name their new positions. The anchors are
    // set anew from each node's own address.
    for (std::uint32_t i = 0; i < p.poolCount(Pool::Nodes); ++i) {
        const NodeRecord n = *nodeAt(p, i);
        n.setAnchors(n.address());
        n.setReserved08(0);
    }
    p.setPortable(false);
    // The counter returns to its value at the time of the snapshot, so ids handed out since then
    // will be given again.
    idCounter(table).store(p.idSnapshot());
    return true;
}

// Backup, convert, copy, convert back, pack the copy, restore.
std::optional<Bytes> compose(RuleProgram program, Table table) {
    // The layout is checked before its unit count is used as a copy length below; an empty program
    // of 3 units gives 32 + 24 = 56 bytes.
    if (program.portable() || !program.layoutFits()) return std::nullopt;
    const std::size_t size = 32 + 8 * std::size_t{program.capacityUnits()};
    const Bytes backup(program.data(), program.data() + size);
    Bytes request(16 + kProgramBufferSize, 0);
    RuleProgram copy(ProgramBuffer(request.data() + 16, kProgramBufferSize));
    bool ok = reference::toPortable(program, table);
    if (ok) {
        // The copy is taken between the two conversions, so the request holds portable form.
        // Converting the original back afterwards proves that every reference can be found again.
        std::memcpy(copy.data(), program.data(), size);
        ok = reference::toLinked(program, table);
    }
    if (ok) ok = pack(copy);
    // The backup is needed even on success, because converting back does not undo the sort. It is
    // restored before the result is looked at, so a failure leaves the program unchanged too.
    std::memcpy(program.data(), backup.data(), size);
    if (!ok) return std::nullopt;
    const std::size_t programSize = packedSize(copy);
    le::putU32(request.data(), requestTableId(table));
    le::putU32(request.data() + 4, 0xFFFFFFFF);
    le::putU32(request.data() + 8, static_cast<std::uint32_t>(programSize));
    request.resize(16 + programSize);
    return request;
}

}  // namespace reference

// Two programs over dirty buffers, the fast paths working on one and the
// references on the other, each with the id counters it started from.
class AgainstReference : public ::testing::Test {
  protected:
    struct Counters {
        std::uint32_t tcp;
        std::uint32_t udp;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    static Counters counters() { return {tcpIdCounter.load(), udpIdCounter.load()}; }
    static void setCounters(Counters c) {
        tcpIdCounter = c.tcp;
        udpIdCounter = c.udp;
    }

    // Runs fast on the first program and slow on the second from the same
    // counters, checks that the results, the bytes and the counters agree, and
    // returns the result.
    template <typename Fast, typename Slow>
    auto expectSame(Fast fast, Slow slow, const char* what) {
        const Counters start = counters();
        const auto fastResult = fast(mine.program);
        const Counters afterFast = counters();
        // Both runs must begin with the same counters, or the ids they hand out would differ.
        // Afterwards the counters are left as the slow run set them.
        setCounters(start);
        const auto slowResult = slow(theirs.program);
        EXPECT_EQ(fastResult, slowResult) << what;
        EXPECT_EQ(afterFast, counters()) << what;
        EXPECT_TRUE(mine.bytes == theirs.bytes) << what << ": the program bytes differ";
        return fastResult;
    }

    void copyMineToTheirs() { theirs.bytes = mine.bytes; }

    kestrun::testing::ProgramStorage mine;
    kestrun::testing::ProgramStorage theirs;
};

// Crowded rules start within a few dozen ports, so that they shadow one
// another often, and cut one another's alert nodes in pieces.
ForwardingRule randomRule(Random& random, bool udpOnly, bool crowded) {
    ForwardingRule r;
    r.ruleId = random();
    r.enabled = pick<std::uint8_t>(random, std::array<std::uint8_t, 5>{0, 1, 1, 1, 2});
    r.isTcp = udpOnly ? 0 : pick<std::uint8_t>(random, std::array<std::uint8_t, 3>{0, 1, 7});
    r.firstPort =
        static_cast<std::uint16_t>(crowded ? draw(random, 1000, 1060) : draw(random, 0, 65535));
    // Mostly ranges in order, sometimes a reversed one.
    r.lastPort = static_cast<std::uint16_t>(r.firstPort + draw(random, 0, 12) -
                                            (draw(random, 0, 9) == 0 ? 20 : 0));
    r.translateFirstPort =
        draw(random, 0, 3) == 0 ? r.firstPort : static_cast<std::uint16_t>(draw(random, 0, 65535));
    r.singlePort = pick<std::uint8_t>(random, std::array<std::uint8_t, 3>{0, 1, 3});
    r.outgoing = pick<std::uint8_t>(random, std::array<std::uint8_t, 3>{0, 1, 9});
    r.reflection = pick<std::uint8_t>(random, std::array<std::uint8_t, 4>{0, 0, 1, 4});
    r.reserved = static_cast<std::uint8_t>(draw(random, 0, 255));
    return r;
}

// Up to a few hundred rules: enough to fill table 1 with every toggle set, and
// table 2 in the UDP-only rounds.
RuleSet randomRules(Random& random, bool udpOnly, bool crowded) {
    RuleSet rules;
    const std::uint32_t count =
        draw(random, 0, 9) == 0 ? draw(random, 245, 520) : draw(random, 0, 300);
    for (std::uint32_t i = 0; i < count; ++i) rules.append(randomRule(random, udpOnly, crowded));
    return rules;
}

TEST_F(AgainstReference, CompiledProgramsAndTheirRequestsAreTheSame) {
    Random random(20240611);
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        const RuleSet rules = randomRules(random, round % 8 == 7, round % 4 == 1);
        const NotificationToggles toggles{draw(random, 0, 1) == 1, draw(random, 0, 1) == 1,
                                          draw(random, 0, 1) == 1};
        // From 0, as kestrunctl starts, or from where the counter wraps.
        setCounters({round % 5 == 0 ? 0xFFFFFF00u + draw(random, 0, 255) : draw(random, 0, 1000),
                     draw(random, 0, 1000)});
        for (const Table table : {Table::Tcp, Table::Udp}) {
            initProgram(mine.program);
            initProgram(theirs.program);
            ReportMap mineMap{9, 9, 9, 9, 9, 9, 9};
            ReportMap theirMap{8, 8, 8, 8, 8, 8, 8};
            const bool compiled = expectSame(
                [&](RuleProgram p) {
                    return table == Table::Tcp ? compileTable1(rules, toggles, p, mineMap)
                                               : compileTable2(rules, p);
                },
                [&](RuleProgram p) {
                    return table == Table::Tcp
                               ? reference::compileTable1(rules, toggles, p, theirMap)
                               : reference::compileTable2(rules, p);
                },
                "compile");
            if (table == Table::Tcp) {
                EXPECT_EQ(mineMap, theirMap);
            }
            if (!compiled || !mine.program.layoutFits()) continue;
            expectSame([&](RuleProgram p) { return composeProgramRequest(p, table); },
                       [&](RuleProgram p) { return reference::compose(p, table); }, "compose");
        }
        if (HasFailure()) return;
    }
}

// Outgoing reflecting rules with the outgoing and reflection alerts use every
// node reserved for them, so a rule that another one shadows in the middle
// of its range needs nodes beyond the reservation: pairs of a port and a
// later range around it, each pair two nodes more. 38 pairs (383 nodes and
// their actions) fill table 1; with one more pair the compile fails, alike.
TEST_F(AgainstReference, AlertNodesCutInPiecesBeyondTheReservationAreTheSame) {
    for (const std::uint16_t pairs : {1, 10, 38, 39}) {
        SCOPED_TRACE(pairs);
        RuleSet rules;
        for (std::uint16_t k = 0; k < pairs; ++k) {
            const auto base = static_cast<std::uint16_t>(10000 + 100 * k);
            ForwardingRule port;
            port.ruleId = 2u * k + 1;
            port.enabled = 1;
            port.isTcp = 1;
            port.outgoing = 1;
            port.reflection = 1;
            port.singlePort = 1;
            port.firstPort = port.lastPort = static_cast<std::uint16_t>(base + 3);
            port.translateFirstPort = 83;
            ForwardingRule range = port;
            range.ruleId = 2u * k + 2;
            range.singlePort = 0;
            range.firstPort = base;
            range.lastPort = static_cast<std::uint16_t>(base + 5);
            range.translateFirstPort = static_cast<std::uint16_t>(base + 50);
            rules.append(port);
            rules.append(range);
        }
        const NotificationToggles toggles{false, true, true};
        setCounters({0, 0});
        initProgram(mine.program);
        initProgram(theirs.program);
        ReportMap mineMap, theirMap;
        const bool compiled = expectSame(
            [&](RuleProgram p) { return compileTable1(rules, toggles, p, mineMap); },
            [&](RuleProgram p) { return reference::compileTable1(rules, toggles, p, theirMap); },
            "compile");
        EXPECT_EQ(compiled, pairs <= 38);
        if (!compiled) continue;
        // Each pair: 2 + 2 nodes of the port, 2 + 2 * 2 of the range.
        EXPECT_EQ(mine.program.poolCount(Pool::Nodes), 3u + 10u * pairs);
        expectSame([&](RuleProgram p) { return composeProgramRequest(p, Table::Tcp); },
                   [&](RuleProgram p) { return reference::compose(p, Table::Tcp); }, "compose");
    }
}

// Random layouts: pools grown to random sizes, some spare room, some blob
// references into the blocks, then reservations of random length in either
// pool, including ones that cannot fit.
TEST_F(AgainstReference, ReservationsAreTheSameFromAnyLayout) {
    Random random(77);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // The filler makes bytes that were never written visible: if only one path sets a byte of
        // a new record, the buffers differ.
        std::memset(mine.bytes.data(), 0xCD, mine.bytes.size());
        initProgram(mine.program);
        for (int step = 0; step < 6; ++step) {
            const Pool pool = kPools[draw(random, 0, 2)];
            const std::uint32_t bytes =
                draw(random, 0, 9) == 0 ? kAllFreeRoom : draw(random, 0, 30000);
            // The result is ignored on purpose of variety alone: a refused growth simply gives one
            // more starting layout.
            growPool(mine.program, pool, bytes);
        }
        copyMineToTheirs();
        for (int step = 0; step < 8; ++step) {
            const Table table = draw(random, 0, 1) == 0 ? Table::Tcp : Table::Udp;
            const Pool pool = draw(random, 0, 1) == 0 ? Pool::Nodes : Pool::Actions;
            const std::uint64_t count =
                draw(random, 0, 3) == 0 ? draw(random, 0, 2000) : draw(random, 0, 300);
            expectSame(
                [&](RuleProgram p) { return reserveSlots(p, table, pool, count); },
                [&](RuleProgram p) { return reference::reserveSlots(p, table, pool, count); },
                "reserve");
            // A blob reference somewhere in the used area, for the moves to carry along.
            if (mine.program.poolCount(Pool::Actions) != 0 && draw(random, 0, 1) == 0) {
                ActionRecord action = *actionAt(
                    mine.program, draw(random, 0, mine.program.poolCount(Pool::Actions) - 1));
                // The type is set first because the offset of the reference word depends on it.
                action.setType(draw(random, 0, 1) == 0 ? ActionType::BlobData
                                                       : ActionType::BlobArgument);
                // Addresses count from the start of the program, so they begin after the 32-byte
                // header and go up in units of 8. With 10 used units they run from 32 to 112, the
                // end of the used area included.
                action.setWord(action.type() == 4 ? 0x10 : 0x14,
                               32 + 8 * draw(random, 0, mine.program.usedUnits()));
                copyMineToTheirs();
            }
            if (HasFailure()) return;
        }
    }
}

// A program of random records: order keys with many ties, links and action
// runs in range, and ids that repeat or spread far apart; in some rounds one
// reference out of range.
void fillRandomProgram(RuleProgram p, Random& random) {
    initProgram(p);
    const std::uint32_t nodes = draw(random, 0, 420);
    const std::uint32_t actions = draw(random, 0, 900);
    // A failed ASSERT returns from this helper only, so the calling test goes on and stops at its
    // own HasFailure check.
    ASSERT_TRUE(reserveSlots(p, Table::Tcp, Pool::Nodes, nodes));
    ASSERT_TRUE(reserveSlots(p, Table::Tcp, Pool::Actions, actions));
    const bool spread = draw(random, 0, 3) == 0;
    const std::array<std::int32_t, 7> keys{INT_MIN, -2, -1, 0, 1, 2, INT_MAX};
    for (std::uint32_t i = 0; i < nodes; ++i) {
        const NodeRecord n = *nodeAt(p, i);
        n.setOrder(pick(random, keys), 0);
        if (actions != 0 && draw(random, 0, 3) != 0) {
            // The first action is in range, but a run of up to three may reach past the last one.
            // The conversions look only at the first.
            n.setActions(draw(random, 0, actions - 1), draw(random, 1, 3));
        }
        if (spread) le::putU32(n.bytes() + 0x14, random());
        // Copying the id of an earlier node creates duplicates, which puts the rule that the
        // lowest index wins to the test.
        if (i != 0 && draw(random, 0, 7) == 0) {
            le::putU32(n.bytes() + 0x14, nodeAt(p, draw(random, 0, i - 1))->id());
        }
    }
    for (std::uint32_t i = 0; i < actions; ++i) {
        const ActionRecord a = *actionAt(p, i);
        if (nodes != 0 && draw(random, 0, 1) == 0) {
            a.setType(ActionType::Link);
            a.setTargetNode(draw(random, 0, nodes - 1));
        }
        if (spread) le::putU32(a.bytes() + 0x04, random());
        if (i != 0 && draw(random, 0, 7) == 0) {
            le::putU32(a.bytes() + 0x04, actionAt(p, draw(random, 0, i - 1))->id());
        }
    }
    if (draw(random, 0, 4) == 0 && nodes != 0 && actions != 0) {
        if (draw(random, 0, 1) == 0) {
            const ActionRecord a = *actionAt(p, draw(random, 0, actions - 1));
            a.setType(ActionType::Link);
            // The index one past the last node is the smallest that is out of range, so it catches
            // a bound that is off by one.
            a.setTargetNode(nodes);
        } else {
            // The count must not be 0 here, or the conversion would skip the node and never see
            // the bad index.
            nodeAt(p, draw(random, 0, nodes - 1))->setActions(actions, 1);
        }
    }
}

TEST_F(AgainstReference, ConversionsAreTheSameOnRandomPrograms) {
    Random random(4242);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        tcpIdCounter = draw(random, 0, 5000);
        fillRandomProgram(mine.program, random);
        copyMineToTheirs();
        const bool portable = expectSame(
            [](RuleProgram p) { return toPortable(p, Table::Tcp); },
            [](RuleProgram p) { return reference::toPortable(p, Table::Tcp); }, "to portable form");
        if (!portable || !mine.program.portable()) continue;
        // Now and then an id that no record has.
        if (draw(random, 0, 3) == 0 && mine.program.poolCount(Pool::Actions) != 0) {
            const ActionRecord a =
                *actionAt(mine.program, draw(random, 0, mine.program.poolCount(Pool::Actions) - 1));
            // Flipping bit 30 turns id 5 into 1073741829, far beyond ids counted up from a small
            // start. Actions of other types are left alone.
            if (a.type() == 3) a.setTargetNode(a.targetNode() ^ 0x40000000u);
            copyMineToTheirs();
        }
        // linksBack has to foretell the result of toLinked without converting anything, so it runs
        // first and the other program serves as the unchanged copy.
        const bool linksBackResult = linksBack(mine.program);
        EXPECT_TRUE(mine.bytes == theirs.bytes) << "linksBack changed the program";
        // Moves the counter away from the snapshot. Otherwise a toLinked that forgot to restore it
        // would still end with the right value.
        tcpIdCounter = tcpIdCounter + 7;
        const bool linked =
            expectSame([](RuleProgram p) { return toLinked(p, Table::Tcp); },
                       [](RuleProgram p) { return reference::toLinked(p, Table::Tcp); },
                       "back to linked form");
        EXPECT_EQ(linksBackResult, linked);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace kestrun::compiler
