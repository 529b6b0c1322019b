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
//
// The answers are read by DumpAnswers, datagram by datagram, and the waits
// bounded by readDump(), on any socket of datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "halvorn/program/status.h"

struct mnl_socket;
struct nlmsghdr;

namespace halvorn {

inline constexpr int kDumpWaitMs = 5000;
inline constexpr int kDumpDatagrams = 1 << 16;

using DumpEach = std::function<void(const nlmsghdr*)>;

// The answers to one dump request: those with its sequence number, from the
// kernel (port 0) or to the socket's port.
class DumpAnswers {
  public:
    enum class State : std::uint8_t {
        More,         // the dump goes on
        Done,         // NLMSG_DONE, and nothing was interrupted
        Interrupted,  // NLMSG_DONE after a message flagged NLM_F_DUMP_INTR
        Refused,      // an NLMSG_ERROR with an error (error()), or one cut short
    };

    DumpAnswers(std::uint32_t portId, std::uint32_t sequence);

    // Reads one datagram: each message of the dump goes to `each`; after
    // the dump's end or a refusal the rest is left unread.
    State read(std::span<const std::byte> datagram, const DumpEach& each);
    // The errno of a refusal; 0 for an answer cut short.
    int error() const { return error_; }

  private:
    std::uint32_t portId_;
    std::uint32_t sequence_;
    bool interrupted_ = false;
    int error_ = 0;
};

struct DumpBounds {
    int waitMs = kDumpWaitMs;        // for the whole dump
    int datagrams = kDumpDatagrams;  // read before its end
};

// Reads the datagrams on `fd` into `answers` until the dump's end, within
// `bounds`. `again` is set when the dump was interrupted or answers were
// lost (ENOBUFS).
Status readDump(int fd, DumpAnswers& answers, const DumpEach& each, bool& again,
                DumpBounds bounds = {});

// A netfilter netlink socket bound to a port of its own (the caller closes
// it with mnl_socket_close); Refused, with the reason, when it cannot be
// opened or bound.
Result<mnl_socket*> openNetfilterSocket();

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
    Status dump(const nlmsghdr* request, const DumpEach& each);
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
