// The program in force for each table, and its copy on disk.
//
// ProgramStore swaps a table's program in one step: a reader that took the
// old shared_ptr finishes on it while the next reader sees the new one. Any
// thread may call get() and put().
//
// StateDir keeps the exact bytes of each accepted request as
// DIR/request-1.bin and DIR/request-2.bin, each written through a temporary
// file in DIR, fsync and rename, so a file is always a whole request.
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

class StateDir {
  public:
    explicit StateDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fileOf(Table table) const;

    // Creates the folder (mode 0700) when it is missing. False with a reason
    // when it cannot be made or is not a folder.
    bool prepare(std::string* error) const;

    // Replaces the table's file with these bytes. False with a reason on any
    // failure; the old file is then left as it was.
    bool store(Table table, std::span<const std::uint8_t> request, std::string* error) const;

    // The stored bytes, nothing when there is no file. Anything but a plain
    // file (a link, a FIFO, a device) is an error and is never opened; so is
    // a file larger than any request, which is never read, and one that
    // cannot be read. Never waits.
    std::optional<std::vector<std::uint8_t>> load(Table table, std::string* error) const;

  private:
    std::filesystem::path dir_;
};

}  // namespace halvorn
