#include "platform/gui/Timer.h"

#include <QTimer>

namespace plat::gui {

Timer::Timer() : timer_(std::make_unique<QTimer>()) {
    timer_->setSingleShot(false);
    // A countdown never ends early (a coarse timer may fire 5 % before its time).
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] {
        if (enabled_ && onTimer_) onTimer_();
    });
}

Timer::~Timer() = default;

void Timer::SetInterval(int ms) {
    if (ms == interval_) return;
    interval_ = ms;
    Update();
}

void Timer::SetEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    Update();
}

void Timer::Update() {
    timer_->stop();
    if (enabled_ && interval_ > 0) timer_->start(interval_);
}

}  // namespace plat::gui
