#pragma once
// A timer of the GUI thread:
// - an interval of 0 or less never fires;
// - enabling a timer that is already enabled does not restart it;
// - disabling and enabling again restarts the count;
// - changing the interval of an enabled timer restarts the count.
// Create, change and destroy it on the GUI thread only.
#include <functional>
#include <memory>

class QTimer;

namespace plat::gui {

class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void SetInterval(int ms);
    int Interval() const { return interval_; }
    void SetEnabled(bool on);
    bool Enabled() const { return enabled_; }
    void SetOnTimer(std::function<void()> fn) { onTimer_ = std::move(fn); }

private:
    void Update();

    std::unique_ptr<QTimer> timer_;
    int interval_ = 1000;
    bool enabled_ = false;
    std::function<void()> onTimer_;
};

}  // namespace plat::gui
