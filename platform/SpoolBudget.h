#pragma once
// The room that answers spooled to disk may take, all connections together: a
// bound on the bytes held at once, and a reserve of free space that spooling
// never eats into on the disk it writes to.
//
// Callers may rely on:
// - Take grants bytes only when they fit under the bound and the disk keeps at
//   least the reserve free after them, by what the file system said at its
//   last look less what was granted since;
// - the file system is looked at again before any take that could bring free
//   space within kNearReserve of the reserve by that reckoning (so the
//   server's own spooling never crosses it), after every kLookEvery bytes
//   granted, at least once a second while spooling goes on (other programs
//   use the disk too), and whenever the folder changes; while the last look
//   found the disk short, takes are refused without looking more than once a
//   second;
// - Give hands bytes back once their file is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace plat {

class SpoolBudget {
public:
    using Clock = std::chrono::steady_clock;
    // Bytes free for an unprivileged writer in the folder's file system; none
    // when it cannot be told (then nothing is granted).
    using FreeSpace = std::function<std::optional<int64_t>(const std::string& folder)>;

    static constexpr int64_t kLookEvery = 64LL << 20;
    static constexpr int64_t kNearReserve = 64LL << 20;

    // Without `freeSpace` the file system is asked (statvfs); without `now`
    // the steady clock tells the time.
    SpoolBudget(int64_t total, int64_t reserve, FreeSpace freeSpace = {}, std::function<Clock::time_point()> now = {});

    bool Take(const std::string& folder, int64_t n);
    void Give(int64_t n);
    int64_t Held() const;

private:
    void Look(const std::string& folder, Clock::time_point now);

    const int64_t total_, reserve_;
    FreeSpace freeSpace_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex m_;
    int64_t held_ = 0;
    bool looked_ = false;
    std::optional<int64_t> free_;  // at the last look
    int64_t grantedSince_ = 0;     // since the last look
    bool short_ = false;           // the last take was refused for want of space
    Clock::time_point lastLook_;
    std::string folder_;
};

}  // namespace plat
