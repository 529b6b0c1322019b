// The alert watch's table (`table inet halvorn_watch`, watch_rules.h) as
// nf_tables transactions: one netlink batch each (nft_batch_writer.h), built
// with libnftnl, that NftNetlink commits.
//
// Each chain is one nat-type base chain at priority -101, `prerouting` for
// incoming connections and `output` for outgoing ones, both with policy
// accept. A rule matches one protocol's watched ports and logs the packet to
// the log group, as nft lists it:
//
//   tcp dport { 8080, 8443-8444 } fib daddr type local log group N   (prerouting)
//   udp dport 4000 log group N                                       (output)
//   meta mark 0x6876726e ip daddr 127.0.0.1 udp dport 9
//       log prefix "halvorn marker" group N drop                      (output, last)
//
// The ports are one compare for a single port, two for a single span, and
// otherwise a lookup in an anonymous constant set (with intervals when a
// span holds more than one port), encoded as nft encodes the same text, so
// that nft lists the table as its own. Pure until committed; one thread.
#pragma once

#include <cstdint>

#include "halvorn/kernel/nft_batch_writer.h"
#include "halvorn/kernel/watch_rules.h"

namespace halvorn {

class WatchTransaction : public NftBatchWriter {
  public:
    WatchTransaction();
    ~WatchTransaction() override;

    // Puts the plan in force with each chain changed in place: declared when
    // missing, its rules replaced, deleted when it has none, so that no
    // connection meets two hooked copies of a chain while it changes. For an
    // empty plan, the table removed (whether or not it exists).
    void change(const WatchPlan& plan, std::uint16_t logGroup);
    // The same with the table replaced whole, whatever it holds now.
    void replace(const WatchPlan& plan, std::uint16_t logGroup);

  private:
    struct Chain;
    void rules(const Chain& chain, std::uint16_t logGroup);
    void portRule(const Chain& chain, std::uint8_t protocol, const std::vector<WatchSpan>& spans,
                  std::uint16_t logGroup);
    // The anonymous set of the spans' ports; its id.
    std::uint32_t portSet(const std::vector<WatchSpan>& spans);

    std::uint32_t nextSetId_ = 1;
};

}  // namespace halvorn
