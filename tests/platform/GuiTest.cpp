#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/gui/GuiThread.h"
#include "platform/gui/Timer.h"

using namespace plat::gui;

namespace {
// Runs the event loop until `done` or the deadline.
void Pump(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
}  // namespace

class Gui : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        InitApplication(argc, argv, "ZuvoTest");
    }
};

TEST_F(Gui, PostsRunInArrivalOrderFromManyThreads) {
    std::vector<int> seen;
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                PostToGui([&seen, t, i] { seen.push_back(t * 1000 + i); });
                ++posted;
            }
        });
    for (auto& th : threads) th.join();
    Pump([&] { return seen.size() == 400; });
    ASSERT_EQ(seen.size(), 400u);
    // Within each thread the order is kept.
    for (int t = 0; t < 4; ++t) {
        int last = -1;
        for (int v : seen)
            if (v / 1000 == t) {
                EXPECT_GT(v % 1000, last);
                last = v % 1000;
            }
    }
}

TEST_F(Gui, TimerSemantics) {
    Timer timer;
    int fired = 0;
    timer.SetOnTimer([&] { ++fired; });

    // Interval 0 or negative never fires.
    for (int interval : {0, -5}) {
        timer.SetInterval(interval);
        timer.SetEnabled(true);
        Pump([] { return false; }, 150);
        EXPECT_EQ(fired, 0) << interval;
        timer.SetEnabled(false);
    }

    // Re-enabling an enabled timer does not restart its count: it fires sooner
    // after the second enable than a restarted count could (a busy machine only
    // makes the fire later, so the bound leaves room for that).
    timer.SetInterval(1000);
    timer.SetEnabled(true);
    Pump([] { return false; }, 400);
    ASSERT_EQ(fired, 0);
    QElapsedTimer t;
    t.start();
    timer.SetEnabled(true);
    Pump([&] { return fired > 0; }, 5000);
    EXPECT_EQ(fired, 1);
    EXPECT_LT(t.elapsed(), 900);
    timer.SetInterval(200);

    // Disable + enable restarts: no fire within the first 120 ms of a 200 ms count.
    fired = 0;
    timer.SetEnabled(false);
    timer.SetEnabled(true);
    Pump([] { return false; }, 120);
    EXPECT_EQ(fired, 0);
    timer.SetEnabled(false);
}

TEST_F(Gui, TerminationSignalPostsClose) {
    int closes = 0;
    OnTerminationSignals([&] { ++closes; });
    raise(SIGTERM);
    Pump([&] { return closes > 0; });
    EXPECT_EQ(closes, 1);
    raise(SIGHUP);
    Pump([&] { return closes > 1; });
    EXPECT_EQ(closes, 2);
}
