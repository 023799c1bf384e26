// What ends a program whose stop is held: the watchdog that ends the process
// whatever its threads do, the list of threads it logs, and the kill of the
// CGI programs still running.
#include "platform/StopWatchdog.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/ChildRun.h"
#include "tests/common/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using plat::StopWatchdog;

// Writes straight to file descriptor 2 with one unbuffered write() call, so the text is already on
// stderr when the watchdog ends the process and the death-test matchers can see it. The empty if
// only consumes the result.
void Say(const char* text) {
    if (::write(2, text, std::char_traits<char>::length(text)) < 0) {
    }
}

// The calling thread waits for good on a lock that another thread holds for good.
[[noreturn]] void HeldForGood() {
    // Function-local static, so the captureless helper thread and the caller lock the same mutex.
    static std::mutex lock;
    std::thread([] {
        lock.lock();
        for (;;) pause();
    }).detach();
    // The pause usually lets the helper take the lock first, so the caller then blocks in lock().
    // If the caller wins, it pauses forever instead. Either way the calling thread never returns.
    std::this_thread::sleep_for(50ms);
    lock.lock();
    for (;;) pause();
}

class StopWatchdogDeath : public ::testing::Test {
protected:
    // The "threadsafe" style re-runs the test binary for each death test. Every EXPECT_EXIT child
    // therefore starts fresh, with no watchdog armed by an earlier case.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child arms the watchdog for 200 ms with exit code 7, then blocks all its threads for good.
// Passing needs both the action's text on stderr and exit code 7.
TEST_F(StopWatchdogDeath, ArmedItRunsTheActionAndEndsTheProcessWhateverTheThreadsDo) {
    EXPECT_EXIT(
        {
            StopWatchdog::Instance().Arm(200ms, [] { Say("overdue action ran\n"); }, 10s, 7);
            HeldForGood();
        },
        ::testing::ExitedWithCode(7), "overdue action ran");
    // The action set last is the one that runs.
    EXPECT_EXIT(
        {
            StopWatchdog& w = StopWatchdog::Instance();
            w.Arm(300ms, [] { Say("first\n"); }, 10s, 3);
            w.SetAction([] { Say("second\n"); });
            HeldForGood();
        },
        ::testing::ExitedWithCode(3), "^second\n$");
}

// Here the action itself blocks for good. The process still dies, and by SIGALRM rather than by
// the exit code 5; 1s is passed where the other cases pass 10s.
TEST_F(StopWatchdogDeath, AnActionThatIsHeldStillEndsTheProcess) {
    EXPECT_EXIT(
        {
            StopWatchdog::Instance().Arm(100ms, [] { HeldForGood(); }, 1s, 5);
            for (;;) pause();
        },
        ::testing::KilledBySignal(SIGALRM), "");
}

// The action raises began and then sleeps 500 ms, so SetAction is called while the action is still
// running. The expected stderr holds only "action ended", so "SetAction returned" is never
// printed. The child ends with code 4, not through its own exit(0).
TEST_F(StopWatchdogDeath, WhileTheActionRunsSetActionDoesNotReturn) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> began{false};
            StopWatchdog& w = StopWatchdog::Instance();
            w.Arm(100ms,
                  [] {
                      began = true;
                      std::this_thread::sleep_for(500ms);
                      Say("action ended\n");
                  },
                  10s, 4);
            while (!began) std::this_thread::sleep_for(5ms);
            w.SetAction([] {});
            Say("SetAction returned\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "^action ended\n$");
}

// After Disarm, a wait of five times the 200 ms deadline passes with no action text, and the child
// leaves through its own exit(0).
TEST_F(StopWatchdogDeath, DisarmedItDoesNothing) {
    EXPECT_EXIT(
        {
            StopWatchdog& w = StopWatchdog::Instance();
            w.Arm(200ms, [] { Say("overdue action ran\n"); }, 10s, 7);
            w.Disarm();
            std::this_thread::sleep_for(1s);
            Say("still here\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^still here\n$");
}

// Two threads share one name. OtherThreads must report them as one entry with the state letter and
// a count, "owt-sleeper (S) x2", and must never list the calling thread.
TEST(OtherThreads, NamesEveryThreadButTheCallerWithItsState) {
    std::atomic<int> ready{0};
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            // The name is 11 characters, within the 15 that pthread_setname_np allows.
            pthread_setname_np(pthread_self(), "owt-sleeper");
            ++ready;
            while (!end) std::this_thread::sleep_for(5ms);
        });
    ASSERT_TRUE(WaitFor([&] { return ready == 2; }));
    pthread_setname_np(pthread_self(), "owt-caller");
    bool listed = false;
    // A sleeper may be caught awake (R) now and then: ask again until both sleep.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::string> others = plat::OtherThreads();
            for (const std::string& t : others) EXPECT_EQ(t.find("owt-caller"), std::string::npos) << t;
            // listed is never reset, so one matching pass is enough even if a later retry catches
            // a sleeper running.
            for (const std::string& t : others) listed = listed || t == "owt-sleeper (S) x2";
            return listed;
        },
        std::chrono::seconds(30)));
    // Stop the sleepers and join them before the vectors and atomics they reference go out of
    // scope.
    end = true;
    for (auto& t : threads) t.join();
}

// The first call, with no children running, must return 0. Each run then starts a shell that
// leaves a background sleep in its group and exec()s into another sleep. Killing must return 2,
// one per run. Both runs must end well under their 5-minute limit, which shows the background
// sleeps holding the output pipe were killed too. Each exit code must be 128 + 9 = 137.
TEST(KillRunningChildGroups, EndsTheRunningChildrenAndWhatTheyStarted) {
    EXPECT_EQ(plat::KillRunningChildGroups(), 0);
    constexpr int kRuns = 2;
    std::atomic<int> started{0};
    std::vector<std::thread> runs;
    // Sized up front, so each thread writes only its own element and the vector never reallocates.
    std::vector<plat::ChildRunResult> results(kRuns);
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
            plat::SpawnRequest r;
            // The child and a grandchild of its group both hold the output open.
            r.program = "/bin/sh";
            r.argv = {"sh", "-c", "sleep 300 & echo started; exec sleep 300"};
            plat::ChildStreams streams;
            bool seen = false;
            // Counts only the first output of each run, so started reaches kRuns once every shell
            // has printed "started".
            streams.output = [&](std::string_view) {
                if (!seen) ++started;
                seen = true;
                return true;
            };
            results[i] = plat::RunChildStreaming(r, streams, std::chrono::minutes(5));
        });
    ASSERT_TRUE(WaitFor([&] { return started == kRuns; }));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(plat::KillRunningChildGroups(), kRuns);
    for (auto& t : runs) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    for (const plat::ChildRunResult& r : results) {
        EXPECT_TRUE(r.ended);
        EXPECT_TRUE(r.outputComplete);
        EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    }
    EXPECT_EQ(plat::KillRunningChildGroups(), 0);
}

}  // namespace
