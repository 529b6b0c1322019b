// File access for rule files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/file_lock.h"
#include "files/staged_file.h"
#include "rules/rule_file.h"

namespace kestrun::rules {

namespace {

namespace fs = std::filesystem;
using files::FileDescriptor;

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

// The file a save replaces: a symbolic link is followed, so saving through a
// link updates the file it names instead of replacing the link.
fs::path resolveTarget(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

}  // namespace

WriteResult writeRuleFile(const fs::path& path, const RuleSet& rules) {
    if (path.empty()) return WriteResult::OpenFailed;
    const fs::path target = resolveTarget(path);
    if (target.filename().empty()) return WriteResult::OpenFailed;

    // An existing file must be a plain file we may overwrite: a folder, a
    // device or a read-only file is refused as opening it for writing would
    // be, and never replaced by the rename.
    const FileDescriptor folder = files::openFolder(target.parent_path());
    if (!folder.valid()) return WriteResult::OpenFailed;
    const files::StageResult result =
        files::replaceFile(folder.get(), target.filename().string(), encodeRuleFile(rules));
    switch (result.step) {
        case files::StageStep::Done:
            return WriteResult::Ok;
        case files::StageStep::NotARegularFile:
        case files::StageStep::NotWritable:
        case files::StageStep::CreateFailed:
            return WriteResult::OpenFailed;
        case files::StageStep::WriteFailed:
            return WriteResult::WriteFailed;
    }
    return WriteResult::WriteFailed;
}

RuleFileLock::RuleFileLock() = default;
RuleFileLock::RuleFileLock(RuleFileLock&&) noexcept = default;
RuleFileLock& RuleFileLock::operator=(RuleFileLock&&) noexcept = default;
RuleFileLock::~RuleFileLock() = default;

LockResult RuleFileLock::lock(const fs::path& path, std::chrono::milliseconds wait) {
    lock_.reset();
    error_ = 0;
    const fs::path target = resolveTarget(path);
    const std::string name = target.filename().string();
    lockPath_ = target.parent_path() / files::lockFileName(name);
    if (name.empty()) {
        error_ = EINVAL;
        return LockResult::OpenFailed;
    }
    const FileDescriptor folder = files::openFolder(target.parent_path());
    if (!folder.valid()) {
        error_ = errno;
        return LockResult::OpenFailed;
    }
    auto taken = std::make_unique<files::FileLock>();
    const files::LockResult result = taken->lock(folder.get(), name, wait);
    switch (result.step) {
        case files::LockStep::Held:
            lock_ = std::move(taken);
            return LockResult::Held;
        case files::LockStep::Busy:
            return LockResult::Busy;
        case files::LockStep::OpenFailed:
            break;
    }
    error_ = result.error;
    return LockResult::OpenFailed;
}

WriteResult saveRuleFile(const fs::path& path, const RuleSet& rules,
                         std::chrono::milliseconds wait) {
    if (path.empty()) return WriteResult::OpenFailed;
    RuleFileLock lock;
    switch (lock.lock(path, wait)) {
        case LockResult::Held:
            return writeRuleFile(path, rules);
        case LockResult::Busy:
            return WriteResult::Busy;
        case LockResult::OpenFailed:
            break;
    }
    return WriteResult::OpenFailed;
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
