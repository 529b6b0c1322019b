/*
 * Feeds the decoder named vector requests and small built ones, and checks the nodes, actions and
 * blob counts that come out, or the refusal. The broken vector requests are patched copies of a
 * good one, with fields such as the size word kept in step where an earlier mismatch would hide
 * the check under test. A word looked for in the message tells one check from another. The closing
 * tests cut a request at every length and damage bytes at random, where no particular reason is
 * expected.
 */
#include "halvorn/program/program_decoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "halvorn_support.h"

namespace halvorn {
namespace {

using testing::Bytes;
using testing::get32;
using testing::put32;
using testing::RequestMap;

// The fields ending in 1 are for the vector's table 1 request, which decodes as Tcp, those ending
// in 2 for table 2, Udp. The `empty` vector has three nodes in table 1 and none in table 2, so a
// program without nodes is valid.
struct VectorShape {
    std::string name;
    std::size_t nodes1, actions1, nodes2, actions2;
};

TEST(ProgramDecoder, EveryVectorRequestDecodes) {
    const std::vector<VectorShape> shapes = {
        {"empty", 3, 0, 0, 0},
        {"identity-outgoing", 5, 14, 0, 0},
        {"mixed-40", 34, 87, 16, 31},
        {"one-incoming-tcp", 4, 12, 0, 0},
        {"one-incoming-tcp-alerts", 5, 14, 0, 0},
        {"outgoing-range-reflection", 7, 18, 0, 0},
        {"skipped-only", 3, 0, 0, 0},
        {"udp-range-reflection", 3, 0, 2, 3},
    };
    for (const VectorShape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Result<Program> tcp = decodeProgramRequest(testing::vectorRequest(shape.name, 1));
        ASSERT_TRUE(tcp.ok()) << tcp.status().message();
        EXPECT_EQ(tcp.value().table, Table::Tcp);
        EXPECT_EQ(tcp.value().nodes.size(), shape.nodes1);
        EXPECT_EQ(tcp.value().actions.size(), shape.actions1);
        const Result<Program> udp = decodeProgramRequest(testing::vectorRequest(shape.name, 2));
        ASSERT_TRUE(udp.ok()) << udp.status().message();
        EXPECT_EQ(udp.value().table, Table::Udp);
        EXPECT_EQ(udp.value().nodes.size(), shape.nodes2);
        EXPECT_EQ(udp.value().actions.size(), shape.actions2);
    }
}

// The request refers to actions and nodes by id; the decoded program holds positions in its
// vectors instead. Node 0 with firstAction 9 and actionCount 3 thus runs actions[9], [10] and
// [11], whatever ids they carry.
TEST(ProgramDecoder, RecordsKeepTheirFieldsAndReferencesBecomeIndices) {
    const Result<Program> result =
        decodeProgramRequest(testing::vectorRequest("outgoing-range-reflection", 1));
    ASSERT_TRUE(result.ok()) << result.status().message();
    const Program& p = result.value();
    // Node 0: the rule's main node, id 77, running actions 9 to 11.
    EXPECT_EQ(p.nodes[0].id, 77u);
    EXPECT_EQ(p.nodes[0].type, NodeType::PortRange);
    EXPECT_TRUE(p.nodes[0].entryNode);
    EXPECT_FALSE(p.nodes[0].incoming);
    EXPECT_EQ(p.nodes[0].firstPort, 5000);
    EXPECT_EQ(p.nodes[0].lastPort, 5009);
    EXPECT_EQ(p.nodes[0].firstAction, 9u);
    EXPECT_EQ(p.nodes[0].actionCount, 3u);
    // Node 1: the reflection node over the translated range.
    EXPECT_EQ(p.nodes[1].type, NodeType::Reflection);
    EXPECT_EQ(p.nodes[1].firstPort, 6000);
    EXPECT_EQ(p.nodes[1].lastPort, 6009);
    // Node 6 (id 65): a report node, reached only by links.
    EXPECT_EQ(p.nodes[6].type, NodeType::Report);
    EXPECT_FALSE(p.nodes[6].entryNode);
    EXPECT_EQ(p.nodes[6].firstAction, 0u);

    // The translation adds 1000 to the port: 5000 to 5009 become 6000 to 6009, the range of
    // reflection node 1.
    EXPECT_EQ(p.actions[9].type, ActionType::Translate);
    EXPECT_EQ(p.actions[9].translatePort, 1000);
    EXPECT_TRUE(p.actions[9].translateActive);
    EXPECT_FALSE(p.actions[9].singlePort);
    EXPECT_EQ(p.actions[10].type, ActionType::ReflectTcp);
    EXPECT_TRUE(p.actions[10].reflect);
    EXPECT_EQ(p.actions[0].type, ActionType::LongReport);
    EXPECT_EQ(p.actions[0].streamId, 1010105u);
    // Action 14 links (flag 1) to node id 65, which is node 6; action 2 closes
    // node 6's run with a flag-0 link to itself.
    EXPECT_EQ(p.actions[14].type, ActionType::Link);
    EXPECT_EQ(p.actions[14].targetNode, 6u);
    EXPECT_TRUE(p.actions[14].linkFlag);
    EXPECT_EQ(p.actions[2].targetNode, 6u);
    EXPECT_FALSE(p.actions[2].linkFlag);
    EXPECT_EQ(p.actions[17].index, 17u);
}

// Blob 7 has three data bytes and blob 9 none, so an empty blob is valid. The node's run covers
// action ids 2 to 4; the last refers to blob 0, which is not in the pool and is still accepted, as
// no reference. blobCount counts the pool's two blobs, not the actions that use them.
TEST(ProgramDecoder, BlobsAndTheirReferencesAreAccepted) {
    Bytes pool = testing::blob(7, 3);
    const Bytes second = testing::blob(9, 0);
    pool.insert(pool.end(), second.begin(), second.end());
    const Bytes request = testing::buildRequest(
        testing::kTcpTable, {{.id = 1, .firstActionId = 2, .actionCount = 3}},
        {testing::blobData(2, 7), testing::blobArgument(3, 9), testing::blobData(4, 0)}, pool);
    const Result<Program> result = decodeProgramRequest(request);
    ASSERT_TRUE(result.ok()) << result.status().message();
    EXPECT_EQ(result.value().blobCount, 2u);
}

// One broken request, made from a good one.
struct Malformed {
    const char* name;
    std::function<void(Bytes&)> mutate;
    const char* reasonHas;  // a word the reason must contain
};

// outgoing-range-reflection, table 1: 7 nodes, 18 actions, pools at units 0,
// 1 and 79 of 206.
std::vector<Malformed> vectorMutations() {
    // P is where the program's header starts, after the 16-byte prefix; plain offsets are prefix
    // fields, with the size of what follows at 8. In the header the pool starts begin at P + 8,
    // capacityUnits is at P + 0x14 and usedUnits at P + 0x18.
    constexpr std::size_t P = RequestMap::kProgram;
    return {
        {"truncated prefix", [](Bytes& r) { r.resize(10); }, "prefix"},
        {"empty input", [](Bytes& r) { r.clear(); }, "prefix"},
        {"wrong table id", [](Bytes& r) { put32(r, 0, 1010105); }, "table id"},
        {"wrong marker word", [](Bytes& r) { put32(r, 4, 0); }, "offset 4"},
        {"reserved prefix word", [](Bytes& r) { put32(r, 12, 1); }, "offset 12"},
        {"size says more than follows", [](Bytes& r) { put32(r, 8, get32(r, 8) + 8); }, "size"},
        {"size says less than follows", [](Bytes& r) { put32(r, 8, get32(r, 8) - 8); }, "size"},
        {"one byte too many", [](Bytes& r) { r.push_back(0); }, "size"},
        {"one byte too few", [](Bytes& r) { r.pop_back(); }, "size"},
        {"program shorter than its header",
         [](Bytes& r) {
             // The size word is set to the 8 bytes that remain, so the two agree and the 32-byte
             // header is what is found short.
             r.resize(16 + 8);
             put32(r, 8, 8);
         },
         "header"},
        {"size not whole units",
         [](Bytes& r) {
             // Bytes and size word grow together by 4, half of an 8-byte unit, so they still match
             // each other.
             r.resize(r.size() + 4);
             put32(r, 8, get32(r, 8) + 4);
         },
         "units"},
        {"not portable", [](Bytes& r) { r[P] = 0; }, "portable"},
        {"portable byte 2", [](Bytes& r) { r[P] = 2; }, "portable"},
        {"usedUnits differs from the size",
         [](Bytes& r) {
             // Both unit counts drop to 205 together, since a difference between them has a
             // refusal of its own; the bytes still hold 206 units.
             put32(r, P + 0x14, 205);
             put32(r, P + 0x18, 205);
         },
         "usedUnits"},
        {"capacityUnits differs from usedUnits", [](Bytes& r) { put32(r, P + 0x14, 207); },
         "capacityUnits"},
        {"usedUnits over the largest program",
         [](Bytes& r) {
             // One unit over the limit. The request really becomes 16 + 32 + 8 * 12497 = 100024
             // bytes long and both unit counts agree, so no size mismatch answers first.
             const std::uint32_t units = 12497;
             r.resize(16 + 32 + 8 * units);
             put32(r, 8, 32 + 8 * units);
             put32(r, P + 0x14, units);
             put32(r, P + 0x18, units);
         },
         "12496"},
        {"pool start at usedUnits", [](Bytes& r) { put32(r, P + 8 + 4 * 1, 206); }, "starts at"},
        // The blob block moved onto unit 1 reads the node pool's header
        // (7, 7): two units from the node block's start.
        {"overlapping blocks", [](Bytes& r) { put32(r, P + 8, 1); }, "overlap"},
        {"block past usedUnits",
         [](Bytes& r) {
             // Block 2, the action pool, starts at unit 79 with one unit for its capacity and
             // count. Its 18 actions take 7 units each: 79 + 1 + 126 = 206. With 19 it would end
             // at 213.
             put32(r, RequestMap(r).block(2), 19);
             put32(r, RequestMap(r).block(2) + 4, 19);
         },
         "past usedUnits"},
        {"count over capacity", [](Bytes& r) { put32(r, RequestMap(r).block(2) + 4, 19); },
         "over its capacity"},
        {"count below capacity", [](Bytes& r) { put32(r, RequestMap(r).block(2) + 4, 17); },
         "differs from its capacity"},
        {"gap after the last block",
         [](Bytes& r) {
             // With 17 actions the pool ends at 79 + 1 + 119 = 199, which leaves units 199 to 205
             // in no block.
             put32(r, RequestMap(r).block(2), 17);
             put32(r, RequestMap(r).block(2) + 4, 17);
         },
         "gaps"},
        {"unknown node type", [](Bytes& r) { put32(r, RequestMap(r).node(3) + 0x18, 5); },
         "node 3 has unknown type 5"},
        {"unknown action type", [](Bytes& r) { put32(r, RequestMap(r).action(12) + 0x08, 1); },
         "action 12 has unknown type 1"},
        {"duplicate node id",
         [](Bytes& r) {
             // Ids must be unique among the nodes because links find their target by id.
             put32(r, RequestMap(r).node(5) + 0x14, get32(r, RequestMap(r).node(2) + 0x14));
         },
         "repeats node id"},
        {"duplicate action id",
         [](Bytes& r) {
             put32(r, RequestMap(r).action(17) + 0x04, get32(r, RequestMap(r).action(0) + 0x04));
         },
         "repeats action id"},
        {"firstAction names no action",
         [](Bytes& r) { put32(r, RequestMap(r).node(0) + 0x20, 9999); }, "unknown action id 9999"},
        {"run past the last action", [](Bytes& r) { put32(r, RequestMap(r).node(3) + 0x24, 3); },
         "past the last"},
        {"dangling link", [](Bytes& r) { put32(r, RequestMap(r).action(5) + 0x10, 77777); },
         "action 5 links to unknown node id 77777"},
    };
}

TEST(ProgramDecoder, MalformedVectorRequestsAreRefusedWithAReason) {
    const Bytes good = testing::vectorRequest("outgoing-range-reflection", 1);
    // Unless the unchanged request decodes, a refusal below says nothing about the mutation. Each
    // row then patches a fresh copy, so damage does not add up.
    ASSERT_TRUE(decodeProgramRequest(good).ok());
    for (const Malformed& m : vectorMutations()) {
        SCOPED_TRACE(m.name);
        Bytes bad = good;
        m.mutate(bad);
        const Result<Program> result = decodeProgramRequest(bad);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.status().message().find(m.reasonHas), std::string::npos)
            << result.status().message();
    }
}

TEST(ProgramDecoder, MalformedBlobPoolsAndReferencesAreRefused) {
    struct Case {
        const char* name;
        Bytes pool;
        std::uint32_t referencedBlob;
        const char* reasonHas;
    };
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Bytes overlong = testing::blob(7, 4);
    kestrun::le::putU32(overlong.data() + 5, 5);  // says 5 data bytes, 4 follow
    // In the first four rows the action refers to blob 7, which is in the pool, so the fault lies
    // in the pool; in the last the pool is well formed but has no blob 8.
    const std::vector<Case> cases = {
        {"data past the count", overlong, 7, "runs past"},
        {"bytes after the last blob", join(testing::blob(7, 2), Bytes(5, 0)), 7, "after its last"},
        {"a dead blob", join(testing::blob(7, 2), testing::blob(8, 1, false)), 7, "dead"},
        {"a repeated blob id", join(testing::blob(7, 2), testing::blob(7, 1)), 7,
         "repeats blob id"},
        {"a reference to no blob", testing::blob(7, 2), 8, "unknown blob id 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An action can refer to a blob as data or as argument, so each case runs once with either
        // kind.
        for (const bool argument : {false, true}) {
            const testing::ActionFields use = argument ? testing::blobArgument(2, c.referencedBlob)
                                                       : testing::blobData(2, c.referencedBlob);
            const Bytes request = testing::buildRequest(
                testing::kUdpTable, {{.id = 1, .firstActionId = 2, .actionCount = 1}}, {use},
                c.pool);
            const Result<Program> result = decodeProgramRequest(request);
            ASSERT_FALSE(result.ok());
            // The table can still be read from a request that does not decode.
            EXPECT_EQ(requestTable(request), Table::Udp);
            EXPECT_NE(result.status().message().find(c.reasonHas), std::string::npos)
                << result.status().message();
        }
    }
}

TEST(ProgramDecoder, EveryTruncationIsRefused) {
    const Bytes good = testing::vectorRequest("one-incoming-tcp-alerts", 1);
    // Runs from no bytes to all but the last. The size word is left alone, so once the prefix is
    // whole it promises more than follows.
    for (std::size_t size = 0; size < good.size(); ++size) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(decodeProgramRequest(cut).ok()) << size;
    }
}

// Damage anywhere must give a clean answer; under the sanitizers this also
// shows that no damaged request is read out of bounds.
TEST(ProgramDecoder, RandomDamageNeverBreaksTheDecoder) {
    // The fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (const std::string& name :
         {std::string("mixed-40"), std::string("outgoing-range-reflection")}) {
        const Bytes good = testing::vectorRequest(name, 1);
        for (int round = 0; round < 1500; ++round) {
            Bytes bad = good;
            // One to four bytes are overwritten. A new byte may equal the old one or leave the
            // request valid, so a round may still decode; only a refusal is checked, for having a
            // message.
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                bad[random() % bad.size()] = static_cast<std::uint8_t>(random());
            }
            const Result<Program> result = decodeProgramRequest(bad);
            if (!result.ok()) {
                EXPECT_FALSE(result.status().message().empty());
            }
        }
    }
}

}  // namespace
}  // namespace halvorn
