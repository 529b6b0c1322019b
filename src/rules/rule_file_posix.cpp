// File access for rule files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "rules/rule_file.h"

namespace kestrun::rules {

namespace {

namespace fs = std::filesystem;

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (it can report a
    // delayed write error).
    bool reset() {
        if (fd_ < 0) return true;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

  private:
    int fd_;
};

class FileSource final : public ByteSource {
  public:
    explicit FileSource(int fd) : fd_(fd) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
            remaining_ = static_cast<std::uint64_t>(st.st_size);
        }
    }

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            ssize_t n = ::read(fd_, out.data(), out.size());
            if (n >= 0) {
                if (remaining_) {
                    *remaining_ -= std::min(*remaining_, static_cast<std::uint64_t>(n));
                }
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) return std::nullopt;
        }
    }

    std::optional<std::uint64_t> remaining() const override { return remaining_; }

  private:
    int fd_;
    std::optional<std::uint64_t> remaining_;
};

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The file a save replaces: a symbolic link is followed, so saving through a
// link updates the file it names instead of replacing the link.
fs::path resolveTarget(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

// Creates a new, empty file beside target, named after it.
FileDescriptor createTemporaryBeside(const fs::path& target, fs::path& created) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = folder / ("." + target.filename().string() + "." +
                                       std::to_string(random() % 1000000000) + ".tmp");
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = candidate;
            return FileDescriptor(fd);
        }
        if (errno != EEXIST) break;
    }
    return FileDescriptor(-1);
}

void syncFolderOf(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());  // best effort: the rename has happened
}

}  // namespace

WriteResult writeRuleFile(const fs::path& path, const RuleSet& rules) {
    if (path.empty()) return WriteResult::OpenFailed;
    const fs::path target = resolveTarget(path);

    // An existing file must be a plain file we may overwrite: a folder, a
    // device or a read-only file is refused as opening it for writing would
    // be, and never replaced by the rename.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && (!S_ISREG(existing.st_mode) || ::access(target.c_str(), W_OK) != 0)) {
        return WriteResult::OpenFailed;
    }

    fs::path temporary;
    FileDescriptor file = createTemporaryBeside(target, temporary);
    if (!file.valid()) return WriteResult::OpenFailed;

    auto fail = [&] {
        file.reset();
        ::unlink(temporary.c_str());
        return WriteResult::WriteFailed;
    };

    if (exists) {
        // Keep the replaced file's owner, where allowed (only a privileged
        // process may give a file away), and its permissions.
        [[maybe_unused]] int owned = ::fchown(file.get(), existing.st_uid, existing.st_gid);
        ::fchmod(file.get(), existing.st_mode & 07777);
    }

    const std::vector<std::uint8_t> bytes = encodeRuleFile(rules);
    if (!writeAll(file.get(), bytes)) return fail();
    if (::fsync(file.get()) != 0) return fail();
    if (!file.reset()) return fail();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail();
    syncFolderOf(target);
    return WriteResult::Ok;
}

LoadResult loadRuleFile(const fs::path& path, RuleSet& rules) {
    if (path.empty()) return LoadResult::NoPath;
    // Opened without blocking, so a named pipe with no writer cannot hang the
    // caller; reads block again once it is open.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return LoadResult::OpenFailed;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) return LoadResult::OpenFailed;
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);

    FileSource source(file.get());
    LoadedRules loaded;
    LoadResult result = readRuleFile(source, loaded);
    if (result != LoadResult::Ok) return result;

    rules = std::move(loaded.rules);
    setNextRuleId(loaded.nextRuleId);
    return LoadResult::Ok;
}

}  // namespace kestrun::rules
