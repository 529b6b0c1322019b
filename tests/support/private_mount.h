// A small disk of its own for one test: a tmpfs mounted in a mount namespace
// of its own, so that nothing outside it ever sees the disk.
//
// mountPrivateTmpfs moves the calling thread to such a namespace and mounts
// the disk there; the thread stays in it. inPrivateTmpfs does it in a child
// process instead, and the disk goes away with the child: it runs `body` in
// that child with the tmpfs mounted on `where` (an existing, empty folder)
// and returns the text the body returned. The body may not use test
// assertions (they would not reach the test); it describes what it saw in
// its text, for the test to compare. Mounting needs root (CAP_SYS_ADMIN);
// without it, or where mount namespaces are not allowed, the result says
// why, for the test to skip.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kestrun::testing {

// Moves the calling thread to a mount namespace of its own and mounts a tmpfs
// of `bytes` on `where` (an existing, empty folder) there. Empty when it did;
// else why not.
inline std::string mountPrivateTmpfs(const std::filesystem::path& where, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    return {};
}

struct PrivateMountRun {
    std::string skipReason;  // not empty: the body did not run
    std::string report;      // what the body returned
};

inline PrivateMountRun inPrivateTmpfs(const std::filesystem::path& where, std::size_t bytes,
                                      const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) return {"cannot make a pipe", {}};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        const std::string failed = mountPrivateTmpfs(where, bytes);
        const std::string text = failed.empty() ? "R" + body() : "S" + failed;
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(channel[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (text.empty()) return {"the child ended without a word", {}};
    if (text[0] == 'S') return {text.substr(1), {}};
    return {{}, text.substr(1)};
}

// In the disk's namespace: makes the tmpfs on `where` read-only. False when
// it cannot.
inline bool remountReadOnly(const std::filesystem::path& where) {
    return ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
}

// In the disk's namespace: fills the disk holding `file` up with it, then
// gives back `spare` bytes of it. False when the disk did not fill.
inline bool fillUp(const std::filesystem::path& file, std::size_t spare = 0) {
    std::ofstream out(file, std::ios::binary);
    const std::vector<char> page(4096, 'x');
    std::size_t written = 0;
    for (int i = 0; i < 100000 && out.write(page.data(), page.size()); ++i) {
        out.flush();
        if (!out) break;
        written += page.size();
    }
    out.close();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return false;
    if (spare > 0) std::filesystem::resize_file(file, size > spare ? size - spare : 0, ec);
    return !ec && written < 100000u * page.size();
}

}  // namespace kestrun::testing
