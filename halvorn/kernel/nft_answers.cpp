#include "halvorn/kernel/nft_answers.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <cstring>

namespace halvorn {

BatchAnswers::BatchAnswers(std::uint32_t portId, std::uint32_t begin, std::size_t messages)
    : portId_(portId), begin_(begin), messages_(messages) {}

bool BatchAnswers::ours(std::uint32_t portId, std::uint32_t sequence) const {
    // Unsigned arithmetic: a batch whose numbers wrap past 2^32 is one range.
    // The begin, the messages and the end.
    return portId == portId_ && static_cast<std::uint32_t>(sequence - begin_) <= messages_ + 1;
}

// Each message: a struct nlmsghdr (length, type, flags, seq, pid), then for
// NLMSG_ERROR a struct nlmsgerr: the error (int32) and the answered message's
// header (with NETLINK_CAP_ACK, only the header).
void BatchAnswers::read(std::span<const std::byte> datagram) {
    eachNetlinkMessage(datagram, [this](const nlmsghdr* header) {
        if (header->nlmsg_type != NLMSG_ERROR) return true;
        if (!ours(header->nlmsg_pid, header->nlmsg_seq)) {
            ++skipped_;
            return true;
        }
        if (header->nlmsg_len < MNL_NLMSG_HDRLEN + sizeof(std::int32_t)) return true;
        std::int32_t error = 0;
        std::memcpy(&error, mnl_nlmsg_get_payload(header), sizeof error);
        ++answered_;
        if (error != 0 && firstError_ == 0) firstError_ = -error;
        return true;
    });
}

}  // namespace halvorn
