// Saving where the disk refuses: a full disk, one with room for only part of
// the new file, a read-only disk and a read-only folder. The rule-file writer
// must report the failure with the message the window shows for it, leave
// the old file byte for byte as it was and leave no temporary file behind;
// kestrunctl compile must say what went wrong and exit with 1.
//
// The disks are 64 KiB tmpfs mounts in a mount namespace of the test's own
// (support/private_mount.h); without the right to mount, those cases skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/messages.h"
#include "rules/rule_file.h"
#include "support/private_mount.h"
#include "support/processes.h"
#include "support/rule_fields.h"
#include "support/temp_dir.h"

namespace kestrun::rules {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::readBytes;

constexpr std::size_t kDiskBytes = 64 * 1024;

RuleSet rulesNumbered(std::uint32_t count) {
    RuleSet set;
    for (std::uint32_t id = 1; id <= count; ++id) {
        set.append(testing::rule({.first = static_cast<std::uint16_t>(1000 + id),
                                  .last = static_cast<std::uint16_t>(1000 + id),
                                  .to = 80,
                                  .id = id}));
    }
    return set;
}

// The folder's entries, sorted, joined by spaces.
std::string entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

std::string resultName(WriteResult result) {
    switch (result) {
        case WriteResult::Ok:
            return "Ok";
        case WriteResult::OpenFailed:
            return "OpenFailed";
        case WriteResult::WriteFailed:
            return "WriteFailed";
        case WriteResult::Busy:
            return "Busy";
    }
    return "?";
}

// What a save over rules.Kestrun (3 rules) did: its result, the message,
// whether the old file is intact, and what the folder holds afterwards.
std::string saveReport(const fs::path& folder, const RuleSet& newRules) {
    const fs::path file = folder / "rules.Kestrun";
    const std::vector<std::uint8_t> before = readBytes(file);
    const WriteResult result = writeRuleFile(file, newRules);
    const std::optional<Message> message = messageFor(result);
    return resultName(result) + " | " + (message ? std::string(message->text) : "no message") +
           " | " + (readBytes(file) == before ? "old file intact" : "old file changed") + " | " +
           entriesOf(folder);
}

enum class Disk { Full, RoomForAPage, ReadOnly };

struct DiskCase {
    const char* name;
    Disk disk;
    std::string report;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

// Makes the private disk at `disk` what the case says; empty when it is, else
// why not (the test then reports that instead of its own findings).
std::string spoil(const fs::path& disk, Disk kind) {
    switch (kind) {
        case Disk::Full:
            if (!kestrun::testing::fillUp(disk / "filler")) return "did not fill";
            break;
        case Disk::RoomForAPage:
            if (!kestrun::testing::fillUp(disk / "filler", 4096)) return "did not fill";
            break;
        case Disk::ReadOnly:
            if (!kestrun::testing::remountReadOnly(disk)) return "cannot remount";
            break;
    }
    return {};
}

class SavingToABadDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(SavingToABadDisk, ReportsItAndKeepsTheOldFile) {
    kestrun::testing::TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const DiskCase& c = GetParam();
    const kestrun::testing::PrivateMountRun run =
        kestrun::testing::inPrivateTmpfs(disk, kDiskBytes, [&]() -> std::string {
            if (writeRuleFile(disk / "rules.Kestrun", rulesNumbered(3)) != WriteResult::Ok) {
                return "the old file could not be written";
            }
            if (const std::string failed = spoil(disk, c.disk); !failed.empty()) return failed;
            // 300 rules: 4812 bytes, more than a page.
            return saveReport(disk, rulesNumbered(300));
        });
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.report, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, SavingToABadDisk,
    ::testing::Values(
        DiskCase{"Full", Disk::Full,
                 "WriteFailed | Unable to write to the file! | old file intact | filler "
                 "rules.Kestrun"},
        DiskCase{"RoomForOnlyPartOfTheNewFile", Disk::RoomForAPage,
                 "WriteFailed | Unable to write to the file! | old file intact | filler "
                 "rules.Kestrun"},
        DiskCase{"ReadOnly", Disk::ReadOnly,
                 "OpenFailed | Unable to open the file for writing! | old file intact | "
                 "rules.Kestrun"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A folder the user may not write to, holding a file the user may write: the
// save needs a temporary file beside the target, so it is refused, and the
// file is not rewritten in place.
TEST(SavingToAReadOnlyFolder, IsRefusedAndKeepsTheOldFile) {
    kestrun::testing::TempDir dir;
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    ASSERT_EQ(writeRuleFile(folder / "rules.Kestrun", rulesNumbered(3)), WriteResult::Ok);
    ASSERT_EQ(::chmod((folder / "rules.Kestrun").c_str(), 0666), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    std::string report;
    if (::geteuid() != 0) {
        report = saveReport(folder, rulesNumbered(300));
    } else {
        // Root may write anywhere: the save runs as an unprivileged user.
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(channel[0]);
            std::string text = "could not drop privileges";
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                text = saveReport(folder, rulesNumbered(300));
            }
            [[maybe_unused]] const ssize_t n = ::write(channel[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(channel[1]);
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(channel[0]);
        ::waitpid(child, nullptr, 0);
    }
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(
        report,
        "OpenFailed | Unable to open the file for writing! | old file intact | rules.Kestrun");
}

// kestrunctl compile --out-dir over the files of an earlier compile, on a
// full disk, on one with room for only part of the new files, and on a
// read-only one: it says why and exits with 1, and the earlier files stay
// byte for byte as they were, with no temporary file beside them.
struct CompileCase {
    const char* name;
    Disk disk;
    const char* reason;
};

void PrintTo(const CompileCase& c, std::ostream* os) { *os << c.name; }

class CompilingToABadDisk : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompilingToABadDisk, SaysWhyAndKeepsTheEarlierFiles) {
    kestrun::testing::TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directory(disk);
    const fs::path earlier = dir / "three.Kestrun";
    ASSERT_EQ(writeRuleFile(earlier, rulesNumbered(3)), WriteResult::Ok);
    const fs::path ruleFile = dir / "rules.Kestrun";
    ASSERT_EQ(writeRuleFile(ruleFile, rulesNumbered(40)), WriteResult::Ok);
    const CompileCase& c = GetParam();
    const kestrun::testing::PrivateMountRun run =
        kestrun::testing::inPrivateTmpfs(disk, kDiskBytes, [&]() -> std::string {
            const fs::path out = disk / "out";
            const auto compile = [&](const fs::path& file) {
                return kestrun::testing::runProgram(
                    {KESTRUNCTL_PATH, "compile", file.string(), "--out-dir", out.string()});
            };
            if (compile(earlier).exitCode != 0) return "the earlier files were not written";
            const char* const names[] = {"request-1.bin", "request-2.bin", "reportmap.txt"};
            std::vector<std::vector<std::uint8_t>> before;
            for (const char* name : names) before.push_back(readBytes(out / name));
            if (const std::string failed = spoil(disk, c.disk); !failed.empty()) return failed;
            const kestrun::testing::ProgramResult result = compile(ruleFile);
            std::string report = "exit " + std::to_string(result.exitCode) + " | " + result.err;
            for (std::size_t i = 0; i < before.size(); ++i) {
                report += std::string(names[i]) +
                          (readBytes(out / names[i]) == before[i] ? " intact" : " changed") + " | ";
            }
            return report + entriesOf(out);
        });
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    EXPECT_EQ(run.report, "exit 1 | kestrunctl: " + (disk / "out" / "request-1.bin").string() +
                              ": " + c.reason +
                              "\nrequest-1.bin intact | request-2.bin intact | reportmap.txt "
                              "intact | reportmap.txt request-1.bin request-2.bin");
}

INSTANTIATE_TEST_SUITE_P(
    Disks, CompilingToABadDisk,
    ::testing::Values(CompileCase{"Full", Disk::Full, "No space left on device"},
                      CompileCase{"RoomForOnlyPartOfTheNewFiles", Disk::RoomForAPage,
                                  "No space left on device"},
                      CompileCase{"ReadOnly", Disk::ReadOnly, "Read-only file system"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrun::rules
