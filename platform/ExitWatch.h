#pragma once
// Watches a child of ours for an early end: a thread waits on a copy of the
// child's pidfd and calls back when the child ends within a given time after
// the watch began; optionally it also checks, while the child runs, that the
// child becomes ready (listens, for example) within that time, and goes on
// watching after that time for a later end. The watch never collects the
// child; its owner still does (at once, when told of the end, so that the
// child leaves no zombie).
#include <chrono>
#include <functional>
#include <thread>

#include "platform/Process.h"

namespace plat {

class ExitWatch {
public:
    // `onEnd` runs on the watch's own thread, at most once, when `child` ends
    // within `window`. A child without a pidfd (or one that has been collected)
    // is not watched.
    ExitWatch(const Process& child, std::chrono::milliseconds window, std::function<void()> onEnd);
    // The same; besides, `ready` is asked about every 250 ms while the child runs
    // (on the watch's thread) until it holds; when the window passes first,
    // `onNotReady` runs (once, on the watch's thread). A child that was ready and
    // ends within the window still gets `onEnd`.
    // With `onLaterEnd`, the watch goes on after the window until the child
    // ends, and then calls it (once, on the watch's thread).
    ExitWatch(const Process& child, std::chrono::milliseconds window, std::function<void()> onEnd,
              std::function<bool()> ready, std::function<void()> onNotReady,
              std::function<void()> onLaterEnd = nullptr);
    // Cancels the watch and waits for its thread; `onEnd` is not called after it.
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

private:
    // Waits without limit for the child's end (onLaterEnd) or the cancel.
    void WaitForLaterEnd(const std::function<void()>& onLaterEnd);

    UniqueFd pidfd_;
    UniqueFd cancel_;
    std::thread thread_;
};

// Opens `path` for appending with close-on-exec, creating it with mode 0600 when
// missing and never through a symbolic link. An invalid UniqueFd on failure,
// with the errno value in `err` (when given).
UniqueFd OpenAppendFile(const std::string& path, int* err = nullptr);

}  // namespace plat
