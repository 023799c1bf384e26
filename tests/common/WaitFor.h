#pragma once
// Polls a condition that another thread or process makes true.
#include <chrono>
#include <functional>
#include <thread>

// Waits until `pred` holds or the time is up; gives whether it holds. `step` is the
// pause between two looks.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}
