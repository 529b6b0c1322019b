// How the ruleset watch reads one nf_tables notification, and how it words
// what a transaction did to one of halvornd's tables.

#include "halvorn/kernel/nft_notifications.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <array>
#include <string>

#include "halvorn/kernel/table_changes.h"

namespace halvorn {
namespace {

// A notification of nf_tables with its nfgenmsg header and no attributes yet.
class Message {
  public:
    // The header goes in first, since libmnl appends everything after it and keeps the running
    // length in the header itself. The type carries the nf_tables subsystem in its high byte and
    // the message kind in its low byte, so both halves are needed for a reader to recognise it.
    explicit Message(int type) {
        header_ = mnl_nlmsg_put_header(buffer_.data());
        header_->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
        auto* message =
            static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header_, sizeof(nfgenmsg)));
        message->nfgen_family = NFPROTO_INET;
        message->version = NFNETLINK_V0;
    }
    // Returning the message lets a test chain attributes onto a temporary and read header() in the
    // same expression. The value is written with its terminating zero.
    Message& string(std::uint16_t type, const char* value) {
        mnl_attr_put_strz(header_, type, value);
        return *this;
    }
    // In network byte order, as the kernel sends them.
    Message& u32(std::uint16_t type, std::uint32_t value) {
        mnl_attr_put_u32(header_, type, htonl(value));
        return *this;
    }
    // The pointer leads into this object's own buffer, so it is good only while the message lives.
    // The tests pass it on within the full expression that made the temporary.
    const nlmsghdr* header() const { return header_; }

  private:
    // The buffer is aligned for the netlink header that is laid over its start. The put calls used
    // here do not check for room, so the header and all attributes of a test message must fit in
    // 512 bytes.
    alignas(nlmsghdr) std::array<char, 512> buffer_{};
    // Points into buffer_ of the same object, so a Message is to be built in place and used there,
    // not copied.
    nlmsghdr* header_;
};

TEST(NftNotification, NamesTheTableOfEachKindOfObject) {
    EXPECT_EQ(tableOf(Message(NFT_MSG_NEWTABLE).string(NFTA_TABLE_NAME, "halvorn").header()),
              "halvorn");
    // Each kind of object keeps its table's name under an attribute of its own, so tableOf has to
    // choose the attribute by the message type. The chain's name is added as well, to show that it
    // is not taken for the table.
    EXPECT_EQ(tableOf(Message(NFT_MSG_DELCHAIN)
                          .string(NFTA_CHAIN_TABLE, "halvorn_watch")
                          .string(NFTA_CHAIN_NAME, "prerouting")
                          .header()),
              "halvorn_watch");
    // The set is called halvorn but lies in the table filter. The answer has to be filter, or
    // changes to other people's tables would be counted as changes to ours.
    EXPECT_EQ(tableOf(Message(NFT_MSG_NEWSETELEM)
                          .string(NFTA_SET_ELEM_LIST_TABLE, "filter")
                          .string(NFTA_SET_ELEM_LIST_SET, "halvorn")
                          .header()),
              "filter");
    // Without a table attribute the name comes back empty, and isHalvornTable turns the empty name
    // down in the next test.
    EXPECT_EQ(tableOf(Message(NFT_MSG_NEWRULE).header()), "");
}

TEST(NftNotification, IsAboutHalvorndsTablesOnlyByTheirWholeNames) {
    EXPECT_TRUE(isHalvornTable("halvorn"));
    EXPECT_TRUE(isHalvornTable("halvorn_watch"));
    EXPECT_TRUE(isHalvornTable("halvorn_counts"));
    EXPECT_FALSE(isHalvornTable("filter"));
    // A name that merely begins like ours is another table, so a prefix comparison would be wrong
    // here.
    EXPECT_FALSE(isHalvornTable("halvorn2"));
    EXPECT_FALSE(isHalvornTable(""));
}

TEST(NftNotification, GenerationCarriesItsIdAndWhoCommittedIt) {
    // The four bytes of the id all differ, so a missed conversion from network order would show up
    // as 0x04030201.
    const Generation generation = generationOf(Message(NFT_MSG_NEWGEN)
                                                   .u32(NFTA_GEN_ID, 0x01020304)
                                                   .u32(NFTA_GEN_PROC_PID, 4242)
                                                   .string(NFTA_GEN_PROC_NAME, "nft")
                                                   .header());
    EXPECT_TRUE(generation.hasId);
    EXPECT_EQ(generation.id, 0x01020304u);
    EXPECT_EQ(generation.process, "nft (pid 4242)");
}

TEST(NftNotification, ProcessNamesShowOnlyTheirPrintablePart) {
    // The tab and the byte 0x7f are not printable, and each is replaced by one question mark, so
    // the name keeps its length. There is no id attribute in this message, and hasId is what tells
    // that apart from an id of zero.
    const Generation unprintable = generationOf(Message(NFT_MSG_NEWGEN)
                                                    .u32(NFTA_GEN_PROC_PID, 17)
                                                    .string(NFTA_GEN_PROC_NAME, "ip\ttables\x7f")
                                                    .header());
    EXPECT_FALSE(unprintable.hasId);
    EXPECT_EQ(unprintable.process, "ip?tables? (pid 17)");
    // A pid without a name still yields a readable phrase, with "a process" in the name's place.
    const Generation unnamed =
        generationOf(Message(NFT_MSG_NEWGEN).u32(NFTA_GEN_PROC_PID, 9).header());
    EXPECT_EQ(unnamed.process, "a process (pid 9)");
    // Without a pid the name is left as the kernel gave it.
    const Generation noPid =
        generationOf(Message(NFT_MSG_NEWGEN).string(NFTA_GEN_PROC_NAME, "nft").header());
    EXPECT_EQ(noPid.process, "nft");
}

TEST(TableChangesWording, CountsEachKindInTheirOrder) {
    TableChanges changes;
    EXPECT_FALSE(changes.any());
    // The rules are noted before the chain, but the text names the chain first: the order of the
    // words does not follow the order of the calls. Additions come before deletions, and each
    // count picks its own singular or plural, as in 1 chain and 2 rules.
    changes.note(true, "rule");
    changes.note(true, "rule");
    changes.note(true, "chain");
    changes.note(false, "element");
    changes.note(false, "element");
    changes.note(false, "set");
    EXPECT_TRUE(changes.any());
    EXPECT_EQ(changes.describe("halvorn"),
              "in table inet halvorn: added 1 chain, 2 rules, deleted 2 elements, 1 set");
}

TEST(TableChangesWording, OnlyDeletionsOrOnlyAdditions) {
    TableChanges deleted;
    deleted.note(false, "rule");
    EXPECT_EQ(deleted.describe("halvorn_watch"), "in table inet halvorn_watch: deleted 1 rule");
    TableChanges added;
    // The kind is put into the sentence as it was given, so one of two words works as well.
    added.note(true, "other object");
    EXPECT_EQ(added.describe("halvorn"), "in table inet halvorn: added 1 other object");
}

TEST(TableChangesWording, ADeletedTableSaysWhatWentWithIt) {
    TableChanges bare;
    bare.tableDeleted();
    EXPECT_TRUE(bare.any());
    EXPECT_EQ(bare.describe("halvorn"), "deleted table inet halvorn");
    TableChanges full;
    // Once the table itself is deleted, the counts of deleted objects move into brackets behind it
    // instead of standing as a list of their own. With nothing else noted, as in the case above,
    // there are no brackets.
    full.tableDeleted();
    for (int i = 0; i < 6; ++i) full.note(false, "chain");
    for (int i = 0; i < 13; ++i) full.note(false, "rule");
    full.note(false, "set");
    EXPECT_EQ(full.describe("halvorn"),
              "deleted table inet halvorn (with 6 chains, 13 rules, 1 set)");
}

TEST(TableChangesWording, ATableDeletedAndAddedAgainIsReplaced) {
    TableChanges replaced;
    // The deletion comes first and the addition second, as in a transaction that replaces a table;
    // the two together make one word instead of two statements.
    replaced.tableDeleted();
    replaced.tableAdded();
    EXPECT_EQ(replaced.describe("halvorn"), "replaced table inet halvorn");
    // Objects noted along with a replacement are listed after it without brackets, since some of
    // them belong to the new table and some to the old one.
    replaced.note(true, "chain");
    replaced.note(false, "rule");
    EXPECT_EQ(replaced.describe("halvorn"),
              "replaced table inet halvorn added 1 chain, deleted 1 rule");
}

}  // namespace
}  // namespace halvorn
