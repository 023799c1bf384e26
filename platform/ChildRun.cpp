#include "platform/ChildRun.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <tuple>

namespace plat {

namespace {

// The process groups of the children running now, for KillRunningChildGroups:
// slots taken and given back without a lock, so that the kill takes none. A
// slot is given back before its child is collected, so the group id it holds
// cannot belong to another process meanwhile.
constexpr int kGroupSlots = 1024;
std::atomic<pid_t> runningGroups[kGroupSlots];

class RunningGroup {
public:
    explicit RunningGroup(pid_t group) {
        for (int i = 0; i < kGroupSlots; ++i) {
            pid_t free = 0;
            if (runningGroups[i].compare_exchange_strong(free, group)) {
                slot_ = i;
                return;
            }
        }
    }
    ~RunningGroup() { Release(); }
    RunningGroup(const RunningGroup&) = delete;
    RunningGroup& operator=(const RunningGroup&) = delete;
    void Release() {
        if (slot_ >= 0) runningGroups[slot_].store(0);
        slot_ = -1;
    }

private:
    int slot_ = -1;
};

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

ChildRunResult RunChildStreaming(SpawnRequest request, const ChildStreams& streams,
                                 std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    IgnoreSigpipe();
    ChildRunResult res;

    auto [outRead, outWrite] = MakePipe();
    auto [inRead, inWrite] = MakePipe();
    UniqueFd errRead, errWrite;
    if (streams.errors) std::tie(errRead, errWrite) = MakePipe();
    request.fdActions = {FdAction::Dup(inRead.Get(), 0), FdAction::Dup(outWrite.Get(), 1),
                         FdAction::Dup(errWrite.Valid() ? errWrite.Get() : outWrite.Get(), 2)};
    request.group = ProcessGroup::NewGroup;
    request.hidden = false;

    Process child;
    const auto start = Clock::now();
    const int rc = TrySpawn(request, child);
    // Only the child holds its ends now, so our readers see the end of the output
    // once the child and everything it started have closed theirs.
    inRead.Reset();
    outWrite.Reset();
    errWrite.Reset();
    if (rc != 0) {
        res.startError = rc;
        return res;
    }

    RunningGroup group(child.Pid());
    SetNonBlocking(inWrite.Get());
    SetNonBlocking(outRead.Get());
    if (errRead.Valid()) SetNonBlocking(errRead.Get());
    if (!streams.input) inWrite.Reset();

    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = start + *timeout;
    const bool ticking = streams.tick && streams.tickInterval.count() > 0;
    auto lastTick = Clock::now();
    std::optional<Clock::time_point> endSeen;  // when the child and its output were over

    std::string inBuf;
    size_t inPos = 0;
    bool inEnded = false;
    bool ended = false;
    bool eof = false;
    bool stopped = false;
    std::string buf(65536, '\0');
    // Reads what a pipe holds now, a bounded amount so that the deadline and
    // the other pipes get their turn under a fast writer; false at its end (or
    // when it failed, or the sink asked to stop).
    auto drain = [&](int fd, const std::function<bool(std::string_view)>& sink) {
        for (int reads = 0; reads < 16; ++reads) {
            ssize_t r = ::read(fd, buf.data(), buf.size());
            if (r > 0) {
                if (!sink(std::string_view(buf.data(), static_cast<size_t>(r)))) return false;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            return !(r == 0 || errno != EAGAIN);
        }
        return true;
    };
    // The time a sink spends is the consumer's, not the child's.
    auto outputSink = [&](std::string_view bytes) {
        const auto before = Clock::now();
        const bool more = streams.output(bytes);
        const auto after = Clock::now();
        if (deadline) *deadline += after - before;
        if (!more) stopped = true;
        return more;
    };
    auto errorSink = [&](std::string_view bytes) {
        streams.errors(bytes);
        return true;
    };

    try {
        while (!(ended && eof && !errRead.Valid()) && !stopped) {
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
            // Output over and the child gone: what standard error still holds is
            // there now; a short look takes it.
            if (ended && eof && (waitMs < 0 || waitMs > 20)) waitMs = 20;
            if (ticking && !eof) {
                auto tickLeft =
                    std::chrono::ceil<std::chrono::milliseconds>(lastTick + streams.tickInterval - Clock::now()).count();
                tickLeft = std::max<long long>(tickLeft, 1);
                if (waitMs < 0 || waitMs > tickLeft) waitMs = static_cast<int>(tickLeft);
            }

            // Input: keep a piece at hand while the child reads.
            if (inWrite.Valid() && inPos == inBuf.size() && !inEnded) {
                inBuf.resize(65536);
                const size_t n = streams.input(inBuf.data(), inBuf.size());
                inBuf.resize(n);
                inPos = 0;
                if (n == 0) {
                    inEnded = true;
                    inWrite.Reset();
                }
            }

            pollfd fds[4];
            int n = 0, inIdx = -1, outIdx = -1, errIdx = -1, pidIdx = -1;
            if (inWrite.Valid()) {
                inIdx = n;
                fds[n++] = {inWrite.Get(), POLLOUT, 0};
            }
            if (!eof) {
                outIdx = n;
                fds[n++] = {outRead.Get(), POLLIN, 0};
            }
            if (errRead.Valid()) {
                errIdx = n;
                fds[n++] = {errRead.Get(), POLLIN, 0};
            }
            if (!ended && havePidFd) {
                pidIdx = n;
                fds[n++] = {child.PidFd(), POLLIN, 0};
            }
            int pr = poll(fds, static_cast<nfds_t>(n), waitMs);
            if (pr < 0 && errno != EINTR) break;
            if (pr > 0) {
                if (inIdx >= 0 && fds[inIdx].revents) {
                    ssize_t w = ::write(inWrite.Get(), inBuf.data() + inPos, inBuf.size() - inPos);
                    if (w > 0) inPos += static_cast<size_t>(w);
                    if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        inEnded = true;  // the child no longer reads
                        inWrite.Reset();
                    }
                }
                if (errIdx >= 0 && fds[errIdx].revents && !drain(errRead.Get(), errorSink)) errRead.Reset();
                if (outIdx >= 0 && fds[outIdx].revents && !drain(outRead.Get(), outputSink)) eof = !stopped;
                if (pidIdx >= 0 && (fds[pidIdx].revents & POLLIN)) ended = true;
            }
            if (!ended && !havePidFd) ended = PeekEnded(child);
            if (ticking && !eof && !stopped && Clock::now() - lastTick >= streams.tickInterval) {
                const auto before = Clock::now();
                streams.tick();
                lastTick = Clock::now();
                if (deadline) *deadline += lastTick - before;
            }
            // Standard error is read to its end only while output still comes or
            // the child runs: a grandchild keeping it open must not hold the run.
            if (ended && eof && errRead.Valid()) {
                if (!endSeen) endSeen = Clock::now();
                if (pr == 0 || lastPass || Clock::now() - *endSeen > std::chrono::seconds(1)) errRead.Reset();
            }
            if (lastPass) break;
        }
    } catch (...) {
        child.SignalGroup(SIGKILL);
        group.Release();
        if (!child.Wait(std::chrono::milliseconds(5000))) child.Detach();
        throw;
    }
    inWrite.Reset();

    res.ended = ended;
    res.outputComplete = eof;
    res.stopped = stopped;
    if (!ended || !eof || stopped) child.SignalGroup(SIGKILL);
    group.Release();
    if (!child.Wait(std::chrono::milliseconds(5000))) child.Detach();
    res.exitCode = child.ExitCode();
    res.signal = child.TermSignal();
    return res;
}

int KillRunningChildGroups() {
    int killed = 0;
    for (auto& slot : runningGroups) {
        const pid_t group = slot.load();
        if (group > 0 && ::kill(-group, SIGKILL) == 0) ++killed;
    }
    return killed;
}

ChildRunResult RunChild(SpawnRequest request, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout) {
    std::string collected;
    size_t given = 0;
    ChildStreams streams;
    if (!input.empty())
        streams.input = [&](char* buf, size_t size) {
            const size_t n = std::min(size, input.size() - given);
            std::memcpy(buf, input.data() + given, n);
            given += n;
            return n;
        };
    streams.output = [&](std::string_view bytes) {
        collected.append(bytes);
        return true;
    };
    ChildRunResult res = RunChildStreaming(std::move(request), streams, timeout);
    res.output = std::move(collected);
    return res;
}

}  // namespace plat
