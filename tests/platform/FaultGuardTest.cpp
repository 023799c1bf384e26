// Faults inside guarded code return to the caller; faults anywhere else still
// end the program.
#include "platform/FaultGuard.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// The volatile pointer keeps the compiler from folding or dropping the null store, and
// no_sanitize_undefined stops a sanitizer from reporting it first, so the store really faults with
// SIGSEGV.
__attribute__((no_sanitize_undefined)) void NullWrite(void*) {
    volatile int* volatile p = nullptr;
    *p = 1;
}

// The volatile divisor keeps the division until run time, where an integer division by zero raises
// SIGFPE.
__attribute__((no_sanitize_undefined)) void Divide(void*) {
    volatile int zero = 0;
    volatile int r = 10 / zero;
    (void)r;
}

void Trap(void*) { __builtin_trap(); }

// Volatile so the compiler cannot treat the limit as never reached; at 512 bytes per frame the
// stack runs out long before 1 << 30 levels.
volatile int depthLimit = 1 << 30;
__attribute__((noinline)) int Recurse(int depth) {
    if (depth > depthLimit) return 0;
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    // Reading frame after the call keeps this from being a tail call, so every level keeps its
    // frame on the stack.
    return Recurse(depth + 1) + frame[(depth * 7) % sizeof frame];
}
void Overrun(void*) { Recurse(0); }

void Count(void* p) { ++*static_cast<int*>(p); }

TEST(FaultGuard, FaultsReturnTheirSignalAndTheThreadGoesOn) {
    struct Case {
        const char* name;
        void (*fn)(void*);
        int signal;
    } cases[] = {
        {"null write", NullWrite, SIGSEGV},
        {"division by zero", Divide, SIGFPE},
        {"trap", Trap, SIGILL},
        {"stack overrun", Overrun, SIGSEGV},
    };
    for (const Case& c : cases) {
        // Twice: the signal is unblocked again after the first.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(plat::RunFaultGuarded(c.fn, nullptr), c.signal) << c.name << " round " << round;
            int n = 0;
            // A call that does not fault, made right after each fault, must return 0 and must have
            // run.
            EXPECT_EQ(plat::RunFaultGuarded(Count, &n), 0);
            EXPECT_EQ(n, 1);
        }
    }
    // On another thread too, with a stack of its own.
    int got = 0;
    // Overrunning a new thread's own stack must still come back as SIGSEGV.
    std::thread t([&] { got = plat::RunFaultGuarded(Overrun, nullptr); });
    t.join();
    EXPECT_EQ(got, SIGSEGV);
}

void InnerFault(void* p) {
    *static_cast<int*>(p) = plat::RunFaultGuarded(NullWrite, nullptr);
}

TEST(FaultGuard, NestedGuardsReturnToTheInnerOne) {
    int inner = 0;
    // The fault is caught by the inner guard, which stores SIGSEGV in inner; the outer guard sees
    // a normal return and gives 0.
    EXPECT_EQ(plat::RunFaultGuarded(InnerFault, &inner), 0);
    EXPECT_EQ(inner, SIGSEGV);
}

void Throw(void*) { throw std::runtime_error("thrown"); }

TEST(FaultGuard, ExceptionsPassThroughAndLeaveNoGuardBehind) {
    EXPECT_THROW(plat::RunFaultGuarded(Throw, nullptr), std::runtime_error);
    // Once the exception has left the guard, a fault outside any guard must end the process again.
    EXPECT_DEATH(NullWrite(nullptr), "");
}

void Sleep(void*) { std::this_thread::sleep_for(std::chrono::seconds(2)); }

void PausedFault(void*) {
    // While hostCode is alive, faults are not caught even though an enclosing RunFaultGuarded is
    // active; this is why the death test below expects the process to end.
    const plat::FaultGuardPause hostCode;
    NullWrite(nullptr);
}

TEST(FaultGuard, FaultsOutsideGuardedCodeStillEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handlers are installed by now.
    EXPECT_EQ(plat::RunFaultGuarded(NullWrite, nullptr), SIGSEGV);
    EXPECT_DEATH(NullWrite(nullptr), "");
    EXPECT_DEATH(Divide(nullptr), "");
    // Host code that the guarded code calls back.
    EXPECT_DEATH(plat::RunFaultGuarded(PausedFault, nullptr), "");
    // Another thread's guard does not cover this one.
    EXPECT_DEATH(
        {
            std::thread guarded([] { plat::RunFaultGuarded(Sleep, nullptr); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            NullWrite(nullptr);
            guarded.join();
        },
        "");
}

}  // namespace
