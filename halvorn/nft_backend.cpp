#include "halvorn/nft_backend.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvorn/nft_rules.h"

namespace halvorn {
namespace {

// nft reports an error as several lines (the message, the command, a marker);
// the first one says what went wrong.
std::string firstLine(const char* text) {
    std::string all = text != nullptr ? text : "";
    std::size_t start = all.find_first_not_of(" \t\n");
    if (start == std::string::npos) return "nft refused the transaction";
    const std::size_t end = all.find('\n', start);
    return all.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::unique_ptr<NftSession> NftSession::open() {
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (context == nullptr) return nullptr;
    if (nft_ctx_buffer_output(context) != 0 || nft_ctx_buffer_error(context) != 0) {
        nft_ctx_free(context);
        return nullptr;
    }
    return std::unique_ptr<NftSession>(new NftSession(context));
}

NftSession::~NftSession() { nft_ctx_free(context_); }

Status NftSession::run(const std::string& buffer) {
    if (nft_run_cmd_from_buffer(context_, buffer.c_str()) == 0) return Status::OK();
    return Status::Refused(firstLine(nft_ctx_get_error_buffer(context_)));
}

std::string NftSession::output() const {
    const char* text = nft_ctx_get_output_buffer(context_);
    return text != nullptr ? text : "";
}

namespace {

// Linux 6.4 and later hand a redirect's range on whole; before, the base port
// of its offset mode was left as the stack had it, so there only dnat takes it.
bool redirectKeepsTheBasePort() {
    utsname name{};
    if (uname(&name) != 0) return false;
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 4);
}

// Whether the kernel takes a translation to a port range in offset mode: a
// chain of no hook gets one such rule, and is deleted again when it took it.
bool takesOffsets(NftNetlink& netlink, bool redirect) {
    NftTransaction probe;
    probe.addOffsetProbe(redirect);
    if (!netlink.commit(probe).ok()) return false;
    NftTransaction removal;
    removal.deleteOffsetProbe();
    return netlink.commit(removal).ok();
}

const char* switchPath(bool ipv6) {
    return ipv6 ? "/proc/sys/net/ipv6/conf/all/forwarding" : "/proc/sys/net/ipv4/ip_forward";
}

// What an earlier run left in the shared chains: a drop rule for a family
// says that run switched its forwarding on (and, had the daemon been stopped
// with --flush-on-exit, would have switched it off again).
ForwardChains leftByEarlierRun() {
    ForwardChains chains;
    const std::unique_ptr<NftSession> session = NftSession::open();
    if (!session || !session->run("list chain inet " + std::string(kNftTable) + " forward").ok())
        return chains;
    const std::string listing = session->output();
    chains.forwards = listing.find("accept") != std::string::npos;
    chains.dropIpv4 = listing.find("meta nfproto ipv4 drop") != std::string::npos;
    chains.dropIpv6 = listing.find("meta nfproto ipv6 drop") != std::string::npos;
    return chains;
}

// Whether a table sends incoming connections of a family elsewhere: those
// are the ones the host must route.
bool routes(const KernelTable& table, bool ipv6) {
    for (const ForwardElement& element : table.inForward) {
        if (element.target.ipv6 == ipv6) return true;
    }
    return false;
}

bool forwardsAny(const KernelTable& table) {
    return !table.inForward.empty() || !table.outForward.empty();
}

}  // namespace

std::optional<bool> ForwardingSwitches::read(bool ipv6) const {
    const int fd = ::open(switchPath(ipv6), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char value = 0;
    const ssize_t n = ::read(fd, &value, 1);
    ::close(fd);
    if (n != 1) return std::nullopt;
    return value != '0';
}

Status ForwardingSwitches::write(bool ipv6, bool on) const {
    const int fd = ::open(switchPath(ipv6), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return Status::Refused(std::string("cannot open ") + switchPath(ipv6) + ": " +
                               std::strerror(errno));
    }
    const char value = on ? '1' : '0';
    const ssize_t n = ::write(fd, &value, 1);
    const int error = errno;
    ::close(fd);
    if (n != 1) {
        return Status::Refused(std::string("cannot write ") + switchPath(ipv6) + ": " +
                               std::strerror(error));
    }
    return Status::OK();
}

Result<std::unique_ptr<NftBackend>> NftBackend::open() {
    Result<std::unique_ptr<NftNetlink>> opened = NftNetlink::open();
    if (!opened.ok())
        return Status::Refused("the kernel refused nftables: " + opened.status().message());
    std::unique_ptr<NftNetlink> netlink = opened.take();
    NftTransaction declared;
    declared.declare(Table::Tcp);
    declared.declare(Table::Udp);
    if (const Status status = netlink->commit(declared); !status.ok())
        return Status::Refused("the kernel refused nftables: " + status.message());
    OffsetSupport offsets;
    offsets.dnat = takesOffsets(*netlink, false);
    offsets.redirect = offsets.dnat && redirectKeepsTheBasePort() && takesOffsets(*netlink, true);
    return std::unique_ptr<NftBackend>(
        new NftBackend(std::move(netlink), offsets, leftByEarlierRun()));
}

ForwardChains NftBackend::chainsFor(const KernelTable& wanted, Table table) const {
    const std::optional<KernelTable>& other = installed_[table == Table::Tcp ? 1 : 0];
    ForwardChains next;
    // While the other table's rules are not known (before its first install
    // of this run), whatever it may need stays as it is.
    next.forwards = forwardsAny(wanted) || (other ? forwardsAny(*other) : chains_.forwards);
    for (const bool ipv6 : {false, true}) {
        const bool switchedOn = ipv6 ? chains_.dropIpv6 : chains_.dropIpv4;
        const bool needed = routes(wanted, ipv6) || (other ? routes(*other, ipv6) : switchedOn);
        bool drop = switchedOn;
        if (needed && !switchedOn) {
            // Switched on only where the host had it off; a host that routes
            // already keeps routing as it did, and nothing is dropped for it.
            drop = !switches_.read(ipv6).value_or(false);
        } else if (!needed) {
            drop = false;
        }
        (ipv6 ? next.dropIpv6 : next.dropIpv4) = drop;
    }
    return next;
}

// Writes the switches that go from off to on (on) or from on to off (!on)
// between two states of the shared chains.
Status NftBackend::switchForwarding(const ForwardChains& from, const ForwardChains& to, bool on) {
    for (const bool ipv6 : {false, true}) {
        const bool was = ipv6 ? from.dropIpv6 : from.dropIpv4;
        const bool now = ipv6 ? to.dropIpv6 : to.dropIpv4;
        if (on && now && !was) {
            if (Status s = switches_.write(ipv6, true); !s.ok()) return s;
        }
        if (!on && was && !now) {
            if (Status s = switches_.write(ipv6, false); !s.ok()) return s;
        }
    }
    return Status::OK();
}

Status NftBackend::install(Table table, const std::shared_ptr<const Program>& program) {
    std::optional<KernelTable>& installed = installed_[table == Table::Tcp ? 0 : 1];
    KernelTable wanted = kernelTable(planTable(table, program.get()), offsets_);
    const ForwardChains before = chains_;
    const ForwardChains after = chainsFor(wanted, table);
    // Forwarding goes off before the rules that drop the rest go, and comes
    // on only once they are in force: at no time does the host route
    // anything it did not route before besides the rules' own connections.
    if (Status off = switchForwarding(before, after, false); !off.ok()) return off;
    NftTransaction transaction;
    transaction.update(installed, wanted);
    if (after != before) transaction.setForwardChains(after);
    if (Status applied = netlink_->commit(transaction); !applied.ok()) {
        (void)switchForwarding(after, before, true);  // the old rules want it back
        return applied;
    }
    if (Status on = switchForwarding(before, after, true); !on.ok()) {
        // The kernel holds the new rules without the forwarding they need:
        // the old ones go back in force.
        NftTransaction back;
        back.update(wanted,
                    installed ? *installed : kernelTable(planTable(table, nullptr), offsets_));
        back.setForwardChains(before);
        (void)netlink_->commit(back);
        return on;
    }
    chains_ = after;
    installed = std::move(wanted);
    if (onInstalled_) onInstalled_(table, program);
    return Status::OK();
}

Status NftBackend::removeTable() {
    // Forwarding goes off first, while the table still drops what is not
    // ours; a switch that stays on keeps the table, and with it the drops.
    if (Status off = switchForwarding(chains_, ForwardChains{}, false); !off.ok()) return off;
    chains_.dropIpv4 = chains_.dropIpv6 = false;
    NftTransaction removal;
    removal.deleteTable();
    const Status removed = netlink_->commit(removal);
    if (removed.ok()) {
        installed_[0] = installed_[1] = std::nullopt;
        chains_ = ForwardChains{};
    }
    return removed;
}

}  // namespace halvorn
