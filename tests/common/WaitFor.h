#pragma once
// Polls a condition that another thread or process makes true.
#include <chrono>
#include <functional>
#include <thread>

// The bound of a wait for something that does happen (a start, a port that
// opens, a log line, an answer, a process end): long enough for a machine many
// times slower than a quiet one. A wait that succeeds ends as soon as the
// condition holds, so the bound costs a quiet machine nothing.
inline constexpr std::chrono::seconds kLongWait{60};

// Waits until `pred` holds or the time is up; gives whether it holds. `step` is the
// pause between two looks.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLongWait,
                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}
