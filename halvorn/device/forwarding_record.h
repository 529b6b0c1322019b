// The host's forwarding switches, and halvornd's record of what it switched on.
//
// Rules that send incoming connections to another computer need the host to
// route them: net.ipv4.ip_forward (net.ipv6.conf.all.forwarding for IPv6).
// Writing the global switch sets every interface's own switch to the same
// value, so before halvornd switches a family on it notes each interface's own
// switch (and the one new interfaces take, "default"), and when it switches
// the family off again it writes those back: an administrator's per-interface
// forwarding is left as it was.
//
// The record lives in the state folder as DIR/forwarding, a short text file
// written through a temporary file, fsync and rename. It is written before a
// switch goes on and after it goes off, so whatever halvornd switched on is
// in the record whenever the switch is on: a crash, a flushed ruleset or a
// hand-deleted table leaves the record to say what is halvornd's to turn off.
//
//   # halvornd switched these forwarding switches on ...
//   ipv4 on
//   ipv4 interface veth-k 1
//   ipv4 interface default 0
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvorn/program/status.h"

namespace halvorn {

// One interface's own switch: its name (or "default") and whether it was on.
using InterfaceSwitch = std::pair<std::string, bool>;

struct FamilyRecord {
    bool switchedOn = false;                  // halvornd turned the family's global switch on
    std::vector<InterfaceSwitch> interfaces;  // each one's own switch before that
    bool operator==(const FamilyRecord&) const = default;
};

struct ForwardingRecord {
    FamilyRecord ipv4;
    FamilyRecord ipv6;
    FamilyRecord& of(bool ipv6Family) { return ipv6Family ? ipv6 : ipv4; }
    const FamilyRecord& of(bool ipv6Family) const { return ipv6Family ? ipv6 : ipv4; }
    bool empty() const { return !ipv4.switchedOn && !ipv6.switchedOn; }
    bool operator==(const ForwardingRecord&) const = default;
};

inline constexpr const char* kForwardingRecordName = "forwarding";

// The record text and back. parse() is Corruption, with the line, for text
// that is not a record.
std::string recordText(const ForwardingRecord& record);
Result<ForwardingRecord> parseRecord(const std::string& text);

// DIR/forwarding. An absent file is an empty record; one that is not a plain
// file, too large or damaged is Corruption (never followed through a link).
Result<ForwardingRecord> loadForwardingRecord(const std::filesystem::path& dir);
// Writes it whole (an empty record removes the file). IoError on failure, the
// old file left as it was.
Status saveForwardingRecord(const std::filesystem::path& dir, const ForwardingRecord& record);

// The switches under /proc/sys of the daemon's network namespace (another
// root for tests).
class ForwardingSwitches {
  public:
    explicit ForwardingSwitches(std::filesystem::path procSys = "/proc/sys")
        : root_(std::move(procSys)) {}

    // The family's global switch; nothing when it cannot be read.
    std::optional<bool> read(bool ipv6) const;
    Status write(bool ipv6, bool on) const;
    // Each interface's own switch, "default" included and "all" left out.
    std::vector<InterfaceSwitch> interfaces(bool ipv6) const;
    // NotFound when the interface is gone.
    Status writeInterface(bool ipv6, const std::string& name, bool on) const;

    // Switches the family off and writes back the interfaces' own switches
    // that were on before (those still there). Ok, or the first failure.
    Status restore(bool ipv6, const FamilyRecord& before) const;

  private:
    std::filesystem::path globalPath(bool ipv6) const;
    std::filesystem::path confDir(bool ipv6) const;
    std::filesystem::path root_;
};

}  // namespace halvorn
