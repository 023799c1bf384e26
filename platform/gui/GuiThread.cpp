/*
 * Wraps one process-wide Qt application object and its event loop behind free functions.
 * InitApplication must run first, on the main thread. RunLoop, Quit, PostToGui and
 * ProcessEventsUntil then act on that object, and DestroyApplication deletes it together with the
 * signal notifier. Termination signals reach the loop through a pipe: the handler writes a byte,
 * and a socket notifier on the read end drains it and calls the stored callback on the GUI thread.
 */
#include "platform/gui/GuiThread.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace plat::gui {

namespace {
// Destroyed only by DestroyApplication: a QApplication must not be destroyed
// by the static destructors at exit, after Qt's own globals are gone.
QApplication* g_app = nullptr;
// Read and write ends of the signal pipe; both stay -1 until OnTerminationSignals creates it.
int g_signalPipe[2] = {-1, -1};
std::function<void()> g_onClose;
QSocketNotifier* g_notifier = nullptr;

void SignalHandler(int) {
    // write may change errno, and the interrupted code must see its own value again; the handler
    // makes no call but write.
    int saved = errno;
    char c = 1;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &c, 1);
    errno = saved;
}
}  // namespace

bool HasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // The offscreen and minimal platforms count as no display even when DISPLAY is set; an empty
    // variable counts as unset.
    if (platform && (std::string_view(platform) == "offscreen" || std::string_view(platform) == "minimal")) return false;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

void InitApplication(int& argc, char** argv, const char* title) {
    if (g_app || QCoreApplication::instance()) return;
    if (!HasDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_app = new QApplication(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(title));
    // Closing the last window does not end RunLoop; only Quit does.
    QApplication::setQuitOnLastWindowClosed(false);
}

void DestroyApplication() {
    delete g_notifier;
    g_notifier = nullptr;
    g_onClose = nullptr;
    delete g_app;
    g_app = nullptr;
}

int RunLoop() { return QCoreApplication::exec(); }

void Quit(int code) { QCoreApplication::exit(code); }

void PostToGui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Queued to the application's thread, so fn runs later from its event loop even when posted
    // from that thread; without an application fn is dropped.
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool ProcessEventsUntil(const std::function<bool()>& until, int wakeFd,
                        std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    constexpr int kTickMs = 50;
    // A limit of 0 still gets this one check.
    if (until()) return true;
    if (!QCoreApplication::instance()) {
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{wakeFd, POLLIN, 0};
            ::poll(&p, wakeFd >= 0 ? 1 : 0, static_cast<int>(std::clamp<long long>(left, 0, kTickMs)));
            if (until()) return true;
        }
        return false;
    }
    QEventLoop loop;
    bool held = false;
    auto check = [&] {
        if (until()) {
            held = true;
            loop.quit();
        } else if (Clock::now() >= deadline) {
            loop.quit();
        }
    };
    QTimer tick;
    tick.setInterval(kTickMs);
    QObject::connect(&tick, &QTimer::timeout, check);
    std::unique_ptr<QSocketNotifier> notifier;
    if (wakeFd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, check);
    }
    tick.start();
    // An exit of the whole event loop also ends this one: look again then.
    while (!held && Clock::now() < deadline) {
        loop.exec();
        if (!held) check();
    }
    return held;
}

void OnTerminationSignals(std::function<void()> onClose) {
    g_onClose = std::move(onClose);
    if (g_signalPipe[0] < 0) {
        // Only the first call creates the pipe and installs the handlers; later calls just replace
        // the callback. The nonblocking write end keeps the handler from blocking on a full pipe.
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        g_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
            char buf[64];
            // Draining every byte turns several quick signals into one callback.
            while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
            }
            if (g_onClose) g_onClose();
        });
        struct sigaction sa {};
        sa.sa_handler = SignalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    }
}

}  // namespace plat::gui
