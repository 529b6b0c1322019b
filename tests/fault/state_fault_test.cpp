// Applying while the state folder's disk refuses: full, with room for only
// part of the new file, or read-only, before the first table's request or
// between the two. A request that cannot be stored is refused with 31 and
// logged, the program in force stays as it was, and so does its stored file;
// no temporary file is left behind; and a restart brings back exactly what
// was in force, never a mix of what was and what was only asked for.
//
// The disks are 1 MiB tmpfs mounts in a mount namespace of the test's own
// (support/private_mount.h); without the right to mount, the cases skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/device/wire.h"
#include "halvorn/program/simulate_request.h"
#include "halvorn/service/client.h"
#include "halvorn/wire/server.h"
#include "halvorn_support.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

constexpr std::size_t kDiskBytes = 1024 * 1024;

enum class Disk { Full, RoomForAPage, ReadOnly };
enum class When { BeforeBoth, BetweenTheTwo };

const Bytes& oldTcp() {
    static const Bytes b = testing::vectorRequest("outgoing-range-reflection", 1);  // 5003 -> 6003
    return b;
}
const Bytes& oldUdp() {
    static const Bytes b = testing::vectorRequest("udp-range-reflection", 2);  // 5004 -> 6004
    return b;
}
// 7936 bytes: more than the one page left on a disk with room for a page.
const Bytes& newTcp(Disk disk) {
    static const Bytes small = testing::vectorRequest("one-incoming-tcp", 1);  // 5003: no rule
    static const Bytes large = testing::vectorRequest("mixed-40", 1);
    return disk == Disk::RoomForAPage ? large : small;
}
const Bytes& newUdp() {  // 5004 -> 7000
    static const Bytes b = testing::buildRequest(
        testing::kUdpTable,
        {{.id = 1, .firstPort = 5000, .lastPort = 5009, .firstActionId = 1, .actionCount = 1}},
        {testing::translate(1, 7000, true)});
    return b;
}

// Everything below runs in the child that has the disk: no test assertions,
// only text.
class Session {
  public:
    Session(const fs::path& deviceDir, const fs::path& stateDir) {
        ServerConfig config;
        config.deviceDir = deviceDir;
        config.device.stateDir = stateDir;
        server_ = std::make_unique<Server>(config, std::make_unique<SimBackend>(), log_.sink());
        if (!server_->start().ok()) return;
        Result<Client> connected = Client::connect(server_->socketPath());
        if (connected.ok()) client_.emplace(connected.take());
        if (client_ && client_->open(3, "") != status::kSuccess) client_.reset();
    }
    bool ready() const { return client_.has_value(); }
    const testing::CapturedLog& log() const { return log_; }

    std::string send(const Bytes& request) {
        const auto reply = client_->control(code::kSendProgram, 0, request);
        return reply ? std::to_string(reply->status) : "no answer";
    }
    // Where the programs in force take three connections.
    std::string inForce() {
        return "tcp 5003 to " + port(Protocol::Tcp, Direction::Outgoing, 5003) +
               ", tcp in 8080 to " + port(Protocol::Tcp, Direction::Incoming, 8080) +
               ", udp 5004 to " + port(Protocol::Udp, Direction::Outgoing, 5004);
    }

  private:
    std::string port(Protocol protocol, Direction direction, std::uint16_t p) {
        const auto input = encodeSimulateInput({protocol, direction, p, 0xC6120001});
        const auto reply = client_->control(code::kSimulate, kSimulateOutputSize, input);
        if (!reply || reply->status != status::kSuccess) return "?";
        const auto answer = decodeSimulateAnswer(reply->data);
        return answer ? std::to_string(answer->destinationPort) : "?";
    }

    testing::CapturedLog log_;
    std::unique_ptr<Server> server_;
    std::optional<Client> client_;
};

std::string stored(const fs::path& file, const Bytes& old, const Bytes& asked) {
    const Bytes bytes = kestrun::testing::readBytes(file);
    return bytes == old ? "old" : bytes == asked ? "new" : "something else";
}

std::string entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string strike(Disk disk, const fs::path& mount) {
    switch (disk) {
        case Disk::Full:
            return kestrun::testing::fillUp(mount / "filler") ? "" : "did not fill";
        case Disk::RoomForAPage:
            return kestrun::testing::fillUp(mount / "filler", 4096) ? "" : "did not fill";
        case Disk::ReadOnly:
            return kestrun::testing::remountReadOnly(mount) ? "" : "cannot remount";
    }
    return "?";
}

std::string applyOnABadDisk(const fs::path& mount, const fs::path& deviceDir, Disk disk,
                            When when) {
    const fs::path state = mount / "state";
    std::string report;
    {
        Session session(deviceDir, state);
        if (!session.ready()) return "did not start";
        if (session.send(oldTcp()) != "0" || session.send(oldUdp()) != "0")
            return "the old programs were not taken";
        std::string tcp, udp;
        if (when == When::BeforeBoth) {
            if (const std::string failed = strike(disk, mount); !failed.empty()) return failed;
        }
        tcp = session.send(newTcp(disk));
        if (when == When::BetweenTheTwo) {
            if (const std::string failed = strike(disk, mount); !failed.empty()) return failed;
        }
        udp = session.send(newUdp());
        const bool logged = session.log().contains("the state folder cannot store it: ") &&
                            session.log().contains("; the old program stays in force");
        report = "tcp " + tcp + ", udp " + udp + (logged ? ", logged" : ", not logged") + " | " +
                 session.inForce() + " | stored " +
                 stored(state / "request-1.bin", oldTcp(), newTcp(disk)) + " " +
                 stored(state / "request-2.bin", oldUdp(), newUdp()) + " | " + entriesOf(state);
    }
    Session restarted(deviceDir, state);
    if (!restarted.ready()) return report + " | did not restart";
    return report + " | after a restart " + restarted.inForce();
}

struct DiskCase {
    const char* name;
    Disk disk;
    When when;
    std::string report;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class ApplyingToABadDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(ApplyingToABadDisk, RefusesWhatCannotBeStoredAndKeepsWhatIsInForce) {
    kestrun::testing::TempDir dir;
    const fs::path mount = dir / "disk";
    fs::create_directory(mount);
    const DiskCase& c = GetParam();
    const kestrun::testing::PrivateMountRun run = kestrun::testing::inPrivateTmpfs(
        mount, kDiskBytes, [&] { return applyOnABadDisk(mount, dir / "dev", c.disk, c.when); });
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.report, c.report);
}

const std::string kOldInForce = "tcp 5003 to 6003, tcp in 8080 to 8080, udp 5004 to 6004";

INSTANTIATE_TEST_SUITE_P(
    Disks, ApplyingToABadDisk,
    ::testing::Values(
        DiskCase{"Full", Disk::Full, When::BeforeBoth,
                 "tcp 31, udp 31, logged | " + kOldInForce +
                     " | stored old old | request-1.bin request-2.bin | after a restart " +
                     kOldInForce},
        DiskCase{"ReadOnly", Disk::ReadOnly, When::BeforeBoth,
                 "tcp 31, udp 31, logged | " + kOldInForce +
                     " | stored old old | request-1.bin request-2.bin | after a restart " +
                     kOldInForce},
        // The small UDP request fits in what is left; the large TCP one does not.
        DiskCase{"RoomForOnlyPartOfTheNewFile", Disk::RoomForAPage, When::BeforeBoth,
                 "tcp 31, udp 0, logged | tcp 5003 to 6003, tcp in 8080 to 8080, udp 5004 to "
                 "7000 | stored old new | request-1.bin request-2.bin | after a restart tcp "
                 "5003 to 6003, tcp in 8080 to 8080, udp 5004 to 7000"},
        DiskCase{"ReadOnlyBetweenTheTables", Disk::ReadOnly, When::BetweenTheTwo,
                 "tcp 0, udp 31, logged | tcp 5003 to 5003, tcp in 8080 to 80, udp 5004 to "
                 "6004 | stored new old | request-1.bin request-2.bin | after a restart tcp "
                 "5003 to 5003, tcp in 8080 to 80, udp 5004 to 6004"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace halvorn
