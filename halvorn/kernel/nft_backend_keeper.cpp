// NftBackend's keeper (nft_backend.h): another program changed halvornd's
// tables, and everything goes back in force, or the backend gives up.

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_backend.h"
#include "halvorn/kernel/nft_backend_forwarding.h"
#include "halvorn/kernel/nft_monitor.h"

namespace halvorn {

using forwarding::routes;

// Empties and refills the table in one transaction, so the kernel goes straight from the changed
// table to the full one. chains_ and the empty slots of installed_ are written here only after the
// commit succeeds; a refusal returns before either is touched.
Status NftBackend::putEverythingBack() {
    NftTransaction transaction;
    transaction.resetTable();
    for (const Table table : {Table::Tcp, Table::Udp}) {
        const std::size_t slot = table == Table::Tcp ? 0 : 1;
        // A protocol with nothing installed still gets a table, planned from nullptr, because the
        // reset above removed both protocols' parts.
        transaction.update(std::nullopt, installed_[slot]
                                             ? *installed_[slot]
                                             : kernelTable(planTable(table, nullptr), offsets_));
    }
    const ForwardChains chains = chainsOfRecord(chains_);
    transaction.setForwardChains(chains);
    if (Status applied = commit(transaction); !applied.ok()) return applied;
    wasPutBack();
    chains_ = chains;
    for (const Table table : {Table::Tcp, Table::Udp}) {
        const std::size_t slot = table == Table::Tcp ? 0 : 1;
        if (!installed_[slot]) installed_[slot] = kernelTable(planTable(table, nullptr), offsets_);
    }
    if (onPutBack_) {
        // The rules are already committed and recorded by now: a failure here is returned without
        // taking them back, and a failed watch leaves the counts table untried.
        if (const Status watched = notedWatch(onPutBack_); !watched.ok())
            return Status::Refused("the alert watch: " + watched.message());
    }
    if (counts_ != nullptr) {
        if (const Status counted = notedWatch([&]() { return counts_->replace(); }); !counted.ok())
            return Status::Refused("the counts table: " + counted.message());
    }
    return Status::OK();
}

// Must follow a successful commit directly, since putBack() measures later incidents against the
// generation kept here.
void NftBackend::wasPutBack() {
    // Whatever another program did before this transaction is undone.
    lastPutBack_ = lastCommitted_;
    if (monitor_ != nullptr && lastPutBack_) monitor_->forgetPending(lastPutBack_);
}

void NftBackend::putBack(const Incident& incident) {
    const auto now = std::chrono::steady_clock::now();
    // The signed difference orders generations across a wrap of the 32-bit counter: 12 against 9
    // gives 3, and 2 against 4294967295 gives 3 too, so both incidents are older than the last
    // put-back. An incident without a generation cannot be shown to be older and is handled in
    // full.
    if (notInForce().empty() && incident.generation && lastPutBack_ &&
        static_cast<std::int32_t>(*lastPutBack_ - *incident.generation) > 0) {
        // An install put everything in force since: nothing is left to undo.
        if (options_.log)
            options_.log((incident.by.empty() ? std::string("another program") : incident.by) +
                         " changed halvornd's nft tables: " + incident.what +
                         "; the next install put the rules back");
        return;
    }
    if (monitor_ != nullptr) monitor_->forgetPending();
    // Set even while the rules are out of force, so each further incident makes idle() wait
    // longer.
    lastIncident_ = now;
    std::string what = incident.what;
    if (incident.lostTrack)
        what += std::string(what.empty() ? "" : "; ") +
                "notifications were lost, so what the kernel holds is not known";
    const std::string changed =
        (incident.by.empty() ? std::string("another program") : incident.by) +
        " changed halvornd's nft tables: " + what;
    const LogSink& log = options_.log;
    if (!notInForce().empty()) {
        if (log) log(changed + "; the rules stay out of force");
        return;
    }
    // The incident just added has age 0, so the trimming below stops at it at the latest.
    // Incidents skipped above, or met while out of force, are not counted.
    incidents_.push_back(now);
    while (!incidents_.empty() && now - incidents_.front() > kFightWindow) incidents_.pop_front();
    // Strictly more than the bound: with a bound of 3, the fourth incident within the window gives
    // up.
    if (incidents_.size() > kFightBound) {
        const std::string reason =
            "other programs changed halvornd's nft tables " + std::to_string(incidents_.size()) +
            " times within " + std::to_string(kFightWindow.count()) + " s (last: " + changed + ")";
        {
            // The lock covers just the assignment; switching forwarding off and logging run
            // without it.
            kestrun::MutexLock lock(&mutex_);
            notInForce_ = reason;
        }
        // Forwarding that halvornd switched on is not left without its guard.
        const Status off = switchAllOff();
        if (log)
            log("giving up: " + reason + "; the rules are not in force" +
                (off.ok() ? std::string() : "; cannot switch forwarding off: " + off.message()));
        return;
    }
    const Status back = putEverythingBack();
    if (back.ok()) {
        if (log) log(changed + "; put the rules back");
        return;
    }
    const Status off = switchAllOff();
    {
        kestrun::MutexLock lock(&mutex_);
        notInForce_ = "the kernel refused to take them back: " + back.message();
    }
    if (log)
        log(changed + "; cannot put the rules back: " + back.message() +
            (off.ok() ? "; forwarding halvornd switched on is off again"
                      : "; cannot switch forwarding off: " + off.message()));
}

// The way back after putBack() gave up or failed. It does nothing while the rules are in force or
// until kFightWindow has passed since the last incident or try.
void NftBackend::idle() {
    if (notInForce().empty()) return;
    if (std::chrono::steady_clock::now() - lastIncident_ < kFightWindow) return;
    // Counts this try as an incident, so a failed one is repeated after another full window and
    // not at the next call.
    lastIncident_ = std::chrono::steady_clock::now();
    // A quiet while: one more try, forwarding included.
    for (const bool ipv6 : {false, true}) {
        bool needed = false;
        for (const auto& table : installed_) needed = needed || (table && routes(*table, ipv6));
        // A switch that cannot be read counts as off. A family already recorded as switched on
        // keeps its record.
        if (needed && !record_.of(ipv6).switchedOn && !switches_.read(ipv6).value_or(false))
            record_.of(ipv6) = FamilyRecord{true, switches_.interfaces(ipv6)};
    }
    // The order matters: the record is saved before a switch is touched, and the rules are in
    // force before forwarding goes on. A failure at either step skips the rest and ends in
    // switchAllOff().
    Status back = saveRecord();
    if (back.ok()) back = putEverythingBack();
    if (back.ok()) {
        for (const bool ipv6 : {false, true}) {
            // The first error is kept, and the other family is still tried.
            if (record_.of(ipv6).switchedOn && !switches_.read(ipv6).value_or(false))
                if (Status on = switches_.write(ipv6, true); !on.ok() && back.ok()) back = on;
        }
    }
    if (back.ok()) {
        // Starts the count afresh, so old incidents do not bring the next giving up nearer.
        incidents_.clear();
        {
            kestrun::MutexLock lock(&mutex_);
            notInForce_.clear();
        }
        if (options_.log)
            options_.log("nothing changed halvornd's nft tables for a while: put the rules back");
        return;
    }
    (void)switchAllOff();
    if (options_.log) options_.log("cannot put the rules back yet: " + back.message());
}

}  // namespace halvorn
