// A socket of nf_tables' own for dumps of the ruleset (nft_ruleset_reader.h),
// and a dump on it with every wait bounded.
//
// dump() sends one request (NLM_F_DUMP) and hands each of its answers to
// `each` until the kernel's NLMSG_DONE. Answers to another sequence number
// are skipped. It stops, Refused, when the kernel answers with an error, when
// no datagram comes within kDumpWaitMs of the start of the dump, after
// kDumpDatagrams datagrams without the end, or when the socket fails. When
// the dump was interrupted (a message flagged NLM_F_DUMP_INTR: the ruleset
// changed under it) or answers were lost (ENOBUFS), it is Refused with
// again() true: the whole read may be tried once more. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "halvorn/program/status.h"

struct mnl_socket;
struct nlmsghdr;

namespace halvorn {

inline constexpr int kDumpWaitMs = 5000;
inline constexpr int kDumpDatagrams = 1 << 16;

class DumpSocket {
  public:
    // Refused, with the reason, when the socket cannot be opened, bound or
    // given its receive buffer.
    static Result<std::unique_ptr<DumpSocket>> open();
    DumpSocket(const DumpSocket&) = delete;
    DumpSocket& operator=(const DumpSocket&) = delete;
    ~DumpSocket();

    // The number for the next request.
    std::uint32_t nextSequence() { return sequence_++; }
    Status dump(const nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each);
    // The last dump failed because the ruleset changed or answers were lost.
    bool again() const { return again_; }
    mnl_socket* socket() { return socket_; }

  private:
    explicit DumpSocket(mnl_socket* socket);

    mnl_socket* socket_;
    std::uint32_t portId_;
    std::uint32_t sequence_;
    bool again_ = false;
};

}  // namespace halvorn
