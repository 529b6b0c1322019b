// One nf_tables transaction of halvornd's table: one netlink batch, built
// with libnftnl, that the kernel takes whole or not at all (NftNetlink sends
// it, nft_netlink.h; the batch is an NftBatchWriter's, nft_batch_writer.h).
// The objects it names are laid out in nft_layout.h.
//
// A transaction is built on one thread and then handed to commit().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_batch_writer.h"
#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

// The bit of the conntrack mark that halvornd's forwarding rules set on the
// connections they send to another computer; the rest of the mark is kept.
inline constexpr std::uint32_t kForwardMark = 0x20000000;
// The bit the rules of a rule that keeps the client's address set beside it:
// the masquerade passes such connections over. (The counts table's bits,
// counts_table.h, lie below both.)
inline constexpr std::uint32_t kKeepAddressMark = 0x40000000;

// What the shared chains hold.
struct ForwardChains {
    bool forwards = false;        // some rule sends connections to another computer
    bool keepsAddresses = false;  // and some such rule keeps the client's address
    bool dropIpv4 = false;        // halvornd switched IPv4 forwarding on: route nothing else
    bool dropIpv6 = false;
    // Interfaces whose own IPv4 forwarding was on before halvornd switched the
    // family on: what arrives on them is routed as it was, not dropped.
    std::vector<std::string> routedIpv4;
    bool operator==(const ForwardChains&) const = default;
};

class NftTransaction : public NftBatchWriter {
  public:
    NftTransaction();
    ~NftTransaction() override;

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
    // resetTable() and deleteTable() (nft_batch_writer.h) take the whole table.

  private:
    void addSet(const std::string& name, std::uint32_t id, const SetShape& shape);
    void deleteSet(const std::string& name, const SetShape& shape);
    // `set` emptied and filled with `elements`, a bounded number a message.
    void refill(const std::string& set, std::uint32_t id, std::vector<NftSetElem> elements);
};

}  // namespace halvorn
