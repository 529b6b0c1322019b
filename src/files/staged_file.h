// Files written whole, as rule files are saved: the bytes go to a temporary
// file beside the target, are written out and flushed to disk, and only then
// does a rename put the new file in the target's place. After any failure the
// old file, if any, is as it was and the temporary file is gone.
//
// Everything happens inside one folder opened once (openFolder): the target is
// a name in it, never a path, so a folder renamed or swapped for a link while
// the files are written cannot send the writes elsewhere. What is at the name
// must be a regular file the caller may write, or nothing: a symbolic link, a
// folder, a named pipe, a device or a socket there is refused before any byte
// is written, and is never opened, followed or replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace kestrun::files {

// Closes a descriptor when it goes out of scope.
using FileDescriptor = UniqueFd;

// Opens a folder to write in; an invalid descriptor (errno says why) when it
// is missing or is not a folder.
FileDescriptor openFolder(const std::filesystem::path& folder);

enum class StageStep {
    Done,
    NotARegularFile,  // a link, folder, pipe, device or socket is at the name
    NotWritable,      // the file at the name may not be written by this user
    CreateFailed,     // the temporary file could not be made
    WriteFailed,      // a write, the flush to disk or the rename failed
};

struct StageResult {
    StageStep step = StageStep::Done;
    int error = 0;     // errno of the failed call, for CreateFailed and WriteFailed
    mode_t found = 0;  // for NotARegularFile: the type bits of what is there

    bool ok() const { return step == StageStep::Done; }
};

// "a symbolic link", "a folder", "a named pipe", "a device", "a socket".
std::string_view describeFileType(mode_t type);

// One file on its way to its place in a folder: stage() writes the new
// bytes to a temporary file beside the name, commit() renames it over the
// name. A staged file that is destroyed before it is committed removes its
// temporary file, so several files can be staged first and committed only
// once every one of them was written.
class StagedFile {
  public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Checks what is at name in folder, then writes bytes to a new file beside
    // it and flushes them to disk. A file already there lends the new one its
    // owner (where allowed) and permissions; a new one gets 0666 less the
    // umask. The folder descriptor must stay open until commit.
    StageResult stage(int folder, std::string_view name, std::span<const std::uint8_t> bytes);

    // Renames the staged file over the name and flushes the folder.
    StageResult commit();

  private:
    void discard();

    int folder_ = -1;
    std::string name_;
    std::string temporary_;  // not empty while a temporary file exists
};

// stage() and commit() for one file.
StageResult replaceFile(int folder, std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace kestrun::files
