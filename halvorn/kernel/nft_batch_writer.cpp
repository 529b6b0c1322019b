#include "halvorn/kernel/nft_batch_writer.h"

#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "halvorn/kernel/nft_layout.h"
#include "halvorn/kernel/nft_rule_builders.h"

namespace halvorn {
namespace {

// A batch's pages, and the most one message may take (as nft's own).
constexpr std::uint32_t kPageSize = 128 * 1024;
constexpr std::uint32_t kMessageMax = 64 * 1024 + 4096;

// Each batch's numbers start a stride after the last one's: more than the
// messages of the largest batch (a rule a port of each direction of a
// table), so no two batches of one run share a number.
constexpr std::uint32_t kSequenceStride = 1u << 20;

std::uint32_t nextBatchBase() {
    static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(std::time(nullptr))};
    return next.fetch_add(kSequenceStride);
}

std::uint16_t flagsOf(std::uint16_t type) {
    switch (type) {
        case NFT_MSG_NEWRULE:
            return NLM_F_ACK | NLM_F_APPEND | NLM_F_CREATE;
        case NFT_MSG_NEWTABLE:
        case NFT_MSG_NEWCHAIN:
        case NFT_MSG_NEWSET:
        case NFT_MSG_NEWSETELEM:
            return NLM_F_ACK | NLM_F_CREATE;
        default:
            return NLM_F_ACK;
    }
}

}  // namespace

NftBatchWriter::NftBatchWriter(std::string_view table)
    : table_(table), batch_(nftnl_batch_alloc(kPageSize, kMessageMax)), seq_(nextBatchBase()) {
    zeroPage();
    begin_ = seq_;
    nftnl_batch_begin(buffer(), seq_++);
    update();
}

NftBatchWriter::~NftBatchWriter() = default;

char* NftBatchWriter::buffer() { return static_cast<char*>(nftnl_batch_buffer(batch_.get())); }

nlmsghdr* NftBatchWriter::header(std::uint16_t type, std::uint16_t flags) {
    return nftnl_nlmsg_build_hdr(buffer(), type, kNftFamily, flags, seq_++);
}

// A batch's pages come from malloc, and the messages built in them leave
// bytes unwritten (alignment the builders skip): every page is zeroed before
// its first message, so that no stray heap bytes go to the kernel.
void NftBatchWriter::zeroPage() {
    const std::uint32_t used = nftnl_batch_buffer_len(batch_.get());
    std::memset(nftnl_batch_buffer(batch_.get()), 0, kPageSize + kMessageMax - used);
    pages_ = nftnl_batch_iovec_len(batch_.get());
}

// Past the message just built; a message that did not fit its page was
// copied to a new one, whose rest is zeroed.
void NftBatchWriter::update() {
    nftnl_batch_update(batch_.get());
    if (nftnl_batch_iovec_len(batch_.get()) != pages_) zeroPage();
}

void NftBatchWriter::next() {
    ++messages_;
    update();
}

void NftBatchWriter::end() {
    nftnl_batch_end(buffer(), seq_++);
    update();
}

// --- the messages ------------------------------------------------------------

void NftBatchWriter::tableMessage(std::uint16_t type) {
    NftTable t(nftnl_table_alloc());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, kNftFamily);
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
    nftnl_table_nlmsg_build_payload(header(type, flagsOf(type)), t.get());
    next();
}

void NftBatchWriter::chainMessage(std::uint16_t type, const std::string& chain,
                                  const ChainHook* hook) {
    NftChain c(nftnl_chain_alloc());
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, kNftFamily);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain.c_str());
    if (hook != nullptr) {
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook->hook);
        nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, hook->priority);
        nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, hook->type);
        nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    }
    nftnl_chain_nlmsg_build_payload(header(type, flagsOf(type)), c.get());
    next();
}

void NftBatchWriter::addRule(nftnl_rule* rule) {
    nftnl_rule_nlmsg_build_payload(header(NFT_MSG_NEWRULE, flagsOf(NFT_MSG_NEWRULE)), rule);
    next();
}

void NftBatchWriter::flushChain(const std::string& chain) {
    const NftRule rule = newRule(chain, table_);
    nftnl_rule_nlmsg_build_payload(header(NFT_MSG_DELRULE, flagsOf(NFT_MSG_DELRULE)), rule.get());
    next();
}

void NftBatchWriter::setMessage(std::uint16_t type, nftnl_set* set) {
    nftnl_set_nlmsg_build_payload(header(type, flagsOf(type)), set);
    next();
}

void NftBatchWriter::elementsMessage(std::uint16_t type, nftnl_set* set) {
    nftnl_set_elems_nlmsg_build_payload(header(type, flagsOf(type)), set);
    next();
}

void NftBatchWriter::flushSet(const std::string& set) {
    const NftSet s = namedSet(set, 0);
    nftnl_set_unset(s.get(), NFTNL_SET_ID);
    elementsMessage(NFT_MSG_DELSETELEM, s.get());
}

NftSet NftBatchWriter::namedSet(const std::string& name, std::uint32_t id) const {
    NftSet set(nftnl_set_alloc());
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, kNftFamily);
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table_.c_str());
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name.c_str());
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
    return set;
}

// --- what every table's writer may ask for -------------------------------------

void NftBatchWriter::resetTable() {
    tableMessage(NFT_MSG_NEWTABLE);
    tableMessage(NFT_MSG_DELTABLE);
}

void NftBatchWriter::deleteTable() { tableMessage(NFT_MSG_DELTABLE); }

}  // namespace halvorn
