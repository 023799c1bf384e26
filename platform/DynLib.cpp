#include "platform/DynLib.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/FaultGuard.h"

namespace plat {

namespace {

// Held by every load and unload of ours, and by the fork of a trial load, so
// that the copy never inherits a loader in the middle of our own work.
std::timed_mutex loaderUse;
std::atomic<bool> loaderFaulted{false};

constexpr const char* kLoaderUnusable =
    "no library is loaded any more: a fault in a library's start-up or clean-up code has left the library "
    "loader locked";
// How long a trial load may take before the library is loaded here without a verdict.
constexpr std::chrono::milliseconds kTrialLimit{30000};
// How long a trial waits for our own loads and unloads to let the loader go.
constexpr std::chrono::milliseconds kTrialLockWait{2000};
// The signals by which a library's start-up code ends a program.
constexpr int kEndingSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The loader's message for the last failed call on this thread, or "" when none.
// The C library keeps that message in a per-thread record allocated on the failure;
// a second dlerror() releases it, so no record outlives the call that made it.
std::string TakeLoaderError() {
    const char* msg = dlerror();
    std::string text = msg ? msg : "";
    dlerror();
    return text;
}

// dlopen never searches the library path for a name with a "/".
std::string FileArgument(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// The loader's calls, made through the fault guard: plain functions with
// nothing to destroy, since a fault leaves them by a jump.
struct OpenCall {
    const char* file;
    void* handle;
    static void Run(void* p) {
        auto* c = static_cast<OpenCall*>(p);
        c->handle = dlopen(c->file, RTLD_NOW | RTLD_LOCAL);
    }
};
struct CloseCall {
    void* handle;
    int result;
    static void Run(void* p) {
        auto* c = static_cast<CloseCall*>(p);
        c->result = dlclose(c->handle);
    }
};

bool EndingSignal(int sig) {
    for (int s : kEndingSignals)
        if (s == sig) return true;
    return false;
}

// Loads `file` in a throwaway copy of this process. Returns the signal that
// ended the copy during the load, 0 when it did not (loaded, refused by the
// loader, or no verdict within the limit).
int TryLoadInCopy(const std::string& file) {
    std::unique_lock lock(loaderUse, std::defer_lock);
    if (!lock.try_lock_for(kTrialLockWait)) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only the load runs here: its faults end the copy, which leaves no
        // core dump, and nothing else of the program runs.
        prctl(PR_SET_DUMPABLE, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int s : kEndingSignals) sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        _exit(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) ? 0 : 1);
    }
    lock.unlock();
    if (pid < 0) return 0;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + kTrialLimit;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A start-up that takes this long is left to the real load.
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) close(pidfd);
            return 0;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            usleep(10000);
        }
    }
    if (pidfd >= 0) close(pidfd);
    return WIFSIGNALED(status) && EndingSignal(WTERMSIG(status)) ? WTERMSIG(status) : 0;
}

}  // namespace

DynLib::~DynLib() { Unload(); }

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    if (this != &other) {
        Unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynLib DynLib::Load(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty library path";
        return DynLib();
    }
    if (LoaderFaulted()) {
        if (error) *error = kLoaderUnusable;
        return DynLib();
    }
    const std::string file = FileArgument(path);
    std::lock_guard lock(loaderUse);
    dlerror();
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string msg = TakeLoaderError();
        if (error) *error = msg.empty() ? "cannot load " + path : std::move(msg);
    }
    return DynLib(h);
}

DynLib DynLib::LoadSystem(const std::string& soname, std::string* error) {
    if (soname.empty() || soname.find('/') != std::string::npos) {
        if (error) *error = "not a library name: " + soname;
        return DynLib();
    }
    if (LoaderFaulted()) {
        if (error) *error = kLoaderUnusable;
        return DynLib();
    }
    std::lock_guard lock(loaderUse);
    dlerror();
    void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string msg = TakeLoaderError();
        if (error) *error = msg.empty() ? "cannot load " + soname : std::move(msg);
    }
    return DynLib(h);
}

DynLib DynLib::LoadContained(const std::string& path, std::string* error, int* fault) {
    *fault = 0;
    if (path.empty() || LoaderFaulted()) return Load(path, error);
    const std::string file = FileArgument(path);
    if (const int sig = TryLoadInCopy(file)) {
        *fault = sig;
        if (error) *error = path + ": its start-up code ends the program (" + FaultSignalName(sig) + ")";
        return DynLib();
    }
    OpenCall call{file.c_str(), nullptr};
    int sig = 0;
    {
        std::lock_guard lock(loaderUse);
        dlerror();
        sig = RunFaultGuarded(OpenCall::Run, &call);
        if (sig) {
            loaderFaulted = true;
        } else if (!call.handle) {
            std::string msg = TakeLoaderError();
            if (error) *error = msg.empty() ? "cannot load " + path : std::move(msg);
        }
    }
    if (sig) {
        *fault = sig;
        if (error) *error = path + ": its start-up code faulted (" + FaultSignalName(sig) + ")";
        return DynLib();
    }
    return DynLib(call.handle);
}

void* DynLib::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    void* symbol = dlsym(handle_, name);
    if (!symbol) TakeLoaderError();
    return symbol;
}

bool DynLib::Unload() {
    void* h = std::exchange(handle_, nullptr);
    if (!h) return true;
    if (LoaderFaulted()) return false;
    std::lock_guard lock(loaderUse);
    return dlclose(h) == 0;
}

int DynLib::UnloadContained() {
    void* h = std::exchange(handle_, nullptr);
    if (!h || LoaderFaulted()) return 0;
    CloseCall call{h, 0};
    std::lock_guard lock(loaderUse);
    const int sig = RunFaultGuarded(CloseCall::Run, &call);
    if (sig) loaderFaulted = true;
    return sig;
}

bool LoaderFaulted() { return loaderFaulted.load(); }

void ExitWithoutUnloading(int code) {
    std::fflush(nullptr);
    _exit(code);
}

}  // namespace plat
