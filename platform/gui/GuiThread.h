#pragma once
// The GUI thread: the Qt event loop that runs windows, boxes and timers.
// Other threads hand work to it with PostToGui; the
// work runs on the GUI thread in arrival order.
#include <chrono>
#include <functional>
#include <optional>

namespace plat::gui {

// Creates the application object for this process (once, on the main thread).
// Without a display (no DISPLAY or WAYLAND_DISPLAY) Qt runs on its offscreen
// platform, so nothing ever needs a screen.
void InitApplication(int& argc, char** argv, const char* title);

// Destroys the application object made by InitApplication; call it on the
// main thread after every window and timer is gone, before main returns.
void DestroyApplication();

// True when a real display is there (boxes and windows can be shown).
bool HasDisplay();

// Runs the event loop until Quit; returns the exit code.
int RunLoop();
// Ends the event loop (callable from the GUI thread).
void Quit(int code = 0);

// Queues `fn` to run on the GUI thread; callable from any thread.
// Posts from one thread run in the order they were posted.
void PostToGui(std::function<void()> fn);

// Waits on the GUI thread without holding it: runs the thread's events (posted
// work, timers, signals) until `until()` holds or `limit` has passed (no limit
// when absent). `until` is checked at once, whenever `wakeFd` (when not -1)
// becomes readable, and at least every 50 ms. Returns whether `until()` held.
// Without an application object it waits without running events.
bool ProcessEventsUntil(const std::function<bool()>& until, int wakeFd = -1,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Calls `onClose` on the GUI thread when SIGTERM, SIGINT or SIGHUP arrives.
// The handler only writes to a pipe; the callback runs from the event loop.
void OnTerminationSignals(std::function<void()> onClose);

}  // namespace plat::gui
