// Where programs take effect.
//
// The program store and the interpreter are the daemon's own; a backend is
// told that a table now holds a program and may refuse it (the request is then
// answered with status 31 and the table keeps its program). `sim` takes every
// program and lets the simulate request run connections through it; a backend
// that forwards real traffic would turn the program into kernel rules here.
// name() and simulates() are asked once, when the device is made, and never
// change. install() is called with the daemon's program lock held, so calls
// never overlap; the program outlives the call only through the shared_ptr. A
// program the backend took may be followed at once by the table's previous
// one (or an empty one), when the request is not applied after all: its
// client gave up while the backend worked, or it could not be stored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/device/blockers.h"
#include "halvorn/device/port_counts.h"
#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

// Bits of the feature query's answer (0x2240EC): what programs may ask of
// the backend beyond what every driver does.
namespace feature {
// Translate-to-address actions (type 23): connections sent to another computer.
inline constexpr std::uint64_t kTargetAddresses = 1u << 0;
// The advice query (0x2240F4): which other firewalls may drop the rules'
// connections.
inline constexpr std::uint64_t kAdvice = 1u << 1;
// The count query (0x2240F8): connections translated and answered, by port.
inline constexpr std::uint64_t kCounts = 1u << 2;
// The digest query (0x2240FC): the SHA-256 of each table's program request in
// force. The device keeps the digests, whatever the backend; a backend says
// it here so that a test's backend can be one that lacks it.
inline constexpr std::uint64_t kProgramDigests = 1u << 3;
// The refusal query (0x224100): why the handle's last program request was
// refused, in words for the user. The device answers it whatever the
// backend, so every halvornd sets it.
inline constexpr std::uint64_t kRefusalReasons = 1u << 4;
// Source and interface matches (types 24 and 25) and the keep-address byte
// of translate-to-address actions: rules that take connections only from some
// sources or on one interface, or that keep the client's address.
inline constexpr std::uint64_t kRuleOptions = 1u << 5;
}  // namespace feature

class Backend {
  public:
    virtual ~Backend() = default;
    virtual std::string_view name() const = 0;
    // Whether the simulate request (0x22E000) is served.
    virtual bool simulates() const = 0;
    // The feature bits the backend puts in force (feature::...). A program
    // that asks for one it lacks is refused by install().
    virtual std::uint64_t features() const { return 0; }
    // Ok, else why the backend could not put it in force (Refused).
    virtual Status install(Table table, const std::shared_ptr<const Program>& program) = 0;
    // Ok, else why this computer cannot take the program as its rules mean
    // it, in a sentence for the user: Refused ("198.18.0.2 is an address of
    // this computer: ..."), or IoError when the backend cannot tell. Asked
    // for each program request before it is stored and installed, with the
    // program lock held; not for what a restore or a put-back installs.
    virtual Status checkTargets(const Program& /*program*/) { return Status::OK(); }
    // Empty while the programs the backend took are in force; else why they
    // are not ("another program removes halvornd's tables again and
    // again..."). Any thread may ask.
    virtual std::string notInForce() const { return {}; }
    // The other firewalls' chains that may drop connections of the programs
    // in force (ruleset_advice.h). Called with the program lock held.
    virtual std::vector<Blocker> blockers() { return {}; }
    // The connections the programs in force translated, by port (with
    // feature::kCounts). Called with the program lock held. A backend that
    // simulates has its simulated connections counted by the device.
    virtual std::vector<PortCount> counts() { return {}; }
};

class SimBackend final : public Backend {
  public:
    std::string_view name() const override { return "sim"; }
    bool simulates() const override { return true; }
    // No other firewall stands in a simulation: the advice is always empty.
    std::uint64_t features() const override {
        return feature::kTargetAddresses | feature::kAdvice | feature::kCounts |
               feature::kProgramDigests | feature::kRuleOptions;
    }
    Status install(Table, const std::shared_ptr<const Program>&) override { return Status::OK(); }
};

}  // namespace halvorn
