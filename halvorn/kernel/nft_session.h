// nft command buffers run through libnftables.
//
// One buffer is one transaction, taken whole or refused whole. The tests,
// the tools, the listing the advice reads (`list ruleset`) and the take-down
// of halvornd's tables use it; installs go as netlink batches instead
// (nft_netlink.h). A session owns its nft context, which is not safe to
// share between threads: one session, one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "halvorn/program/status.h"

struct nft_ctx;

namespace halvorn {

class NftSession {
  public:
    // Nothing when libnftables cannot make a context.
    static std::unique_ptr<NftSession> open();
    NftSession(const NftSession&) = delete;
    NftSession& operator=(const NftSession&) = delete;
    ~NftSession();

    // Ok when the kernel took the whole buffer, else nft's first error line
    // (Refused).
    Status run(const std::string& buffer);
    // What the last successful run printed (a listing).
    std::string output() const;

  private:
    explicit NftSession(nft_ctx* context) : context_(context) {}
    nft_ctx* context_;
};

}  // namespace halvorn
