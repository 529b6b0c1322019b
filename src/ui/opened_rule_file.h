// OpenedRuleFile: the rule file the main window has open, and the window's
// save, which never overwrites unseen what another program wrote there.
//
// The window reads a file when it is opened and writes it much later; in
// between, kestrunctl or another window may change it. So the window keeps
// the bytes the file held when the window last read or wrote it, and a save
// over that same file (the same path, or a link to it) first compares the
// file on disk with them, under the file's lock (rules::RuleFileLock), held
// until the new file is in place. A file that still holds them, or is gone,
// is saved; one that holds other bytes is not written, and the user is asked
// whether to save over it (the other program's changes are lost), to keep
// it and reopen it, or to cancel (nothing changes, the edits stay in the
// window). A save to any other path is made as it always was: the save
// dialog has asked before it replaces a file.
//
// The lock is waited for on the user-interface thread, kSaveLockWait at
// most. Its other holders keep it only while they read and write the file,
// and no holder keeps it while it asks the user anything (this save lets it
// go before the question), so a longer wait means something keeps it; the
// save then says the file is being changed by another program and writes
// nothing.
//
// Runs on the user-interface thread; every message goes through the prompter.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "rules/rule_file.h"
#include "rules/rule_set.h"
#include "ui/prompter.h"

namespace kestrun::ui {

// How long the window's save waits for another program's lock on the file.
inline constexpr std::chrono::milliseconds kSaveLockWait{1000};

// The buttons of the question about a file changed on disk.
inline const Choices kChangedOnDiskChoices{QStringLiteral("&Save Over"), QStringLiteral("&Reopen")};

enum class SaveEnd {
    Saved,     // the file holds the window's rules
    Reopened,  // the user chose the file on disk: the window reads it again
    NotSaved,  // cancelled, or failed with its reason shown; nothing written
};

class OpenedRuleFile {
  public:
    explicit OpenedRuleFile(Prompter& prompter) : prompter_(prompter) {}

    // After the window read path, or wrote it: the bytes it then held.
    void remember(const QString& path, std::vector<std::uint8_t> bytes);

    // Saves rules to path, asking first when path is the remembered file and
    // another program changed it (see above); every failure is shown. After
    // Saved, path and the bytes written are remembered.
    SaveEnd save(const QString& path, const rules::RuleSet& rules);

  private:
    enum class Step { Written, ChangedOnDisk, Busy, Failed };
    Step write(const std::filesystem::path& path, const rules::RuleSet& rules, bool check,
               rules::WriteResult& failure) const;
    bool isRemembered(const std::filesystem::path& path) const;

    Prompter& prompter_;
    std::filesystem::path path_;  // empty while no file was read or written
    std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrun::ui
