// The answers to a dump of the ruleset, fed datagrams of netlink messages
// written out here, and the bounds of the read on a socket that never ends
// the dump or stays silent. The dump here is number 7 from port 4242.

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_ruleset_dump.h"

namespace halvorn {
namespace {

constexpr std::uint32_t kPort = 4242;
constexpr std::uint32_t kSequence = 7;
// Netlink types of this family carry the subsystem in the high byte and the message in the low
// one: 10 << 8 | 6 is 0x0A06.
constexpr std::uint16_t kNewRule = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWRULE;

// One message: the header in host order, then `error` as an nlmsgerr for
// NLMSG_ERROR (`cut` leaves it out).
void append(std::vector<std::byte>& out, std::uint16_t type, std::uint32_t sequence = kSequence,
            std::uint32_t port = kPort, std::uint16_t flags = 0, int error = 0, bool cut = false) {
    nlmsghdr header{};
    // Four bytes follow the header unless a whole nlmsgerr does, so a rule is 16 + 4 = 20 bytes
    // long and an error 16 + 20 = 36. A cut error also says 20, too short for the error number and
    // the header it should hold.
    const std::size_t payload = type == NLMSG_ERROR && !cut ? sizeof(nlmsgerr) : 4;
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload);
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    const std::size_t at = out.size();
    // Rounded up so that the next message starts on a 4-byte boundary, where a reader looks for
    // it. The new bytes are zero, which leaves the short payload zeroed. The copies below take
    // data() afresh because resizing may move the buffer.
    out.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(out.data() + at, &header, sizeof header);
    if (type == NLMSG_ERROR && !cut) {
        nlmsgerr body{};
        body.error = error;
        std::memcpy(out.data() + at + NLMSG_HDRLEN, &body, sizeof body);
    }
}

struct AnswersCase {
    const char* name;
    std::vector<std::byte> datagram;
    DumpAnswers::State state;
    int messages;  // handed on
    // As a positive errno, though the message carries it negated: -ENOENT in the datagram is
    // ENOENT here.
    int error = 0;
};

std::vector<std::byte> built(const std::function<void(std::vector<std::byte>&)>& write) {
    std::vector<std::byte> out;
    write(out);
    return out;
}

TEST(DumpAnswers, OnlyTheDumpsOwnMessagesCountUntilItsEnd) {
    using State = DumpAnswers::State;
    const std::vector<AnswersCase> cases = {
        {"two rules and the end", built([](auto& d) {
             append(d, kNewRule);
             // Port 0 counts as well as the dump's own port, so this rule is the second of the
             // two.
             append(d, kNewRule, kSequence, 0);  // from the kernel's port
             append(d, NLMSG_DONE);
             append(d, kNewRule);  // past the end: left unread
         }),
         State::Done, 2},
        {"another request's and another socket's", built([](auto& d) {
             // Sequence 8, then port 4243, then an end for sequence 6: none is this dump's. The
             // foreign end must not stop the reading, or the last rule would go uncounted.
             append(d, kNewRule, kSequence + 1);
             append(d, kNewRule, kSequence, kPort + 1);
             append(d, NLMSG_DONE, kSequence - 1);
             append(d, kNewRule);
         }),
         State::More, 1},
        {"interrupted", built([](auto& d) {
             // The flag sits on the rule, not on the end, so it has to be remembered until the
             // result is given; the rule itself is still handed on.
             append(d, kNewRule, kSequence, kPort, NLM_F_MULTI | NLM_F_DUMP_INTR);
             append(d, NLMSG_DONE);
         }),
         State::Interrupted, 1},
        {"refused", built([](auto& d) { append(d, NLMSG_ERROR, kSequence, kPort, 0, -ENOENT); }),
         State::Refused, 0, ENOENT},
        {"an ack is no refusal", built([](auto& d) {
             // In netlink an error number of 0 acknowledges a request, so reading goes on to the
             // end that follows.
             append(d, NLMSG_ERROR);
             append(d, NLMSG_DONE);
         }),
         State::Done, 0},
        {"a length past the datagram's end, however large", built([](auto& d) {
             append(d, kNewRule);
             // The length is the header's first field, so copying over the message's start
             // replaces the true 20. The first value would be negative as a signed int, the second
             // exceeds the 20 bytes left; only the rule before them is counted.
             for (const std::uint32_t length : {0x80000010u, 64u}) {
                 const std::size_t at = d.size();
                 append(d, kNewRule);
                 std::memcpy(d.data() + at, &length, sizeof length);
             }
         }),
         State::More, 1},
        {"an error cut short",
         built([](auto& d) { append(d, NLMSG_ERROR, kSequence, kPort, 0, 0, true); }),
         State::Refused, 0, 0},
    };
    for (const AnswersCase& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, since an end or an interruption seen in one must not carry into the
        // next.
        DumpAnswers answers(kPort, kSequence);
        int messages = 0;
        EXPECT_EQ(answers.read(c.datagram, [&](const nlmsghdr*) { ++messages; }), c.state);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(answers.error(), c.error);
    }
}

// A socket of datagrams the test writes the answers into.
class DumpRead : public ::testing::Test {
  protected:
    // Datagram sockets keep each write apart, so one send is one datagram for the reader, as on a
    // netlink socket.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0); }
    void TearDown() override {
        for (const int fd : fds_) close(fd);
    }
    void send(const std::vector<std::byte>& datagram) {
        ASSERT_EQ(write(fds_[1], datagram.data(), datagram.size()),
                  static_cast<ssize_t>(datagram.size()));
    }
    // Each call starts with new answers, but the socket keeps the datagrams not yet read and
    // `messages` adds up over calls.
    Status read(DumpBounds bounds, int& messages, bool& again) {
        DumpAnswers answers(kPort, kSequence);
        return readDump(
            fds_[0], answers, [&](const nlmsghdr*) { ++messages; }, again, bounds);
    }
    int fds_[2] = {-1, -1};
};

TEST_F(DumpRead, AnEndOverSeveralDatagramsCompletesTheDump) {
    for (int i = 0; i < 3; ++i) send(built([](auto& d) { append(d, kNewRule); }));
    send(built([](auto& d) { append(d, NLMSG_DONE); }));
    int messages = 0;
    // Set to the opposite of what is expected, so that the check below shows readDump wrote it.
    bool again = true;
    EXPECT_TRUE(read({}, messages, again).ok());
    EXPECT_EQ(messages, 3);
    EXPECT_FALSE(again);
}

TEST_F(DumpRead, ASocketThatNeverEndsOrStaysSilentIsGivenUp) {
    for (int i = 0; i < 8; ++i) send(built([](auto& d) { append(d, kNewRule); }));
    int messages = 0;
    bool again = true;
    // Eight datagrams wait and none is an end, so the count of 5 stops the read, not the time.
    const Status endless = read({.waitMs = 5000, .datagrams = 5}, messages, again);
    EXPECT_EQ(endless.message(), "the kernel's listing of the ruleset did not end");
    EXPECT_EQ(messages, 5);
    EXPECT_FALSE(again);
    // Three are left; then nothing comes.
    const Status silent = read({.waitMs = 0, .datagrams = 100}, messages, again);
    EXPECT_EQ(silent.message(), "the kernel did not finish listing the ruleset");
    EXPECT_EQ(messages, 8);
}

TEST_F(DumpRead, AnInterruptedDumpMayBeReadAgainARefusedOneNot) {
    send(built([](auto& d) {
        append(d, kNewRule, kSequence, kPort, NLM_F_DUMP_INTR);
        append(d, NLMSG_DONE);
    }));
    int messages = 0;
    bool again = false;
    EXPECT_EQ(read({}, messages, again).message(), "the ruleset changed while it was read");
    EXPECT_TRUE(again);
    // The first read took its whole datagram, so this one meets only the refusal. `again` is still
    // true from before and has to be cleared.
    send(built([](auto& d) { append(d, NLMSG_ERROR, kSequence, kPort, 0, -EPERM); }));
    EXPECT_EQ(read({}, messages, again).message(),
              "the kernel refused to list the ruleset: Operation not permitted");
    EXPECT_FALSE(again);
}

}  // namespace
}  // namespace halvorn
