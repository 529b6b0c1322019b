// The HTTP end of bench/forwarding's connection-rate measurement: answers
// every request with a two-byte body and closes the connection, so each
// request the load generator makes is one new TCP connection.
//
//   forwarding_responder PORT THREADS
//
// Each thread has its own SO_REUSEPORT listener and epoll loop, so the
// responder is never what limits the rate. Ends after an hour.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr auto kLifetime = std::chrono::hours(1);

int listener(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("forwarding_responder: bind");
        std::exit(1);
    }
    return fd;
}

void serve(int listenFd, std::chrono::steady_clock::time_point end) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
    epoll_event events[256];
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
        const int n = ::epoll_wait(ep, events, 256, 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listenFd) {
                while (true) {
                    const int client =
                        ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (client < 0) break;
                    epoll_event c{};
                    c.events = EPOLLIN | EPOLLRDHUP;
                    c.data.fd = client;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, client, &c);
                }
                continue;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // One request per connection; its end is all that is waited for.
            if (got > 0 && std::string(buffer, static_cast<std::size_t>(got)).find("\r\n\r\n") ==
                               std::string::npos)
                continue;
            if (got > 0) [[maybe_unused]]
                const ssize_t sent = ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: forwarding_responder PORT THREADS\n");
        return 2;
    }
    const unsigned port = static_cast<unsigned>(std::atoi(argv[1]));
    const int threads = std::atoi(argv[2]);
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        const int fd = listener(port);
        pool.emplace_back([fd, end] { serve(fd, end); });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (std::thread& t : pool) t.join();
    return 0;
}
