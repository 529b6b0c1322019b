// One nf_tables transaction of halvornd's table: one netlink batch, built
// with libnftnl, that the kernel takes whole or not at all (NftNetlink sends
// it, nft_netlink.h). The objects it names are laid out in nft_layout.h.
//
// A transaction owns its batch and every libnftnl object it builds a
// message from; it is built on one thread and then handed to commit(). Each
// transaction numbers its messages from a base of its own, so that the
// kernel's answers to one batch can never be taken for another's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_objects.h"
#include "halvorn/kernel/nft_rules.h"

namespace halvorn {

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
    struct ChainHook;

    char* buffer();
    void next();
    void update();
    void zeroPage();
    // Closes the batch; nothing may be added after.
    void end();

    // The one builder of each kind of message. A NEW... message creates the
    // object when it is missing; a DEL... message deletes it. Objects are
    // read, never freed, here.
    void tableMessage(std::uint16_t type);
    void chainMessage(std::uint16_t type, const std::string& chain, const ChainHook* hook);
    void addRule(nftnl_rule* rule);
    void flushChain(const std::string& chain);
    void addSet(const std::string& name, std::uint32_t id, const SetShape& shape);
    void deleteSet(const std::string& name, const SetShape& shape);
    void flushSet(const std::string& set);
    // `set` emptied and filled with `elements`, a bounded number a message.
    void refill(const std::string& set, std::uint32_t id, std::vector<NftSetElem> elements);

    NftBatch batch_;
    std::uint32_t seq_;    // the number of the next message
    std::uint32_t begin_;  // the number of the batch's begin
    std::size_t messages_ = 0;
    int pages_ = 0;
};

}  // namespace halvorn
