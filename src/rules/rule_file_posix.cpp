// File access for rule files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Keeps a copy of every byte the reader takes from another source.
class RecordingSource final : public ByteSource {
  public:
    RecordingSource(ByteSource& source, std::vector<std::uint8_t>& copy)
        : source_(source), copy_(copy) {}

    std::optional<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::optional<std::size_t> n = source_.read(out);
        if (n) {
            copy_.insert(copy_.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        return n;
    }

    std::optional<std::uint64_t> remaining() const override { return source_.remaining(); }

  private:
    ByteSource& source_;
    std::vector<std::uint8_t>& copy_;
};

// Opens a rule file to read: without blocking, so a named pipe with no writer
// cannot hang the caller (reads block again once it is open); a folder is
// refused. errno says why on failure.
FileDescriptor openToRead(const fs::path& path, struct stat& st) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return file;
    if (::fstat(file.get(), &st) != 0) return FileDescriptor();
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return FileDescriptor();
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// Reads path into rules, through record when given.
LoadResult loadInto(const fs::path& path, RuleSet& rules, std::vector<std::uint8_t>* record) {
    if (path.empty()) return LoadResult::NoPath;
    struct stat st {};
    const FileDescriptor file = openToRead(path, st);
    if (!file.valid()) return LoadResult::OpenFailed;

    FileSource fileSource(file.get());
    LoadedRules loaded;
    LoadResult result;
    std::vector<std::uint8_t> copy;
    if (record != nullptr) {
        RecordingSource recording(fileSource, copy);
        result = readRuleFile(recording, loaded);
    } else {
        result = readRuleFile(fileSource, loaded);
    }
    if (result != LoadResult::Ok) return result;

    rules = std::move(loaded.rules);
    setNextRuleId(loaded.nextRuleId);
    if (record != nullptr) *record = std::move(copy);
    return LoadResult::Ok;
}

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
    return loadInto(path, rules, nullptr);
}

LoadResult loadRuleFile(const fs::path& path, RuleSet& rules,
                        std::vector<std::uint8_t>& bytesRead) {
    // The copy grows inside the reader's reads, so memory that runs out for
    // it fails the load as the reader's own allocations do (OutOfMemory).
    return loadInto(path, rules, &bytesRead);
}

FileComparison compareWithFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    const FileDescriptor file = openToRead(path, st);
    if (!file.valid()) {
        if (errno == ENOENT) return FileComparison::Missing;
        if (errno == EISDIR) return FileComparison::NotAFile;
        return FileComparison::Changed;
    }
    if (!S_ISREG(st.st_mode)) return FileComparison::NotAFile;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return FileComparison::Changed;
    }
    // Read in chunks, one byte past the size the bytes have, so that a file
    // that grew after the fstat is seen to differ.
    std::array<std::uint8_t, 64 * 1024> chunk{};
    std::size_t at = 0;
    for (;;) {
        const std::size_t want = std::min(chunk.size(), bytes.size() - at + 1);
        const ssize_t n = ::read(file.get(), chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileComparison::Changed;
        }
        if (n == 0) break;
        const auto got = static_cast<std::size_t>(n);
        if (got > bytes.size() - at ||
            !std::equal(chunk.begin(), chunk.begin() + n, bytes.begin() + at)) {
            return FileComparison::Changed;
        }
        at += got;
    }
    return at == bytes.size() ? FileComparison::Same : FileComparison::Changed;
}

}  // namespace kestrun::rules
