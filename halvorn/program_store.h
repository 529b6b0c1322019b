// The program in force for each table, and its copy on disk.
//
// ProgramStore swaps a table's program in one step: a reader that took the
// old shared_ptr finishes on it while the next reader sees the new one. Any
// thread may call get() and put().
//
// StateDir keeps the exact bytes of each accepted request as
// DIR/request-1.bin and DIR/request-2.bin, each written through a temporary
// file in DIR, fsync and rename, so a file is always a whole request. The
// two steps are apart: stage() writes and syncs the new file beside the old
// one, where a full or read-only folder shows, and only commit() puts it in
// the old one's place; a staged file never committed is removed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "halvorn/program.h"

namespace halvorn {

class ProgramStore {
  public:
    std::shared_ptr<const Program> get(Table table) const;
    void put(Table table, std::shared_ptr<const Program> program);

  private:
    static std::size_t slot(Table table) { return table == Table::Tcp ? 0 : 1; }
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<const Program>, 2> programs_;
};

// A table's next state file, whole and synced under a temporary name in the
// state folder. Removed when dropped uncommitted.
class StagedFile {
  public:
    StagedFile(std::filesystem::path temp, std::filesystem::path target)
        : temp_(std::move(temp)), target_(std::move(target)) {}
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames it over the table's file and syncs the folder. False with a
    // reason when the rename fails; the old file is then left as it was.
    bool commit(std::string* error);

  private:
    std::filesystem::path temp_;  // empty once committed or moved from
    std::filesystem::path target_;
};

class StateDir {
  public:
    explicit StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fileOf(Table table) const;

    // Creates the folder (mode 0700) when it is missing. False with a reason
    // when it cannot be made or is not a folder.
    bool prepare(std::string* error) const;

    // Writes these bytes to a new file beside the table's and syncs it.
    // Nothing, with a reason, on any failure (a full or read-only folder);
    // the old file is left as it was and no temporary file stays behind.
    std::optional<StagedFile> stage(Table table, std::span<const std::uint8_t> request,
                                    std::string* error) const;

    // The stored bytes, nothing when there is no file. Anything but a plain
    // file (a link, a FIFO, a device) is an error and is never opened; so is
    // a file larger than any request, which is never read, and one that
    // cannot be read. Never waits.
    std::optional<std::vector<std::uint8_t>> load(Table table, std::string* error) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace halvorn
