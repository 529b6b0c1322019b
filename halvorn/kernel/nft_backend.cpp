#include "halvorn/kernel/nft_backend.h"

#include <algorithm>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_backend_forwarding.h"
#include "halvorn/kernel/nft_monitor.h"
#include "halvorn/kernel/nft_option_plan.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/kernel/own_addresses.h"

namespace halvorn {
namespace {

// Whether the kernel takes a translation to a port range in offset mode: a
// chain of no hook gets one such rule and is deleted again in the same
// transaction, so no signal can leave it behind. A probe chain an earlier
// run left (before the probe was one transaction) is removed first.
bool takesOffsets(NftNetlink& netlink, bool redirect) {
    NftTransaction leftover;
    leftover.deleteOffsetProbe();
    (void)netlink.commit(leftover);
    NftTransaction probe;
    probe.addOffsetProbe(redirect);
    return netlink.commit(probe).ok();
}

// How long an install waits for the ruleset watch to have read up to now.
constexpr auto kCatchUpWait = std::chrono::milliseconds(300);
constexpr std::size_t kGenerationsKept = 256;
// Messages of a transaction (a message holds up to 1024 elements) from which
// it is committed unheard by the watch.
constexpr std::size_t kUnheardMessages = 16;

}  // namespace

using forwarding::familyName;

Result<std::unique_ptr<NftBackend>> NftBackend::open(Options options) {
    Result<ForwardingRecord> record = loadForwardingRecord(options.stateDir);
    if (!record.ok())
        return Status::Refused("cannot read the forwarding record: " + record.status().message());
    Result<std::unique_ptr<NftNetlink>> opened = NftNetlink::open();
    if (!opened.ok())
        return Status::Refused("the kernel refused nftables: " + opened.status().message());
    std::unique_ptr<NftNetlink> netlink = opened.take();
    NftTransaction declared;
    declared.declare(Table::Tcp);
    declared.declare(Table::Udp);
    if (const Status status = netlink->commit(declared); !status.ok())
        return Status::Refused("the kernel refused nftables: " + status.message());
    // Only the rules that send connections to another computer take offsets
    // (dnat); the maps' rules never do, so redirects are not asked about.
    OffsetSupport offsets;
    offsets.dnat = takesOffsets(*netlink, false);
    return std::unique_ptr<NftBackend>(
        new NftBackend(std::move(netlink), offsets, std::move(options), record.take()));
}

NftBackend::NftBackend(std::unique_ptr<NftNetlink> netlink, OffsetSupport offsets, Options options,
                       ForwardingRecord record)
    : netlink_(std::move(netlink)),
      offsets_(offsets),
      options_(std::move(options)),
      record_(std::move(record)),
      switches_(options_.procSys) {
    // What an earlier run switched on stays halvornd's to switch off, and
    // is guarded until then: the chains are set at the first install.
    for (const bool ipv6 : {false, true}) {
        if (record_.of(ipv6).switchedOn && options_.log)
            options_.log(std::string("the forwarding record says halvornd switched ") +
                         familyName(ipv6) + " forwarding on");
    }
}

NftBackend::~NftBackend() = default;

std::string NftBackend::notInForce() const {
    kestrun::MutexLock lock(&mutex_);
    return notInForce_;
}

bool NftBackend::ownGeneration(std::uint32_t generation) const {
    kestrun::MutexLock lock(&mutex_);
    return std::find(generations_.begin(), generations_.end(), generation) != generations_.end();
}

void NftBackend::noteGeneration(std::optional<std::uint32_t> before,
                                std::optional<std::uint32_t> after) {
    // Only a transaction that was the one thing between the two readings is
    // known to be this backend's.
    lastCommitted_.reset();
    if (!before || !after || *after != *before + 1) return;
    lastCommitted_ = after;
    kestrun::MutexLock lock(&mutex_);
    generations_.push_back(*after);
    if (generations_.size() > kGenerationsKept) generations_.pop_front();
}

Status NftBackend::commit(NftTransaction& transaction) {
    if (transaction.messages() == 0) return Status::OK();
    const auto bracketed = [&]() {
        const std::optional<std::uint32_t> before = netlink_->generation();
        const Status committed = netlink_->commit(transaction);
        if (committed.ok()) noteGeneration(before, netlink_->generation());
        return committed;
    };
    // The kernel tells of each element apart: a transaction of thousands
    // is committed with the watch out of the group, and accounted for by
    // its generation instead.
    if (monitor_ != nullptr && transaction.messages() >= kUnheardMessages)
        return monitor_->unheard(bracketed, [this]() { return netlink_->generation(); });
    return bracketed();
}

Status NftBackend::notedWatch(const std::function<Status()>& change) {
    const std::optional<std::uint32_t> before = netlink_->generation();
    const Status changed = change();
    if (changed.ok()) noteGeneration(before, netlink_->generation());
    return changed;
}

Status NftBackend::checkTargets(const Program& program) {
    return checkOwnTargets(program, readOwnAddresses);
}

Status NftBackend::install(Table table, const std::shared_ptr<const Program>& program) {
    if (const std::string reason = notInForce(); !reason.empty())
        return Status::Refused("the rules are not in force: " + reason);
    const std::size_t slot = table == Table::Tcp ? 0 : 1;
    std::optional<KernelTable>& installed = installed_[slot];
    if (program != nullptr) {
        if (const auto unplanned = unplannedReason(*program)) return Status::Refused(*unplanned);
    }
    KernelTable wanted = kernelTable(planTable(table, program.get()), offsets_);
    // A difference is sent only where the kernel is known to hold what this
    // backend last put there: the watch has read up to now and seen nothing
    // of another program's.
    // The first install of a table (at start) sends it whole too; once the
    // other table is known as well, the table is reset, so that nothing an
    // earlier run or another program left in it stays.
    bool whole = !installed;
    bool reset = whole;
    if (!whole) {
        const std::optional<std::uint32_t> now = netlink_->generation();
        whole = monitor_ == nullptr || !now || !monitor_->caughtUp(*now, kCatchUpWait);
        reset = whole;
    }
    const ForwardingPlan plan = planFor(wanted, table);
    if (Status ready = beforeCommit(plan); !ready.ok()) return ready;
    const ForwardChains before = chains_;
    const ForwardChains after = chainsOfRecord(plan.chains);
    NftTransaction transaction;
    const std::optional<KernelTable>& other = installed_[1 - slot];
    reset = reset && other.has_value();
    if (reset) {
        // Everything anew: whatever another program changed goes.
        transaction.resetTable();
        transaction.update(std::nullopt, table == Table::Tcp ? wanted : *other);
        transaction.update(std::nullopt, table == Table::Tcp ? *other : wanted);
        transaction.setForwardChains(after);
    } else {
        transaction.update(whole ? std::nullopt : installed, wanted);
        if (whole || after != before) transaction.setForwardChains(after);
    }
    if (Status applied = commit(transaction); !applied.ok()) {
        undoBeforeCommit(plan);
        return applied;
    }
    if (Status on = afterCommit(plan); !on.ok()) {
        // The kernel holds the new rules without the forwarding they need:
        // what did come on goes off, and the old rules go back in force.
        for (const bool ipv6 : {false, true}) {
            if (plan.switchOn[ipv6]) (void)switches_.restore(ipv6, record_.of(ipv6));
        }
        undoBeforeCommit(plan);
        NftTransaction back;
        back.update(wanted,
                    installed ? *installed : kernelTable(planTable(table, nullptr), offsets_));
        back.setForwardChains(chainsOfRecord(before));
        (void)commit(back);
        installed = std::nullopt;
        return on;
    }
    const bool changed = !installed || !(*installed == wanted);
    chains_ = after;
    installed = std::move(wanted);
    programs_[slot] = program;
    if (reset) wasPutBack();
    // Counts are of the rules in force: a new program's start at 0.
    if (changed && counts_ != nullptr) {
        if (const Status emptied = notedWatch([&]() { return counts_->reset(table); });
            !emptied.ok() && options_.log)
            options_.log("warning: cannot start the counts of " + std::string(tableName(table)) +
                         " again: " + emptied.message());
    }
    if (onInstalled_) {
        if (const Status watched = notedWatch([&]() { return onInstalled_(table, program); });
            !watched.ok() && options_.log)
            options_.log("warning: alerts of " + std::string(tableName(table)) +
                         " cannot watch their connections: " + watched.message());
    }
    return Status::OK();
}

Status NftBackend::removeTable() {
    // Forwarding goes off first, while the table still drops what is not
    // ours; a switch that stays on keeps the table, and with it the drops.
    if (Status off = switchAllOff(); !off.ok()) return off;
    NftTransaction removal;
    removal.deleteTable();
    const Status removed = commit(removal);
    if (removed.ok()) {
        installed_[0] = installed_[1] = std::nullopt;
        chains_ = ForwardChains{};
    }
    return removed;
}

}  // namespace halvorn
