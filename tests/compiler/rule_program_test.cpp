/*
 * Tests a rule program kept in one flat buffer: a 32-byte header, then 8-byte units shared by
 * three movable pools for blobs, nodes and actions. A pool has to be grown before a record can be
 * reserved in it, and growing may move or trim other pools, so the tests look records up again by
 * index and recognise them by id. Ids come from counters shared by all programs, which the base
 * fixture resets before each test. Later fixtures build on it to check that blob references follow
 * a moved pool, that removals repair links and action runs, and how many rules fit.
 */
#include "compiler/rule_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "compiler/program_allocator.h"

namespace kestrun::compiler {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads little-endian whatever the host's order. The top byte is cast before the shift because a
// byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// Turns a unit number into a byte offset in the buffer, past the 32-byte header: unit 3 begins at
// byte 56.
constexpr std::uint32_t unitByte(std::uint32_t unit) { return 32 + 8 * unit; }

// A program over a buffer that starts out dirty: nothing may rely on zeroes.
class ProgramTest : public ::testing::Test {
  protected:
    // The counters are globals that outlive a test. Without the reset, expected ids such as 1 and
    // 2 would depend on which tests ran before.
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
        ASSERT_TRUE(initProgram(program));
    }

    // Record addresses are offsets from the start of the buffer, not pointers, so they are
    // resolved against storage here.
    std::uint8_t* at(std::uint32_t address) { return storage.data() + address; }

    // Pools 1 and 2 as in the worked example: pool 1 at unit 3 holding one node
    // in 12 units, pool 2 at unit 15 with room for one action, gaps at 1 and 2.
    void buildWorkedExample(bool withAction) {
        // A block takes 8 bytes for its own header plus its records: 96 is 8 + one node of 88, and
        // 64 is 8 + one action of 56. That makes blocks of 12 and 8 units, so the used mark ends
        // at 3 + 12 + 8 = 23.
        ASSERT_TRUE(growPool(program, Pool::Nodes, 96));
        ASSERT_TRUE(reserveNode(program, Table::Tcp));
        ASSERT_TRUE(growPool(program, Pool::Actions, 64));
        if (withAction) {
            ASSERT_TRUE(reserveAction(program, Table::Tcp));
        }
    }

    std::vector<std::uint32_t> nodeIds() {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < program.poolCount(Pool::Nodes); ++i) {
            ids.push_back(nodeAt(program, i)->id());
        }
        return ids;
    }

    std::vector<std::uint32_t> actionIds() {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < program.poolCount(Pool::Actions); ++i) {
            ids.push_back(actionAt(program, i)->id());
        }
        return ids;
    }

    // The rules that hold after any growth, successful or not: no pool counts more records than it
    // has room for, no block passes the used mark, and no two blocks share a unit. Gaps between
    // blocks are allowed.
    void expectLayoutHolds() {
        ASSERT_LE(program.usedUnits(), program.capacityUnits());
        ASSERT_LE(program.capacityUnits(), kProgramUnits);
        for (Pool a : kPools) {
            EXPECT_LE(program.poolCount(a), program.poolCapacity(a));
            EXPECT_LE(program.poolStart(a) + program.unitsOf(a), program.usedUnits());
            for (Pool b : kPools) {
                // Takes each pair of pools once and skips a pool paired with itself, which would
                // always overlap.
                if (a >= b) continue;
                const bool apart =
                    program.poolStart(a) + program.unitsOf(a) <= program.poolStart(b) ||
                    program.poolStart(b) + program.unitsOf(b) <= program.poolStart(a);
                EXPECT_TRUE(apart) << "blocks " << int(a) << " and " << int(b) << " overlap";
            }
        }
    }

    // Has to be declared before program, which is built from its data pointer, and must not be
    // resized while program is in use. Tests copy it whole to prove that a call wrote nothing.
    Bytes storage = Bytes(kProgramBufferSize, 0xCD);
    RuleProgram program{ProgramBuffer(storage.data(), kProgramBufferSize)};
};

// The multi-byte values are little-endian: 0xD0, 0x30 is 0x30D0, or 12496 units. The 57 bytes
// compared are the header of 32, three pool headers of 8 and one byte that must still hold the
// fill.
TEST_F(ProgramTest, ANewProgramHasThreeEmptyOneUnitPools) {
    const Bytes expected = {0,    0,    0, 0, 0, 0, 0, 0,              // linked form, idSnapshot 0
                            0,    0,    0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  // poolStart 0, 1, 2
                            0xD0, 0x30, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0,  // 12496 units, 3 used, spare
                            0,    0,    0, 0, 0, 0, 0, 0,              // pool 0 {0, 0}
                            0,    0,    0, 0, 0, 0, 0, 0,              // pool 1 {0, 0}
                            0,    0,    0, 0, 0, 0, 0, 0,              // pool 2 {0, 0}
                            0xCD};                                     // nothing else is written
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 57), expected);
}

TEST_F(ProgramTest, TheWorkedGrowthSequence) {
    // An empty pool has its header unit but no room for a record, so the reservation fails until
    // the pool is grown.
    EXPECT_FALSE(reserveNode(program, Table::Tcp));

    // Pool 2 is last; pool 1 moves to the end and grows to one node.
    ASSERT_TRUE(growPool(program, Pool::Nodes, 96));
    EXPECT_EQ(program.poolStart(Pool::Nodes), 3u);
    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1u);
    EXPECT_EQ(program.unitsOf(Pool::Nodes), 12u);
    EXPECT_EQ(program.usedUnits(), 15u);

    // Starts at a value the call cannot leave behind by accident, which proves that index 0 was
    // really written.
    std::uint32_t index = 99;
    std::optional<NodeRecord> node = reserveNode(program, Table::Tcp, &index);
    ASSERT_TRUE(node);
    EXPECT_EQ(index, 0u);
    // The first record follows the 8-byte header of its block, so it is at 32 + 8 * 3 + 8 = 64.
    EXPECT_EQ(node->address(), unitByte(3) + 8);
    EXPECT_EQ(node->id(), 1u);
    // A new node's two links both hold its own address, not 0.
    EXPECT_EQ(node->linkNext(), node->address());
    EXPECT_EQ(node->linkPrev(), node->address());

    ASSERT_TRUE(growPool(program, Pool::Actions, 64));
    EXPECT_EQ(program.poolStart(Pool::Actions), 15u);
    EXPECT_EQ(program.poolCapacity(Pool::Actions), 1u);
    EXPECT_EQ(program.unitsOf(Pool::Actions), 8u);
    EXPECT_EQ(program.usedUnits(), 23u);
    EXPECT_EQ(program.poolStart(Pool::Blobs), 0u);
    EXPECT_EQ(nodeIds(), std::vector<std::uint32_t>{1});

    // Pool starts 0, 3 and 15, then 12496 units in all and 23 used. The units that pools 1 and 2
    // left behind still count as used, because the mark records only where the last block ends.
    const Bytes header = {0,  0, 0, 0, 0,    0,    0, 0, 0,  0, 0, 0, 3, 0, 0, 0,
                          15, 0, 0, 0, 0xD0, 0x30, 0, 0, 23, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(storage.begin(), storage.begin() + 32), header);
    expectLayoutHolds();
}

// Comparing the whole buffer shows that a request the pool already meets moves nothing, and that a
// smaller one, such as 8 bytes for the node pool, does not shrink it.
TEST_F(ProgramTest, GrowingToASizeThePoolHasChangesNothing) {
    buildWorkedExample(true);
    const Bytes before = storage;
    EXPECT_TRUE(growPool(program, Pool::Nodes, 96));
    EXPECT_TRUE(growPool(program, Pool::Nodes, 8));
    EXPECT_TRUE(growPool(program, Pool::Actions, 64));
    EXPECT_TRUE(growPool(program, Pool::Blobs, 0));
    EXPECT_EQ(storage, before);
}

TEST_F(ProgramTest, AFullPoolRefusesAReservationAndStaysAsItWas) {
    buildWorkedExample(true);
    const Bytes before = storage;
    EXPECT_FALSE(reserveNode(program, Table::Tcp));
    EXPECT_FALSE(reserveAction(program, Table::Tcp));
    EXPECT_EQ(storage, before);
    // The node and the action drew ids 1 and 2 from the same counter. A refused reservation must
    // not use up an id, or later ids would have holes.
    EXPECT_EQ(tcpIdCounter.load(), 2u);
}

TEST_F(ProgramTest, IndicesAtOrPastTheCountHaveNoRecord) {
    buildWorkedExample(true);
    EXPECT_TRUE(nodeAt(program, 0));
    EXPECT_FALSE(nodeAt(program, 1));
    EXPECT_TRUE(actionAt(program, 0));
    EXPECT_FALSE(actionAt(program, 1));
    // The index has to be checked before it is multiplied by the record size, since the product
    // for this one does not fit in 32 bits.
    EXPECT_FALSE(actionAt(program, 0xFFFFFFFF));
}

// The request is exactly what is left once the blocks are packed: 1 unit for pool 0, 12 for the
// nodes and 12483 for the actions make 12496. The action pool then holds (12483 * 8 - 8) / 56 =
// 1783 whole records.
TEST_F(ProgramTest, CompactionClosesTheGapsBelowTheGrowingPool) {
    buildWorkedExample(true);
    // The free tail is too short for this, the tail plus the two gaps is not.
    ASSERT_TRUE(growPool(program, Pool::Actions, (kProgramUnits - 13) * 8));

    EXPECT_EQ(program.poolStart(Pool::Blobs), 0u);
    EXPECT_EQ(program.poolStart(Pool::Nodes), 1u);
    EXPECT_EQ(program.poolStart(Pool::Actions), 13u);
    EXPECT_EQ(program.poolCapacity(Pool::Actions), 1783u);
    EXPECT_EQ(program.usedUnits(), kProgramUnits);
    EXPECT_EQ(nodeIds(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(actionIds(), std::vector<std::uint32_t>{2});
    // Moving a block does not touch the node anchors.
    EXPECT_EQ(nodeAt(program, 0)->linkNext(), unitByte(3) + 8);
    expectLayoutHolds();
}

// One byte more than the largest fit rounds up to another unit and cannot be met. The test checks
// ids, capacities and layout, not the raw bytes, so it does not require the blocks to stay where
// they were.
TEST_F(ProgramTest, ARequestThatCannotFitFailsWithEveryRecordIntact) {
    buildWorkedExample(true);
    EXPECT_FALSE(growPool(program, Pool::Actions, (kProgramUnits - 13) * 8 + 1));

    EXPECT_EQ(nodeIds(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(actionIds(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1u);
    EXPECT_EQ(program.poolCapacity(Pool::Actions), 1u);
    expectLayoutHolds();
    // What fits still fits afterwards.
    EXPECT_TRUE(growPool(program, Pool::Actions, 120));
    // The 120 bytes are 8 + 2 * 56, so the pool has room for this second action beside the first.
    EXPECT_TRUE(reserveAction(program, Table::Tcp));
    expectLayoutHolds();
}

// The 8 units of actions go to the very end, and the nodes get units 1 up to 12488. That is 12487
// units or 99896 bytes, enough for (99896 - 8) / 88 = 1135 whole nodes.
TEST_F(ProgramTest, AllFreeRoomPushesTheBlocksAboveToTheEnd) {
    buildWorkedExample(true);
    ASSERT_TRUE(growPool(program, Pool::Nodes, kAllFreeRoom));

    EXPECT_EQ(program.poolStart(Pool::Nodes), 1u);
    EXPECT_EQ(program.poolStart(Pool::Actions), kProgramUnits - 8);
    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1135u);
    EXPECT_EQ(program.usedUnits(), kProgramUnits);
    EXPECT_EQ(nodeIds(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(actionIds(), std::vector<std::uint32_t>{2});
    expectLayoutHolds();
}

TEST_F(ProgramTest, GrowingAnotherPoolTrimsTheLastBlockButNotTheEndMark) {
    // Room for three nodes takes 272 bytes, or 34 units from unit 3, which puts the used mark at
    // 37. Only one node is reserved, so the block has spare room to trim.
    ASSERT_TRUE(growPool(program, Pool::Nodes, 8 + 88 * 3));
    ASSERT_TRUE(reserveNode(program, Table::Tcp));
    ASSERT_EQ(program.usedUnits(), 37u);

    ASSERT_TRUE(growPool(program, Pool::Actions, 64));

    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1u);  // the spare room of the last block
    EXPECT_EQ(program.poolStart(Pool::Actions), 37u);  // is not handed back
    EXPECT_EQ(program.usedUnits(), 45u);
}

// After the node pool took all free room, pool 1 has room to spare and lies
// below the actions.
class SpareRoomTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        buildWorkedExample(true);
        ASSERT_TRUE(growPool(program, Pool::Nodes, kAllFreeRoom));
        ASSERT_EQ(program.poolCapacity(Pool::Nodes), 1135u);
    }
};

// The new action block needs 15 units while the nodes hold nearly the whole buffer, so their block
// is cut back to its single record. Packed from the bottom, pool 0 takes 1 unit and the nodes 12,
// which puts the actions at 13.
TEST_F(SpareRoomTest, CompactionTrimsABlockBelowWhenItsRoomIsNeeded) {
    ASSERT_TRUE(growPool(program, Pool::Actions, 8 + 56 * 2));
    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1u);
    EXPECT_EQ(program.poolStart(Pool::Actions), 13u);
    EXPECT_EQ(program.poolCapacity(Pool::Actions), 2u);
    EXPECT_EQ(actionIds(), std::vector<std::uint32_t>{2});
    expectLayoutHolds();
}

// Pool 0 lies below both other blocks, so they are pushed up against the end: 8 units of actions
// last, and just before them the nodes, trimmed to 12 units. Capacity counts bytes for this pool,
// hence 16.
TEST_F(SpareRoomTest, CompactionTrimsABlockAboveWhenItsRoomIsNeeded) {
    ASSERT_TRUE(growPool(program, Pool::Blobs, 8 + 16));
    EXPECT_EQ(program.poolStart(Pool::Blobs), 0u);
    EXPECT_EQ(program.poolCapacity(Pool::Blobs), 16u);
    EXPECT_EQ(program.poolCapacity(Pool::Nodes), 1u);
    EXPECT_EQ(program.poolStart(Pool::Nodes), kProgramUnits - 8 - 12);
    EXPECT_EQ(program.poolStart(Pool::Actions), kProgramUnits - 8);
    EXPECT_EQ(nodeIds(), std::vector<std::uint32_t>{1});
    expectLayoutHolds();
}

// --- Blob references ------------------------------------------------------------

// A program whose pool 0 holds two blobs and whose actions 0 and 1 (types 4 and
// 11) refer to their data, as a program from elsewhere might.
class BlobProgramTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // Each blob is 9 bytes of head followed by its data: one byte, a 4-byte id and a 4-byte
        // length. The two blobs here hold 4 and 3 bytes of data, 25 in all.
        const std::uint32_t bytes = 9 + 4 + 9 + 3;
        ASSERT_TRUE(growPool(program, Pool::Blobs, 8 + bytes));
        std::uint8_t* contents =
            at(static_cast<std::uint32_t>(program.contentsAddress(Pool::Blobs)));
        const std::uint8_t blobs[] = {1, 0x01, 0x01, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a',
                                      1, 0x02, 0x01, 0, 0, 3, 0, 0, 0, 'a', 'r', 'g'};
        std::memcpy(contents, blobs, sizeof blobs);
        // The blobs were copied straight into the buffer, so the count has to be set by hand. For
        // this pool it is a number of bytes, not of blobs.
        program.setPoolCount(Pool::Blobs, bytes);

        ASSERT_TRUE(growPool(program, Pool::Actions, 8 + 56 * 3));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(reserveAction(program, Table::Tcp));
        // Read only after the action pool has grown, because growing a pool can move other blocks
        // and an address taken earlier could be stale.
        const std::uint32_t data = static_cast<std::uint32_t>(program.contentsAddress(Pool::Blobs));
        ActionRecord first = *actionAt(program, 0);
        first.setType(ActionType::BlobData);
        // The reference names the data and not the head, hence the 9. Type 4 keeps it at 0x10 with
        // the length after it, while type 11 keeps it at 0x14. The second blob starts 9 + 4 = 13
        // bytes in.
        first.setWord(0x10, data + 9);
        first.setWord(0x14, 4);
        ActionRecord second = *actionAt(program, 1);
        second.setType(ActionType::BlobArgument);
        second.setWord(0x14, data + 13 + 9);
        second.setWord(0x18, 3);
        // A link whose payload happens to hold the same address is no blob reference.
        ActionRecord link = *actionAt(program, 2);
        link.setType(ActionType::Link);
        link.setWord(0x10, data + 9);
    }

    // Each reference still names the data of its blob where pool 0 lies now
    // (a moved block leaves a stale copy behind); the blob id sits 8 bytes
    // before the data.
    void expectReferencesHold() {
        const std::uint32_t a = actionAt(program, 0)->word(0x10);
        const std::uint32_t b = actionAt(program, 1)->word(0x14);
        const std::uint64_t contents = program.contentsAddress(Pool::Blobs);
        EXPECT_EQ(a, contents + 9);
        EXPECT_EQ(b, contents + 13 + 9);
        EXPECT_EQ(read32(at(a - 8)), 0x101u);
        EXPECT_EQ(std::memcmp(at(a), "data", 4), 0);
        EXPECT_EQ(read32(at(b - 8)), 0x102u);
        EXPECT_EQ(std::memcmp(at(b), "arg", 3), 0);
    }
};

TEST_F(BlobProgramTest, ReferencesFollowTheirBlobWhenPoolZeroMovesUpOrDown) {
    expectReferencesHold();
    // The same number as action 0's reference at this point. It must come through both moves
    // unchanged, since relocation goes by the action's type and not by how a word looks.
    const std::uint32_t linkPayload = actionAt(program, 2)->word(0x10);

    // Pool 0 is not last: it moves to the end.
    const std::uint32_t before = program.poolStart(Pool::Blobs);
    // The pool holds 25 bytes and asks for 16 more. The actions lie above it, so it cannot grow in
    // place.
    ASSERT_TRUE(growPool(program, Pool::Blobs, 8 + 25 + 16));
    ASSERT_GT(program.poolStart(Pool::Blobs), before);
    expectReferencesHold();

    // Compaction pulls it back down.
    ASSERT_TRUE(growPool(program, Pool::Nodes, kAllFreeRoom));
    expectReferencesHold();
    expectLayoutHolds();
    EXPECT_EQ(actionAt(program, 2)->word(0x10), linkPayload);
}

TEST_F(BlobProgramTest, AFailedGrowthLeavesEveryReferenceValid) {
    const std::vector<std::uint32_t> actions = actionIds();
    // Asks for all the units for one pool, which cannot fit beside the other two whatever is moved
    // or trimmed.
    EXPECT_FALSE(growPool(program, Pool::Nodes, kProgramUnits * 8));
    expectReferencesHold();
    expectLayoutHolds();
    EXPECT_EQ(actionIds(), actions);
    EXPECT_EQ(program.poolCount(Pool::Blobs), 25u);
}

// In this form the two words hold blob ids, 0x101 and 0x102, which do not depend on where the pool
// lies. Treating them as addresses during the move would damage them.
TEST_F(BlobProgramTest, InPortableFormReferencesAreIdsAndStayPut) {
    program.setPortable(true);
    actionAt(program, 0)->setWord(0x10, 0x101);
    actionAt(program, 1)->setWord(0x14, 0x102);
    ASSERT_TRUE(growPool(program, Pool::Blobs, 8 + 25 + 16));
    EXPECT_EQ(actionAt(program, 0)->word(0x10), 0x101u);
    EXPECT_EQ(actionAt(program, 1)->word(0x14), 0x102u);
}

struct RelocateCase {
    const char* name;
    ActionType type;
    // Byte offset in the action of the word to test. The word after it starts as 0x77, so a change
    // there shows too.
    std::size_t offset;
    std::uint32_t reference;
    std::uint32_t newStart;
    std::uint32_t expected;
    std::uint32_t expectedFollowing;
};

void PrintTo(const RelocateCase& c, std::ostream* os) { *os << c.name; }

class RelocateTest : public ProgramTest, public ::testing::WithParamInterface<RelocateCase> {};

// The block is taken to move from 1000 up to, but not including, 2000. A reference inside it
// becomes newStart plus its distance from 1000, so 1999 with a new start of 500 becomes 1499.
TEST_P(RelocateTest, MovesOnlyReferencesIntoTheMovedBlock) {
    const RelocateCase& c = GetParam();
    ASSERT_TRUE(growPool(program, Pool::Actions, 64));
    ActionRecord action = *reserveAction(program, Table::Tcp);
    action.setType(c.type);
    action.setWord(c.offset, c.reference);
    action.setWord(c.offset + 4, 0x77);

    relocateBlobRefs(program, 1000, 2000, c.newStart);

    EXPECT_EQ(action.word(c.offset), c.expected);
    EXPECT_EQ(action.word(c.offset + 4), c.expectedFollowing);
}

// LandsOnZero relies on 32-bit wrapping: 0xFFFFFF9C is 100 short of 2^32 and the reference lies
// 100 into the block, so the sum is exactly 0.
INSTANTIATE_TEST_SUITE_P(
    References, RelocateTest,
    ::testing::Values(
        RelocateCase{"Type4AtTheStart", ActionType::BlobData, 0x10, 1000, 3000, 3000, 0x77},
        RelocateCase{"Type11Inside", ActionType::BlobArgument, 0x14, 1999, 500, 1499, 0x77},
        RelocateCase{"AtTheEndIsOutside", ActionType::BlobData, 0x10, 2000, 3000, 2000, 0x77},
        RelocateCase{"BelowIsOutside", ActionType::BlobData, 0x10, 999, 3000, 999, 0x77},
        RelocateCase{"NotABlobType", ActionType::Link, 0x10, 1500, 3000, 1500, 0x77},
        RelocateCase{"Type4WordAt0x14IsNoReference", ActionType::BlobData, 0x14, 1500, 3000, 1500,
                     0x77},
        // A reference that comes out as 0 (none) loses the word after it.
        RelocateCase{"LandsOnZero", ActionType::BlobData, 0x10, 1100, 0xFFFFFF9Cu, 0, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// --- Removing records -------------------------------------------------------------

class RemoveTest : public ProgramTest {
  protected:
    // A program with this many empty nodes and no-actions.
    void build(std::uint32_t nodes, std::uint32_t actions) {
        // Asks for the exact room up front, so the reservations that follow cannot fail for lack
        // of space.
        ASSERT_TRUE(growPool(program, Pool::Nodes, 8 + 88 * nodes));
        for (std::uint32_t i = 0; i < nodes; ++i) ASSERT_TRUE(reserveNode(program, Table::Tcp));
        ASSERT_TRUE(growPool(program, Pool::Actions, 8 + 56 * actions));
        for (std::uint32_t i = 0; i < actions; ++i) {
            ASSERT_TRUE(reserveAction(program, Table::Tcp));
        }
    }
    void link(std::uint32_t action, std::uint32_t target) {
        initLinkAction(*actionAt(program, action), Table::Tcp, target, false);
    }
    std::uint32_t type(std::uint32_t action) { return actionAt(program, action)->type(); }
    std::uint32_t target(std::uint32_t action) { return actionAt(program, action)->targetNode(); }
};

// Nodes are named by index, so taking one out moves the later ones down. Links to nodes 2 and 3
// must become 1 and 2, and the link to node 0 stays. The translate action's payload of 2 is a port
// and must not be lowered.
TEST_F(RemoveTest, RemovingANodeRepairsTheLinksThatNameIt) {
    build(4, 5);
    for (std::uint32_t i = 0; i < 4; ++i) link(i, i);
    initTranslateAction(*actionAt(program, 4), Table::Tcp, true, 2);  // payload 2, not a link
    const std::vector<std::uint32_t> ids = nodeIds();

    removeNode(program, 1);

    EXPECT_EQ(nodeIds(), (std::vector<std::uint32_t>{ids[0], ids[2], ids[3]}));
    EXPECT_EQ(target(0), 0u);
    EXPECT_EQ(type(1), 0u);    // named the removed node: now a no-action ...
    EXPECT_EQ(target(1), 1u);  // ... whose payload stays
    EXPECT_EQ(target(2), 1u);
    EXPECT_EQ(target(3), 2u);
    EXPECT_EQ(actionAt(program, 4)->translatePort(), 2u);
    EXPECT_EQ(type(4), 20u);
}

TEST_F(RemoveTest, RemovingAnActionRepairsTheRuns) {
    build(4, 6);
    // First action and count for each node. Removing action 1 shortens the run that holds it and
    // moves later runs down by one: {2, 2} becomes {1, 2} and {4, 1} becomes {3, 1}. The empty run
    // names no action, so its start stays at 5.
    const std::uint32_t runs[4][2] = {{0, 2}, {2, 2}, {5, 0}, {4, 1}};
    for (std::uint32_t i = 0; i < 4; ++i) nodeAt(program, i)->setActions(runs[i][0], runs[i][1]);
    const std::vector<std::uint32_t> ids = actionIds();

    removeAction(program, 1);  // the last of node 0's run

    EXPECT_EQ(actionIds(), (std::vector<std::uint32_t>{ids[0], ids[2], ids[3], ids[4], ids[5]}));
    const std::uint32_t expected[4][2] = {{0, 1}, {1, 2}, {5, 0}, {3, 1}};
    for (std::uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodeAt(program, i)->firstAction(), expected[i][0]);
        EXPECT_EQ(nodeAt(program, i)->actionCount(), expected[i][1]);
    }
}

TEST_F(RemoveTest, RemovalDoesNothingInPortableFormOrPastTheCount) {
    build(2, 2);
    link(0, 1);
    const Bytes before = storage;
    removeNode(program, 2);
    removeAction(program, 2);
    EXPECT_EQ(storage, before);

    program.setPortable(true);
    // A second snapshot, because switching the form writes to the buffer itself and the first one
    // would no longer match.
    const Bytes portable = storage;
    removeNode(program, 0);
    removeAction(program, 0);
    EXPECT_EQ(storage, portable);
}

// --- How many records the buffer holds ---------------------------------------

// Reserves count records one at a time, growing the pool by exactly one record
// whenever it is full, as the compilers do.
bool reserveGrowing(RuleProgram program, Pool pool, Table table, std::uint32_t count) {
    // The program parameter is a copy, but it refers to the same buffer, so the caller sees the
    // records reserved here.
    for (std::uint32_t i = 0; i < count; ++i) {
        auto reserve = [&] {
            return pool == Pool::Nodes ? reserveNode(program, table).has_value()
                                       : reserveAction(program, table).has_value();
        };
        if (reserve()) continue;
        // The room for one record more than the pool holds, header included: with 2 nodes it is 2
        // * 88 + 96 = 272, which is 8 + 3 * 88.
        const std::uint32_t room = pool == Pool::Nodes ? program.poolCount(pool) * 88 + 96
                                                       : program.poolCount(pool) * 56 + 64;
        if (!growPool(program, pool, room) || !reserve()) return false;
    }
    return true;
}

struct CapacityCase {
    const char* name;
    Table table;
    std::uint32_t nodesAhead;  // report nodes reserved before the rules
    std::uint32_t nodesPerRule;
    std::uint32_t actionsPerNode;
    std::uint32_t rules;  // the most that fit
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.name; }

class CapacityTest : public ProgramTest, public ::testing::WithParamInterface<CapacityCase> {
  protected:
    // Starts from a fresh program on each call, so a second call is not limited by the first. The
    // id counters are not reset here. All nodes are reserved before the first action, which the id
    // check in the test relies on.
    bool reserveFor(std::uint32_t rules) {
        const CapacityCase& c = GetParam();
        EXPECT_TRUE(initProgram(program));
        const std::uint32_t nodes = c.nodesAhead + c.nodesPerRule * rules;
        return reserveGrowing(program, Pool::Nodes, c.table, nodes) &&
               reserveGrowing(program, Pool::Actions, c.table, c.actionsPerNode * nodes);
    }
};

TEST_P(CapacityTest, ReservationsFitUpToTheLimitAndNoFurther) {
    ASSERT_TRUE(reserveFor(GetParam().rules));
    expectLayoutHolds();
    // Every record survived the moves: ids rise in reservation order.
    const std::vector<std::uint32_t> nodes = nodeIds();
    const std::vector<std::uint32_t> actions = actionIds();
    EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    EXPECT_TRUE(std::adjacent_find(nodes.begin(), nodes.end()) == nodes.end());
    EXPECT_TRUE(std::is_sorted(actions.begin(), actions.end()));
    // Nodes and actions of one table share a counter, so the first action's id follows directly on
    // the last node's.
    EXPECT_EQ(actions.front(), nodes.back() + 1);

    EXPECT_FALSE(reserveFor(GetParam().rules + 1));
}

// A node takes 11 units and an action 7, plus one header unit per pool. With three actions a node
// costs 32 units, so 3 + 32 * n <= 12496 allows 390 nodes: 129 rules of three nodes and the 3
// ahead use exactly that. With two actions it costs 25, which allows 499 nodes and so 249 rules of
// two.
INSTANTIATE_TEST_SUITE_P(
    Limits, CapacityTest,
    ::testing::Values(CapacityCase{"Table1NoToggle", Table::Tcp, 3, 2, 3, 193},
                      CapacityCase{"Table1OneToggle", Table::Tcp, 3, 3, 3, 129},
                      CapacityCase{"Table1TwoToggles", Table::Tcp, 3, 4, 3, 96},
                      CapacityCase{"Table1ThreeToggles", Table::Tcp, 3, 5, 3, 77},
                      CapacityCase{"Table2", Table::Udp, 0, 2, 2, 249}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::compiler
