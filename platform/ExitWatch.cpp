/*
 * Each watch runs on its own thread, which polls a copy of the child's pidfd together with an
 * eventfd that is used only for cancelling. The constructor opens both descriptors and starts the
 * thread. The thread polls in slices until the deadline and asks `ready` between slices. After the
 * deadline it either reports not-ready or hands over to WaitForLaterEnd. The destructor writes to
 * the eventfd and joins the thread, so no callback runs after the object is gone.
 */
#include "platform/ExitWatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace plat {

ExitWatch::ExitWatch(const Process& child, std::chrono::milliseconds window, std::function<void()> onEnd)
    : ExitWatch(child, window, std::move(onEnd), nullptr, nullptr) {}

ExitWatch::ExitWatch(const Process& child, std::chrono::milliseconds window, std::function<void()> onEnd,
                     std::function<bool()> ready, std::function<void()> onNotReady,
                     std::function<void()> onLaterEnd) {
    // Without a thread, thread_ stays unjoinable, and the destructor returns at once.
    if (child.PidFd() < 0 || child.Ended()) return;
    // The copy is a separate descriptor, so the watch keeps its own handle on the child whatever
    // becomes of the Process's descriptor.
    pidfd_.Reset(fcntl(child.PidFd(), F_DUPFD_CLOEXEC, 0));
    cancel_.Reset(eventfd(0, EFD_CLOEXEC));
    if (!pidfd_.Valid() || !cancel_.Valid()) return;
    const auto deadline = std::chrono::steady_clock::now() + window;
    thread_ = std::thread([this, deadline, onEnd = std::move(onEnd), ready = std::move(ready),
                           onNotReady = std::move(onNotReady), onLaterEnd = std::move(onLaterEnd)] {
        // Once ready, the child is no longer asked, but an end within the
        // window is still reported: a server may listen for a moment and abort.
        bool wasReady = false;
        while (true) {
            // Truncated to whole milliseconds, so 0.4 ms left counts as the window having passed.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                if (ready && !wasReady && !ready()) {
                    // A last look: the child may have ended at the very end of the window.
                    pollfd p{pidfd_.Get(), POLLIN, 0};
                    // A zero timeout only samples the pidfd; it does not wait.
                    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                        if (onEnd) onEnd();
                        return;
                    }
                    if (onNotReady) onNotReady();
                }
                if (onLaterEnd) WaitForLaterEnd(onLaterEnd);
                return;
            }
            // One millisecond more than what is left, because of the truncation: with 1400.6 ms
            // left, the poll waits 1401 ms and wakes after the deadline rather than just before
            // it.
            long long slice = left.count() + 1;
            // While readiness is still unknown, the poll wakes at least every 250 ms so that
            // `ready` can be asked again.
            if (ready && !wasReady) slice = std::min<long long>(slice, 250);
            pollfd p[2] = {{pidfd_.Get(), POLLIN, 0}, {cancel_.Get(), POLLIN, 0}};
            int rc = poll(p, 2, static_cast<int>(std::min<long long>(slice, INT_MAX)));
            if (rc < 0 && errno == EINTR) continue;
            // Any other poll failure, or the destructor's cancel, ends the watch with no callback.
            if (rc < 0 || (p[1].revents & POLLIN)) return;
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (onEnd) onEnd();
                return;
            }
            // Reached only when the slice timed out or nothing relevant was signalled; once
            // `ready` holds, it is never asked again.
            if (ready && !wasReady) wasReady = ready();
        }
    });
}

void ExitWatch::WaitForLaterEnd(const std::function<void()>& onLaterEnd) {
    while (true) {
        pollfd p[2] = {{pidfd_.Get(), POLLIN, 0}, {cancel_.Get(), POLLIN, 0}};
        const int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (p[1].revents & POLLIN)) return;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            onLaterEnd();
            return;
        }
    }
}

ExitWatch::~ExitWatch() {
    if (!thread_.joinable()) return;
    // An eventfd write takes an 8-byte counter value; adding one makes cancel_ readable to
    // whichever poll loop is waiting.
    const uint64_t one = 1;
    ssize_t n = write(cancel_.Get(), &one, sizeof one);
    (void)n;
    thread_.join();
}

UniqueFd OpenAppendFile(const std::string& path, int* err) {
    // O_APPEND makes every write land at the current end of the file.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (err) *err = fd.Valid() ? 0 : errno;
    return fd;
}

}  // namespace plat
