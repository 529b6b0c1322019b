#include "halvorn/device/program_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "halvorn/device/forwarding_record.h"
#include "halvorn/program/program_decoder.h"

namespace halvorn {
namespace {

std::string failure(const std::string& what, const std::filesystem::path& path) {
    return kestrun::withErrno(what + " " + path.string(), errno);
}

Status ioError(const std::string& what, const std::filesystem::path& path) {
    return Status::IoError(failure(what, path));
}

std::string notPlain(const std::filesystem::path& path, mode_t mode) {
    const char* kind = S_ISLNK(mode)                    ? "a symbolic link"
                       : S_ISFIFO(mode)                 ? "a FIFO"
                       : S_ISDIR(mode)                  ? "a folder"
                       : S_ISSOCK(mode)                 ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                        : "something else";
    return path.string() + " is " + kind + ", not a plain file";
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// mkostemp's six letters after a prefix this folder's writers use.
bool isTemporaryName(std::string_view name) {
    constexpr std::size_t kLetters = 6;
    bool known = false;
    for (const std::string& prefix :
         {std::string(".request-1.bin."), std::string(".request-2.bin."),
          std::string(kForwardingRecordName) + "."}) {
        if (name.size() == prefix.size() + kLetters && name.starts_with(prefix)) known = true;
    }
    if (!known) return false;
    for (const char c : name.substr(name.size() - kLetters)) {
        const bool letter =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const Program> ProgramStore::get(Table table) const {
    kestrun::MutexLock lock(&mutex_);
    return programs_[slot(table)];
}

void ProgramStore::put(Table table, std::shared_ptr<const Program> program,
                       const kestrun::Sha256Digest& requestDigest) {
    std::shared_ptr<const Program> old;
    {
        kestrun::MutexLock lock(&mutex_);
        old = std::exchange(programs_[slot(table)], std::move(program));
        digests_[slot(table)] = requestDigest;
    }
    // `old` is released here, outside the lock, if this was its last holder.
}

ProgramStore::Digests ProgramStore::digests() const {
    kestrun::MutexLock lock(&mutex_);
    return digests_;
}

std::filesystem::path StateDir::fileOf(Table table) const {
    return dir_ / (table == Table::Tcp ? "request-1.bin" : "request-2.bin");
}

Status StateDir::prepare() const {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        return ioError("cannot create the state folder", dir_);
    }
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::IoError("the state folder " + dir_.string() + " is not a folder");
    }
    return Status::OK();
}

void StateDir::removeStaleTemporaries() const {
    kestrun::UniqueFd folderFd(
        ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd) {
        if (log_) log_("warning: " + failure("cannot read the state folder", dir_));
        return;
    }
    // fdopendir owns the descriptor from here; the names are collected
    // first so that no removal changes the listing being read.
    DIR* listing = ::fdopendir(folderFd.get());
    if (listing == nullptr) return;
    const int folder = folderFd.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(folder, name.c_str(), 0) == 0) {
            if (log_) log_("removed a stale temporary file " + (dir_ / name).string());
        } else if (errno != ENOENT && log_) {
            log_("warning: " + failure("cannot remove the stale temporary file", dir_ / name));
        }
    }
    ::closedir(listing);
}

Result<StagedFile> StateDir::stage(Table table, std::span<const std::uint8_t> request) const {
    const std::filesystem::path target = fileOf(table);
    std::string temp = (dir_ / ("." + target.filename().string() + ".XXXXXX")).string();
    kestrun::UniqueFd file(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (file.get() < 0) return ioError("cannot create a temporary file in", dir_);
    // From here on the file is the StagedFile's, which removes it unless it
    // is committed.
    StagedFile staged(temp, target, log_);
    if (!writeAll(file.get(), request) || ::fsync(file.get()) != 0 || !file.reset()) {
        return ioError("cannot write", temp);
    }
    return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      log_(std::move(other.log_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        remove();
        temp_ = std::exchange(other.temp_, {});
        target_ = std::move(other.target_);
        log_ = std::move(other.log_);
    }
    return *this;
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() {
    if (temp_.empty()) return;
    if (::unlink(temp_.c_str()) != 0 && errno != ENOENT && log_) {
        log_("warning: " + failure("cannot remove the unused state file", temp_));
    }
    temp_.clear();
}

Status StagedFile::commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        // Still staged: the destructor removes it.
        return ioError("cannot rename the new state file to", target_);
    }
    temp_.clear();
    // The rename itself lasts once the folder's entry is on disk. Past this
    // point the new file is in force; a folder that cannot be synced only
    // leaves the rename to the kernel's own time.
    const std::filesystem::path folder = target_.parent_path();
    kestrun::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if ((fd.get() < 0 || ::fsync(fd.get()) != 0) && log_) {
        log_("warning: " + failure("cannot sync the state folder", folder));
    }
    return Status::OK();
}

Result<std::vector<std::uint8_t>> StateDir::load(Table table) const {
    const std::filesystem::path path = fileOf(table);
    // Looked at before it is opened: a FIFO, a device or a link is never
    // opened, so nothing at this path can make start-up wait.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Status::NotFound(path.string() + " does not exist");
        return ioError("cannot examine", path);
    }
    if (!S_ISREG(st.st_mode)) return Status::Corruption(notPlain(path, st.st_mode));
    // Whatever takes its place in between: opening it neither follows a link
    // nor waits for a FIFO's writer, and it is read only if it is a plain file.
    kestrun::UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return ioError("cannot open", path);
    if (::fstat(file.get(), &st) != 0) return ioError("cannot examine", path);
    if (!S_ISREG(st.st_mode)) return Status::Corruption(notPlain(path, st.st_mode));
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRequestSize) {
        return Status::Corruption(path.string() + " is larger than any program request");
    }
    // One byte more than the largest request tells a file that grew apart.
    std::vector<std::uint8_t> bytes(kMaxRequestSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ioError("cannot read", path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxRequestSize) {
        return Status::Corruption(path.string() + " is larger than any program request");
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace halvorn
