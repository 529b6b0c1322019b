// NftBackend's forwarding (nft_backend.h): which switches the rules need,
// the chains that guard what the host routes, the record of what halvornd
// switched on, and the take-down that puts it all back.

#include "halvorn/kernel/nft_backend_forwarding.h"

#include <algorithm>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/watch_rules.h"

namespace halvorn {
namespace forwarding {

bool sendsAway(const std::vector<OptionRule>& options, bool keeping) {
    return std::any_of(options.begin(), options.end(), [&](const OptionRule& option) {
        return option.landing.kind == Landing::Kind::Forward &&
               (!keeping || option.landing.keepsClientAddress);
    });
}

bool routes(const KernelTable& table, bool ipv6) {
    for (const ForwardElement& element : table.inForward) {
        if (element.target.ipv6 == ipv6) return true;
    }
    for (const OptionRule& option : table.inOptions) {
        if (option.landing.kind == Landing::Kind::Forward && option.landing.target.ipv6 == ipv6)
            return true;
    }
    return false;
}

bool forwardsAny(const KernelTable& table) {
    return !table.inForward.empty() || !table.outForward.empty() ||
           sendsAway(table.inOptions, false) || sendsAway(table.outOptions, false);
}

bool keepsAny(const KernelTable& table) {
    return sendsAway(table.inOptions, true) || sendsAway(table.outOptions, true);
}

const char* familyName(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

}  // namespace forwarding

using forwarding::familyName;
using forwarding::forwardsAny;
using forwarding::keepsAny;
using forwarding::routes;

Status NftBackend::saveRecord() { return saveForwardingRecord(options_.stateDir, record_); }

NftBackend::ForwardingPlan NftBackend::planFor(const KernelTable& wanted, Table table) {
    const std::optional<KernelTable>& other = installed_[table == Table::Tcp ? 1 : 0];
    ForwardingPlan plan;
    // While the other table's rules are not known (before its first install
    // of this run), whatever it may need stays as it is.
    plan.chains.forwards = forwardsAny(wanted) || (other ? forwardsAny(*other) : chains_.forwards);
    plan.chains.keepsAddresses =
        keepsAny(wanted) || (other ? keepsAny(*other) : chains_.keepsAddresses);
    for (const bool ipv6 : {false, true}) {
        const bool switchedOn = record_.of(ipv6).switchedOn;
        const bool needed = routes(wanted, ipv6) || (other ? routes(*other, ipv6) : switchedOn);
        // Switched on only where the host had it off; a host that routes
        // already keeps routing as it did, and nothing is dropped for it.
        if (needed && !switchedOn && !switches_.read(ipv6).value_or(false))
            plan.switchOn[ipv6] = true;
        if (!needed && switchedOn) plan.switchOff[ipv6] = true;
    }
    return plan;
}

ForwardChains NftBackend::chainsOfRecord(const ForwardChains& base) {
    ForwardChains chains = base;
    chains.dropIpv4 = chains.dropIpv6 = false;
    chains.routedIpv4.clear();
    if (!record_.ipv4.switchedOn && !record_.ipv6.switchedOn) return chains;
    // Another program that filters what the host routes decides what it
    // routes: no blanket drop beside it.
    std::vector<ForwardFilter> filters;
    if (Result<std::vector<ForwardFilter>> listed = netlink_->forwardFilters(); listed.ok())
        filters = listed.take();
    else if (options_.log)
        options_.log("warning: cannot list the other forward chains: " + listed.status().message());
    for (const bool ipv6 : {false, true}) {
        if (!record_.of(ipv6).switchedOn) continue;
        std::string by;
        for (const ForwardFilter& filter : filters) {
            if (!filter.filters(ipv6)) continue;
            by += (by.empty() ? "" : "; ") + filter.describe();
        }
        if (by != filteredBy_[ipv6] && options_.log) {
            options_.log(by.empty()
                             ? std::string("dropping forwarded ") + familyName(ipv6) +
                                   " traffic that is not the rules' own: no other table filters it"
                             : std::string("not dropping forwarded ") + familyName(ipv6) +
                                   " traffic: " + by + " filters what this computer routes");
        }
        filteredBy_[ipv6] = by;
        if (!by.empty()) continue;
        (ipv6 ? chains.dropIpv6 : chains.dropIpv4) = true;
        if (!ipv6) {
            // IPv4 routes by the arriving interface's own switch: what came
            // in on one that was on is routed as before.
            for (const auto& [interface, on] : record_.ipv4.interfaces) {
                if (on && interface != "default") chains.routedIpv4.push_back(interface);
            }
        }
    }
    return chains;
}

Status NftBackend::beforeCommit(const ForwardingPlan& plan) {
    recordBefore_ = record_;
    // Forwarding goes off before the rules that drop the rest go.
    for (const bool ipv6 : {false, true}) {
        if (!plan.switchOff[ipv6]) continue;
        if (Status off = switches_.restore(ipv6, record_.of(ipv6)); !off.ok()) {
            undoBeforeCommit(plan);
            return off;
        }
        record_.of(ipv6) = FamilyRecord{};
    }
    // What is about to be switched on is in the record before it is.
    for (const bool ipv6 : {false, true}) {
        if (!plan.switchOn[ipv6]) continue;
        record_.of(ipv6) = FamilyRecord{true, switches_.interfaces(ipv6)};
    }
    if (!(record_ == recordBefore_)) {
        if (Status saved = saveRecord(); !saved.ok()) {
            undoBeforeCommit(plan);
            return Status::IoError("cannot keep the forwarding record: " + saved.message());
        }
    }
    return Status::OK();
}

void NftBackend::undoBeforeCommit(const ForwardingPlan& plan) {
    // The old rules want back what was switched off (they are still in
    // force, guard and all); what was to go on was never switched.
    for (const bool ipv6 : {false, true}) {
        if (plan.switchOff[ipv6] && recordBefore_.of(ipv6).switchedOn)
            (void)switches_.write(ipv6, true);
    }
    if (!(record_ == recordBefore_)) {
        record_ = recordBefore_;
        (void)saveRecord();
    }
}

Status NftBackend::afterCommit(const ForwardingPlan& plan) {
    // Forwarding comes on only once the rules that drop the rest are in
    // force: at no time does the host route anything it did not route before
    // besides the rules' own connections.
    for (const bool ipv6 : {false, true}) {
        if (!plan.switchOn[ipv6]) continue;
        if (Status on = switches_.write(ipv6, true); !on.ok()) return on;
    }
    return Status::OK();
}

Status NftBackend::switchAllOff() {
    Status first;
    for (const bool ipv6 : {false, true}) {
        if (!record_.of(ipv6).switchedOn) continue;
        if (Status off = switches_.restore(ipv6, record_.of(ipv6)); !off.ok()) {
            if (first.ok()) first = off;
            continue;
        }
        record_.of(ipv6) = FamilyRecord{};
    }
    if (Status saved = saveRecord(); !saved.ok() && first.ok()) first = saved;
    return first;
}

Status takeDownNft(const std::filesystem::path& stateDir, const LogSink& log) {
    Result<ForwardingRecord> loaded = loadForwardingRecord(stateDir);
    if (!loaded.ok())
        return Status::Refused("cannot read the forwarding record: " + loaded.status().message());
    ForwardingRecord record = loaded.take();
    const ForwardingSwitches switches;
    // Forwarding first, while the table still drops what is not ours.
    for (const bool ipv6 : {false, true}) {
        if (!record.of(ipv6).switchedOn) continue;
        if (Status off = switches.restore(ipv6, record.of(ipv6)); !off.ok())
            return Status::Refused(std::string("cannot switch ") + familyName(ipv6) +
                                   " forwarding off: " + off.message() +
                                   "; the tables stay in force");
        if (log)
            log(std::string("switched ") + familyName(ipv6) +
                " forwarding off, as halvornd had found it");
        record.of(ipv6) = FamilyRecord{};
        if (Status saved = saveForwardingRecord(stateDir, record); !saved.ok())
            return Status::Refused("cannot keep the forwarding record: " + saved.message());
    }
    Result<std::unique_ptr<NftNetlink>> opened = NftNetlink::open();
    if (!opened.ok())
        return Status::Refused("the kernel refused nftables: " + opened.status().message());
    const std::unique_ptr<NftNetlink> netlink = opened.take();
    for (const std::string_view name : {kNftTable, kWatchTable, kCountsTable}) {
        // Created when missing, then deleted: one transaction that cannot
        // fail for a table that is not there.
        NftBatchWriter removal(name);
        removal.resetTable();
        if (Status removed = netlink->commit(removal); !removed.ok())
            return Status::Refused("cannot remove table inet " + std::string(name) + ": " +
                                   removed.message());
        if (log) log("removed table inet " + std::string(name));
    }
    return Status::OK();
}

}  // namespace halvorn
