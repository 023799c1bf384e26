/*
 * Keeps one process-wide watchdog thread. Arm sets a deadline, an action and an exit code, and
 * Disarm clears them. If a deadline passes while armed, the thread runs the action under a SIGALRM
 * bound and then calls _exit. Once the action has begun, callers of Arm or SetAction never return.
 * OtherThreads lists the process's other threads with their states.
 */
#include "platform/StopWatchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace plat {

StopWatchdog& StopWatchdog::Instance() {
    // Never destroyed: it must outlast every destructor that runs at exit.
    static StopWatchdog* watchdog = new StopWatchdog();
    return *watchdog;
}

StopWatchdog::StopWatchdog() {
    std::thread([this] {
        pthread_setname_np(pthread_self(), "stop-watchdog");
        Run();
    }).detach();
}

void StopWatchdog::Arm(std::chrono::milliseconds bound, std::function<void()> overdue,
                       std::chrono::milliseconds actionLimit, int exitCode) {
    std::unique_lock lk(m_);
    // Once the overdue action has started the process is ending, so the caller is parked for good.
    if (running_) {
        lk.unlock();
        Park();
    }
    armed_ = true;
    // Re-arming replaces the deadline and the action, and the notify makes Run wait for the new
    // deadline.
    deadline_ = std::chrono::steady_clock::now() + bound;
    action_ = std::move(overdue);
    actionLimit_ = actionLimit;
    exitCode_ = exitCode;
    changed_.notify_all();
}

void StopWatchdog::Disarm() {
    std::lock_guard lk(m_);
    armed_ = false;
    changed_.notify_all();
}

void StopWatchdog::SetAction(std::function<void()> overdue) {
    std::unique_lock lk(m_);
    if (running_) {
        lk.unlock();
        Park();
    }
    action_ = std::move(overdue);
}

bool StopWatchdog::Armed() {
    std::lock_guard lk(m_);
    return armed_;
}

void StopWatchdog::Park() {
    for (;;) pause();
}

void StopWatchdog::Run() {
    std::unique_lock lk(m_);
    for (;;) {
        if (!armed_) {
            changed_.wait(lk);
            continue;
        }
        // A wake may come early or be caused by Disarm or a re-Arm, so armed_ and the clock are
        // checked again.
        changed_.wait_until(lk, deadline_);
        if (armed_ && std::chrono::steady_clock::now() >= deadline_) break;
    }
    running_ = true;
    // The action is taken under the lock, then the lock is dropped so that Disarm and Armed
    // callers never block on the action.
    std::function<void()> action = std::move(action_);
    const auto limit = actionLimit_;
    const int exitCode = exitCode_;
    lk.unlock();

    // The last resort, should the action itself be held: SIGALRM with its
    // default action ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGALRM, &dfl, nullptr);
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alrm, nullptr);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
    // alarm counts whole seconds: 1500 ms becomes 2, and any limit under a second still gets 1.
    alarm(static_cast<unsigned>(std::max<long long>(1, seconds)));
    try {
        if (action) action();
    } catch (...) {
    }
    // _exit skips exit handlers and static destructors, so none of them can hold up the end.
    _exit(exitCode);
}

namespace {

// The whole of a small /proc file, "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

std::vector<std::string> OtherThreads() {
    std::vector<std::pair<std::string, int>> seen;
    const long self = ::syscall(SYS_gettid);
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return {};
    while (dirent* e = ::readdir(dir)) {
        // Skips "." and ".." and any other name that is not a thread id.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (std::atol(e->d_name) == self) continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name = ReadSmallFile(task + "/comm");
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        // The state follows the name in parentheses, which may itself hold ")".
        const std::string stat = ReadSmallFile(task + "/stat");
        const size_t close = stat.rfind(')');
        // The state letter sits after ")" and a space; it is "?" when stat is too short or unread.
        const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
        std::string entry = (name.empty() ? std::string("?") : name) + " (" + state + ")";
        bool counted = false;
        for (auto& [text, count] : seen)
            if (text == entry) {
                ++count;
                counted = true;
                break;
            }
        if (!counted) seen.emplace_back(std::move(entry), 1);
    }
    ::closedir(dir);
    std::vector<std::string> out;
    // Identical entries are merged in first-seen order, so three sleeping workers give "worker (S)
    // x3".
    for (auto& [text, count] : seen) out.push_back(count > 1 ? text + " x" + std::to_string(count) : text);
    return out;
}

}  // namespace plat
