#include "halvorn/kernel/nft_backend.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "halvorn/kernel/counts_table.h"
#include "halvorn/kernel/nft_monitor.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/kernel/own_addresses.h"
#include "halvorn/kernel/ruleset_advice.h"
#include "halvorn/kernel/watch_rules.h"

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

const char* familyName(bool ipv6) { return ipv6 ? "IPv6" : "IPv4"; }

// How long an install waits for the ruleset watch to have read up to now.
constexpr auto kCatchUpWait = std::chrono::milliseconds(300);
constexpr std::size_t kGenerationsKept = 256;
// Messages of a transaction (a message holds up to 1024 elements) from which
// it is committed unheard by the watch.
constexpr std::size_t kUnheardMessages = 16;

}  // namespace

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

Status NftBackend::saveRecord() { return saveForwardingRecord(options_.stateDir, record_); }

NftBackend::ForwardingPlan NftBackend::planFor(const KernelTable& wanted, Table table) {
    const std::optional<KernelTable>& other = installed_[table == Table::Tcp ? 1 : 0];
    ForwardingPlan plan;
    // While the other table's rules are not known (before its first install
    // of this run), whatever it may need stays as it is.
    plan.chains.forwards = forwardsAny(wanted) || (other ? forwardsAny(*other) : chains_.forwards);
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

Status NftBackend::checkTargets(const Program& program) {
    return checkOwnTargets(program, readOwnAddresses);
}

Status NftBackend::install(Table table, const std::shared_ptr<const Program>& program) {
    if (const std::string reason = notInForce(); !reason.empty())
        return Status::Refused("the rules are not in force: " + reason);
    const std::size_t slot = table == Table::Tcp ? 0 : 1;
    std::optional<KernelTable>& installed = installed_[slot];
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

Status NftBackend::putEverythingBack() {
    NftTransaction transaction;
    transaction.resetTable();
    for (const Table table : {Table::Tcp, Table::Udp}) {
        const std::size_t slot = table == Table::Tcp ? 0 : 1;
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
        if (const Status watched = notedWatch(onPutBack_); !watched.ok())
            return Status::Refused("the alert watch: " + watched.message());
    }
    if (counts_ != nullptr) {
        if (const Status counted = notedWatch([&]() { return counts_->replace(); }); !counted.ok())
            return Status::Refused("the counts table: " + counted.message());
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

void NftBackend::wasPutBack() {
    // Whatever another program did before this transaction is undone.
    lastPutBack_ = lastCommitted_;
    if (monitor_ != nullptr && lastPutBack_) monitor_->forgetPending(lastPutBack_);
}

void NftBackend::putBack(const Incident& incident) {
    const auto now = std::chrono::steady_clock::now();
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
    incidents_.push_back(now);
    while (!incidents_.empty() && now - incidents_.front() > kFightWindow) incidents_.pop_front();
    if (incidents_.size() > kFightBound) {
        const std::string reason =
            "other programs changed halvornd's nft tables " + std::to_string(incidents_.size()) +
            " times within " + std::to_string(kFightWindow.count()) + " s (last: " + changed + ")";
        {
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

void NftBackend::idle() {
    if (notInForce().empty()) return;
    if (std::chrono::steady_clock::now() - lastIncident_ < kFightWindow) return;
    lastIncident_ = std::chrono::steady_clock::now();
    // A quiet while: one more try, forwarding included.
    for (const bool ipv6 : {false, true}) {
        bool needed = false;
        for (const auto& table : installed_) needed = needed || (table && routes(*table, ipv6));
        if (needed && !record_.of(ipv6).switchedOn && !switches_.read(ipv6).value_or(false))
            record_.of(ipv6) = FamilyRecord{true, switches_.interfaces(ipv6)};
    }
    Status back = saveRecord();
    if (back.ok()) back = putEverythingBack();
    if (back.ok()) {
        for (const bool ipv6 : {false, true}) {
            if (record_.of(ipv6).switchedOn && !switches_.read(ipv6).value_or(false))
                if (Status on = switches_.write(ipv6, true); !on.ok() && back.ok()) back = on;
        }
    }
    if (back.ok()) {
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

std::vector<Blocker> NftBackend::blockers() {
    std::vector<KernelTable> tables;
    for (const auto& table : installed_) {
        if (table) tables.push_back(*table);
    }
    std::vector<ChainVerdict> chains;
    const std::unique_ptr<NftSession> session = NftSession::open();
    if (session && session->run("list ruleset").ok()) {
        chains = readChains(session->output());
    } else if (options_.log) {
        options_.log("warning: cannot list the ruleset for the other firewalls' chains");
    }
    return findBlockers(chains, tables, legacyIptablesTables());
}

std::vector<PortCount> NftBackend::counts() {
    if (counts_ == nullptr) return {};
    Result<std::vector<PortCount>> read = counts_->read();
    if (!read.ok()) {
        if (options_.log)
            options_.log("warning: cannot read the counts: " + read.status().message());
        return {};
    }
    // Only the ports these rules translate: the table counts every
    // connection a NAT translated, whoever's rule it was.
    std::vector<PortCount> ours;
    for (const PortCount& count : read.value()) {
        const std::optional<KernelTable>& table =
            installed_[count.protocol == Protocol::Tcp ? 0 : 1];
        if (table && landingOf(*table, count.direction, count.port)) ours.push_back(count);
    }
    return ours;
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
    for (const std::string_view name : {kNftTable, kWatchTable, kCountsTable}) {
        // Created when missing, then deleted: one transaction that cannot
        // fail for a table that is not there.
        const std::unique_ptr<NftSession> session = NftSession::open();
        if (!session) return Status::Refused("libnftables cannot make a context");
        const std::string table = "table inet " + std::string(name) + "\n";
        if (Status removed = session->run("add " + table + "delete " + table); !removed.ok())
            return Status::Refused("cannot remove table inet " + std::string(name) + ": " +
                                   removed.message());
        if (log) log("removed table inet " + std::string(name));
    }
    return Status::OK();
}

}  // namespace halvorn
