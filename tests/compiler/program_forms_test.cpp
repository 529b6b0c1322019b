#include "compiler/program_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/program_allocator.h"
#include "compiler/program_packing.h"
#include "support/program_text.h"

namespace kestrun::compiler {
namespace {

using kestrun::testing::addAction;
using kestrun::testing::addNode;
using ::testing::ElementsAre;
using Bytes = std::vector<std::uint8_t>;

// Reads four bytes, low byte first. The top byte is widened to unsigned before the shift, because
// shifting a value of 128 or more by 24 as an int would run into the sign bit.
std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// The start of pools 0, 1 and 2 in that order, counted in units of 8 bytes. The blocks may lie in
// another order, so the three numbers need not rise.
std::vector<std::uint32_t> starts(RuleProgram program) {
    return {program.poolStart(Pool::Blobs), program.poolStart(Pool::Nodes),
            program.poolStart(Pool::Actions)};
}

// Supplies an empty program in its own storage, with ids starting from the same point in each
// test.
class FormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tcpIdCounter = 0;
        udpIdCounter = 0;
    }

    // Returned by value, but it refers to the fixture's storage: changes made through one copy are
    // seen through the next.
    RuleProgram program() { return storage.program; }
    // A copy of the whole buffer, so that comparing two of them finds a change anywhere in the
    // program.
    Bytes snapshot() { return storage.bytes; }

    kestrun::testing::ProgramStorage storage;
};

// --- Packing ----------------------------------------------------------------------

TEST_F(FormsTest, ANewProgramPacksTo56Bytes) {
    ASSERT_TRUE(toPortable(program(), Table::Udp));
    ASSERT_TRUE(pack(program()));
    EXPECT_THAT(starts(program()), ElementsAre(0, 1, 2));
    EXPECT_EQ(program().usedUnits(), 3u);
    EXPECT_EQ(program().capacityUnits(), 3u);
    EXPECT_EQ(packedSize(program()), 56u);
}

// The packed size expected with and without an action in pool 2.
struct ContainerCase {
    const char* name;
    bool withAction;
    std::uint32_t usedUnits;
    std::size_t bytes;
};

void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.name; }

// FormsTest is already a test fixture, so the parameter is added with WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class PackContainerExample : public FormsTest,
                             public ::testing::WithParamInterface<ContainerCase> {};

// Pool 1 at unit 3 holding one node in 12 units, pool 2 at unit 15, gaps at units
// 1 and 2: packing closes the gaps and trims the spare room.
TEST_P(PackContainerExample, ClosesTheGapsKeepingTheBlockOrder) {
    // The 96 bytes include the 8 at the start of the block, leaving 88 for one node. In units that
    // is 12, which is why pool 2 follows at 3 + 12 = 15.
    ASSERT_TRUE(growPool(program(), Pool::Nodes, 96));
    ASSERT_TRUE(reserveNode(program(), Table::Tcp));
    ASSERT_TRUE(growPool(program(), Pool::Actions, 64));
    if (GetParam().withAction) {
        ASSERT_TRUE(reserveAction(program(), Table::Tcp));
    }
    ASSERT_THAT(starts(program()), ElementsAre(0, 3, 15));
    // Taken before the conversion to show that a node's id survives both steps.
    const std::uint32_t nodeId = nodeAt(program(), 0)->id();

    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    ASSERT_TRUE(pack(program()));

    EXPECT_THAT(starts(program()), ElementsAre(0, 1, 13));
    // Pool 0 takes 1 unit and pool 1 takes 12. Pool 2 takes 8 with its action and 1 without, so
    // the totals are 21 and 14, or 32 + 168 = 200 and 32 + 112 = 144 bytes.
    EXPECT_EQ(program().usedUnits(), GetParam().usedUnits);
    EXPECT_EQ(program().capacityUnits(), GetParam().usedUnits);
    EXPECT_EQ(packedSize(program()), GetParam().bytes);
    EXPECT_EQ(nodeAt(program(), 0)->id(), nodeId);
    EXPECT_EQ(program().poolCapacity(Pool::Actions), program().poolCount(Pool::Actions));
}

INSTANTIATE_TEST_SUITE_P(Example, PackContainerExample,
                         ::testing::Values(ContainerCase{"WithOneAction", true, 21, 200},
                                           ContainerCase{"WithoutActions", false, 14, 144}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(FormsTest, PackingKeepsBlocksInTheOrderTheyLie) {
    // Pool 1 grows first and moves to the end, then pool 0: order 2, 1, 0.
    addNode(program());
    // Asks for 20 bytes of blob space but puts nothing in it, so the count stays 0 and packing
    // cuts the pool back to a single unit.
    ASSERT_TRUE(growPool(program(), Pool::Blobs, 8 + 20));
    // Makes sure that the blocks really lie in reverse before packing; otherwise the check below
    // would prove nothing about keeping their order.
    ASSERT_LT(program().poolStart(Pool::Actions), program().poolStart(Pool::Nodes));
    ASSERT_LT(program().poolStart(Pool::Nodes), program().poolStart(Pool::Blobs));

    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    ASSERT_TRUE(pack(program()));
    // Pool 2 (1 unit), pool 1 (one node: 12 units), pool 0 (empty: 1 unit).
    EXPECT_THAT(starts(program()), ElementsAre(13, 1, 0));
    EXPECT_EQ(program().usedUnits(), 14u);
}

// --- Node order -------------------------------------------------------------------

// Five nodes with orderKey 1, 1, 1, 0, 0 in index order, each named by a link
// action, and a node whose run of actions must follow it.
class OrderTest : public FormsTest {
  protected:
    void SetUp() override {
        FormsTest::SetUp();
        const std::int32_t keys[] = {1, 1, 1, 0, 0};
        for (std::int32_t key : keys) {
            NodeRecord node = addNode(program());
            // Only the first value differs between the nodes, so it alone decides the sorting.
            node.setOrder(key, 7);
            // A mark that the conversion back to the linked form must clear.
            node.setReserved08(0xABCD);
        }
        for (std::uint32_t i = 0; i < 5; ++i) {
            // In the linked form a link holds the index of its node, so action i names node i.
            initLinkAction(addAction(program()), Table::Tcp, i, false);
        }
        // Three actions starting at index 1. Node 2 keeps its place in the sorted order, but its
        // first action still has to change from an index to an id and back.
        nodeAt(program(), 2)->setActions(1, 3);
        // Ids and anchors are noted before any conversion, since the tests need to tell what moves
        // with a node from what stays at its position.
        ids = kestrun::testing::nodeIds(program());
        for (std::uint32_t i = 0; i < 5; ++i) anchors.push_back(nodeAt(program(), i)->linkNext());
    }

    std::vector<std::uint32_t> ids;      // node ids in the original index order
    std::vector<std::uint32_t> anchors;  // anchors of positions 0 to 4
};

// The expected order is what plain swapping gives: node 3 changes places with node 0, then node 4
// with node 1, leaving 3, 4, 2, 0, 1. A stable sort would give 3, 4, 0, 1, 2, so replacing the
// sort with one would change the result.
TEST_F(OrderTest, SortsByKeyInExchangeOrder) {
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    // The two key-0 nodes come first; the key-1 nodes follow rotated by one.
    EXPECT_THAT(kestrun::testing::nodeIds(program()),
                ElementsAre(ids[3], ids[4], ids[2], ids[0], ids[1]));
    for (std::uint32_t i = 0; i < 5; ++i) {
        // A link now holds the node's id, so it names the same node wherever sorting has put it.
        EXPECT_EQ(actionAt(program(), i)->targetNode(), ids[i]) << "link " << i;
        EXPECT_EQ(nodeAt(program(), i)->linkNext(), anchors[i]) << "anchors stay with position";
    }
    EXPECT_EQ(nodeAt(program(), 2)->firstAction(), actionAt(program(), 1)->id());
    EXPECT_TRUE(program().portable());
}

// Converts there and back: links end as indexes into the sorted order, not the original one, since
// toLinked does not undo the sorting.
TEST_F(OrderTest, BackToLinkedFormEveryIdBecomesTheIndexInTheSortedOrder) {
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    const std::uint32_t snapshot = tcpIdCounter;
    EXPECT_EQ(program().idSnapshot(), snapshot);
    // Moves the counter away, so that the check below can tell a counter set back to the program's
    // snapshot from one that was left alone.
    tcpIdCounter = snapshot + 100;

    ASSERT_TRUE(toLinked(program(), Table::Tcp));

    EXPECT_FALSE(program().portable());
    EXPECT_EQ(tcpIdCounter, snapshot);
    // Node i of the old order now sits at position: 0->3, 1->4, 2->2, 3->0, 4->1.
    const std::uint32_t placeOf[] = {3, 4, 2, 0, 1};
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(actionAt(program(), i)->targetNode(), placeOf[i]) << "link " << i;
        const NodeRecord node = *nodeAt(program(), i);
        // Both anchors hold the node's own address, so each node is linked to itself after the
        // conversion.
        EXPECT_EQ(node.linkNext(), node.address());
        EXPECT_EQ(node.linkPrev(), node.address());
        EXPECT_EQ(node.reserved08(), 0u);
    }
    EXPECT_EQ(nodeAt(program(), 2)->firstAction(), 1u);
    EXPECT_EQ(nodeAt(program(), 2)->actionCount(), 3u);
}

// Calls made in the wrong form are refused without touching a byte, and the program stays usable:
// pack still succeeds after the refused second toPortable.
TEST_F(OrderTest, EachOperationWantsItsForm) {
    Bytes before = snapshot();
    EXPECT_FALSE(toLinked(program(), Table::Tcp));
    EXPECT_FALSE(pack(program()));
    EXPECT_EQ(snapshot(), before);

    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    before = snapshot();
    EXPECT_FALSE(toPortable(program(), Table::Tcp));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(pack(program()));
}

// There are five nodes and five actions, so index 5 is the first one out of range. The damage sits
// in the last action or node, so a conversion that changed records as it went would have altered
// earlier ones before finding it.
TEST_F(OrderTest, AReferenceOutOfRangeFailsAndChangesNothing) {
    struct Case {
        const char* name;
        void (*damage)(RuleProgram);
    };
    const Case cases[] = {
        {"link past the last node", [](RuleProgram p) { actionAt(p, 4)->setTargetNode(5); }},
        {"run past the last action", [](RuleProgram p) { nodeAt(p, 4)->setActions(5, 1); }},
    };
    for (const Case& c : cases) {
        kestrun::testing::ProgramStorage copy;
        // Each case damages a fresh copy of the fixture's program, so the cases do not add up.
        std::copy(storage.bytes.begin(), storage.bytes.end(), copy.bytes.begin());
        c.damage(copy.program);
        const Bytes before = copy.bytes;
        EXPECT_FALSE(toPortable(copy.program, Table::Tcp)) << c.name;
        EXPECT_EQ(copy.bytes, before) << c.name;
    }
}

TEST_F(OrderTest, AnUnknownIdFailsToLinkAndChangesNothing) {
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    // An id that no action has, so the search for the start of the run finds nothing.
    nodeAt(program(), 2)->setFirstAction(999999);
    const Bytes before = snapshot();
    const std::uint32_t counter = tcpIdCounter;
    // toLinked sets the counter back when it succeeds. Moving it by one first shows that a failed
    // call leaves the counter alone too.
    tcpIdCounter = counter + 1;
    EXPECT_FALSE(toLinked(program(), Table::Tcp));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(tcpIdCounter, counter + 1);
}

// --- Blobs ------------------------------------------------------------------------

struct Blob {
    bool live;
    std::uint32_t id;
    std::string data;
};

// A program with blobs in pool 0 and actions of types 4 and 11 naming them, as
// a program from elsewhere might hold; this system's compilers make neither.
class BlobFormsTest : public FormsTest {
  protected:
    // Fills pool 0 with the blobs and returns the data address of each.
    std::vector<std::uint32_t> putBlobs(const std::vector<Blob>& blobs, std::uint32_t tail = 0) {
        // Each blob is a live byte, a 4-byte id and a 4-byte length, both low byte first, and then
        // the data. The header is thus 9 bytes, and the offsets noted are those of the data behind
        // it.
        Bytes content;
        std::vector<std::uint32_t> offsets;
        for (const Blob& blob : blobs) {
            content.push_back(blob.live ? 1 : 0);
            for (int s = 0; s < 32; s += 8) content.push_back(std::uint8_t(blob.id >> s));
            const auto length = static_cast<std::uint32_t>(blob.data.size());
            for (int s = 0; s < 32; s += 8) content.push_back(std::uint8_t(length >> s));
            offsets.push_back(static_cast<std::uint32_t>(content.size()));
            content.insert(content.end(), blob.data.begin(), blob.data.end());
        }
        // The tail adds filler that belongs to no blob but is included in the pool's count.
        content.resize(content.size() + tail, 0xEE);
        // The extra 8 bytes are for the start of the block. This is an EXPECT because an ASSERT
        // returns without a value and cannot be used in a function that has a result.
        EXPECT_TRUE(
            growPool(program(), Pool::Blobs, static_cast<std::uint32_t>(8 + content.size())));
        // Asked for only after growing, since growPool may move the pool to another place.
        const std::uint64_t contents = program().contentsAddress(Pool::Blobs);
        std::memcpy(storage.bytes.data() + contents, content.data(), content.size());
        // For pool 0 the count is in bytes, not in blobs.
        program().setPoolCount(Pool::Blobs, static_cast<std::uint32_t>(content.size()));
        std::vector<std::uint32_t> addresses;
        for (std::uint32_t offset : offsets) {
            addresses.push_back(static_cast<std::uint32_t>(contents + offset));
        }
        return addresses;
    }

    ActionRecord blobAction(ActionType type, std::uint32_t reference) {
        ActionRecord action = addAction(program());
        // The type decides where the reference lies: word 0x10 for BlobData and 0x14 for
        // BlobArgument. The word after it gets a mark, to show that a conversion writes the
        // reference and nothing beyond it.
        action.setType(type);
        const std::size_t offset =
            type == ActionType::BlobData ? action_layout::kBlobRef4 : action_layout::kBlobRef11;
        action.setWord(offset, reference);
        action.setWord(offset + 4, 0x5A5A);
        return action;
    }

    std::string dataAt(std::uint32_t address, std::size_t length) {
        return std::string(reinterpret_cast<const char*>(storage.bytes.data() + address), length);
    }
};

// Goes both ways without packing, so the blobs stay where they are and each address comes back
// unchanged. A reference of 0 names no blob and stays 0 in both forms.
TEST_F(BlobFormsTest, ReferencesBecomeBlobIdsAndComeBack) {
    const std::vector<std::uint32_t> data =
        putBlobs({{true, 7, "alpha"}, {false, 8, "xx"}, {true, 9, "c"}});
    blobAction(ActionType::BlobData, data[0]);
    blobAction(ActionType::BlobArgument, data[2]);
    blobAction(ActionType::BlobData, 0);

    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    EXPECT_EQ(actionAt(program(), 0)->word(0x10), 7u);
    EXPECT_EQ(actionAt(program(), 1)->word(0x14), 9u);
    EXPECT_EQ(actionAt(program(), 2)->word(0x10), 0u);
    EXPECT_EQ(actionAt(program(), 0)->word(0x14), 0x5A5Au) << "the word after stays";

    ASSERT_TRUE(toLinked(program(), Table::Tcp));
    EXPECT_EQ(actionAt(program(), 0)->word(0x10), data[0]);
    EXPECT_EQ(actionAt(program(), 1)->word(0x14), data[2]);
    EXPECT_EQ(actionAt(program(), 2)->word(0x10), 0u);
}

// The two dead blobs, of 13 and 9 bytes, go, and the count falls from 46 to 14 + 10 = 24. The
// references follow the data to its new place because they are ids while the blobs move.
TEST_F(BlobFormsTest, PackDropsDeadBlobsAndLinkedReferencesFindTheMovedData) {
    const std::vector<std::uint32_t> data =
        putBlobs({{false, 8, "dead"}, {true, 7, "alpha"}, {false, 6, ""}, {true, 9, "c"}});
    blobAction(ActionType::BlobData, data[1]);
    blobAction(ActionType::BlobArgument, data[3]);
    ASSERT_TRUE(toPortable(program(), Table::Tcp));

    ASSERT_TRUE(pack(program()));
    EXPECT_EQ(program().poolCount(Pool::Blobs), 9u + 5 + 9 + 1);
    EXPECT_EQ(program().poolCapacity(Pool::Blobs), 9u + 5 + 9 + 1);

    ASSERT_TRUE(toLinked(program(), Table::Tcp));
    const std::uint32_t alpha = actionAt(program(), 0)->word(0x10);
    const std::uint32_t c = actionAt(program(), 1)->word(0x14);
    EXPECT_EQ(alpha, program().contentsAddress(Pool::Blobs) + 9);
    EXPECT_EQ(dataAt(alpha, 5), "alpha");
    // The id starts 8 bytes before the data: 4 bytes of id, then 4 of length.
    EXPECT_EQ(read32(storage.bytes.data() + c - 8), 9u);
    EXPECT_EQ(dataAt(c, 1), "c");
}

// The way to portable reads the id in front of the data whether the blob is live or not. The way
// back searches live blobs only, so id 8 is not found and the program stays portable.
TEST_F(BlobFormsTest, ADeadBlobConvertsToPortableButNotBack) {
    const std::vector<std::uint32_t> data = putBlobs({{true, 7, "alpha"}, {false, 8, "xx"}});
    blobAction(ActionType::BlobArgument, data[1]);
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    EXPECT_EQ(actionAt(program(), 0)->word(0x14), 8u);
    const Bytes before = snapshot();
    EXPECT_FALSE(toLinked(program(), Table::Tcp));
    EXPECT_EQ(snapshot(), before);
}

// The action starts at the dead blob's data and comes back pointing at the second blob: dead ones
// are passed over, and of two live ones with the same id the earlier wins. Going there and back
// can therefore change a reference.
TEST_F(BlobFormsTest, AnIdFindsTheFirstLiveBlobThatHasIt) {
    const std::vector<std::uint32_t> data =
        putBlobs({{false, 7, "old"}, {true, 7, "new"}, {true, 7, "later"}});
    blobAction(ActionType::BlobData, data[0]);
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    ASSERT_TRUE(toLinked(program(), Table::Tcp));
    EXPECT_EQ(actionAt(program(), 0)->word(0x10), data[1]);
}

// The count is 9 + 5 = 14. Data cannot start before offset 9, as its header would begin outside
// the pool, and may start as late as offset 14, where an empty blob's data would lie. Offset 14
// converts although no blob starts there, so only the range is checked.
TEST_F(BlobFormsTest, ALinkedReferenceMustPointAtBlobDataInsideTheCount) {
    putBlobs({{true, 7, "alpha"}});  // count 14
    const std::uint32_t contents =
        static_cast<std::uint32_t>(program().contentsAddress(Pool::Blobs));
    const struct {
        std::uint32_t address;
        bool converts;
    } cases[] = {{contents + 8, false},
                 {contents + 9, true},
                 {contents + 14, true},
                 {contents + 15, false},
                 {1, false}};
    for (const auto& c : cases) {
        kestrun::testing::ProgramStorage copy;
        std::copy(storage.bytes.begin(), storage.bytes.end(), copy.bytes.begin());
        ActionRecord action = addAction(copy.program);
        action.setType(ActionType::BlobData);
        action.setWord(0x10, c.address);
        EXPECT_EQ(toPortable(copy.program, Table::Tcp), c.converts) << c.address - contents;
    }
}

// The blobs take 13 + 14 = 27 bytes; with the count cut to 26 the live one ends a byte too late.
// No action names a blob, so toPortable has nothing to object to and the fault is found by pack.
TEST_F(BlobFormsTest, ALiveBlobReachingPastTheCountFailsThePack) {
    putBlobs({{false, 1, "gone"}, {true, 7, "alpha"}});
    program().setPoolCount(Pool::Blobs, program().poolCount(Pool::Blobs) - 1);
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    const Bytes before = snapshot();
    EXPECT_FALSE(pack(program()));
    EXPECT_EQ(snapshot(), before);
}

// The live blob takes 9 + 2 = 11 bytes. The 8 bytes after it are one short of a header, so they
// end the walk and are dropped without an error, unlike a live blob that is cut off.
TEST_F(BlobFormsTest, BytesShortOfAWholeHeaderAreDropped) {
    putBlobs({{true, 7, "ab"}}, 8);  // a live blob, then 8 stray bytes
    ASSERT_TRUE(toPortable(program(), Table::Tcp));
    ASSERT_TRUE(pack(program()));
    EXPECT_EQ(program().poolCount(Pool::Blobs), 11u);

    // The same with no blob at all: 5 stray bytes leave an empty pool, and the program packs to
    // the 56 bytes of a new one.
    kestrun::testing::ProgramStorage tiny;
    ASSERT_TRUE(growPool(tiny.program, Pool::Blobs, 8 + 5));
    tiny.program.setPoolCount(Pool::Blobs, 5);
    ASSERT_TRUE(toPortable(tiny.program, Table::Tcp));
    ASSERT_TRUE(pack(tiny.program));
    EXPECT_EQ(tiny.program.poolCount(Pool::Blobs), 0u);
    EXPECT_EQ(tiny.program.poolCapacity(Pool::Blobs), 0u);
    EXPECT_EQ(packedSize(tiny.program), 56u);
}

}  // namespace
}  // namespace kestrun::compiler
