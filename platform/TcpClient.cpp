/*
 * Connects out over TCP to numeric IPv4 or IPv6 addresses and answers questions about addresses:
 * loopback, this machine's own, or the same address written two ways. Every public function first
 * runs the text through ParseAddress. ParseAddress folds IPv4-mapped IPv6 addresses to IPv4, so a
 * mapped form compares equal to its IPv4 form. TcpConnect connects without blocking so the wait
 * can be bounded by a deadline, then switches the socket back to blocking before returning it.
 * Failures are thrown as ESocketError.
 */
#include "platform/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace plat {

namespace {

// The address in a normal form: IPv4-mapped IPv6 addresses become IPv4.
bool ParseAddress(const std::string& ip, sockaddr_storage& out, socklen_t& len) {
    // Zero-filled so that the port and any other fields not set below hold no stale bytes.
    std::memset(&out, 0, sizeof out);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    // IPv4 is tried first; IPv6 text fails this step and falls through to the IPv6 parse.
    if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            std::memset(&out, 0, sizeof out);
            in4->sin_family = AF_INET;
            in4->sin_addr = v4;
            len = sizeof(sockaddr_in);
            return true;
        }
        in6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// Compares family and address only, never ports; any family other than IPv4 or IPv6 is unequal.
bool EqualAddresses(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

bool IsLoopback(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr) >> 24) == 127;
    if (sa.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr);
    return false;
}

bool IsUnspecified(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr == 0;
    if (sa.ss_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr);
    return false;
}

[[noreturn]] void Raise(int err, const std::string& context) {
    // The message reads "ip:port: " followed by the system's text for the error.
    throw ESocketError(err, context + ": " + SysErrorMessage(err));
}

}  // namespace

std::unique_ptr<TcpConnection> TcpConnect(const std::string& ip, int port, int timeoutMs) {
    const std::string where = ip + ":" + std::to_string(port);
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!ParseAddress(ip, sa, len)) Raise(EINVAL, where);
    if (port <= 0 || port > 65535) Raise(EINVAL, where);
    if (sa.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(static_cast<uint16_t>(port));
    // A timeout of zero or less falls back to 30000 ms.
    if (timeoutMs <= 0) timeoutMs = 30000;

    // Non-blocking, so connect returns EINPROGRESS at once and the wait can be bounded by poll.
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Raise(errno, where);
    // The connection owns the descriptor from here on, also when connecting fails.
    auto conn = std::make_unique<TcpConnection>(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        if (errno != EINPROGRESS) Raise(errno, where);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The time left is recomputed on each pass, so retries after EINTR or an empty poll
            // never stretch the deadline. The cast truncates, so with 0.4 ms left the count is 0
            // and the connect times out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0) Raise(ETIMEDOUT, where);
            pollfd p{fd, POLLOUT, 0};
            int rc = ::poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0) {
                if (errno == EINTR) continue;
                Raise(errno, where);
            }
            // An empty poll means the time ran out; the next pass sees no time left and raises
            // ETIMEDOUT.
            if (rc == 0) continue;
            int err = 0;
            socklen_t elen = sizeof err;
            // SO_ERROR holds the result of the asynchronous connect: 0 for success, otherwise the
            // errno of the refusal.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) Raise(errno, where);
            if (err != 0) Raise(err, where);
            break;
        }
    }
    // Blocking from now on; the connection's time-outs bound every wait.
    int flags = ::fcntl(fd, F_GETFL);
    // If reading or setting the flags fails, the exception destroys conn, which closes the
    // descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) Raise(errno, where);
    return conn;
}

bool IsNumericAddress(const std::string& text) {
    sockaddr_storage sa;
    socklen_t len = 0;
    return ParseAddress(text, sa, len);
}

bool IsLoopbackAddress(const std::string& ip) {
    sockaddr_storage sa;
    socklen_t len = 0;
    return ParseAddress(ip, sa, len) && IsLoopback(sa);
}

bool SameAddress(const std::string& a, const std::string& b) {
    sockaddr_storage sa, sb;
    socklen_t la = 0, lb = 0;
    return ParseAddress(a, sa, la) && ParseAddress(b, sb, lb) && EqualAddresses(sa, sb);
}

bool IsLocalAddress(const std::string& ip) {
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!ParseAddress(ip, sa, len)) return false;
    // Loopback and unspecified addresses count as local without asking the interfaces.
    if (IsLoopback(sa) || IsUnspecified(sa)) return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    // The loop stops at the first interface whose address matches.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
        sockaddr_storage own{};
        // Copies only as many bytes as the interface's address family uses, so the copy never
        // reads past the shorter IPv4 address.
        std::memcpy(&own, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        found = EqualAddresses(sa, own);
    }
    ::freeifaddrs(list);
    return found;
}

std::string LocalHostName() {
    char name[256] = {0};
    // One byte is kept back so the zero-filled array stays terminated even when the name is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace plat
