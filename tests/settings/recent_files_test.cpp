/*
 * Checks how adding, removing, indexing and loading shape a short list of recent paths, newest
 * first. Most tests build their list through one helper that adds paths in sequence to an empty
 * list. The last test instead hands a stored list to the constructor, which treats order
 * differently from add.
 */
#include "settings/recent_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::settings {
namespace {

using Paths = std::vector<std::string>;

// The last path given ends up at index 0: after({"/r/1", "/r/2"}) holds /r/2, then /r/1.
RecentFiles after(const Paths& added) {
    RecentFiles recent;
    for (const std::string& path : added) recent.add(path);
    return recent;
}

struct AddCase {
    const char* name;
    Paths added;
    Paths entries;
};

class RecentFilesAdd : public ::testing::TestWithParam<AddCase> {};

TEST_P(RecentFilesAdd, PutsThePathFirst) {
    EXPECT_EQ(after(GetParam().added).entries(), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RecentFilesAdd,
    ::testing::Values(
        AddCase{"NewestFirst", {"/r/a.Kestrun", "/r/b.Kestrun"}, {"/r/b.Kestrun", "/r/a.Kestrun"}},
        AddCase{"AKnownPathMovesUpInsteadOfTwice",
                {"/r/a.Kestrun", "/r/b.Kestrun", "/r/c.Kestrun", "/r/a.Kestrun"},
                {"/r/a.Kestrun", "/r/c.Kestrun", "/r/b.Kestrun"}},
        AddCase{"AFifthPathPushesTheOldestOut",
                {"/r/1", "/r/2", "/r/3", "/r/4", "/r/5"},
                {"/r/5", "/r/4", "/r/3", "/r/2"}},
        AddCase{"OneFileByTwoSpellings", {"/r/x/../a.Kestrun", "/r/./a.Kestrun"}, {"/r/a.Kestrun"}},
        AddCase{"AnEmptyPathIsNotAdded", {"/r/a", ""}, {"/r/a"}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RecentFiles, ARelativePathIsKeptAbsolute) {
    // The leading folders depend on where the test runs, so only the start and the end of the path
    // are checked.
    const RecentFiles recent = after({"rules.Kestrun"});
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_TRUE(recent.at(0).starts_with("/")) << recent.at(0);
    EXPECT_TRUE(recent.at(0).ends_with("/rules.Kestrun"));
}

TEST(RecentFiles, RemoveMovesTheLaterEntriesUp) {
    // The list stands as /r/3, /r/2, /r/1, so index 1 takes out /r/2. Index 2 is then one past the
    // end, and remove returns false and leaves the size alone.
    RecentFiles recent = after({"/r/1", "/r/2", "/r/3"});
    EXPECT_TRUE(recent.remove(1));
    EXPECT_EQ(recent.entries(), (Paths{"/r/3", "/r/1"}));
    EXPECT_FALSE(recent.remove(2));
    EXPECT_EQ(recent.size(), 2u);
}

TEST(RecentFiles, APlaceBeyondTheListIsEmpty) {
    const RecentFiles recent = after({"/r/1"});
    EXPECT_EQ(recent.at(0), "/r/1");
    EXPECT_EQ(recent.at(1), "");
    EXPECT_EQ(recent.at(7), "");
}

TEST(RecentFiles, AStoredListComesBackInItsOrderWithoutGapsOrDuplicates) {
    // The input is already newest first, so it is not reversed as repeated add calls would do. The
    // empty path and the second /r/1 are dropped before the limit of four counts, which lets /r/4
    // in and leaves /r/5 out.
    EXPECT_EQ(RecentFiles(Paths{"/r/1", "", "/r/2", "/r/1", "/r/3", "/r/4", "/r/5"}).entries(),
              (Paths{"/r/1", "/r/2", "/r/3", "/r/4"}));
}

}  // namespace
}  // namespace kestrun::settings
