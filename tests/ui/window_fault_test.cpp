// The window when the disk lets it down: saving rules to a full or a
// read-only disk, and settings that cannot be written. The old file stays as
// it was, and the user is told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <filesystem>
#include <fstream>

#include "rules/rule_file.h"
#include "support/private_mount.h"
#include "support/rule_fields.h"
#include "ui/command_ids.h"
#include "ui/window_fixture.h"

namespace kestrun::ui {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::rule;
using kestrun::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A small tmpfs on `where`, seen only by this thread: the test's thread
// moves to a mount namespace of its own first (the window lives in this
// process, so the disk cannot be a child's). Needs root.
class SmallDisk {
  public:
    SmallDisk(const fs::path& where, std::size_t bytes) : where_(where) {
        if (::geteuid() != 0) {
            skipReason_ = "needs root to mount a small disk";
            return;
        }
        skipReason_ = kestrun::testing::mountPrivateTmpfs(where, bytes);
        mounted_ = skipReason_.empty();
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }

    const std::string& skipReason() const { return skipReason_; }

    bool makeReadOnly() { return kestrun::testing::remountReadOnly(where_); }

    // Takes the rest of the space.
    bool fill() { return kestrun::testing::fillUp(where_ / "filler"); }

  private:
    fs::path where_;
    bool mounted_ = false;
    std::string skipReason_;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowFault : public kestrun::testing::WindowFixture {
  protected:
    // A window with many rules that are not saved yet, and an old rule file
    // of two rules on the small disk.
    void prepare(SmallDisk& small) {
        if (!small.skipReason().empty()) GTEST_SKIP() << small.skipReason();
        rules::RuleSet old;
        old.append(rule({.first = 8080, .last = 8080, .to = 80, .id = 1}));
        old.append(rule({.tcp = false, .first = 53, .last = 53, .to = 5353, .id = 2}));
        ASSERT_EQ(rules::writeRuleFile(target, old), rules::WriteResult::Ok);
        oldBytes = contents(target);

        open();
        for (int i = 0; i < 3000; ++i) window->newRule();
    }

    void saveOver() {
        prompter.savePaths.push_back(QString::fromStdString(target.string()));
        window->runCommand(command::kFileSaveAs);
    }

    std::vector<std::string> leftOnDisk() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir disk;
    fs::path target = disk.path() / "rules.Kestrun";
    std::string oldBytes;
};

TEST_F(WindowFault, SavingToAFullDiskSaysSoAndKeepsTheOldFile) {
    SmallDisk small(disk.path(), 64 * 1024);
    prepare(small);
    if (IsSkipped()) return;
    ASSERT_TRUE(small.fill());

    saveOver();
    EXPECT_THAT(prompter.texts(), ElementsAre("Unable to write to the file rules.Kestrun!"));
    EXPECT_EQ(contents(target), oldBytes);
    // The lock file beside the rule file stays, as it always does.
    EXPECT_THAT(leftOnDisk(), ElementsAre("filler", "rules.Kestrun", "rules.Kestrun.lock"));
    EXPECT_TRUE(window->rulesModified());
}

TEST_F(WindowFault, SavingToAReadOnlyDiskSaysSoAndKeepsTheOldFile) {
    SmallDisk small(disk.path(), 1024 * 1024);
    prepare(small);
    if (IsSkipped()) return;
    ASSERT_TRUE(small.makeReadOnly());

    saveOver();
    EXPECT_THAT(prompter.texts(),
                ElementsAre("Unable to open the file rules.Kestrun for writing!"));
    EXPECT_EQ(contents(target), oldBytes);
    EXPECT_THAT(leftOnDisk(), ElementsAre("rules.Kestrun"));
    EXPECT_TRUE(window->rulesModified());
}

TEST_F(WindowFault, SettingsThatCannotBeWrittenAreReportedAtTheExit) {
    // The settings file's place is taken by a folder, which no one can
    // replace with a file, root included.
    fs::create_directories(settingsDir.path() / "Halvorn Communications" / "Kestrun.conf");
    open();
    window->trayCheckBox()->setChecked(true);
    bool finished = false;
    QObject::connect(window.get(), &QDialog::finished, [&] { finished = true; });
    window->runCommand(command::kFileExit);
    EXPECT_TRUE(finished);
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_THAT(prompter.shown[0].text, StartsWith("Unable to save the settings!\n"));
    EXPECT_THAT(prompter.shown[0].text, ::testing::HasSubstr("Kestrun.conf"));
    EXPECT_EQ(prompter.shown[0].kind, MessageKind::Warning);
    EXPECT_TRUE(fs::is_directory(settingsDir.path() / "Halvorn Communications" / "Kestrun.conf"));
}

}  // namespace
}  // namespace kestrun::ui
