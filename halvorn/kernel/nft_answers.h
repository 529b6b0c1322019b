// The kernel's answers to one sent batch, told apart from everything else
// that arrives on the socket.
//
// nf_tables answers each message of a batch that asks for it (NLM_F_ACK)
// with an NLMSG_ERROR message: error 0 for an ack, or the negated errno,
// carrying the answered message's sequence number and, as nlmsg_pid, the
// port of the socket that sent it. An answer counts for the batch only when
// both match: its port is the socket's and its number is one of the
// batch's messages. Anything else (an answer a batch sent earlier got after
// its reader had given up on it, or a message that is not an answer) is
// skipped. Not thread-safe; the reader that owns it calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

class BatchAnswers {
  public:
    // The batch's messages are numbered first, first + 1, ...,
    // first + messages - 1 (the number wraps), sent from `portId`.
    BatchAnswers(std::uint32_t portId, std::uint32_t first, std::size_t messages);

    // Reads one datagram of netlink messages; a message cut short ends it.
    void read(std::span<const std::byte> datagram);

    bool complete() const { return answered_ >= messages_; }
    std::size_t answered() const { return answered_; }
    // Answers skipped because they belong to another batch.
    std::size_t skipped() const { return skipped_; }
    // The errno of the first answer that refused a message; 0 when none did.
    int firstError() const { return firstError_; }

  private:
    bool ours(std::uint32_t portId, std::uint32_t sequence) const;

    std::uint32_t portId_;
    std::uint32_t first_;
    std::size_t messages_;
    std::size_t answered_ = 0;
    std::size_t skipped_ = 0;
    int firstError_ = 0;
};

}  // namespace halvorn
