// One nf_tables transaction: one netlink batch, built with libnftnl, that the
// kernel takes whole or not at all (NftNetlink sends it, nft_netlink.h).
// Every message of a writer names its one table of the inet family: halvornd's
// program tables (`table inet halvorn`, nft_transaction.h), the alert watch
// (watch_transaction.h) or the connection counts (counts_transaction.h).
//
// A writer owns its batch and every libnftnl object it builds a message
// from; it is built on one thread and then handed to commit(). Each writer
// numbers its messages from a base of its own, so that the kernel's answers
// to one batch can never be taken for another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvorn/kernel/nft_objects.h"

struct nlmsghdr;

namespace halvorn {

class NftBatchWriter {
  public:
    explicit NftBatchWriter(std::string_view table);
    NftBatchWriter(const NftBatchWriter&) = delete;
    NftBatchWriter& operator=(const NftBatchWriter&) = delete;
    virtual ~NftBatchWriter();

    // The table created when missing and then deleted: whatever follows in
    // the transaction starts from nothing, and nothing another program added
    // to the table stays. Alone, it removes the table whether or not it
    // exists.
    void resetTable();
    void deleteTable();

    // Messages between the batch's begin and end.
    std::size_t messages() const { return messages_; }

  protected:
    struct ChainHook {
        const char* type;
        std::uint32_t hook;
        std::int32_t priority;
    };

    // The one builder of each kind of message. A NEW... message creates the
    // object when it is missing; a DEL... message deletes it. Objects are
    // read, never freed, here.
    void tableMessage(std::uint16_t type);
    void chainMessage(std::uint16_t type, const std::string& chain, const ChainHook* hook);
    void addRule(nftnl_rule* rule);
    // Every rule of the chain deleted.
    void flushChain(const std::string& chain);
    // NFT_MSG_NEWSET or NFT_MSG_DELSET of the set.
    void setMessage(std::uint16_t type, nftnl_set* set);
    // NFT_MSG_NEWSETELEM of the elements the set holds, or NFT_MSG_DELSETELEM
    // (of none: the set emptied).
    void elementsMessage(std::uint16_t type, nftnl_set* set);
    void flushSet(const std::string& set);

    // The set `name` of the table, known in this batch by `id` (the kernel
    // wants one on every NFT_MSG_NEWSET; a message that names an existing
    // set by name alone unsets it).
    NftSet namedSet(const std::string& name, std::uint32_t id) const;

  private:
    friend class NftNetlink;

    char* buffer();
    nlmsghdr* header(std::uint16_t type, std::uint16_t flags);
    void next();
    void update();
    void zeroPage();
    // Closes the batch; nothing may be added after.
    void end();

    std::string table_;
    NftBatch batch_;
    std::uint32_t seq_;    // the number of the next message
    std::uint32_t begin_;  // the number of the batch's begin
    std::size_t messages_ = 0;
    int pages_ = 0;
};

}  // namespace halvorn
