#include "files/staged_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::readBytes;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> sortedEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder is used by its descriptor from the moment it is opened: once it
// is renamed and a link to another folder takes its name, the files still go
// to the folder that was opened, and nothing reaches the link's target.
TEST(StagedFileTest, AFolderSwappedForALinkMidwayStillGetsTheFiles) {
    kestrun::testing::TempDir dir;
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    const FileDescriptor folder = openFolder(dir / "out");
    ASSERT_TRUE(folder.valid());

    StagedFile first;
    ASSERT_TRUE(first.stage(folder.get(), "request-1.bin", Bytes{1, 2, 3}).ok());
    fs::rename(dir / "out", dir / "moved");
    fs::create_directory_symlink(dir / "elsewhere", dir / "out");
    StagedFile second;
    ASSERT_TRUE(second.stage(folder.get(), "request-2.bin", Bytes{4, 5}).ok());
    ASSERT_TRUE(first.commit().ok());
    ASSERT_TRUE(second.commit().ok());

    EXPECT_EQ(readBytes(dir / "moved" / "request-1.bin"), (Bytes{1, 2, 3}));
    EXPECT_EQ(readBytes(dir / "moved" / "request-2.bin"), (Bytes{4, 5}));
    EXPECT_EQ(sortedEntries(dir / "moved"),
              (std::vector<std::string>{"request-1.bin", "request-2.bin"}));
    EXPECT_TRUE(sortedEntries(dir / "elsewhere").empty());
}

// Files staged and never committed leave the folder as it was.
TEST(StagedFileTest, FilesNotCommittedLeaveNothingBehind) {
    kestrun::testing::TempDir dir;
    kestrun::testing::writeBytes(dir / "old.bin", {9});
    const FileDescriptor folder = openFolder(dir.path());
    ASSERT_TRUE(folder.valid());
    {
        std::vector<StagedFile> staged(2);
        ASSERT_TRUE(staged[0].stage(folder.get(), "old.bin", Bytes{1}).ok());
        ASSERT_TRUE(staged[1].stage(folder.get(), "new.bin", Bytes{2}).ok());
        EXPECT_EQ(sortedEntries(dir.path()).size(), 3u) << "the two temporary files and old.bin";
    }
    EXPECT_EQ(sortedEntries(dir.path()), std::vector<std::string>{"old.bin"});
    EXPECT_EQ(readBytes(dir / "old.bin"), Bytes{9});
}

}  // namespace
}  // namespace kestrun::files
