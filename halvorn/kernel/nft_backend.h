// The nft backend: programs become rules in the kernel's own NAT.
//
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
//
// Its parts: nft_backend.cpp opens it (the offset probe, the record an
// earlier run left) and installs; nft_backend_forwarding.cpp plans the
// forwarding switches and their guard, and takes everything down;
// nft_backend_keeper.cpp puts the tables back after another program's
// change; nft_backend_reports.cpp reads the counts and the other firewalls.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"
#include "halvorn/device/backend.h"
#include "halvorn/device/forwarding_record.h"
#include "halvorn/device/log.h"
#include "halvorn/kernel/nft_netlink.h"
#include "halvorn/kernel/nft_rules.h"
#include "halvorn/program/status.h"

namespace halvorn {

class CountsTable;
class NftMonitor;
struct Incident;

// After this many changes by other programs within kFightWindow, halvornd
// stops putting its tables back: the rules are then not in force until a
// quiet kFightWindow has passed (it tries once more then) or the daemon is
// restarted.
inline constexpr std::size_t kFightBound = 10;
inline constexpr auto kFightWindow = std::chrono::seconds(60);

class NftBackend final : public Backend {
  public:
    struct Options {
        std::filesystem::path stateDir;  // where the forwarding record lives
        LogSink log;
        std::filesystem::path procSys = "/proc/sys";
    };
    // Checks that the kernel takes halvornd's table and its NAT chains (they
    // are created when missing; rules already there stay in force until the
    // first install), and reads the forwarding record. Refused, with why,
    // when it cannot.
    static Result<std::unique_ptr<NftBackend>> open(Options options);
    ~NftBackend() override;

    std::string_view name() const override { return "nft"; }
    bool simulates() const override { return false; }
    std::uint64_t features() const override {
        return feature::kTargetAddresses | feature::kAdvice | feature::kProgramDigests |
               feature::kRuleOptions | (counts_ != nullptr ? feature::kCounts : 0);
    }
    Status install(Table table, const std::shared_ptr<const Program>& program) override;
    // Refuses a target address that an interface of the daemon's network
    // namespace holds now (own_addresses.h).
    Status checkTargets(const Program& program) override;
    std::string notInForce() const override;
    std::vector<Blocker> blockers() override;
    std::vector<PortCount> counts() override;
    // The counts table the installs reset and a put-back puts back; before
    // the device is made (features() tells of it).
    void countWith(CountsTable* counts) { counts_ = counts; }

    // Removes the whole table (the daemon's --flush-on-exit), and switches
    // off the forwarding it switched on.
    Status removeTable();

    // Which translations this kernel takes in offset mode (found at open()).
    OffsetSupport offsets() const { return offsets_; }

    // Told, after each install the kernel took, which program the table
    // now holds (the alert watch follows it); and asked to put the watch
    // back whole when another program changed it.
    using OnInstalled = std::function<Status(Table, const std::shared_ptr<const Program>&)>;
    void onInstalled(OnInstalled listener) { onInstalled_ = std::move(listener); }
    void onPutBack(std::function<Status()> listener) { onPutBack_ = std::move(listener); }

    // The ruleset watch that installs consult: while it has not read the
    // kernel's messages up to now, or holds a change not yet put back, an
    // install puts everything in force instead of a difference.
    void consult(NftMonitor* monitor) { monitor_ = monitor; }
    // Another program changed halvornd's tables: everything goes back in
    // force, and the incident is logged in one line. Called with the
    // device's program lock held, as install() is.
    void putBack(const Incident& incident);
    // Now and then while nothing happens (the same lock held): a backend
    // that gave up tries once more after a quiet kFightWindow.
    void idle();
    // Whether the ruleset's generation is one of this backend's own
    // transactions. Any thread.
    bool ownGeneration(std::uint32_t generation) const;

  private:
    struct ForwardingPlan {
        ForwardChains chains;
        bool switchOn[2] = {false, false};   // [ipv6]: halvornd switches the family on
        bool switchOff[2] = {false, false};  // and off
    };
    NftBackend(std::unique_ptr<NftNetlink> netlink, OffsetSupport offsets, Options options,
               ForwardingRecord record);
    // The shared chains for the tables `wanted` would leave in force, and the
    // switches to turn on or off on the way.
    ForwardingPlan planFor(const KernelTable& wanted, Table table);
    // The families halvornd switched on, with the guard each is to have now.
    ForwardChains chainsOfRecord(const ForwardChains& base);
    // Switches off what the plan turns off, and records (before switching)
    // what it turns on. Ok, or why not; on failure nothing of the plan is
    // left done.
    Status beforeCommit(const ForwardingPlan& plan);
    Status afterCommit(const ForwardingPlan& plan);
    void undoBeforeCommit(const ForwardingPlan& plan);
    Status saveRecord();
    // Every switch halvornd turned on goes off, as its record says.
    Status switchAllOff();
    // One transaction of this backend's, its generation noted.
    Status commit(NftTransaction& transaction);
    Status notedWatch(const std::function<Status()>& change);
    // Everything back in force: both program tables as installed, the shared
    // chains, the watch table.
    Status putEverythingBack();
    void noteGeneration(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after);
    // Everything went back in force in the transaction just committed.
    void wasPutBack();

    std::unique_ptr<NftNetlink> netlink_;
    OffsetSupport offsets_;
    Options options_;
    ForwardingRecord record_;
    ForwardingRecord recordBefore_;  // as it was before the install under way
    ForwardingSwitches switches_;
    std::optional<KernelTable> installed_[2];  // per table, when known
    std::shared_ptr<const Program> programs_[2];
    // What the shared chains hold.
    ForwardChains chains_;
    // The other programs' forward chains last seen for each family, as text.
    std::string filteredBy_[2];
    OnInstalled onInstalled_;
    std::function<Status()> onPutBack_;
    NftMonitor* monitor_ = nullptr;
    CountsTable* counts_ = nullptr;

    // The generation of the last transaction of this backend's, when known,
    // and of the last that put everything in force.
    std::optional<std::uint32_t> lastCommitted_;
    std::optional<std::uint32_t> lastPutBack_;
    std::deque<std::chrono::steady_clock::time_point> incidents_;
    std::chrono::steady_clock::time_point lastIncident_{};

    mutable kestrun::Mutex mutex_;
    std::string notInForce_ GUARDED_BY(mutex_);                 // empty while in force
    std::deque<std::uint32_t> generations_ GUARDED_BY(mutex_);  // the latest own ones
};

// Removes halvornd's nft tables (inet halvorn, halvorn_watch, halvorn_counts) and puts
// the forwarding switches back as the state folder's record says (the record
// is then removed). Ok when nothing of halvornd's is left in the kernel.
Status takeDownNft(const std::filesystem::path& stateDir, const LogSink& log);

}  // namespace halvorn
