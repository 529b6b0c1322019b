#include "halvorn/device/forwarding_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "common/errno_text.h"
#include "common/unique_fd.h"

namespace halvorn {
namespace {

// A record names a few dozen interfaces at most; anything far larger is not one.
constexpr off_t kRecordMax = 256 * 1024;

const char* familyWord(bool ipv6) { return ipv6 ? "ipv6" : "ipv4"; }

std::string errnoText(const std::string& what, const std::filesystem::path& path) {
    return kestrun::withErrno(what + " " + path.string(), errno);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The first byte of a /proc/sys file.
std::optional<bool> readSwitch(const std::filesystem::path& path) {
    const kestrun::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char value = 0;
    const ssize_t n = ::read(fd.get(), &value, 1);
    if (n != 1) return std::nullopt;
    return value != '0';
}

Status writeSwitch(const std::filesystem::path& path, bool on) {
    kestrun::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Status::NotFound(path.string() + " is gone");
        return Status::Refused(errnoText("cannot open", path));
    }
    const char value = on ? '1' : '0';
    const ssize_t n = ::write(fd.get(), &value, 1);
    const int error = errno;
    fd.reset();
    if (n != 1) {
        errno = error;
        return Status::Refused(errnoText("cannot write", path));
    }
    return Status::OK();
}

}  // namespace

std::string recordText(const ForwardingRecord& record) {
    std::string text =
        "# halvornd switched these forwarding switches on; it switches them off again,\n"
        "# and puts each interface's own switch back as listed, once no rule needs them\n";
    for (const bool ipv6 : {false, true}) {
        const FamilyRecord& family = record.of(ipv6);
        if (!family.switchedOn) continue;
        text += std::string(familyWord(ipv6)) + " on\n";
        for (const auto& [name, on] : family.interfaces)
            text += std::string(familyWord(ipv6)) + " interface " + name + (on ? " 1\n" : " 0\n");
    }
    return text;
}

Result<ForwardingRecord> parseRecord(const std::string& text) {
    ForwardingRecord record;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string family, what, name, value, extra;
        words >> family >> what;
        const auto bad = [&]() {
            return Status::Corruption("line " + std::to_string(number) +
                                      " is not a record: " + line.substr(0, 80));
        };
        if (family != "ipv4" && family != "ipv6") return bad();
        FamilyRecord& entry = record.of(family == "ipv6");
        if (what == "on") {
            if (words >> extra) return bad();
            entry.switchedOn = true;
            continue;
        }
        if (what != "interface" || !(words >> name >> value) || (words >> extra) ||
            (value != "0" && value != "1") || !entry.switchedOn)
            return bad();
        entry.interfaces.emplace_back(name, value == "1");
    }
    return record;
}

Result<ForwardingRecord> loadForwardingRecord(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / kForwardingRecordName;
    kestrun::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return ForwardingRecord{};
        return Status::Corruption(errnoText("cannot open", path));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kRecordMax)
        return Status::Corruption(path.string() + " is not a plain file of a record's size");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    fd.reset();
    text.resize(done);
    Result<ForwardingRecord> parsed = parseRecord(text);
    if (!parsed.ok()) return Status::Corruption(path.string() + ": " + parsed.status().message());
    return parsed;
}

Status saveForwardingRecord(const std::filesystem::path& dir, const ForwardingRecord& record) {
    const std::filesystem::path path = dir / kForwardingRecordName;
    if (record.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Status::IoError(errnoText("cannot remove", path));
    } else {
        std::string temp = (dir / (std::string(kForwardingRecordName) + ".XXXXXX")).string();
        kestrun::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
        if (!fd) return Status::IoError(errnoText("cannot write a new record in", dir));
        const std::string text = recordText(record);
        const bool written =
            ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
        const int error = errno;
        fd.reset();
        if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
            const int failure = written ? errno : error;
            ::unlink(temp.c_str());
            errno = failure;
            return Status::IoError(errnoText("cannot write", path));
        }
    }
    // The rename (or the removal) lasts once the folder is synced.
    const kestrun::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return Status::OK();
}

std::filesystem::path ForwardingSwitches::globalPath(bool ipv6) const {
    return ipv6 ? root_ / "net/ipv6/conf/all/forwarding" : root_ / "net/ipv4/ip_forward";
}

std::filesystem::path ForwardingSwitches::confDir(bool ipv6) const {
    return root_ / (ipv6 ? "net/ipv6/conf" : "net/ipv4/conf");
}

std::optional<bool> ForwardingSwitches::read(bool ipv6) const {
    return readSwitch(globalPath(ipv6));
}

Status ForwardingSwitches::write(bool ipv6, bool on) const {
    return writeSwitch(globalPath(ipv6), on);
}

std::vector<InterfaceSwitch> ForwardingSwitches::interfaces(bool ipv6) const {
    std::vector<InterfaceSwitch> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(confDir(ipv6), error)) {
        const std::string name = entry.path().filename().string();
        if (name == "all") continue;
        if (const std::optional<bool> on = readSwitch(entry.path() / "forwarding"))
            found.emplace_back(name, *on);
    }
    std::sort(found.begin(), found.end());
    return found;
}

Status ForwardingSwitches::writeInterface(bool ipv6, const std::string& name, bool on) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return Status::NotFound("no interface " + name);
    return writeSwitch(confDir(ipv6) / name / "forwarding", on);
}

Status ForwardingSwitches::restore(bool ipv6, const FamilyRecord& before) const {
    if (Status off = write(ipv6, false); !off.ok()) return off;
    for (const auto& [name, on] : before.interfaces) {
        if (!on) continue;
        const Status back = writeInterface(ipv6, name, true);
        if (!back.ok() && back.code() != Status::Code::NotFound) return back;
    }
    return Status::OK();
}

}  // namespace halvorn
