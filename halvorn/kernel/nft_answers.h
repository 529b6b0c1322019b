// The kernel's answers to one sent batch, told apart from everything else
// that arrives on the socket.
//
// nf_tables answers each message of a batch that asks for it (NLM_F_ACK)
// with an NLMSG_ERROR message: error 0 for an ack, or the negated errno,
// carrying the answered message's sequence number and, as nlmsg_pid, the
// port of the socket that sent it. The kernel answers the batch's begin
// message too when it refuses the batch as a whole (without the privilege,
// or for another generation). An answer counts for the batch only when both
// match: its port is the socket's and its number is one of the batch's. Anything else (an answer a
// batch sent earlier got after its reader had given up on it, or a message that is not an answer)
// is skipped. Not thread-safe; the reader that owns it calls it.
#pragma once

#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

// Hands each whole message of a datagram of netlink messages to `each`, in
// order, until `each` returns false or a message is cut short (its length
// below a header's or past the datagram's end). Lengths are checked by hand:
// mnl_nlmsg_ok() takes a length past 2^31 for a negative one and lets it
// through.
template <typename Each>
void eachNetlinkMessage(std::span<const std::byte> datagram, Each&& each) {
    for (std::size_t at = 0; datagram.size() - at >= sizeof(nlmsghdr);) {
        const auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data() + at);
        if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > datagram.size() - at)
            return;
        at = std::min(datagram.size(), at + NLMSG_ALIGN(header->nlmsg_len));
        if (!each(header)) return;
    }
}

class BatchAnswers {
  public:
    // The batch, sent from `portId`, is numbered from its begin message
    // (`begin`): its messages begin + 1 ... begin + messages, then its end
    // (the number wraps). It is answered when `messages` answers are in.
    BatchAnswers(std::uint32_t portId, std::uint32_t begin, std::size_t messages);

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
    std::uint32_t begin_;
    std::size_t messages_;
    std::size_t answered_ = 0;
    std::size_t skipped_ = 0;
    int firstError_ = 0;
};

}  // namespace halvorn
