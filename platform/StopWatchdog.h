#pragma once
// Bounds the end of the program: once armed, when the bound passes before the
// process has ended, the watchdog runs its overdue action on a thread of its
// own and then ends the process with _exit, whatever the other threads are
// doing (waiting for a lock that a faulted extension left held, say).
//
// Callers may rely on:
// - the watchdog's thread is started when the watchdog is made, and waits
//   until armed: starting a thread at the end could wait on the same locks;
// - the overdue action runs at most once, and the process ends after it with
//   the exit code given when arming; an action that does not return within
//   its own limit ends the process anyway (SIGALRM, default action);
// - while the action runs, SetAction does not return: a thread that is about
//   to free what the action uses is held until the process ends;
// - the watchdog is never destroyed: it guards the process's exit too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class StopWatchdog {
public:
    // The process's watchdog, made (with its thread) on the first call.
    static StopWatchdog& Instance();

    // Arms the watchdog: `overdue` runs when `bound` has passed from now; it
    // gets `actionLimit` to return. Arming again replaces bound and action.
    void Arm(std::chrono::milliseconds bound, std::function<void()> overdue, std::chrono::milliseconds actionLimit,
             int exitCode);
    // Nothing runs (unless the action already does: see SetAction).
    void Disarm();
    // Replaces the action of an armed watchdog. When the action already runs,
    // this waits for the process to end instead of returning.
    void SetAction(std::function<void()> overdue);
    bool Armed();

    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
    StopWatchdog();
    ~StopWatchdog() = default;
    void Run();
    // Holds the calling thread for good.
    [[noreturn]] static void Park();

    std::mutex m_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool running_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds actionLimit_{0};
    int exitCode_ = 1;
    std::function<void()> action_;
};

// The threads of this process other than the calling one, as "name (state)"
// from /proc (state as the kernel gives it: R running, S sleeping, D waiting
// on a device, ...); equal entries are counted ("http-worker (S) x3"). Takes
// no lock of this program.
std::vector<std::string> OtherThreads();

}  // namespace plat
