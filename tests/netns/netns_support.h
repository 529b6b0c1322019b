// Two network namespaces joined by a veth pair, for tests that send real
// traffic through halvornd's nft backend.
//
// "host" is the computer Kestrun runs on (halvornd runs there): 198.18.0.2 and
// 2001:2::2 on its veth. "remote" is the other end: 198.18.0.1 and 2001:2::1.
// Both have their loopback up. Names carry the test program's pid and a
// counter, so parallel tests never meet; the destructor deletes both
// namespaces (and with them the veth pair) on every path.
//
// missingForNetns() says why such tests cannot run here (not root, no
// CAP_NET_ADMIN, no `ip` or `nft`, namespaces or nftables refused), empty
// when they can; tests skip with that reason.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/processes.h"

namespace kestrun::testing {

inline constexpr const char* kHostAddress = "198.18.0.2";
inline constexpr const char* kRemoteAddress = "198.18.0.1";
inline constexpr const char* kHostAddress6 = "2001:2::2";
inline constexpr const char* kRemoteAddress6 = "2001:2::1";

inline std::string firstExisting(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

inline const std::string& ipTool() {
    static const std::string path =
        firstExisting({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    return path;
}
inline const std::string& nftTool() {
    static const std::string path =
        firstExisting({"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"});
    return path;
}

// Runs `ip ARGS...`; a failure fails the test with what ip said.
inline bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramResult r = runProgram(argv);
    if (r.exitCode != 0) {
        std::string joined;
        for (const std::string& a : args) joined += " " + a;
        ADD_FAILURE() << "ip" << joined << ": " << r.err;
    }
    return r.exitCode == 0;
}

inline std::string uniqueNamespaceName(const std::string& role) {
    static int counter = 0;
    return "kestrun-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + role;
}

// argv that runs the program inside the namespace.
inline std::vector<std::string> inNamespace(const std::string& name,
                                            std::vector<std::string> argv) {
    argv.insert(argv.begin(), {ipTool(), "netns", "exec", name});
    return argv;
}

// Runs `nft ARGS...` inside the namespace.
inline ProgramResult nftIn(const std::string& ns, const std::vector<std::string>& args) {
    std::vector<std::string> argv{nftTool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(inNamespace(ns, argv));
}

// Runs an nft buffer inside the namespace as one transaction (`nft -f`), from
// a file in `folder`.
inline ProgramResult nftBufferIn(const std::string& ns, const std::string& buffer,
                                 const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "buffer.nft";
    std::ofstream(file) << buffer;
    return nftIn(ns, {"-f", file.string()});
}

inline bool hasNetAdmin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> 12 & 1) != 0;  // CAP_NET_ADMIN
        }
    }
    return false;
}

inline std::string missingForNetns() {
    static const std::string reason = []() -> std::string {
        if (::geteuid() != 0) return "needs root (network namespaces and nftables)";
        if (!hasNetAdmin()) return "needs CAP_NET_ADMIN";
        if (ipTool().empty()) return "needs iproute2's ip";
        if (nftTool().empty()) return "needs nftables' nft";
        const std::string name = uniqueNamespaceName("probe");
        const ProgramResult made = runProgram({ipTool(), "netns", "add", name});
        if (made.exitCode != 0) return "cannot create a network namespace: " + made.err;
        const ProgramResult nft =
            runProgram(inNamespace(name, {nftTool(), "add", "table", "inet", "kestrun_probe"}));
        runProgram({ipTool(), "netns", "delete", name});
        if (nft.exitCode != 0) return "nftables is refused in a network namespace: " + nft.err;
        return {};
    }();
    return reason;
}

class NamespacePair {
  public:
    NamespacePair() : host_(uniqueNamespaceName("host")), remote_(uniqueNamespaceName("remote")) {
        made_ = ip({"netns", "add", host_}) && ip({"netns", "add", remote_});
        // Interface names are per namespace, so they need not be unique.
        made_ = made_ && ip({"link", "add", "veth-k", "netns", host_, "type", "veth", "peer",
                             "name", "veth-k", "netns", remote_});
        for (const auto& [ns, v4, v6] : {std::tuple{host_, kHostAddress, kHostAddress6},
                                         std::tuple{remote_, kRemoteAddress, kRemoteAddress6}}) {
            made_ =
                made_ && ip({"-n", ns, "link", "set", "lo", "up"}) &&
                ip({"-n", ns, "addr", "add", std::string(v4) + "/24", "dev", "veth-k"}) &&
                ip({"-n", ns, "addr", "add", std::string(v6) + "/64", "dev", "veth-k", "nodad"}) &&
                ip({"-n", ns, "link", "set", "veth-k", "up"});
        }
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;
    ~NamespacePair() {
        for (const std::string& ns : {host_, remote_})
            runProgram({ipTool(), "netns", "delete", ns});
    }

    bool made() const { return made_; }
    const std::string& host() const { return host_; }
    const std::string& remote() const { return remote_; }

  private:
    std::string host_;
    std::string remote_;
    bool made_ = false;
};

// A listing without halvornd's connection counts (`table inet
// halvorn_counts`), which change with every connection and expire by
// themselves: what stays of the rules.
inline std::string withoutCounts(std::string listing) {
    const std::size_t at = listing.find("table inet halvorn_counts {\n");
    if (at == std::string::npos) return listing;
    const std::size_t end = listing.find("\n}\n", at);
    listing.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
    return listing;
}

// The pid of whoever serves the socket, from its credentials.
inline pid_t servingPid(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    pid_t pid = 0;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) pid = cred.pid;
    }
    if (fd >= 0) ::close(fd);
    return pid;
}

// The calling thread in the named namespace until destruction.
class ThreadInNamespace {
  public:
    explicit ThreadInNamespace(const std::string& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~ThreadInNamespace() {
        if (entered_) {
            EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
        }
        if (home_ >= 0) ::close(home_);
    }
    bool entered() const { return entered_; }

  private:
    int home_ = -1;
    bool entered_ = false;
};

// halvornd --backend nft inside a namespace, until stop() or destruction.
// KESTRUN_HALVORND_WRAPPER, split at spaces: a program the daemon is run
// under (scripts/valgrind-netns sets it to valgrind and its options).
inline std::vector<std::string> halvorndWrapper() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("KESTRUN_HALVORND_WRAPPER");
    std::istringstream text(wrapper != nullptr ? wrapper : "");
    for (std::string word; text >> word;) words.push_back(word);
    return words;
}

class NftDaemon {
  public:
    NftDaemon(const std::string& ns, const std::filesystem::path& deviceDir,
              const std::filesystem::path& stateDir, std::vector<std::string> options = {})
        : socket_(deviceDir / "Halvorn") {
        std::vector<std::string> argv = halvorndWrapper();
        // A wrapped daemon is slower to come up.
        const int tries = argv.empty() ? 500 : 6000;
        argv.insert(argv.end(), {HALVORND_PATH, "--backend", "nft", "--device-dir",
                                 deviceDir.string(), "--state-dir", stateDir.string()});
        argv.insert(argv.end(), options.begin(), options.end());
        program_ = std::make_unique<RunningProgram>(inNamespace(ns, argv));
        for (int i = 0; i < tries && !socketAnswers(socket_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        up_ = socketAnswers(socket_);
        EXPECT_TRUE(up_) << "halvornd did not come up in " << ns;
    }

    bool up() const { return up_; }
    pid_t pid() const { return servingPid(socket_); }

    // SIGTERM, or another signal; the exit code, or -1.
    int stop(int signal = SIGTERM) {
        if (!program_) return -1;
        const int code = program_->signalAndWait(signal);
        log_ = program_->err();
        program_.reset();
        return code;
    }
    // What it logged; complete after stop().
    const std::string& log() const { return log_; }

  private:
    std::filesystem::path socket_;
    std::unique_ptr<RunningProgram> program_;
    std::string log_;
    bool up_ = false;
};

}  // namespace kestrun::testing
