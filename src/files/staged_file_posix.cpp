// Files written whole on POSIX systems: openat, fsync and renameat inside one
// folder descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "files/staged_file.h"

namespace kestrun::files {

namespace {

// One write may take fewer bytes than it was given, so the span shrinks by what was taken and the
// rest is offered again: of 10000 bytes with 4096 taken, 5904 remain. An empty span makes no call
// and succeeds.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write that returns 0 sets no errno; the caller reads errno after a false, so a
            // definite value goes in here.
            errno = ENOSPC;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Creates a new, empty file in folder named after name; its name goes to
// created.
FileDescriptor createTemporaryBeside(int folder, std::string_view name, std::string& created) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate =
            "." + std::string(name) + "." + std::to_string(random() % 1000000000) + ".tmp";
        // O_EXCL makes the call fail on a name that exists, even a link, so another writer's file
        // is never reused. Only that clash draws a new number; any other error ends the loop with
        // its errno left for the caller.
        const int fd = ::openat(folder, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = std::move(candidate);
            return FileDescriptor(fd);
        }
        if (errno != EEXIST) break;
    }
    return FileDescriptor(-1);
}

StageResult failed(StageStep step, int error) { return {step, error, 0}; }

}  // namespace

FileDescriptor openFolder(const std::filesystem::path& folder) {
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    return FileDescriptor(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string_view describeFileType(mode_t type) {
    switch (type & S_IFMT) {
        case S_IFLNK:
            return "a symbolic link";
        case S_IFDIR:
            return "a folder";
        case S_IFIFO:
            return "a named pipe";
        case S_IFCHR:
        case S_IFBLK:
            return "a device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a regular file";
    }
}

// The source's temporary name is emptied explicitly, since a moved-from string has no guaranteed
// content and the source's destructor would remove the file this object now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})) {}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
}

StageResult StagedFile::stage(int folder, std::string_view name,
                              std::span<const std::uint8_t> bytes) {
    // Must run before folder_ changes: the temporary file of an earlier stage() is removed through
    // the folder it was made in.
    discard();
    folder_ = folder;
    name_ = std::string(name);

    // What is there now is looked at, never opened: a link is not followed,
    // and a pipe or a device cannot block or take the bytes.
    struct stat existing {};
    const bool exists = ::fstatat(folder, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return failed(StageStep::CreateFailed, errno);
    if (exists && !S_ISREG(existing.st_mode)) {
        return {StageStep::NotARegularFile, 0, static_cast<mode_t>(existing.st_mode & S_IFMT)};
    }
    // A rename needs write permission on the folder, not on the file it replaces, so without this
    // test a read-only file would be replaced.
    if (exists && ::faccessat(folder, name_.c_str(), W_OK, 0) != 0) {
        return failed(StageStep::NotWritable, errno);
    }

    FileDescriptor file = createTemporaryBeside(folder, name_, temporary_);
    if (!file.valid()) return failed(StageStep::CreateFailed, errno);

    // Owner first, then permissions: a change of owner may clear the set-user-ID and set-group-ID
    // bits, which fchmod then puts back.
    if (exists) {
        // Keep the replaced file's owner, where allowed (only a privileged
        // process may give a file away), and its permissions.
        [[maybe_unused]] const int owned = ::fchown(file.get(), existing.st_uid, existing.st_gid);
        ::fchmod(file.get(), existing.st_mode & 07777);
    }

    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 || !file.reset()) {
        // Saved before discard(), whose unlinkat may overwrite errno.
        const int error = errno;
        discard();
        return failed(StageStep::WriteFailed, error);
    }
    return {};
}

StageResult StagedFile::commit() {
    // Reached when nothing is staged: before stage(), after a failed one, or on a second commit().
    if (temporary_.empty()) return failed(StageStep::WriteFailed, EINVAL);
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        const int error = errno;
        discard();
        return failed(StageStep::WriteFailed, error);
    }
    // The temporary name is gone after the rename, so the destructor must have nothing left to
    // remove.
    temporary_.clear();
    ::fsync(folder_);  // best effort: the rename has happened
    return {};
}

StageResult replaceFile(int folder, std::string_view name, std::span<const std::uint8_t> bytes) {
    StagedFile file;
    const StageResult staged = file.stage(folder, name, bytes);
    if (!staged.ok()) return staged;
    return file.commit();
}

}  // namespace kestrun::files
