/*
 * Probes a Unix stream socket: it connects without blocking, waits up to `wait` for the server's
 * first byte and reports whether one arrived.
 */
#include "platform/UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "platform/Process.h"

namespace plat {

bool UnixSocketGreets(const std::string& path, std::chrono::milliseconds wait) {
    sockaddr_un addr{};
    // The path must fit in sun_path with room for its terminating zero, which the zeroed address
    // supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) return false;
    // A Unix connection is made at once, or refused (a full backlog counts as no answer).
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.Get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        // A signal interrupts poll before the deadline; the loop works out the time left again and
        // polls once more.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        char byte;
        // A server that closes without writing wakes poll, but recv then returns 0, so the result
        // is false.
        return ::recv(fd.Get(), &byte, 1, MSG_DONTWAIT) == 1;
    }
}

}  // namespace plat
