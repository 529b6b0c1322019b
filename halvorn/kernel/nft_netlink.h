// halvornd's nft table over netlink: transactions built with libnftnl and sent
// on a socket of nf_tables' own (libmnl), without the nft language.
//
// One NftTransaction is one netlink batch: the kernel takes the whole of it or
// none of it. NftNetlink::commit() sends one and reads every answer the kernel
// gives it (nf_tables answers a batch before the send returns).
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
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/status.h"

struct mnl_socket;
struct nftnl_batch;
struct nftnl_rule;

namespace halvorn {

// How a set or map of the program tables is declared.
struct SetShape {
    const char* name;  // after the table's prefix
    std::uint32_t flags;
    std::uint32_t dataType;
    std::uint32_t dataLength;
    // The most elements it may hold, 0 for no bound. A bound makes the kernel
    // give a plain map a hash table of that size at once, rather than one it
    // grows as the elements come (in a worker it wakes for each element).
    std::uint32_t size = 0;
};

// The bit of the conntrack mark that halvornd's forwarding rules set on the
// connections they send to another computer; the rest of the mark is kept.
inline constexpr std::uint32_t kForwardMark = 0x20000000;

// What the shared chains hold.
struct ForwardChains {
    bool forwards = false;  // some rule sends connections to another computer
    bool dropIpv4 = false;  // halvornd switched IPv4 forwarding on: route nothing else
    bool dropIpv6 = false;
    // Interfaces whose own IPv4 forwarding was on before halvornd switched the
    // family on: what arrives on them is routed as it was, not dropped.
    std::vector<std::string> routedIpv4;
    bool operator==(const ForwardChains&) const = default;
};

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

class NftTransaction {
  public:
    NftTransaction();
    NftTransaction(const NftTransaction&) = delete;
    NftTransaction& operator=(const NftTransaction&) = delete;
    ~NftTransaction();

    // The table, the program table's chains, set and maps, each created when
    // missing and left as it is otherwise.
    void declare(Table table);
    // Brings the program table's objects from `before` (what is in force, or
    // nothing when that is not known) to `after`: only the maps that differ are
    // emptied and refilled, and the chains' rules are replaced only when the
    // maps they use change from empty to full or back. Nothing is added when
    // the two are equal.
    void update(const std::optional<KernelTable>& before, const KernelTable& after);
    // Replaces the rules of the shared chains `forward` and `postrouting`
    // (declaring them when missing).
    void setForwardChains(const ForwardChains& chains);
    // A chain of no hook with one rule that translates in offset mode, and
    // the chain's deletion, in the one transaction: the kernel checks the rule
    // as it is added, so the transaction is taken only when it takes offsets,
    // and it leaves nothing behind either way.
    void addOffsetProbe(bool redirect);
    // The probe's chain declared and deleted: one an earlier run left (with
    // its rules) is removed, and nothing is changed when there is none.
    void deleteOffsetProbe();
    void deleteTable();
    // The table created when missing and then deleted: whatever follows in
    // the transaction starts from nothing, and nothing another program added
    // to the table stays.
    void resetTable();

    // Messages between the batch's begin and end.
    std::size_t messages() const { return messages_; }

  private:
    friend class NftNetlink;
    void next();
    void update();
    void zeroPage();
    void addRule(nftnl_rule* rule);
    void flushChain(const std::string& chain);
    // A message about the whole table, or the offset probe's chain: created
    // when missing (NEW...), or deleted.
    void tableMessage(std::uint16_t type);
    void probeChainMessage(std::uint16_t type);
    void deleteProbeChain();
    void flushSet(const std::string& set);
    void addSet(const std::string& name, std::uint32_t id, const SetShape& shape);
    void deleteSet(const std::string& name, const SetShape& shape);

    nftnl_batch* batch_;
    std::uint32_t seq_;
    std::size_t messages_ = 0;
    int pages_ = 0;
};

class NftNetlink {
  public:
    static Result<std::unique_ptr<NftNetlink>> open();
    NftNetlink(const NftNetlink&) = delete;
    NftNetlink& operator=(const NftNetlink&) = delete;
    ~NftNetlink();

    // Ok when the kernel took the whole transaction, else Refused with the
    // kernel's error. An empty transaction is not sent.
    Status commit(NftTransaction& transaction);

    // The ruleset's generation now; nothing when the kernel does not say.
    std::optional<std::uint32_t> generation();
    // The base chains of other tables on the forward hook that filter.
    Result<std::vector<ForwardFilter>> forwardFilters();

  private:
    explicit NftNetlink(mnl_socket* socket);
    Status send(NftTransaction& transaction);
    Status readAnswers();

    mnl_socket* socket_;
    std::uint32_t portId_;
    std::size_t answersDue_ = 0;  // of the transaction last sent
};

}  // namespace halvorn
