// The connection counts' table (`table inet halvorn_counts`, counts_table.h)
// as nf_tables transactions: one netlink batch each (nft_batch_writer.h),
// built with libnftnl, that NftNetlink commits.
//
// Its sets, for each protocol and direction (P_D: tcp_in, udp_out, ...):
//
//   P_D_new, P_D_answered    type inet_service; size 65535; flags dynamic;
//                            counter (one on each element)
//   P_D_new_tries4, ..._tries6
//                            type ipv4_addr (ipv6_addr) . inet_service .
//                            inet_service; size 65535; flags dynamic,timeout;
//                            timeout 5s
//
// and two filter chains at priority -99, `prerouting` and `output`, each
// with these rules, as nft lists them (D the chain's direction, P each
// protocol, F each family; BITS: kCountedMark, with kOutgoingMark in output):
//
//   ct status & dnat == 0 accept
//   ct mark & kAnsweredMark == kAnsweredMark accept
//   ct state new ct status dnat ct mark & kCountedMark == 0 meta nfproto F
//       meta l4proto P KEY != @P_D_new_triesF add @P_D_new_triesF { KEY }
//       ct mark set ct mark | BITS update @P_D_new { ct original proto-dst }
//   ct direction reply ct mark & ALL == BITS(of D') meta l4proto P
//       ct mark set ct mark | kAnsweredMark update @P_D'_answered { ct original proto-dst }
//       (for every protocol and both directions D')
//
// where KEY is `ip saddr . th sport . ct original proto-dst` (ip6 saddr for
// IPv6). Everything is encoded as nft encodes the same text, so that nft
// lists the table as its own. Pure until committed; one thread.
#pragma once

#include "halvorn/device/port_counts.h"
#include "halvorn/kernel/nft_batch_writer.h"
#include "halvorn/program/program.h"

namespace halvorn {

// The set that counts a protocol's connections in one direction (P_D_new),
// or their answers (P_D_answered).
const char* countsSetName(Protocol protocol, Direction direction, bool answered);

class CountsTransaction : public NftBatchWriter {
  public:
    CountsTransaction();
    ~CountsTransaction() override;

    // The table anew, whatever was there: every count at 0.
    void replace();
    // The sets of a program table's protocol emptied: its counts start again.
    void reset(Table table);
};

}  // namespace halvorn
