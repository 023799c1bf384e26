#pragma once
// Program starts: running a program with arguments, opening a document or
// address with the program for it, and ending a started program.
//
// - Programs are started with posix_spawn and an argv vector, never through a
//   shell. Windows command-line texts are cut into argv by the Windows rules
//   (SplitCommandLine, SplitArguments).
// - Every descriptor we open is close-on-exec, and a child gets only the
//   descriptors that its start request names (0, 1 and 2 unless redirected).
// - A started child is held by a pidfd (Process). A Process that is dropped
//   while its child runs hands the child to a reaper thread, so no start ever
//   leaves a zombie; the child itself lives on.
// - Signals go only to a real child of ours, never to a pid <= 0.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// An owned file descriptor; closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A pipe whose two ends are close-on-exec: {read end, write end}.
// Raises EOSError when the system has no descriptors left.
std::pair<UniqueFd, UniqueFd> MakePipe();

// --- Command-line texts ----------------------------------------------------

// Cuts the argument part of a Windows command line into arguments: blanks and
// tabs separate; double quotes group and are removed; 2n backslashes before a
// double quote give n backslashes and the quote groups, 2n+1 give n backslashes
// and a literal quote; other backslashes are literal; inside a quoted stretch
// two double quotes give one literal quote and the stretch goes on.
std::vector<std::string> SplitArguments(std::string_view params);

// Cuts a whole command line: the first word names the program and is read as
// Windows reads a program name (a leading double quote runs to the next double
// quote, otherwise the word ends at a blank or tab; backslashes are literal);
// the rest is cut by SplitArguments.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// --- Start errors ------------------------------------------------------------

// The start-error code (32 or less, as the shell reports them) for an errno
// value of a failed start: ENOENT 2, ENOTDIR/ELOOP/ENAMETOOLONG 3,
// EACCES/EPERM/EISDIR 5, ENOMEM/E2BIG 8, ENOEXEC/ELIBBAD 11, ETXTBSY 26,
// EAGAIN/EMFILE/ENFILE 0 (out of resources); anything else 1 (unknown).
int StartErrorCode(int err);
// The code for "no application is associated" (no handler for a document or URL).
inline constexpr int kNoAssociationCode = 31;

// --- Starting ----------------------------------------------------------------

// What the child does with one descriptor before the program runs; the actions
// run in order.
struct FdAction {
    enum class Kind { Dup, Open, Close };
    Kind kind = Kind::Close;
    int fd = -1;          // the child's descriptor that the action sets
    int source = -1;      // Dup: our descriptor copied to `fd`
    std::string path;     // Open: file opened on `fd`
    int flags = 0;        // Open: open flags
    mode_t mode = 0;      // Open: mode of a created file

    static FdAction Dup(int source, int fd);
    static FdAction Open(int fd, std::string path, int flags, mode_t mode = 0);
    static FdAction Close(int fd);
};

enum class ProcessGroup {
    Inherit,   // the child stays in our process group
    NewGroup,  // the child leads a new process group (SignalGroup reaches its descendants)
    NewSession // the child leads a new session: no controlling terminal, own group
};

struct SpawnRequest {
    // The program file. A name without "/" is looked up on PATH (FindOnPath)
    // when `searchPath` is set; otherwise it is taken as a path.
    std::string program;
    bool searchPath = false;
    // argv; argv[0] first. Empty: {program}.
    std::vector<std::string> argv;
    // "NAME=value" entries; absent: our own environment.
    std::optional<std::vector<std::string>> env;
    // Working folder of the child; empty: ours.
    std::string workDir;
    ProcessGroup group = ProcessGroup::Inherit;
    // Standard input, output and error on /dev/null unless an action sets them.
    bool hidden = false;
    std::vector<FdAction> fdActions;
};

// A child process held by its pidfd. Move-only; one thread uses an object at a time.
class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Closes the handle. A child that still runs is not stopped: the reaper
    // collects it when it ends.
    ~Process();

    // Holds a child (false for a default-made or moved-from object).
    bool Valid() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The pidfd (readable once the child has ended), -1 when there is none.
    int PidFd() const { return pidfd_.Get(); }
    // Whether the child was started as leader of its own process group.
    bool LeadsGroup() const { return leadsGroup_; }

    // Waits for the end of the child: without limit when `timeout` is absent.
    // True when the child has ended (and is collected).
    bool Wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // True while the child has not ended (does not block).
    bool Running();
    bool Ended() const { return ended_; }
    // Exit status of an ended child; 128 + signal number when a signal ended it;
    // absent while it runs or when someone else collected it.
    std::optional<int> ExitCode() const { return exitCode_; }
    // The signal that ended the child; 0 when it exited by itself, runs, or
    // was collected by someone else.
    int TermSignal() const { return termSignal_; }

    // Sends `sig` to the child; false when it has ended or there is none.
    bool Signal(int sig);
    // Sends `sig` to the child's whole process group; only for a child that
    // leads its own group and has not been collected yet.
    bool SignalGroup(int sig);
    // SIGTERM, up to `grace` for the child to end, then SIGKILL; the child is
    // collected. Nothing happens to a child that has already ended.
    void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // The same for the child's whole process group (children that lead one).
    void TerminateGroup(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Gives the child to the reaper now; the object then holds nothing.
    void Detach();

private:
    friend int TrySpawn(const SpawnRequest& request, Process& out);
    void Collect(bool block);
    void Terminate(std::chrono::milliseconds grace, bool group);

    pid_t pid_ = 0;
    UniqueFd pidfd_;
    bool leadsGroup_ = false;
    bool ended_ = false;
    std::optional<int> exitCode_;
    int termSignal_ = 0;
};

// Starts a program. Returns 0 and fills `out`, or returns the errno value of
// the failure (a program or working folder that cannot be found, a file that
// cannot be run, ...), the errors of the program file and of the working folder
// included.
int TrySpawn(const SpawnRequest& request, Process& out);
// The same; a failure raises EOSError carrying the errno value.
Process Spawn(const SpawnRequest& request);

// The first regular, executable file called `name` in the folders of `pathList`
// (a ":" list; empty entries mean the current folder); empty when there is none.
std::string FindOnPath(std::string_view name, std::string_view pathList);
// The same with our own PATH (or "/usr/local/bin:/usr/bin:/bin" when unset).
std::string FindOnPath(std::string_view name);

// Our environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Opens a document, a folder or a URL with the desktop's handler: starts
// "xdg-open <target>" found on PATH, in its own session, with standard handles on
// /dev/null. Returns 0 with the opener in `out`, kNoAssociationCode when there is
// no xdg-open, or the start-error code of a failed start. The opener's early
// verdict is awaited up to `verdictWait`: exit status 2 (no such file) gives 2,
// any other failure kNoAssociationCode.
int OpenDocument(const std::string& target, const std::string& workDir, Process& out,
                 std::chrono::milliseconds verdictWait = std::chrono::milliseconds(1000));

}  // namespace plat
