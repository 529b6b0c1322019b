// The program in force for each table, and its copy on disk.
//
// ProgramStore swaps a table's program in one step: a reader that took the
// old shared_ptr finishes on it while the next reader sees the new one. Each
// program goes in with the digest of the request it was decoded from
// (program_digest.h), in the same step, so the digests answered are always those of the programs in
// force. Any thread may call get(), put() and digests().
//
// StateDir keeps the exact bytes of each accepted request as
// DIR/request-1.bin and DIR/request-2.bin, each written through a temporary
// file in DIR, fsync and rename, so a file is always a whole request. The
// two steps are apart: stage() writes and syncs the new file beside the old
// one, where a full or read-only folder shows, and only commit() puts it in
// the old one's place; a staged file never committed is removed. What goes
// wrong after the point of no return (a temporary file that cannot be
// removed, a folder that cannot be synced once the rename is done) is logged.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/mutex.h"
#include "common/sha256.h"
#include "halvorn/device/log.h"
#include "halvorn/program/program.h"
#include "halvorn/program/status.h"

namespace halvorn {

class ProgramStore {
  public:
    using Digests = std::array<std::optional<kestrun::Sha256Digest>, 2>;

    std::shared_ptr<const Program> get(Table table) const EXCLUDES(mutex_);
    // `requestDigest`: programDigest of the program request.
    void put(Table table, std::shared_ptr<const Program> program,
             const kestrun::Sha256Digest& requestDigest) EXCLUDES(mutex_);
    // rules-1's and rules-2's; nothing for a table that holds no program.
    Digests digests() const EXCLUDES(mutex_);

  private:
    static std::size_t slot(Table table) { return table == Table::Tcp ? 0 : 1; }
    mutable kestrun::Mutex mutex_;
    std::array<std::shared_ptr<const Program>, 2> programs_ GUARDED_BY(mutex_);
    Digests digests_ GUARDED_BY(mutex_);
};

// A table's next state file, whole and synced under a temporary name in the
// state folder. Removed when dropped uncommitted.
class StagedFile {
  public:
    StagedFile(std::filesystem::path temp, std::filesystem::path target, LogSink log)
        : temp_(std::move(temp)), target_(std::move(target)), log_(std::move(log)) {}
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames it over the table's file and syncs the folder. IoError when
    // the rename fails; the old file is then left as it was. A folder that
    // cannot be synced after the rename is logged, and the commit stands.
    Status commit();

  private:
    void remove();

    std::filesystem::path temp_;  // empty once committed or moved from
    std::filesystem::path target_;
    LogSink log_;
};

class StateDir {
  public:
    // `log` takes the warnings of the files it stages.
    StateDir(std::filesystem::path dir, LogSink log) : dir_(std::move(dir)), log_(std::move(log)) {}

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fileOf(Table table) const;

    // Creates the folder (mode 0700) when it is missing. IoError when it
    // cannot be made or is not a folder.
    Status prepare() const;

    // Removes the temporary files a run killed while writing left behind:
    // only plain files under the names stage() and the forwarding record's
    // writer make (".request-1.bin.XXXXXX", "forwarding.XXXXXX"), never
    // following a link. Each removal is logged. Only while nothing else
    // writes in the folder, as at start.
    void removeStaleTemporaries() const;

    // Writes these bytes to a new file beside the table's and syncs it.
    // IoError on any failure (a full or read-only folder); the old file is
    // left as it was and no temporary file stays behind.
    Result<StagedFile> stage(Table table, std::span<const std::uint8_t> request) const;

    // The stored bytes; NotFound when there is no file. Anything but a plain
    // file (a link, a FIFO, a device) is Corruption and is never opened; so
    // is a file larger than any request, which is never read. One that
    // cannot be read is an IoError. Never waits.
    Result<std::vector<std::uint8_t>> load(Table table) const;

  private:
    std::filesystem::path dir_;
    LogSink log_;
};

}  // namespace halvorn
