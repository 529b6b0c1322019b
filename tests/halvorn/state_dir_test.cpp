// The state folder's files as the device uses them: what load() makes of
// each kind of file, and a staged file that leaves its Result before it is
// committed, as a program request's does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvorn/device/program_store.h"
#include "halvorn/program/program_decoder.h"
#include "halvorn_support.h"
#include "support/temp_dir.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// The status code carries the difference: NotFound when there is no file, Corruption when
// something is there but is no usable request. The message has to name the file and say what is
// wrong with it.
TEST(StateDir, LoadTellsAFileNeverStoredFromOneThatCannotBeUsed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;  // empty: no file at all
        Status::Code code;
        const char* messageHas;
    };
    const Bytes request = testing::vectorRequest("one-incoming-tcp", 1);
    // The FIFO has no writer, and a plain blocking open of such a FIFO for reading waits for one,
    // so a load that tried it would hang here instead of failing.
    const std::vector<Case> cases = {
        // Nothing stored yet: the one case restoring logs nothing of.
        {"no file", nullptr, Status::Code::NotFound, "request-1.bin"},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); },
         Status::Code::Corruption, "request-1.bin is a folder, not a plain file"},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         Status::Code::Corruption, "request-1.bin is a FIFO, not a plain file"},
        {"a file larger than any request",
         [](const fs::path& file) {
             // One byte over the limit, the smallest size that is too large.
             kestrun::testing::writeBytes(file, Bytes(kMaxRequestSize + 1, 0));
         },
         Status::Code::Corruption, "request-1.bin is larger than any program request"},
        {"a request",
         [&request](const fs::path& file) { kestrun::testing::writeBytes(file, request); },
         Status::Code::Ok, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, because all of them use the same file name and a folder
        // or FIFO left there would be in the way of the next.
        kestrun::testing::TempDir temp;
        const StateDir state(temp.path(), {});
        if (c.make) c.make(state.fileOf(Table::Tcp));
        const Result<std::vector<std::uint8_t>> loaded = state.load(Table::Tcp);
        EXPECT_EQ(loaded.status().code(), c.code);
        EXPECT_NE(loaded.status().message().find(c.messageHas), std::string::npos)
            << loaded.status().message();
        if (loaded.ok()) {
            EXPECT_EQ(loaded.value(), request);
        }
    }
}

// stage() writes the new request to a second file beside the old one, and the StagedFile owns it:
// destroyed without a commit, it takes its file with it.
TEST(StateDir, AStagedFileOutlivesItsResultAndOnlyItsCommitReplacesTheOldFile) {
    kestrun::testing::TempDir temp;
    testing::CapturedLog log;
    const StateDir state(temp.path(), log.sink());
    const fs::path file = state.fileOf(Table::Tcp);
    const Bytes old = testing::vectorRequest("one-incoming-tcp", 1);
    const Bytes next = testing::vectorRequest("outgoing-range-reflection", 1);
    kestrun::testing::writeBytes(file, old);
    {
        const Result<StagedFile> dropped = state.stage(Table::Tcp, next);
        ASSERT_TRUE(dropped.ok()) << dropped.status().message();
        // Two entries are the stored request and the staged one beside it.
        EXPECT_EQ(temp.entries().size(), 2u);
    }
    EXPECT_EQ(temp.entries(), std::vector<std::string>{"request-1.bin"});
    EXPECT_EQ(kestrun::testing::readBytes(file), old);

    // Declared outside the block so that the staged file can outlive the Result it came in.
    std::optional<StagedFile> kept;
    {
        Result<StagedFile> staged = state.stage(Table::Tcp, next);
        ASSERT_TRUE(staged.ok()) << staged.status().message();
        kept.emplace(staged.take());
    }  // the Result is gone, and with it what was left of the file once taken
    // The emptied StagedFile inside the Result has been destroyed by now. Had it still owned the
    // file, only one entry would be left and the commit would have nothing to put in place.
    EXPECT_EQ(temp.entries().size(), 2u);
    EXPECT_EQ(kestrun::testing::readBytes(file), old);
    const Status committed = kept->commit();
    ASSERT_TRUE(committed.ok()) << committed.message();
    // Destroys the StagedFile after its commit, which must not remove the file that is now the
    // stored request.
    kept.reset();
    EXPECT_EQ(temp.entries(), std::vector<std::string>{"request-1.bin"});
    EXPECT_EQ(kestrun::testing::readBytes(file), next);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

}  // namespace
}  // namespace halvorn
