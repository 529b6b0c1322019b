#include "halvorn/program_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "halvorn/program_decoder.h"

namespace halvorn {
namespace {

std::string failure(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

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

}  // namespace

std::shared_ptr<const Program> ProgramStore::get(Table table) const {
    std::lock_guard lock(mutex_);
    return programs_[slot(table)];
}

void ProgramStore::put(Table table, std::shared_ptr<const Program> program) {
    std::shared_ptr<const Program> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(programs_[slot(table)], std::move(program));
    }
    // `old` is released here, outside the lock, if this was its last holder.
}

std::filesystem::path StateDir::fileOf(Table table) const {
    return dir_ / (table == Table::Tcp ? "request-1.bin" : "request-2.bin");
}

bool StateDir::prepare(std::string* error) const {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = failure("cannot create the state folder", dir_);
        return false;
    }
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "the state folder " + dir_.string() + " is not a folder";
        return false;
    }
    return true;
}

std::optional<StagedFile> StateDir::stage(Table table, std::span<const std::uint8_t> request,
                                          std::string* error) const {
    const std::filesystem::path target = fileOf(table);
    std::string temp = (dir_ / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd file(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (file.get() < 0) {
        *error = failure("cannot create a temporary file in", dir_);
        return std::nullopt;
    }
    if (!writeAll(file.get(), request) || ::fsync(file.get()) != 0 ||
        ::close(file.release()) != 0) {
        *error = failure("cannot write", temp);
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    return std::optional<StagedFile>(std::in_place, std::filesystem::path(temp), target);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_ = std::exchange(other.temp_, {});
        target_ = std::move(other.target_);
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::commit(std::string* error) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        *error = failure("cannot rename the new state file to", target_);
        return false;  // the destructor removes it
    }
    temp_.clear();
    // The rename itself lasts once the folder's entry is on disk.
    Fd folder(::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return true;
}

std::optional<std::vector<std::uint8_t>> StateDir::load(Table table, std::string* error) const {
    const std::filesystem::path path = fileOf(table);
    error->clear();
    // Looked at before it is opened: a FIFO, a device or a link is never
    // opened, so nothing at this path can make start-up wait.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) *error = failure("cannot examine", path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = notPlain(path, st.st_mode);
        return std::nullopt;
    }
    // Whatever takes its place in between: opening it neither follows a link
    // nor waits for a FIFO's writer, and it is read only if it is a plain file.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        *error = failure("cannot open", path);
        return std::nullopt;
    }
    if (::fstat(file.get(), &st) != 0) {
        *error = failure("cannot examine", path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = notPlain(path, st.st_mode);
        return std::nullopt;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRequestSize) {
        *error = path.string() + " is larger than any program request";
        return std::nullopt;
    }
    // One byte more than the largest request tells a file that grew apart.
    std::vector<std::uint8_t> bytes(kMaxRequestSize + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = failure("cannot read", path);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxRequestSize) {
        *error = path.string() + " is larger than any program request";
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace halvorn
