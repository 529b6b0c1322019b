// Programs run from tests: a command with its output, and halvornd serving a
// folder for the length of a test. No shell is involved, so paths with any
// characters are passed as they are. Every process started here is ended by
// its own id.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrun::testing {

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

namespace detail {

// The child's environment: ours, with the given NAME=VALUE entries in place
// of any of the same name.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : overrides) replaced |= o.substr(0, o.find('=')) == name;
        if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    return entries;
}

// What a test does in the child between fork and exec (set a limit, a
// signal's disposition): a plain function, as little may run there.
using ChildSetup = void (*)();

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int outFd, int errFd, ChildSetup setup = nullptr) {
    std::vector<std::string> entries = environmentWith(env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test program that dies takes its children with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(outFd >= 0 ? outFd : devNull, 1);
        ::dup2(errFd >= 0 ? errFd : devNull, 2);
        if (setup != nullptr) setup();
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace detail

// A program left running while the test talks to it: what it prints is
// collected as it comes; the destructor kills it if it is still running.
class RunningProgram {
  public:
    explicit RunningProgram(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env = {},
                            detail::ChildSetup setup = nullptr) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return;
        }
        pid_ = detail::spawn(argv, env, outPipe[1], errPipe[1], setup);
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        fds_[0] = outPipe[0];
        fds_[1] = errPipe[0];
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Collects output until standard output holds `text`; false when the
    // program closed it first or `limit` passed.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitForText(out_, text, limit);
    }

    // The same for standard error.
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitForText(err_, text, limit);
    }

    // Sends the signal and returns at once.
    void signal(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }

    // Sends the signal, collects the rest of the output and waits for the
    // end. The exit code, or -1 when it did not exit within `limit`
    // (it is killed then) or not normally.
    int signalAndWait(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (pid_ > 0) ::kill(pid_, signal);
        return waitForExit(limit);
    }

    int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (collect(deadline)) {
        }
        if (pid_ <= 0) return -1;
        int status = 0;
        if (fds_[0] >= 0 || fds_[1] >= 0) {
            ::kill(pid_, SIGKILL);  // still printing at the deadline
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
            return -1;
        }
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what is there within the deadline; false once both pipes are
    // closed or the deadline has passed.
    bool collect(std::chrono::steady_clock::time_point deadline) {
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        std::string* sinks[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds_[i]);
                fds_[i] = -1;
            }
        }
        return true;
    }

    // Collects output until `collected` (out_ or err_) holds `text`.
    bool waitForText(const std::string& collected, const std::string& text,
                     std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (collected.find(text) == std::string::npos) {
            if (!collect(deadline)) return collected.find(text) != std::string::npos;
        }
        return true;
    }

    pid_t pid_ = 0;
    int fds_[2] = {-1, -1};
    std::string out_;
    std::string err_;
};

// Runs a program to its end (at most a minute) and collects what it printed.
inline ProgramResult runProgram(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {},
                                detail::ChildSetup setup = nullptr) {
    RunningProgram program(argv, env, setup);
    ProgramResult result;
    result.exitCode = program.waitForExit(std::chrono::seconds(60));
    result.out = program.out();
    result.err = program.err();
    return result;
}

// Whether something accepts connections on the socket at path.
inline bool socketAnswers(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd < 0 || name.size() >= sizeof address.sun_path) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// halvornd serving DIR/Halvorn from construction until stop() or destruction.
class Daemon {
  public:
    Daemon(const std::string& program, const std::filesystem::path& deviceDir,
           std::vector<std::string> options = {})
        : socket_(deviceDir / "Halvorn") {
        std::vector<std::string> argv{program, "--backend", "sim", "--device-dir",
                                      deviceDir.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        pid_ = detail::spawn(argv, {}, -1, -1);
        for (int i = 0; i < 500 && !socketAnswers(socket_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(socketAnswers(socket_)) << "halvornd did not come up at " << socket_;
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { stop(); }

    pid_t pid() const { return pid_; }

    // Asks it to end and waits (at most 10 s, then kills it). Its exit code,
    // or -1 when it did not exit normally.
    int stop() {
        if (pid_ <= 0) return exitCode_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = 0;
                return exitCode_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        ADD_FAILURE() << "halvornd did not end within 10 s of SIGTERM";
        return exitCode_;
    }

  private:
    std::filesystem::path socket_;
    pid_t pid_ = 0;
    int exitCode_ = -1;
};

}  // namespace kestrun::testing
