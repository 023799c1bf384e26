/*
 * Keeps all state under one mutex. Take checks the bound, then decides whether to ask the file
 * system afresh; Look also resets the count granted since. It grants only if the reckoned free
 * space stays at or above the reserve. Give and Held adjust and read the held count.
 */
#include "platform/SpoolBudget.h"

#include <sys/statvfs.h>

namespace plat {

namespace {

std::optional<int64_t> FileSystemFree(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace

SpoolBudget::SpoolBudget(int64_t total, int64_t reserve, FreeSpace freeSpace, std::function<Clock::time_point()> now)
    : total_(total), reserve_(reserve), freeSpace_(freeSpace ? std::move(freeSpace) : FreeSpace(FileSystemFree)),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {}

void SpoolBudget::Look(const std::string& folder, Clock::time_point now) {
    free_ = freeSpace_(folder);
    looked_ = true;
    grantedSince_ = 0;
    lastLook_ = now;
    folder_ = folder;
}

bool SpoolBudget::Take(const std::string& folder, int64_t n) {
    std::lock_guard<std::mutex> lk(m_);
    // A take over the bound is refused without looking and without touching short_.
    if (held_ + n > total_) return false;
    const Clock::time_point now = now_();
    const bool sameFolder = looked_ && folder == folder_;
    const bool lookedLately = sameFolder && now - lastLook_ < std::chrono::seconds(1);
    // What is left after this take, reckoned from the last look.
    auto left = [&] { return free_ ? *free_ - grantedSince_ - n : INT64_MIN; };
    bool look;
    if (!sameFolder) look = true;
    else if (short_) look = !lookedLately;  // refused lately: looking again at every write gains nothing
    else look = !lookedLately || grantedSince_ + n >= kLookEvery || left() < reserve_ + kNearReserve;
    if (look) Look(folder, now);
    short_ = left() < reserve_;
    if (short_) return false;
    held_ += n;
    grantedSince_ += n;
    return true;
}

void SpoolBudget::Give(int64_t n) {
    std::lock_guard<std::mutex> lk(m_);
    held_ -= n;
}

int64_t SpoolBudget::Held() const {
    std::lock_guard<std::mutex> lk(m_);
    return held_;
}

}  // namespace plat
