#include "platform/ChildRun.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plat {

namespace {

void IgnoreSigpipe() {
    // A child that stops reading its input must not end the server.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void SetNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Whether the child has ended, without collecting it: while it is not collected
// its pid, which is also its process group's id, cannot be taken by another process.
bool PeekEnded(const Process& child) {
    siginfo_t info{};
    int rc;
    do {
        info = siginfo_t{};
        rc = child.PidFd() >= 0
                 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.PidFd()), &info,
                          WEXITED | WNOHANG | WNOWAIT)
                 : waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid != 0;
}

}  // namespace

ChildRunResult RunChild(SpawnRequest request, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    IgnoreSigpipe();
    ChildRunResult res;

    auto [outRead, outWrite] = MakePipe();
    auto [inRead, inWrite] = MakePipe();
    request.fdActions = {FdAction::Dup(inRead.Get(), 0), FdAction::Dup(outWrite.Get(), 1),
                         FdAction::Dup(outWrite.Get(), 2)};
    request.group = ProcessGroup::NewGroup;
    request.hidden = false;

    Process child;
    const auto start = Clock::now();
    const int rc = TrySpawn(request, child);
    // Only the child holds its ends now, so our reader sees the end of the output
    // once the child and everything it started have closed theirs.
    inRead.Reset();
    outWrite.Reset();
    if (rc != 0) {
        res.startError = rc;
        return res;
    }

    SetNonBlocking(inWrite.Get());
    SetNonBlocking(outRead.Get());
    if (input.empty()) inWrite.Reset();

    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = start + *timeout;

    size_t written = 0;
    bool ended = false;
    bool eof = false;
    char buf[65536];
    while (!(ended && eof)) {
        bool lastPass = false;
        int waitMs = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                lastPass = true;
                waitMs = 0;
            } else {
                waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
            }
        }
        const bool havePidFd = child.PidFd() >= 0;
        if (!ended && !havePidFd && (waitMs < 0 || waitMs > 10)) waitMs = 10;

        pollfd fds[3];
        int n = 0, inIdx = -1, outIdx = -1, pidIdx = -1;
        if (inWrite.Valid()) {
            inIdx = n;
            fds[n++] = {inWrite.Get(), POLLOUT, 0};
        }
        if (!eof) {
            outIdx = n;
            fds[n++] = {outRead.Get(), POLLIN, 0};
        }
        if (!ended && havePidFd) {
            pidIdx = n;
            fds[n++] = {child.PidFd(), POLLIN, 0};
        }
        int pr = poll(fds, static_cast<nfds_t>(n), waitMs);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            if (inIdx >= 0 && fds[inIdx].revents) {
                ssize_t w = ::write(inWrite.Get(), input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR))
                    inWrite.Reset();  // all given, or the child no longer reads
            }
            if (outIdx >= 0 && fds[outIdx].revents) {
                while (true) {
                    ssize_t r = ::read(outRead.Get(), buf, sizeof buf);
                    if (r > 0) {
                        res.output.append(buf, static_cast<size_t>(r));
                        continue;
                    }
                    if (r < 0 && errno == EINTR) continue;
                    if (r == 0 || errno != EAGAIN) eof = true;
                    break;
                }
            }
            if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) ended = true;
        }
        if (!ended && !havePidFd) ended = PeekEnded(child);
        if (lastPass) break;
    }
    inWrite.Reset();

    res.ended = ended;
    res.outputComplete = eof;
    if (!ended || !eof) child.SignalGroup(SIGKILL);
    if (!child.Wait(std::chrono::milliseconds(5000))) child.Detach();
    res.exitCode = child.ExitCode();
    return res;
}

}  // namespace plat
