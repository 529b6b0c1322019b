// The two ends of the forwarding tests' connections, run inside a network
// namespace with `ip netns exec`.
//
//   netns_probe listen NAME PORT...
//     TCP and UDP, IPv4 and IPv6, on every PORT; each connection or datagram
//     is answered "NAME PORT\n" with the port it arrived on, so the asking
//     side learns where its connection landed. Prints "ready" once every
//     socket is bound; ends by itself after five minutes.
//   netns_probe listen-peer NAME PORT...
//     the same, but a TCP connection is answered "NAME PORT from ADDRESS\n"
//     with the address it came from, as this end sees it.
//   netns_probe ask tcp|udp ADDRESS PORT [DSTOPTS]
//     one connection (or datagram, tried three times); prints the answer line,
//     or "none" and exits 1 when none came within two seconds. With DSTOPTS
//     (an IPv6 ADDRESS only), its packets carry a destination options header
//     of that many bytes (a multiple of 8, 8 to 2048), set with
//     setsockopt(IPV6_DSTOPTS) as any program may.
//   netns_probe ask-from SOURCE tcp|udp ADDRESS PORT
//     the same from the address SOURCE of this namespace.
//   netns_probe burst ADDRESS PORT COUNT
//     COUNT TCP connections one after another, each given up once it is
//     answered (accepted or refused) or after two seconds; prints
//     "answered N".
//
// UDP answers leave from the address the datagram arrived at (IP_PKTINFO), so
// conntrack matches them to a translated connection and undoes the
// translation on their way back.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr auto kLifetime = std::chrono::minutes(5);
constexpr int kAnswerWaitMs = 2000;

// One bound socket. A port given to listen gets four of these, for TCP and UDP over IPv4 and IPv6,
// so ports 80 and 81 make eight.
struct Listener {
    int fd;
    bool tcp;
    bool v6;
    unsigned port;
};

// Returns a socket bound to the wildcard address, already listening when it is a stream socket, or
// -1 with nothing left open. The wildcard lets it answer on whichever local address a translated
// packet ends up at.
int bound(int family, int type, unsigned port) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The listening side closes TCP connections first, so they linger in TIME_WAIT here;
    // SO_REUSEADDR lets a later run bind the same port regardless.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    // IPV6_V6ONLY keeps the IPv6 wildcard from covering IPv4 too, which would clash with the
    // separate IPv4 socket on the same port. The packet info option makes recvmsg report the
    // address each datagram was sent to.
    if (family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Answers one datagram from the address it was sent to.
void answerDatagram(const Listener& l, const std::string& answer) {
    char data[512];
    sockaddr_storage from{};
    char control[256];
    iovec in{data, sizeof data};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &in;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Poll can report a datagram that the kernel then drops, for instance over a bad checksum.
    // MSG_DONTWAIT returns in that case instead of stalling the other sockets.
    if (::recvmsg(l.fd, &message, MSG_DONTWAIT) < 0) return;
    char replyControl[256] = {};
    msghdr reply{};
    iovec out{const_cast<char*>(answer.data()), answer.size()};
    reply.msg_name = &from;
    // recvmsg has replaced the buffer size with the sender's real address length, which differs
    // between IPv4 and IPv6.
    reply.msg_namelen = message.msg_namelen;
    reply.msg_iov = &out;
    reply.msg_iovlen = 1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO;
        const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO;
        if (!v4 && !v6) continue;
        const std::size_t size = v4 ? sizeof(in_pktinfo) : sizeof(in6_pktinfo);
        // Control data is attached only once packet info is found; without it the kernel picks the
        // source address itself.
        reply.msg_control = replyControl;
        // The length has to be set before CMSG_FIRSTHDR, which returns null when the buffer is too
        // short for a header. CMSG_SPACE includes trailing padding and CMSG_LEN does not: on
        // 64-bit Linux the 12 bytes of in_pktinfo give 32 and 28.
        reply.msg_controllen = CMSG_SPACE(size);
        cmsghdr* r = CMSG_FIRSTHDR(&reply);
        r->cmsg_level = c->cmsg_level;
        r->cmsg_type = c->cmsg_type;
        r->cmsg_len = CMSG_LEN(size);
        if (v4) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // On receipt ipi_addr holds the datagram's destination, while on sending the kernel
            // takes the source from ipi_spec_dst, so the address has to be moved across.
            info.ipi_spec_dst = info.ipi_addr;
            // Index 0 leaves the outgoing interface to routing instead of pinning it to the one
            // the datagram came in on.
            info.ipi_ifindex = 0;
            std::memcpy(CMSG_DATA(r), &info, sizeof info);
        } else {
            // IPv6 has a single address field that means destination on receipt and source on
            // sending, so only the interface index needs clearing.
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            info.ipi6_ifindex = 0;
            std::memcpy(CMSG_DATA(r), &info, sizeof info);
        }
        break;
    }
    ::sendmsg(l.fd, &reply, 0);
}

// The address a peer's socket address names, as text.
std::string textOf(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                    sizeof text);
    }
    return text;
}

int listen(const std::string& name, const std::vector<unsigned>& ports, bool tellPeer) {
    std::vector<Listener> listeners;
    for (const unsigned port : ports) {
        for (const bool tcp : {true, false}) {
            for (const bool v6 : {false, true}) {
                const int fd = bound(v6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, port);
                if (fd < 0) {
                    std::fprintf(stderr, "netns_probe: cannot bind %s port %u: %s\n",
                                 tcp ? "tcp" : "udp", port, std::strerror(errno));
                    return 1;
                }
                listeners.push_back({fd, tcp, v6, port});
            }
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + kLifetime;
    std::vector<pollfd> fds;
    for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            const Listener& l = listeners[i];
            std::string answer = name + " " + std::to_string(l.port);
            if (!l.tcp) {
                answerDatagram(l, answer + "\n");
                continue;
            }
            sockaddr_storage peer{};
            socklen_t peerSize = sizeof peer;
            const int client = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &peerSize,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) continue;
            if (tellPeer) answer += " from " + textOf(peer);
            answer += "\n";
            [[maybe_unused]] const ssize_t n =
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    return 0;
}

// Tries IPv4 first, then IPv6, literals only with no name lookup. The family stored in out later
// decides which kind of socket ask opens.
bool addressOf(const std::string& text, unsigned port, sockaddr_storage* out, socklen_t* size) {
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        *size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        *size = sizeof *v6;
        return true;
    }
    return false;
}

// Reads one line within the wait; empty when none came.
std::string readLine(int fd, int waitMs) {
    std::string line;
    // One deadline covers the whole line, so an answer arriving in pieces does not restart the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close or error before the newline discards the partial line, so callers see a complete
        // line or nothing.
        if (n <= 0) return line.find('\n') == std::string::npos ? std::string() : line;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n') + 1);
}

// One option of a type the receiver skips when it does not know it (its two
// high bits 00), filling the header.
bool setDestinationOptions(int fd, unsigned length) {
    if (length < 8 || length > 2048 || length % 8 != 0) return false;
    std::vector<std::uint8_t> header(length, 0);
    header[1] = static_cast<std::uint8_t>(length / 8 - 1);  // the kernel fills in byte 0
    std::size_t at = 2;
    while (at < length) {
        const std::size_t room = length - at;
        if (room == 1) break;  // a Pad1, 0, is there already
        const std::size_t data = std::min<std::size_t>(room - 2, 255);
        header[at] = 0x1E;
        header[at + 1] = static_cast<std::uint8_t>(data);
        at += 2 + data;
    }
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, header.data(),
                        static_cast<socklen_t>(header.size())) == 0;
}

int ask(bool tcp, const std::string& address, unsigned port, unsigned dstopts,
        const std::string& source = "") {
    sockaddr_storage to{};
    socklen_t size = 0;
    if (!addressOf(address, port, &to, &size)) {
        std::fprintf(stderr, "netns_probe: %s is not an address\n", address.c_str());
        return 2;
    }
    const int fd = ::socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source.empty()) {
        sockaddr_storage from{};
        socklen_t fromSize = 0;
        if (!addressOf(source, 0, &from, &fromSize) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), fromSize) != 0) {
            std::fprintf(stderr, "netns_probe: cannot ask from %s\n", source.c_str());
            ::close(fd);
            return 2;
        }
    }
    if (fd >= 0 && dstopts != 0 &&
        (to.ss_family != AF_INET6 || !setDestinationOptions(fd, dstopts))) {
        std::fprintf(stderr, "netns_probe: cannot set %u bytes of destination options: %s\n",
                     dstopts, std::strerror(errno));
        ::close(fd);
        return 2;
    }
    std::string answer;
    if (fd >= 0 && tcp) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), size);
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if ((rc == 0 || errno == EINPROGRESS) && ::poll(&p, 1, kAnswerWaitMs) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            answer = readLine(fd, kAnswerWaitMs);
    } else if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), size) == 0) {
        for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
            ::send(fd, "?", 1, 0);
            answer = readLine(fd, kAnswerWaitMs / 3);
        }
    }
    if (fd >= 0) ::close(fd);
    std::fputs(answer.empty() ? "none\n" : answer.c_str(), stdout);
    return answer.empty() ? 1 : 0;
}

// Whether the connection was answered, accepted or refused, within the wait.
bool answered(const sockaddr_storage& to, socklen_t size) {
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), size);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        socklen_t length = sizeof error;
        if (::poll(&p, 1, kAnswerWaitMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = ETIMEDOUT;
    }
    ::close(fd);
    return error == 0 || error == ECONNREFUSED;
}

int burst(const std::string& address, unsigned port, unsigned count) {
    sockaddr_storage to{};
    socklen_t size = 0;
    if (!addressOf(address, port, &to, &size)) {
        std::fprintf(stderr, "netns_probe: %s is not an address\n", address.c_str());
        return 2;
    }
    unsigned answers = 0;
    for (unsigned i = 0; i < count; ++i) answers += answered(to, size) ? 1 : 0;
    std::printf("answered %u\n", answers);
    return 0;
}

bool parseNumber(const char* text, unsigned long limit, unsigned* number) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value > limit) return false;
    *number = static_cast<unsigned>(value);
    return true;
}

bool parsePort(const char* text, unsigned* port) { return parseNumber(text, 65535, port); }

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "listen" || command == "listen-peer") && argc > 3) {
        std::vector<unsigned> ports;
        for (int i = 3; i < argc; ++i) {
            unsigned port = 0;
            if (!parsePort(argv[i], &port)) return 2;
            ports.push_back(port);
        }
        return listen(argv[2], ports, command == "listen-peer");
    }
    unsigned port = 0;
    unsigned dstopts = 0;
    if (command == "ask" && (argc == 5 || argc == 6) && parsePort(argv[4], &port) &&
        (argc == 5 || parseNumber(argv[5], 2048, &dstopts))) {
        const std::string protocol = argv[2];
        if (protocol == "tcp" || protocol == "udp")
            return ask(protocol == "tcp", argv[3], port, dstopts);
    }
    if (command == "ask-from" && argc == 6 && parsePort(argv[5], &port)) {
        const std::string protocol = argv[3];
        if (protocol == "tcp" || protocol == "udp")
            return ask(protocol == "tcp", argv[4], port, 0, argv[2]);
    }
    unsigned count = 0;
    if (command == "burst" && argc == 5 && parsePort(argv[3], &port) &&
        parseNumber(argv[4], 1000000, &count))
        return burst(argv[2], port, count);
    std::fprintf(
        stderr,
        "usage: netns_probe listen|listen-peer NAME PORT... | ask tcp|udp ADDRESS PORT [DSTOPTS] | "
        "ask-from SOURCE tcp|udp ADDRESS PORT | "
        "burst ADDRESS PORT COUNT\n");
    return 2;
}
