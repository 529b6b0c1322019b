// The nft backend: programs become rules in the kernel's own NAT.
//
// NftSession runs nft command buffers through libnftables; one buffer is one
// transaction, taken whole or refused whole (the tests and tools use it).
// NftBackend turns each installed program into one netlink transaction that
// brings that program table's chains, sets and maps in `table inet halvorn`
// from what it installed last to the new program (nft_rules.h, nft_netlink.h),
// so a refused one leaves the table's previous rules in force and the request
// is answered with 31. A program that changes nothing the kernel holds sends
// nothing.
//
// An nft context is not safe to share between threads: the daemon calls
// install() under its program lock and removeTable() after the server has
// stopped, never at the same time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvorn/backend.h"
#include "halvorn/nft_netlink.h"
#include "halvorn/nft_rules.h"
#include "halvorn/status.h"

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

// The host's forwarding switches, as files under /proc/sys (in the daemon's
// network namespace): net.ipv4.ip_forward and net.ipv6.conf.all.forwarding.
class ForwardingSwitches {
  public:
    // Nothing when it cannot be read.
    std::optional<bool> read(bool ipv6) const;
    Status write(bool ipv6, bool on) const;
};

class NftBackend final : public Backend {
  public:
    // Checks that the kernel takes halvornd's table and its NAT chains (they
    // are created when missing; rules already there stay in force until the
    // first install). Refused, with why, when it does not.
    static Result<std::unique_ptr<NftBackend>> open();

    std::string_view name() const override { return "nft"; }
    bool simulates() const override { return false; }
    std::uint64_t features() const override { return feature::kTargetAddresses; }
    Status install(Table table, const std::shared_ptr<const Program>& program) override;

    // Removes the whole table (the daemon's --flush-on-exit), and switches
    // off the forwarding it switched on.
    Status removeTable();

    // Which translations this kernel takes in offset mode (found at open()).
    OffsetSupport offsets() const { return offsets_; }

    // Told, after each install the kernel took, which program the table
    // now holds (the alert watch follows it).
    using OnInstalled = std::function<void(Table, const std::shared_ptr<const Program>&)>;
    void onInstalled(OnInstalled listener) { onInstalled_ = std::move(listener); }

  private:
    NftBackend(std::unique_ptr<NftNetlink> netlink, OffsetSupport offsets, ForwardChains switchedOn)
        : netlink_(std::move(netlink)), offsets_(offsets), chains_(switchedOn) {}
    // The shared chains for the tables `wanted` would leave in force, and the
    // families whose forwarding is to be on.
    ForwardChains chainsFor(const KernelTable& wanted, Table table) const;
    Status switchForwarding(const ForwardChains& from, const ForwardChains& to, bool on);

    std::unique_ptr<NftNetlink> netlink_;
    OffsetSupport offsets_;
    std::optional<KernelTable> installed_[2];  // per table, when known
    // What the shared chains hold. dropIpv4/dropIpv6: halvornd switched that
    // family's forwarding on (it was off), so it drops what is not its own.
    ForwardChains chains_;
    ForwardingSwitches switches_;
    OnInstalled onInstalled_;
};

}  // namespace halvorn
