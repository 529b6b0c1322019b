// The device as the wire sees it: handles, control codes, reads.
//
// Device owns the program store, the stream hub and the backend, and answers
// the requests of every connection; it knows nothing of sockets or frames. A
// Handle belongs to one connection and is used only by that connection's
// thread; every Device member may be called from many connection threads at
// once. Program requests are applied one at a time under one lock, so the
// backend, the store and the state folder always agree on the order.
//
// A program request is applied only while its client still waits for the
// answer: within programDeadline of its frame's arrival and while the client
// keeps its connection (Caller). Its new state file is written and synced
// before the backend is told, and takes the old file's place only once the
// backend took the program and the client still waits; otherwise the old
// program is put back in force and the old file was never touched.
//
// The members are defined by concern: the handles, the dispatch and the
// stream calls in device.cpp, the control handle's answers in
// device_queries.cpp, the program requests in device_programs.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "halvorn/device/backend.h"
#include "halvorn/device/event_queue.h"
#include "halvorn/device/log.h"
#include "halvorn/device/port_counts.h"
#include "halvorn/device/program_store.h"
#include "halvorn/device/wire.h"
#include "halvorn/program/interpreter.h"
#include "halvorn/program/status.h"

namespace halvorn {

inline constexpr std::uint64_t kDefaultInterfaceVersion = 0x0004002700000000;
// How long a read waits when nothing is queued.
inline constexpr std::chrono::milliseconds kReadWait{200};
// How long after its frame began to arrive a program request may still be
// applied: well within the client's own wait of 10 s for the answer.
inline constexpr std::chrono::milliseconds kProgramDeadline{5000};

using SteadyTime = std::chrono::steady_clock::time_point;

struct DeviceConfig {
    std::uint64_t interfaceVersion = kDefaultInterfaceVersion;
    std::optional<std::filesystem::path> stateDir;
    std::chrono::milliseconds programDeadline = kProgramDeadline;
    // The clock of the deadline; empty: steady_clock.
    std::function<SteadyTime()> clock;
};

// The client behind a request, as its connection knows it.
struct Caller {
    // When the request's frame began to arrive; none: no deadline.
    std::optional<SteadyTime> arrived;
    // Whether the client has closed its connection; empty: never asked.
    std::function<bool()> hasGone;
};

struct Handle {
    enum class Kind { Control, Stream };
    Kind kind = Kind::Control;
    std::uint32_t access = 0;
    std::uint32_t streamId = 0;         // stream handles only
    std::shared_ptr<EventQueue> queue;  // stream handles only
    // Control handles: why the last program request sent on this handle was
    // refused, for the user (the refusal query); empty when it was not, or
    // when there are no such words for its refusal.
    std::string refusal;
};

struct Reply {
    std::uint32_t status = status::kSuccess;
    std::vector<std::uint8_t> output;  // empty unless status is success
};

class Device {
  public:
    Device(DeviceConfig config, std::unique_ptr<Backend> backend, LogSink log);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The backend's name ("sim", "nft").
    std::string_view backendName() const { return backendName_; }

    // Creates the state folder when one is configured and puts its stored
    // requests in force; an invalid stored request is logged and ignored.
    // Tables left without a program are installed empty in the backend, so
    // rules an earlier run left in the kernel do not outlive their state.
    // IoError when the folder cannot be made.
    Status restoreState() EXCLUDES(programMutex_);

    // Status of the open; on success `handle` is set up (and, for a stream,
    // subscribed until close()).
    std::uint32_t open(const OpenRequest& request, Handle* handle);
    void close(Handle& handle);

    Reply control(Handle& handle, const ControlRequest& request, const Caller& caller = {});
    Reply read(Handle& handle, std::uint32_t capacity);

    // Decodes and applies one program request; the status of 0x228034.
    // `refusal`, when given, is set to why the request was refused in words
    // for the user (the backend's checkTargets), and cleared otherwise.
    std::uint32_t sendProgram(std::span<const std::uint8_t> request, const Caller& caller = {},
                              std::string* refusal = nullptr) EXCLUDES(programMutex_);

    // The time on the deadline's clock.
    SteadyTime now() const;

    // Runs the connection through its table's program and queues the records,
    // all of one stream's as one group: a handle gets every line of the
    // connection, or counts it as one missed connection.
    Outcome simulate(const Connection& connection);

    std::shared_ptr<const Program> program(Table table) const { return store_.get(table); }

    // The stream queues: for records, and for connections lost before them.
    StreamHub& streams() { return hub_; }

    // Empty while the programs taken are in force, else why they are not.
    std::string notInForce() const;
    // The answer to the advice query: the backend's blockers, encoded.
    std::vector<std::uint8_t> adviceBytes(bool allHooks) EXCLUDES(programMutex_);
    // The answer to the digest query: which tables hold a program, and the
    // SHA-256 of each one's request.
    std::vector<std::uint8_t> digestBytes() const;
    // The answer to the count query.
    std::vector<std::uint8_t> countBytes() EXCLUDES(programMutex_);
    // Runs `work` on the backend under the program lock, as installs run
    // (the nft backend's keeper puts its tables back this way).
    void withBackend(const std::function<void(Backend&)>& work) EXCLUDES(programMutex_);

    // Ends every waiting read and makes later ones return at once.
    void stop();

  private:
    void restoreTable(Table table) REQUIRES(programMutex_);
    // Ok while the caller still waits for the answer, else why it does not
    // (Refused).
    Status lateFor(const Caller& caller) const;
    // Puts the table's program from the store (an empty one when it has
    // none) back in force after the backend took one that is not applied
    // after all. Ok, or why the backend refused.
    Status putBack(Table table) REQUIRES(programMutex_);
    Reply controlOnControlHandle(Handle& handle, const ControlRequest& request,
                                 const Caller& caller);
    Reply controlOnStreamHandle(Handle& handle, const ControlRequest& request);

    const DeviceConfig config_;
    const std::string backendName_;
    const bool simulates_;
    const std::uint64_t features_;
    const LogSink log_;
    ProgramStore store_;
    StreamHub hub_;
    // One program request at a time: the backend's installs and the state
    // folder's files happen only under it, in the order of the store's puts.
    kestrun::Mutex programMutex_;
    const std::unique_ptr<Backend> backend_ PT_GUARDED_BY(programMutex_);
    std::optional<StateDir> state_ GUARDED_BY(programMutex_);
    // The bytes of each table's last accepted request.
    std::vector<std::uint8_t> lastRequest_[2] GUARDED_BY(programMutex_);
    // Simulated connections, counted for the count query.
    SimulatedCounts simulated_;
    // The backend's own answer, asked without the program lock.
    std::function<std::string()> notInForceOf_;
};

}  // namespace halvorn
