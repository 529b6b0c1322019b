// halvornd's nft table over netlink: transactions built with libnftnl and sent
// on a socket of nf_tables' own (libmnl), without the nft language.
//
// One NftTransaction (nft_transaction.h), or another writer's batch
// (nft_batch_writer.h: the alert watch's and the counts' tables), is one
// netlink batch: the kernel takes the whole of it or none of it.
// NftNetlink::commit() sends one and
// reads every answer the kernel gives it (nf_tables answers a batch before
// the send returns), matched to the batch by port and sequence number
// (nft_answers.h). The transaction's messages are written from the pieces in
// nft_layout.h (names), nft_rule_builders.h and nft_expressions.h (rules),
// and nft_elements.h (set and map elements).
//
// An NftNetlink owns its socket; one thread at a time may use it.
//
// Names, in `table inet halvorn`, for table 1 ("tcp_") and table 2 ("udp_"):
// the chains p_output and p_prerouting; the set p_out_same; for each kind of
// translation (out_redirect, out_dnat, in_redirect) an interval map of fixed
// targets (p_out_redirect) and a plain map of single ports, one element a
// port of a shifted range (p_out_redirect_port). Connections sent to another
// computer are rules of their own in p_output and p_prerouting, one per run
// of ports, each with its address; they set bit kForwardMark of the
// connection's mark.
//
// Two chains are shared by both program tables: `forward` (type filter, hook
// forward, priority 0) accepts the marked connections and, for each family
// whose forwarding halvornd switched on, drops everything else; `postrouting`
// (type nat, hook postrouting, priority 100) masquerades the marked
// connections, so that the other computer's replies come back through this
// one.
//
// countedElements() reads a set's elements back with their counters (an
// NFT_MSG_GETSETELEM dump): the connection counts (counts_table.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/kernel/nft_batch_writer.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/kernel/nft_transaction.h"
#include "halvorn/program/status.h"

struct mnl_socket;

namespace halvorn {

class BatchAnswers;

// A base chain of another table on the forward hook that filters what the
// host routes (its policy drops, or it holds rules).
struct ForwardFilter {
    std::uint32_t family = 0;  // NFPROTO_IPV4, NFPROTO_IPV6 or NFPROTO_INET
    std::string table;
    std::string chain;
    bool policyDrop = false;
    std::size_t rules = 0;
    bool filters(bool ipv6) const;
    // "table ip filter, chain FORWARD (policy drop)"
    std::string describe() const;
};

// One element of a set with a counter on each: its key as the kernel keeps
// it (network order), and the packets counted.
struct CountedElement {
    std::vector<std::uint8_t> key;
    std::uint64_t packets = 0;
    bool operator==(const CountedElement&) const = default;
};

class NftNetlink {
  public:
    // Refused, with the reason, when the socket cannot be opened, bound or
    // set up.
    static Result<std::unique_ptr<NftNetlink>> open();
    NftNetlink(const NftNetlink&) = delete;
    NftNetlink& operator=(const NftNetlink&) = delete;
    ~NftNetlink();

    // Ok when the kernel took the whole transaction, else Refused with the
    // kernel's error (or why it could not be sent). An empty transaction is
    // not sent.
    Status commit(NftBatchWriter& transaction);

    // The ruleset's generation now; nothing when the kernel does not say.
    std::optional<std::uint32_t> generation();
    // The base chains of other tables on the forward hook that filter.
    Result<std::vector<ForwardFilter>> forwardFilters();
    // The elements of `set` in the inet table `table`, each with the packets
    // of its counter (0 for one without). Refused, with the kernel's reason,
    // when there is no such set.
    Result<std::vector<CountedElement>> countedElements(std::string_view table,
                                                        const std::string& set);

  private:
    explicit NftNetlink(mnl_socket* socket);
    Status send(NftBatchWriter& transaction);
    Status readAnswers(BatchAnswers& answers);

    mnl_socket* socket_;
    std::uint32_t portId_;
};

}  // namespace halvorn
