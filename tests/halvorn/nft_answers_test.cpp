// BatchAnswers, fed datagrams of netlink messages written out here: only the
// answers of its own batch (its socket's port, its messages' numbers) count.
// Each batch here begins at 99, so its messages are 100, 101, ...

#include "halvorn/kernel/nft_answers.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halvorn {
namespace {

constexpr std::uint32_t kPort = 4242;

// Appends one message: the header (length, type, flags, sequence, port) in
// host order, then the payload, padded to four bytes.
void appendMessage(std::vector<std::byte>& out, std::uint16_t type, std::uint32_t sequence,
                   std::uint32_t port, const std::vector<std::byte>& payload) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    header.nlmsg_pid = port;
    const std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(out.data() + at, &header, sizeof header);
    if (!payload.empty())
        std::memcpy(out.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
}

// An NLMSG_ERROR answer: the error (0 for an ack, else -errno) and the
// answered message's header.
void appendAnswer(std::vector<std::byte>& out, std::uint32_t sequence, std::uint32_t port,
                  int error) {
    std::vector<std::byte> payload(sizeof(nlmsgerr));
    nlmsgerr body{};
    body.error = error;
    body.msg.nlmsg_len = NLMSG_HDRLEN;
    body.msg.nlmsg_seq = sequence;
    body.msg.nlmsg_pid = port;
    std::memcpy(payload.data(), &body, sizeof body);
    appendMessage(out, NLMSG_ERROR, sequence, port, payload);
}

TEST(BatchAnswers, EveryMessageAckedCompletesTheBatch) {
    BatchAnswers answers(kPort, 99, 3);
    std::vector<std::byte> datagram;
    for (std::uint32_t sequence = 100; sequence < 103; ++sequence)
        appendAnswer(datagram, sequence, kPort, 0);
    answers.read(datagram);
    EXPECT_TRUE(answers.complete());
    EXPECT_EQ(answers.answered(), 3u);
    EXPECT_EQ(answers.skipped(), 0u);
    EXPECT_EQ(answers.firstError(), 0);
}

TEST(BatchAnswers, AnswersSplitOverDatagramsAddUp) {
    BatchAnswers answers(kPort, 99, 2);
    std::vector<std::byte> first;
    appendAnswer(first, 100, kPort, 0);
    answers.read(first);
    EXPECT_FALSE(answers.complete());
    std::vector<std::byte> second;
    appendAnswer(second, 101, kPort, 0);
    answers.read(second);
    EXPECT_TRUE(answers.complete());
}

TEST(BatchAnswers, LateAnswerOfAnEarlierBatchIsSkipped) {
    BatchAnswers answers(kPort, 99, 2);
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 57, kPort, -ENOENT);  // the batch before, numbered below
    appendAnswer(datagram, 103, kPort, 0);       // just past this batch's end
    appendAnswer(datagram, 100, kPort, 0);
    answers.read(datagram);
    EXPECT_FALSE(answers.complete());
    EXPECT_EQ(answers.answered(), 1u);
    EXPECT_EQ(answers.skipped(), 2u);
    EXPECT_EQ(answers.firstError(), 0);
}

TEST(BatchAnswers, AnswerToAnotherPortIsSkipped) {
    BatchAnswers answers(kPort, 99, 1);
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 100, kPort + 1, -EPERM);
    answers.read(datagram);
    EXPECT_FALSE(answers.complete());
    EXPECT_EQ(answers.skipped(), 1u);
    EXPECT_EQ(answers.firstError(), 0);
}

TEST(BatchAnswers, FirstRefusalIsKept) {
    BatchAnswers answers(kPort, 99, 3);
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 100, kPort, 0);
    appendAnswer(datagram, 101, kPort, -ENOENT);
    appendAnswer(datagram, 102, kPort, -EBUSY);
    answers.read(datagram);
    EXPECT_TRUE(answers.complete());
    EXPECT_EQ(answers.firstError(), ENOENT);
}

TEST(BatchAnswers, RefusalOfTheWholeBatchAnswersItsBegin) {
    BatchAnswers answers(kPort, 99, 2);
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 99, kPort, -EPERM);
    answers.read(datagram);
    EXPECT_EQ(answers.answered(), 1u);
    EXPECT_EQ(answers.skipped(), 0u);
    EXPECT_EQ(answers.firstError(), EPERM);
}

TEST(BatchAnswers, NumbersThatWrapAreOneBatch) {
    BatchAnswers answers(kPort, 0xfffffffeu, 2);  // messages 0xffffffff and 0, end 1
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 0xffffffffu, kPort, 0);
    appendAnswer(datagram, 0, kPort, 0);
    appendAnswer(datagram, 2, kPort, 0);  // past the batch
    answers.read(datagram);
    EXPECT_TRUE(answers.complete());
    EXPECT_EQ(answers.answered(), 2u);
    EXPECT_EQ(answers.skipped(), 1u);
}

TEST(BatchAnswers, MessagesThatAreNotAnswersAreIgnored) {
    BatchAnswers answers(kPort, 99, 1);
    std::vector<std::byte> datagram;
    appendMessage(datagram, NLMSG_DONE, 100, kPort, std::vector<std::byte>(4));
    answers.read(datagram);
    EXPECT_EQ(answers.answered(), 0u);
    EXPECT_EQ(answers.skipped(), 0u);
}

TEST(BatchAnswers, MessageCutShortEndsTheDatagram) {
    BatchAnswers answers(kPort, 99, 2);
    std::vector<std::byte> datagram;
    appendAnswer(datagram, 100, kPort, 0);
    appendAnswer(datagram, 101, kPort, 0);
    datagram.resize(datagram.size() - 4);  // the second declares more than is left
    answers.read(datagram);
    EXPECT_EQ(answers.answered(), 1u);
    EXPECT_FALSE(answers.complete());
}

// Lengths that no message has end the datagram where they stand: one past
// 2^31 (negative as an int), one past the datagram, one below a header.
TEST(BatchAnswers, ImpossibleLengthsEndTheDatagram) {
    for (const std::uint32_t length : {0x80000010u, 0xFFFFFFF0u, 4096u, 8u}) {
        BatchAnswers answers(kPort, 99, 2);
        std::vector<std::byte> datagram;
        appendAnswer(datagram, 100, kPort, 0);
        const std::size_t second = datagram.size();
        appendAnswer(datagram, 101, kPort, 0);
        std::memcpy(datagram.data() + second, &length, sizeof length);
        answers.read(datagram);
        EXPECT_EQ(answers.answered(), 1u) << length;
        EXPECT_FALSE(answers.complete()) << length;
    }
}

TEST(BatchAnswers, EmptyDatagramChangesNothing) {
    BatchAnswers answers(kPort, 99, 1);
    answers.read({});
    EXPECT_EQ(answers.answered(), 0u);
    EXPECT_FALSE(answers.complete());
}

}  // namespace
}  // namespace halvorn
