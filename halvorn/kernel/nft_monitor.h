// What the kernel says of changes to halvornd's nft tables.
//
// nf_tables tells every socket in its notification group of each change to the
// ruleset, object by object (a table, chain, rule, set or set's elements added
// or deleted), each message carrying the netlink port of the socket that made
// it, and ends each transaction with a generation message (the ruleset's new
// generation number, and the process that committed it). NftMonitor reads
// them on a thread of its own and sorts out the changes to `table inet
// halvorn` and `table inet halvorn_watch` made from sockets that are not this
// process's own. Once such changes have been quiet for a moment (a restore
// that follows a flush comes in the same moment) it hands them on, as one
// incident, to the keeper.
//
// Notifications can be lost: a socket whose buffer overflows (an install of
// many thousand elements is told element by element) loses what did not fit,
// and the kernel says so (ENOBUFS). The monitor then asks the kernel for its
// generation and checks each one it missed against the generations this
// process committed itself (`isOwn`); one it cannot account for is an
// incident of its own ("lost track").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/stop_pipe.h"
#include "halvorn/kernel/nft_notifications.h"
#include "halvorn/kernel/table_changes.h"
#include "halvorn/program/status.h"

struct mnl_socket;

namespace halvorn {

// One quiet-delimited set of foreign changes.
struct Incident {
    // "deleted table inet halvorn (with 6 chains, 13 rules, 19 sets)", "in
    // table inet halvorn: added 3 rules, deleted 2 elements", joined by "; ".
    std::string what;
    // "nft (pid 4242)", "nft (pid 4242), iptables-nft (pid 17)"; empty when
    // the kernel did not say.
    std::string by;
    bool lostTrack = false;  // notifications were lost and could not be accounted for
    // The ruleset's generation once the last of these changes was made.
    std::optional<std::uint32_t> generation;
};

class NftMonitor {
  public:
    using OnIncident = std::function<void(const Incident&)>;
    // Called every few hundred milliseconds while nothing else happens.
    using OnIdle = std::function<void()>;
    using IsOwnGeneration = std::function<bool(std::uint32_t)>;

    // Joins the notification group. Refused, with why, when the kernel will not.
    static Result<std::unique_ptr<NftMonitor>> open();
    NftMonitor(const NftMonitor&) = delete;
    NftMonitor& operator=(const NftMonitor&) = delete;
    ~NftMonitor();

    Status start(OnIncident onIncident, OnIdle onIdle, IsOwnGeneration isOwn);
    void stop();

    // Whether the monitor has read the kernel's messages up to generation
    // `generation` (waiting at most `wait` for it) and holds no change it has
    // not handed on. False means: what the kernel holds is not known.
    bool caughtUp(std::uint32_t generation, std::chrono::milliseconds wait) EXCLUDES(mutex_);
    // Forgets the changes seen so far: everything was put back in force
    // after them, in the transaction of generation `putBackAt` (all of them,
    // when not given). Those of later generations are kept.
    void forgetPending(std::optional<std::uint32_t> putBackAt = std::nullopt) EXCLUDES(mutex_);

    // Runs `work` (a large transaction of this process's) with the monitor
    // out of the notification group: the kernel builds no notification for a
    // group no one is in, and telling of many thousand elements one by one
    // costs it more than the transaction itself. Each transaction committed
    // meanwhile, by the ruleset's generation before and after, must be one
    // of this process's own (`isOwn`), else the monitor hands on an incident
    // that lost track, as it does for lost notifications.
    Status unheard(const std::function<Status()>& work,
                   const std::function<std::optional<std::uint32_t>()>& generation);

    // The socket ports of this process's own netfilter sockets (tests).
    static std::set<std::uint32_t> ownPorts();

  private:
    explicit NftMonitor(mnl_socket* socket, mnl_socket* query);
    void run();
    void handle(const char* data, std::size_t length);
    void finishTransaction(std::uint32_t port, std::uint32_t generation,
                           const std::string& process);
    void deliver();
    bool isOwnPort(std::uint32_t port);
    std::optional<std::uint32_t> currentGeneration();
    // Whether every generation after `before`, up to `after`, was a
    // transaction of this process's own.
    bool allOwn(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after) const;

    mnl_socket* socket_;
    mnl_socket* query_;  // for the generation, apart from the notifications
    OnIncident onIncident_;
    OnIdle onIdle_;
    IsOwnGeneration isOwn_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> unheardLoss_{false};  // a transaction unheard was not this process's
    kestrun::StopPipe wake_;                // wakes the thread to stop

    // The transaction being read: changes to halvornd's tables, by table name.
    std::map<std::string, TableChanges> open_;
    std::uint32_t openPort_ = 0;
    std::set<std::uint32_t> ownPorts_;
    // Changes read and not yet handed on.
    std::string pendingWhat_;
    std::set<std::string> pendingBy_;
    bool overrun_ = false;
    bool lostUnheard_ = false;
    std::optional<std::uint32_t> lastGenerationBeforeOverrun_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point firstPending_{};
    std::chrono::steady_clock::time_point lastMessage_{};

    kestrun::Mutex mutex_;
    kestrun::CondVar progress_;  // lastGeneration_ or pending_ changed
    std::optional<std::uint32_t> lastGeneration_ GUARDED_BY(mutex_);
    bool pending_ GUARDED_BY(mutex_) = false;
    // The generation of the latest change pending.
    std::optional<std::uint32_t> pendingGeneration_ GUARDED_BY(mutex_);
};

}  // namespace halvorn
