#include "platform/FaultGuard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace plat {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction previousAction[kSignalCount];
std::once_flag handlersInstalled;
std::atomic<long> faultsCaught{0};

struct Guard {
    sigjmp_buf jump;
};

// The guarded call running on this thread, if any; read by the handler.
thread_local Guard* activeGuard = nullptr;

// This thread's alternate signal stack, made at its first guarded call unless
// the thread has one already; freed when the thread ends.
class AltStack {
public:
    ~AltStack() {
        if (!memory_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory_, size_);
    }
    void Ensure() {
        if (ready_) return;
        ready_ = true;
        // One that is there already (a sanitizer's) serves, and stays its owner's.
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        const long sys = sysconf(_SC_SIGSTKSZ);
        size_ = std::max<size_t>(kSize, sys > 0 ? static_cast<size_t>(sys) * 4 : 0);
        void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return;
        stack_t st{};
        st.ss_sp = m;
        st.ss_size = size_;
        if (sigaltstack(&st, nullptr) != 0) {
            munmap(m, size_);
            return;
        }
        memory_ = m;
    }

private:
    static constexpr size_t kSize = 128 * 1024;
    bool ready_ = false;
    void* memory_ = nullptr;
    size_t size_ = 0;
};

thread_local AltStack altStack;

void OnFault(int sig, siginfo_t* info, void* context) {
    if (Guard* g = activeGuard) {
        activeGuard = nullptr;
        siglongjmp(g->jump, sig);
    }
    // Not inside guarded code: what the signal did before.
    for (int i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] != sig) continue;
        const struct sigaction& old = previousAction[i];
        if (old.sa_flags & SA_SIGINFO) {
            if (old.sa_sigaction) {
                old.sa_sigaction(sig, info, context);
                return;
            }
        } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
            return;
        }
    }
    // The default action: the signal is blocked while this runs, so the raised
    // one arrives on return, with its default action (the program ends).
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void InstallHandlers() {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa{};
        sa.sa_sigaction = OnFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &previousAction[i]);
    }
}

}  // namespace

int RunFaultGuarded(void (*fn)(void*), void* arg) {
    std::call_once(handlersInstalled, InstallHandlers);
    altStack.Ensure();
    Guard guard;
    Guard* const outer = activeGuard;
    // The signal mask is saved, so the fault's signal is unblocked again after the jump.
    const int sig = sigsetjmp(guard.jump, 1);
    if (sig == 0) {
        activeGuard = &guard;
        try {
            fn(arg);
        } catch (...) {
            activeGuard = outer;
            throw;
        }
        activeGuard = outer;
        return 0;
    }
    activeGuard = outer;
    ++faultsCaught;
    return sig;
}

long FaultsCaught() { return faultsCaught.load(); }

FaultGuardPause::FaultGuardPause() : saved_(activeGuard) { activeGuard = nullptr; }

FaultGuardPause::~FaultGuardPause() { activeGuard = static_cast<Guard*>(saved_); }

const char* FaultSignalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

}  // namespace plat
