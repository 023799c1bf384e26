/*
 * Starts and tracks child processes on Linux. TrySpawn resolves the program, turns a SpawnRequest
 * into posix_spawn file actions and attributes, and fills a Process holding the pid and, when
 * pidfd_open succeeds, a pidfd. Process waits, signals and terminates through the pidfd when it
 * has one, otherwise through the pid. A Process dropped or detached before its child is collected
 * hands the child to the Reaper singleton, whose thread polls pidfds and collects children as they
 * end. The file also splits command-line texts with quote and backslash rules, maps start errno
 * values to numeric codes, and opens documents through xdg-open.
 */
#include "platform/Files.h"
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Exceptions.h"

extern char** environ;

namespace plat {

// --- UniqueFd ----------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Release empties o before Reset closes this object's old descriptor, so ownership moves
    // without a double close.
    if (this != &o) Reset(o.Release());
    return *this;
}

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::pair<UniqueFd, UniqueFd> MakePipe() {
    int fds[2];
    // Both ends are close-on-exec, so a child only receives one through an explicit dup action.
    if (pipe2(fds, O_CLOEXEC) != 0) RaiseOSError(errno, "pipe");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// --- Command-line texts ------------------------------------------------------

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Splits on runs of spaces and tabs outside quotes. A double quote toggles quoting, and
// backslashes are literal unless they come before a quote. A token made only of quotes, such as
// two quotes, still yields one empty argument.
std::vector<std::string> SplitArguments(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = s.size();
    while (true) {
        while (i < n && IsBlank(s[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = s[i];
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && s[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // With 2n backslashes before a quote, n are kept and the quote still toggles
                // quoting. With 2n+1, n are kept and the quote becomes literal. For example, three
                // backslashes and a quote give one backslash and a literal quote.
                if (i < n && s[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // an even count leaves the quote to the code below
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes a doubled quote yields one literal quote and quoting stays on; for
                // example, a quoted a, two quotes and b gives a"b.
                if (quoted && i + 1 < n && s[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            // An unquoted blank ends the argument, and the outer loop skips any blanks that
            // follow.
            if (!quoted && IsBlank(c)) break;
            arg += c;
            ++i;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// The program name follows simpler rules than the arguments. A leading quote runs to the next
// quote with no escapes; otherwise the name ends at the first blank. The rest of the text goes
// through SplitArguments.
std::vector<std::string> SplitCommandLine(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) return out;
    std::string program;
    if (s[i] == '"') {
        size_t end = s.find('"', i + 1);
        // An unclosed quote takes the rest of the text as the program name.
        if (end == std::string_view::npos) end = n;
        program = std::string(s.substr(i + 1, end - i - 1));
        // Only the closing quote is skipped, so a character right after it, even one that is not
        // blank, starts the arguments.
        i = end < n ? end + 1 : n;
    } else {
        size_t b = i;
        while (i < n && !IsBlank(s[i])) ++i;
        program = std::string(s.substr(b, i - b));
    }
    out.push_back(std::move(program));
    for (std::string& a : SplitArguments(s.substr(i))) out.push_back(std::move(a));
    return out;
}

// --- Start errors -------------------------------------------------------------

int StartErrorCode(int err) {
    // Resource exhaustion (EAGAIN, EMFILE, ENFILE) maps to 0, and any errno not listed maps to 1.
    switch (err) {
        case ENOENT: return 2;
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG: return 3;
        case EACCES:
        case EPERM:
        case EISDIR: return 5;
        case ENOMEM:
        case E2BIG: return 8;
        case ENOEXEC:
        case ELIBBAD: return 11;
        case ETXTBSY: return 26;
        case EAGAIN:
        case EMFILE:
        case ENFILE: return 0;
        default: return 1;
    }
}

// --- Reaper ------------------------------------------------------------------

namespace {

// Collects children that nobody waits for. One thread polls the pidfds of the
// adopted children and collects each as it ends. It lives until the process
// ends and is never joined.
class Reaper {
public:
    static Reaper& Instance() {
        static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main()
        return *reaper;
    }

    // Takes ownership of pidfd, which Run closes once the child is collected. When the eventfd is
    // missing, the pidfd is closed and the per-child thread is used even though a pidfd exists.
    void Adopt(pid_t pid, int pidfd) {
        if (pidfd < 0 || wake_ < 0) {
            // No pidfd: a thread of its own waits for this one child.
            if (pidfd >= 0) ::close(pidfd);
            std::thread([pid] {
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // The pidfd is queued under the lock, then the eventfd write wakes the poll in Run so
            // the pidfd joins the next poll set.
            pending_.push_back(pidfd);
        }
        std::uint64_t one = 1;
        // The write result is ignored because the eventfd only has to be readable for Run to pick
        // up pending_.
        ssize_t w = ::write(wake_, &one, sizeof one);
        (void)w;
    }

private:
    Reaper() {
        // The eventfd is non-blocking so the drain read in Run never stalls. If eventfd fails, no
        // thread starts and Adopt uses per-child threads.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ >= 0) std::thread([this] { Run(); }).detach();
    }

    void Run() {
        std::vector<int> held;
        while (true) {
            {
                std::lock_guard lock(mutex_);
                // New pidfds move from pending_ into held, which only this thread uses, so poll
                // runs without the lock.
                held.insert(held.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            std::vector<pollfd> fds;
            // Slot 0 is always the eventfd, and child pidfds follow from slot 1.
            fds.push_back({wake_, POLLIN, 0});
            for (int fd : held) fds.push_back({fd, POLLIN, 0});
            // With no timeout, the thread sleeps until a child ends or Adopt writes to the
            // eventfd. A failed poll rebuilds the set and tries again.
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                std::uint64_t v;
                // One read resets the eventfd counter to zero, which clears any number of Adopt
                // wake-ups at once.
                ssize_t r = ::read(wake_, &v, sizeof v);
                (void)r;
            }
            std::vector<int> still;
            for (size_t k = 1; k < fds.size(); ++k) {
                int fd = fds[k].fd;
                // A pidfd becomes readable when its process ends, and pidfds with no events stay
                // held.
                if (fds[k].revents == 0) {
                    still.push_back(fd);
                    continue;
                }
                siginfo_t info{};
                // WNOHANG collects without blocking. After a collection, or after an error other
                // than EINTR, the pidfd is closed and dropped from held.
                int rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
                if (rc == 0 && info.si_pid == 0) {
                    still.push_back(fd);  // woken without an end
                } else if (rc < 0 && errno == EINTR) {
                    still.push_back(fd);
                } else {
                    ::close(fd);
                }
            }
            held.swap(still);
        }
    }

    std::mutex mutex_;
    std::vector<int> pending_;
    int wake_ = -1;
};

// The pidfd calls by number: the C library's header of this release lacks C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// A normal exit gives the exit status, and death by a signal gives 128 plus the signal number; for
// example, SIGKILL (9) gives 137. Any other code gives no value.
std::optional<int> StatusFromInfo(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
    return std::nullopt;
}

}  // namespace

// --- Process -----------------------------------------------------------------

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      pidfd_(std::move(o.pidfd_)),
      leadsGroup_(std::exchange(o.leadsGroup_, false)),
      ended_(std::exchange(o.ended_, false)),
      exitCode_(std::exchange(o.exitCode_, std::nullopt)),
      termSignal_(std::exchange(o.termSignal_, 0)) {}

// Detach first hands any uncollected child of this object to the Reaper; then o's fields are taken
// and o is left empty.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        Detach();
        pid_ = std::exchange(o.pid_, 0);
        pidfd_ = std::move(o.pidfd_);
        leadsGroup_ = std::exchange(o.leadsGroup_, false);
        ended_ = std::exchange(o.ended_, false);
        exitCode_ = std::exchange(o.exitCode_, std::nullopt);
        termSignal_ = std::exchange(o.termSignal_, 0);
    }
    return *this;
}

Process::~Process() { Detach(); }

// Returns the object to the empty state. A child not yet collected goes to the Reaper together
// with the pidfd, so it is still collected with nobody waiting on it.
void Process::Detach() {
    if (pid_ > 0 && !ended_) Reaper::Instance().Adopt(pid_, pidfd_.Release());
    pidfd_.Reset();
    pid_ = 0;
    leadsGroup_ = false;
    ended_ = false;
    exitCode_.reset();
    termSignal_ = 0;
}

void Process::Collect(bool block) {
    // Once ended_ is set the child may already be collected, so waitid must not run on that pid
    // again.
    if (pid_ <= 0 || ended_) return;
    const int flags = WEXITED | (block ? 0 : WNOHANG);
    siginfo_t info{};
    int rc;
    do {
        // info is cleared on each try so that si_pid reads 0 when WNOHANG finds the child still
        // running.
        info = siginfo_t{};
        if (pidfd_.Valid())
            rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info, flags);
        else
            rc = waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // ECHILD: someone else collected it (SIGCHLD ignored, for example).
        ended_ = true;
        return;
    }
    if (info.si_pid == 0) return;  // still running
    ended_ = true;
    exitCode_ = StatusFromInfo(info);
    // termSignal_ is set only for deaths by signal, and exitCode_ then already holds 128 plus that
    // signal.
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) termSignal_ = info.si_status;
}

// Without a timeout it blocks in waitid. With a timeout it does a non-blocking collect each round,
// then polls the pidfd until it turns readable or the deadline passes, or sleeps in 10 ms steps
// when there is no pidfd. An empty Process counts as ended.
bool Process::Wait(std::optional<std::chrono::milliseconds> timeout) {
    if (pid_ <= 0) return true;
    if (ended_) return true;
    if (!timeout) {
        Collect(true);
        return ended_;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + *timeout;
    while (true) {
        Collect(false);
        if (ended_) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_.Valid()) {
            pollfd p{pidfd_.Get(), POLLIN, 0};
            // left is truncated to whole milliseconds, so one more keeps the poll from ending just
            // short of the deadline. The value is capped at INT_MAX to fit poll's int timeout.
            int ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
            poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
}

// Non-blocking; a child that has just ended is collected here, so after a false result its exit
// code and signal can be read.
bool Process::Running() {
    if (pid_ <= 0) return false;
    Collect(false);
    return !ended_;
}

bool Process::Signal(int sig) {
    if (pid_ <= 0 || ended_) return false;
    // The pidfd refers to this exact process, so a signal cannot go to another process that later
    // received the same pid; kill is the fallback.
    if (pidfd_.Valid()) return PidfdSendSignal(pidfd_.Get(), sig) == 0;
    return ::kill(pid_, sig) == 0;
}

bool Process::SignalGroup(int sig) {
    // The group id is the leader's pid, which stays ours until it is collected.
    if (!leadsGroup_ || pid_ <= 1 || ended_) return false;
    // A negative pid signals the whole group. The guard above keeps -pid_ from being -1, which
    // would reach every process the caller may signal.
    return ::kill(-pid_, sig) == 0;
}

void Process::Terminate(std::chrono::milliseconds grace) { Terminate(grace, false); }
// A child that does not lead its own group gets the single-process path.
void Process::TerminateGroup(std::chrono::milliseconds grace) { Terminate(grace, leadsGroup_); }

// Single path: SIGTERM, a wait of up to grace, then SIGKILL and a wait of up to 5 seconds. A child
// that still has not ended is handed to the Reaper through Detach.
void Process::Terminate(std::chrono::milliseconds grace, bool group) {
    if (pid_ <= 0 || ended_) return;
    if (!group) {
        // Running collects a child that has already ended, so no signal is sent to it.
        if (!Running()) return;
        Signal(SIGTERM);
        if (!Wait(grace)) {
            Signal(SIGKILL);
            if (!Wait(std::chrono::milliseconds(5000))) Detach();
        }
        return;
    }
    // Whole group: watch the leader without collecting it, so that its pid, the
    // group's id, stays ours until the last signal has gone out.
    SignalGroup(SIGTERM);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + grace;
    // WNOWAIT checks whether the leader has ended without collecting it. The loop leaves early
    // when the leader has ended or waitid fails; otherwise it sleeps in 10 ms steps until grace
    // runs out.
    while (Clock::now() < deadline) {
        siginfo_t info{};
        int rc = pidfd_.Valid()
                     ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info,
                              WEXITED | WNOHANG | WNOWAIT)
                     : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno != EINTR) break;
        if (rc == 0 && info.si_pid != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SignalGroup(SIGKILL);  // stragglers of the group, and the leader if it still runs
    // Only this wait collects the leader, which frees its pid and with it the group id.
    if (!Wait(std::chrono::milliseconds(5000))) Detach();
}

// --- Starting ----------------------------------------------------------------

FdAction FdAction::Dup(int source, int fd) {
    // A Dup whose source equals fd keeps that descriptor number and lets the child inherit it.
    FdAction a;
    a.kind = Kind::Dup;
    a.source = source;
    a.fd = fd;
    return a;
}

FdAction FdAction::Open(int fd, std::string path, int flags, mode_t mode) {
    FdAction a;
    a.kind = Kind::Open;
    a.fd = fd;
    a.path = std::move(path);
    a.flags = flags;
    a.mode = mode;
    return a;
}

FdAction FdAction::Close(int fd) {
    FdAction a;
    a.kind = Kind::Close;
    a.fd = fd;
    return a;
}

namespace {

// stat follows links, and only a regular file the caller may execute counts, so a directory with
// execute bits is rejected.
bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// posix_spawn's own objects, released on every path.
struct SpawnObjects {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The flags record which init call succeeded, so an early return from TrySpawn destroys only
    // initialized objects.
    bool actionsOk = false, attrOk = false;
    std::vector<UniqueFd> keep;  // copies made for dup actions
    ~SpawnObjects() {
        if (actionsOk) posix_spawn_file_actions_destroy(&actions);
        if (attrOk) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

// A name with a slash is checked as given and not searched. Each entry of pathList is tried in
// order, and an empty entry means the current folder; for example, :/bin tries ./name before
// /bin/name.
std::string FindOnPath(std::string_view name, std::string_view pathList) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        return IsExecutableFile(p) ? p : std::string();
    }
    size_t start = 0;
    // The <= lets a trailing colon, or an empty pathList, yield one final empty entry that is
    // searched as the current folder.
    while (start <= pathList.size()) {
        size_t end = pathList.find(':', start);
        if (end == std::string_view::npos) end = pathList.size();
        std::string dir(pathList.substr(start, end - start));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + std::string(name);
        if (IsExecutableFile(candidate)) return candidate;
        start = end + 1;
    }
    return {};
}

std::string FindOnPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    // When PATH is unset, a fixed default list is searched.
    return FindOnPath(name, path ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin"));
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    // Entries are copied at call time, and a null environ gives an empty list.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

// Returns 0 and moves the new child into out, or returns an errno value and leaves out unchanged.
// It resolves the program, builds the signal, group and descriptor settings, and builds argv and
// envp arrays that live until posix_spawn returns.
int TrySpawn(const SpawnRequest& request, Process& out) {
    std::string program = request.program;
    if (program.empty()) return ENOENT;
    // Only names without a slash are searched; a path with a slash is passed as given.
    if (request.searchPath && program.find('/') == std::string::npos) {
        program = FindOnPath(program);
        if (program.empty()) return ENOENT;
    }
    // The child changes folder before the program is looked up: make a
    // relative program path name the file that the caller sees.
    if (!request.workDir.empty() && program[0] != '/') {
        std::string cwd = CurrentDir();
        // An empty CurrentDir result is treated as a failure: errno is returned if set, else
        // ENOENT.
        if (cwd.empty()) return errno ? errno : ENOENT;
        program = cwd + "/" + program;
    }

    SpawnObjects so;
    if (int rc = posix_spawn_file_actions_init(&so.actions)) return rc;
    so.actionsOk = true;
    if (int rc = posix_spawnattr_init(&so.attr)) return rc;
    so.attrOk = true;

    // The child starts with no signals blocked and every signal back at its default action,
    // whatever this process blocks or handles.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&so.attr, &none);
    posix_spawnattr_setsigdefault(&so.attr, &all);
    if (request.group == ProcessGroup::NewGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // A process group of 0 makes the child's own pid the new group id, which SignalGroup
        // relies on.
        posix_spawnattr_setpgroup(&so.attr, 0);
    } else if (request.group == ProcessGroup::NewSession) {
        // setsid also makes the child lead a new group whose id is its pid.
        flags |= POSIX_SPAWN_SETSID;
    }
    if (int rc = posix_spawnattr_setflags(&so.attr, flags)) return rc;

    // Records which of descriptors 0 to 2 the caller sets, so hidden redirects only the others to
    // /dev/null. Also tracks the highest target, above which every descriptor is closed.
    bool setsStd[3] = {false, false, false};
    int highest = 2;
    for (const FdAction& a : request.fdActions) {
        // Negative targets are rejected before setsStd is indexed.
        if (a.fd < 0) return EBADF;
        if (a.fd < 3) setsStd[a.fd] = true;
        highest = std::max(highest, a.fd);
        int rc = 0;
        switch (a.kind) {
            case FdAction::Kind::Dup: {
                int source = a.source;
                if (source == a.fd) {
                    // dup2 onto itself would keep close-on-exec: copy it first.
                    int copy = fcntl(source, F_DUPFD_CLOEXEC, 3);
                    if (copy < 0) return errno;
                    // so.keep holds the copy open until posix_spawn has run and closes it when
                    // TrySpawn returns. Its close-on-exec flag keeps it out of the program.
                    so.keep.emplace_back(copy);
                    source = copy;
                }
                rc = posix_spawn_file_actions_adddup2(&so.actions, source, a.fd);
                break;
            }
            case FdAction::Kind::Open:
                rc = posix_spawn_file_actions_addopen(&so.actions, a.fd, a.path.c_str(), a.flags, a.mode);
                break;
            case FdAction::Kind::Close:
                rc = posix_spawn_file_actions_addclose(&so.actions, a.fd);
                break;
        }
        if (rc) return rc;
    }
    if (request.hidden) {
        for (int fd = 0; fd < 3; ++fd) {
            if (setsStd[fd]) continue;
            // For example, hidden with only fd 1 set by the caller opens /dev/null read-only on 0
            // and write-only on 2.
            int rc = posix_spawn_file_actions_addopen(&so.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
            if (rc) return rc;
        }
    }
    if (!request.workDir.empty()) {
        // The chdir is queued after the descriptor actions, so relative paths in Open actions
        // resolve against the caller's folder.
        if (int rc = posix_spawn_file_actions_addchdir_np(&so.actions, request.workDir.c_str())) return rc;
    }
    // Whatever another part of the process opened without close-on-exec stays here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&so.actions, highest + 1)) return rc;

    // Without argv, argv[0] is the program name as requested, not the resolved path.
    std::vector<std::string> argvText = request.argv.empty() ? std::vector<std::string>{request.program} : request.argv;
    std::vector<char*> argv;
    // The pointers point into argvText, which has to outlive the posix_spawn call.
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    std::vector<char*> envp;
    // Without request.env, the child gets this process's environment as it stands at the spawn.
    char** envArg = environ;
    if (request.env) {
        envText = *request.env;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &so.actions, &so.attr, argv.data(), envArg);
    if (rc != 0) return rc;

    Process p;
    p.pid_ = pid;
    // The child is not collected yet, so its pid cannot have been reused.
    // A pidfd is always close-on-exec.
    p.pidfd_.Reset(PidfdOpen(pid));
    // Both NewGroup and NewSession make the child lead its own group, which enables SignalGroup
    // and TerminateGroup.
    p.leadsGroup_ = request.group != ProcessGroup::Inherit;
    out = std::move(p);
    return 0;
}

// The exception carries the requested program name, not the resolved path.
Process Spawn(const SpawnRequest& request) {
    Process p;
    if (int rc = TrySpawn(request, p)) RaiseOSError(rc, request.program);
    return p;
}

// Runs xdg-open in its own session with standard handles on /dev/null and waits up to verdictWait.
// It returns 0 if the opener is still running then or exited 0, and 2 if it exited 2. Any other
// end, or a missing xdg-open, gives kNoAssociationCode, and a failed start gives StartErrorCode.
// After a successful start, out always receives the process.
int OpenDocument(const std::string& target, const std::string& workDir, Process& out,
                 std::chrono::milliseconds verdictWait) {
    std::string opener = FindOnPath("xdg-open");
    if (opener.empty()) return kNoAssociationCode;
    SpawnRequest r;
    r.program = opener;
    // A target that looks like an option is passed as a path.
    r.argv = {"xdg-open", (!target.empty() && target[0] == '-') ? "./" + target : target};
    r.workDir = workDir;
    r.group = ProcessGroup::NewSession;
    r.hidden = true;
    Process p;
    if (int rc = TrySpawn(r, p)) return StartErrorCode(rc);
    int code = 0;
    if (p.Wait(verdictWait)) {
        std::optional<int> status = p.ExitCode();
        if (status && *status == 2) code = 2;
        else if (!status || *status != 0) code = kNoAssociationCode;
    }
    out = std::move(p);
    return code;
}

}  // namespace plat
