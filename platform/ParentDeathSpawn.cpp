#include "platform/ParentDeathSpawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace plat {

namespace {

// Closes every descriptor from `from` to `to` (both included).
void CloseRange(int from, unsigned to) {
    if (static_cast<unsigned>(from) > to) return;
    if (syscall(SYS_close_range, static_cast<unsigned>(from), to, 0) == 0) return;
    // A system without close_range: one by one, up to the descriptor limit.
    rlimit lim{};
    rlim_t count = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < count)
        count = lim.rlim_cur;
    const unsigned last = std::min<unsigned>(to, static_cast<unsigned>(count) - 1);
    for (unsigned fd = static_cast<unsigned>(from); fd <= last; ++fd) close(static_cast<int>(fd));
}

// The child, between fork and the program: system calls only. A failure is
// written to `errorFd` (close-on-exec, so the parent reads end-of-file when
// the program runs).
// Tells the parent why the program does not run, and ends the child.
[[noreturn]] void Fail(int errorFd, int err) {
    ssize_t n = write(errorFd, &err, sizeof err);
    (void)n;
    _exit(127);
}

[[noreturn]] void RunChild(const ParentDeathStart& s, pid_t parent, int errorFd) {
    auto fail = [errorFd](int err) { Fail(errorFd, err); };
    // Every signal does what it does by default, and the mask (all blocked by
    // the starting thread) is cleared just before the program runs.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    if (prctl(PR_SET_PDEATHSIG, s.signal) != 0) fail(errno);
    // The program may have ended between the fork and the line above.
    if (getppid() != parent) _exit(127);
    if (s.group == ProcessGroup::NewSession && setsid() < 0) fail(errno);
    if (s.group == ProcessGroup::NewGroup && setpgid(0, 0) < 0) fail(errno);
    for (const FdAction& a : s.actions) {
        switch (a.kind) {
            case FdAction::Kind::Dup:
                if (a.source == a.fd) {
                    const int flags = fcntl(a.fd, F_GETFD);
                    if (flags < 0 || fcntl(a.fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(errno);
                } else if (dup2(a.source, a.fd) < 0) {
                    fail(errno);
                }
                break;
            case FdAction::Kind::Open: {
                const int fd = open(a.path.c_str(), a.flags, a.mode);
                if (fd < 0) fail(errno);
                if (fd != a.fd) {
                    if (dup2(fd, a.fd) < 0) fail(errno);
                    close(fd);
                }
                break;
            }
            case FdAction::Kind::Close:
                close(a.fd);
                break;
        }
    }
    if (s.workDir && chdir(s.workDir) != 0) fail(errno);
    // Whatever another part of the program opened without close-on-exec stays here.
    CloseRange(s.closeFrom, static_cast<unsigned>(errorFd - 1));
    CloseRange(errorFd + 1, ~0U);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(s.program, s.argv, s.envp);
    Fail(errorFd, errno);
}

int ForkStart(const ParentDeathStart& s, pid_t& pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    // The error end lies above every descriptor the actions set.
    const int errorFd = fcntl(fds[1], F_DUPFD_CLOEXEC, s.closeFrom);
    const int dupError = errno;
    close(fds[1]);
    if (errorFd < 0) {
        close(fds[0]);
        return dupError;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) RunChild(s, parent, errorFd);
    const int forkError = errno;
    close(errorFd);
    if (child < 0) {
        close(fds[0]);
        return forkError;
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        // The program never ran: the child is collected here.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return err;
    }
    pid = child;
    return 0;
}

// The thread that makes every such child; it lives until the program ends
// and takes no signal.
class Starter {
public:
    static Starter& Instance() {
        static Starter* starter = new Starter();  // never destroyed: its thread outlives main()
        return *starter;
    }

    int Start(const ParentDeathStart& s, pid_t& pid) {
        Job job{&s};
        std::unique_lock lock(mutex_);
        if (!running_) return EAGAIN;
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(lock, [&job] { return job.done; });
        if (job.error == 0) pid = job.pid;
        return job.error;
    }

private:
    struct Job {
        const ParentDeathStart* start;
        bool done = false;
        int error = 0;
        pid_t pid = 0;
    };

    Starter() {
        try {
            std::thread([this] { Run(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
        }
    }

    void Run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pthread_setname_np(pthread_self(), "child-starter");
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            job->error = ForkStart(*job->start, job->pid);
            lock.lock();
            job->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
    bool running_ = false;
};

}  // namespace

int SpawnWithParentDeathSignal(const ParentDeathStart& start, pid_t& pid) {
    return Starter::Instance().Start(start, pid);
}

}  // namespace plat
