/*
 * Exercises the plat process layer: Windows-style command-line splitting, start error codes,
 * spawning a helper child that reports what it received, and the Process handle that waits,
 * signals, terminates and reaps. The Spawn tests run twice, plain and with a parent-death signal,
 * to show both start paths give the child the same arguments, descriptors, folder, environment and
 * group. RunAndRead pipes the child's standard output back, and ParseReport turns it into keyed
 * values. Other tests hand the child file names through ZUVO_CHILD_* variables. The last parts
 * drive OpenDocument through a stub xdg-open placed first on PATH, and ExitWatch, which reports a
 * child's end through callbacks.
 */
#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <poll.h>

#include <atomic>

#include "platform/Exceptions.h"
#include "platform/ExitWatch.h"
#include "TestSupport.h"
#include "tests/common/WaitFor.h"

using namespace std::chrono_literals;
using testsupport::ParseReport;
using testsupport::TempDir;

namespace {

// The helper child program; its behaviour is steered by ZUVO_CHILD_* variables.
const std::string kChild = ZUVO_TEST_CHILD;

// Runs a request whose standard output goes into a pipe; returns what the child wrote.
std::string RunAndRead(plat::SpawnRequest req, std::optional<int>* exitCode = nullptr) {
    auto [r, w] = plat::MakePipe();
    // The fd action duplicates the write end onto the child's descriptor 1.
    req.fdActions.push_back(plat::FdAction::Dup(w.Get(), 1));
    plat::Process p = plat::Spawn(req);
    // The parent's copy of the write end must close after the spawn, or read would never see end
    // of file while a writer remained.
    w.Reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(r.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // kLongWait bounds the wait, so a stuck child fails the expectation instead of hanging the
    // test.
    EXPECT_TRUE(p.Wait(kLongWait));
    if (exitCode) *exitCode = p.ExitCode();
    return out;
}

plat::SpawnRequest ChildRequest(std::vector<std::string> args = {}) {
    plat::SpawnRequest req;
    req.program = kChild;
    // argv[0] is the program path, and the given arguments follow.
    req.argv.push_back(kChild);
    for (auto& a : args) req.argv.push_back(a);
    return req;
}

}  // namespace

// Outside quotes, blanks and tabs separate words, and a quoted empty string still makes a word.
// Backslashes count only before a quote: each pair gives one backslash, and an odd one left over
// makes the quote literal. An unclosed quote runs to the end.
TEST(SplitArguments, WindowsRules) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b  c", {"a", "b", "c"}},
        {"a\tb", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\"", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"\\\"a", {"\"a"}},                  // one backslash: literal quote
        {"\\\\\"a b\"", {"\\a b"}},          // two: one backslash, the quote groups
        {"\\\\\\\"a", {"\\\"a"}},            // three: one backslash and a literal quote
        {"a\\\\b c\\", {"a\\\\b", "c\\"}},   // backslashes not before a quote stay
        {"\"a\"\"b\"", {"a\"b"}},            // doubled quote inside a quoted stretch
        {"\"open ended", {"open ended"}},
        {"C:\\Program Files\\x", {"C:\\Program", "Files\\x"}},
        {"--datadir=\"/a b/c\" --port=3306", {"--datadir=/a b/c", "--port=3306"}},
        {" -i -D \"/data dir\" -p 5432 ", {"-i", "-D", "/data dir", "-p", "5432"}},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::SplitArguments(c.text), c.args) << "text: " << c.text;
}

TEST(SplitCommandLine, ProgramWordIsReadAsAName) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"\"C:\\Program Files\\x.exe\" -a \"b c\"", {"C:\\Program Files\\x.exe", "-a", "b c"}},
        {"/usr/bin/postgres -i -D \"/d b\"", {"/usr/bin/postgres", "-i", "-D", "/d b"}},
        {"\"a\\\"b", {"a\\", "b"}},  // backslashes in the program word are literal
        {"  x\\y z", {"x\\y", "z"}},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::SplitCommandLine(c.text), c.args) << "text: " << c.text;
}

TEST(StartErrorCode, ErrnoTable) {
    struct Case {
        int err, code;
    } cases[] = {
        {ENOENT, 2},  {ENOTDIR, 3}, {ELOOP, 3},  {ENAMETOOLONG, 3}, {EACCES, 5}, {EPERM, 5},
        {EISDIR, 5},  {ENOMEM, 8},  {E2BIG, 8},  {ENOEXEC, 11},     {ETXTBSY, 26},
        {EAGAIN, 0},  {EMFILE, 0},  {EIO, 1},    {EINVAL, 1},
    };
    // Several errno values share a code; ENOTDIR, ELOOP and ENAMETOOLONG all give 3.
    for (const Case& c : cases) EXPECT_EQ(plat::StartErrorCode(c.err), c.code) << "errno " << c.err;
    // OpenDocument returns this code when no opener is found or the opener refuses.
    EXPECT_EQ(plat::kNoAssociationCode, 31);
}

// Every start test runs both ways a child is started: by posix_spawn, and,
// for a request with a parent-death signal, by the thread that makes such
// children. Both must give the child the same.
class Spawn : public ::testing::TestWithParam<int> {
protected:
    plat::SpawnRequest Request(std::vector<std::string> args = {}) const {
        plat::SpawnRequest req = ChildRequest(std::move(args));
        // GetParam is 0 for the plain run and SIGTERM for the parent-death run.
        req.parentDeathSignal = GetParam();
        return req;
    }
};
// The generator labels the two runs Plain and WithParentDeathSignal in test output.
INSTANTIATE_TEST_SUITE_P(Ways, Spawn, ::testing::Values(0, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? "WithParentDeathSignal" : "Plain";
                         });

TEST_P(Spawn, ArgumentsReachTheProgramUnchanged) {
    // Blanks, an empty word, a quote, shell metacharacters and non-ASCII text: any shell or
    // re-splitting would change them.
    std::vector<std::string> args = {"plain", "with blank", "", "quote\"inside", "$HOME;`x`|y", "ünï"};
    auto report = ParseReport(RunAndRead(Request(args)));
    EXPECT_EQ(report.args, args);  // no shell saw them
    // The child reports its parent-death signal, so the plain run also proves none was set.
    EXPECT_EQ(report["pdeathsig"], std::to_string(GetParam()));
}

TEST_P(Spawn, OnlyStandardHandlesAreInherited) {
    // A descriptor opened without close-on-exec by some other part of the process.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto report = ParseReport(RunAndRead(Request()));
    close(leaky);
    // The child lists its open descriptors, each followed by a blank.
    EXPECT_EQ(report["fds"], "0 1 2 ");
}

TEST_P(Spawn, WorkingFolderEnvironmentAndHiddenHandles) {
    TempDir dir;
    auto req = Request();
    req.workDir = dir.path();
    // Only these two variables reach the child, and ZUVO_CHILD_SHOW tells it which one to report
    // under env.
    req.env = std::vector<std::string>{"ZUVO_CHILD_SHOW=ONLY_ME", "ONLY_ME=value 1"};
    req.hidden = true;  // standard output is still set by the pipe action
    auto report = ParseReport(RunAndRead(req));
    EXPECT_EQ(report["cwd"], dir.path());
    EXPECT_EQ(report["env"], "value 1");
    // With hidden set, descriptors 0 and 2 point at /dev/null.
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd2"], "/dev/null");
    EXPECT_NE(report["fd1"], "/dev/null");
}

TEST_P(Spawn, ProcessGroupsAndSessions) {
    struct Case {
        plat::ProcessGroup group;
        bool ownGroup, ownSession;
    } cases[] = {
        {plat::ProcessGroup::Inherit, false, false},
        {plat::ProcessGroup::NewGroup, true, false},
        {plat::ProcessGroup::NewSession, true, true},
    };
    // NewGroup makes the child lead its own group, NewSession also makes it lead a session, and
    // Inherit gives neither.
    for (const Case& c : cases) {
        auto req = Request();
        req.group = c.group;
        auto report = ParseReport(RunAndRead(req));
        EXPECT_EQ(report["pgid"] == report["pid"], c.ownGroup);
        EXPECT_EQ(report["sid"] == report["pid"], c.ownSession);
    }
}

// TrySpawn returns each failure's errno and leaves the Process invalid. An executable text with no
// #! line gives ENOEXEC, and a missing working folder gives ENOENT.
TEST_P(Spawn, StartFailuresGiveTheirErrno) {
    TempDir dir;
    testsupport::WriteFile(dir / "doc.txt", "text", 0644);
    testsupport::WriteFile(dir / "garbage", "not a program\n", 0755);
    struct Case {
        std::string program, workDir;
        int err;
    } cases[] = {
        {dir / "missing", "", ENOENT},
        {dir / "nofolder/prog", "", ENOENT},
        {dir / "doc.txt/x", "", ENOTDIR},
        {dir / "doc.txt", "", EACCES},
        {dir / "garbage", "", ENOEXEC},
        {dir.path(), "", EACCES},
        {kChild, dir / "no-such-folder", ENOENT},
    };
    for (const Case& c : cases) {
        plat::SpawnRequest req;
        req.parentDeathSignal = GetParam();
        req.program = c.program;
        req.workDir = c.workDir;
        plat::Process p;
        EXPECT_EQ(plat::TrySpawn(req, p), c.err) << c.program;
        EXPECT_FALSE(p.Valid());
    }
    plat::SpawnRequest req;
    req.parentDeathSignal = GetParam();
    req.program = dir / "missing";
    try {
        // Spawn throws EOSError carrying the same errno instead of returning it.
        plat::Spawn(req);
        FAIL() << "no exception";
    } catch (const plat::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
    }
}

// The run succeeds though workDir holds no such program, so a relative program is resolved from
// the parent's folder, not from workDir.
TEST_P(Spawn, RelativeProgramWithWorkingFolder) {
    TempDir dir;
    std::string cwd = testsupport::fs::current_path();
    std::error_code ec;
    // The test's own folder moves to the child's so that "./name" resolves; the old folder is
    // restored afterwards.
    testsupport::fs::current_path(testsupport::fs::path(kChild).parent_path());
    auto req = Request();
    req.program = "./" + testsupport::fs::path(kChild).filename().string();
    req.workDir = dir.path();
    std::string out;
    EXPECT_NO_THROW(out = RunAndRead(req));
    testsupport::fs::current_path(cwd, ec);
    EXPECT_EQ(ParseReport(out)["cwd"], dir.path());
}

TEST_P(Spawn, SearchPath) {
    TempDir dir;
    std::string name = testsupport::fs::path(kChild).filename().string();
    // PATH is replaced for this scope, with the child's folder first, so the bare name is found
    // there.
    testsupport::ScopedEnv path("PATH", testsupport::fs::path(kChild).parent_path().string() + ":/usr/bin:/bin");
    plat::SpawnRequest req;
    req.parentDeathSignal = GetParam();
    req.program = name;
    req.searchPath = true;
    std::optional<int> code;
    RunAndRead(req, &code);
    EXPECT_EQ(code, 0);
    req.program = "zuvo-no-such-program";
    plat::Process p;
    // A name found in no PATH folder gives ENOENT.
    EXPECT_EQ(plat::TrySpawn(req, p), ENOENT);
}

// A child started with a parent-death signal gets it when the program that
// started it ends, however it ends, even though the thread that asked for the
// start ended long before; a child started without one lives on.
TEST(ParentDeathSignal, ReachesTheChildWhenItsProgramIsKilled) {
    struct Case {
        int signal;
        const char* noted;  // what the child writes when a signal ends it
    } cases[] = {{SIGTERM, "signal=15\n"}, {SIGINT, "signal=2\n"}, {0, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        TempDir dir;
        const std::string report = dir / "report", noted = dir / "signal", pidFile = dir / "pid";
        plat::SpawnRequest req;
        req.program = ZUVO_TEST_SPAWNER;
        // The spawner gets the child path, the signal and the file for the child's pid; it is the
        // spawner that is killed below.
        req.argv = {req.program, kChild, std::to_string(c.signal), pidFile};
        // The current environment is copied and extended with the report files and a sleep of
        // 120000 ms.
        req.env = plat::CurrentEnvironment();
        req.env->insert(req.env->end(), {"ZUVO_CHILD_OUT=" + report, "ZUVO_CHILD_SIGNAL_OUT=" + noted,
                                         "ZUVO_CHILD_SLEEP_MS=120000"});
        req.hidden = true;
        plat::Process starter = plat::Spawn(req);
        // The child is up (its report is written after its signal handlers are set).
        ASSERT_TRUE(testsupport::WaitForFile(report));
        ASSERT_TRUE(testsupport::WaitForFile(pidFile));
        // The pid comes from the file because the child belongs to the spawner, not to this test.
        const pid_t child = std::stoi(testsupport::ReadFile(pidFile));
        EXPECT_EQ(ParseReport(testsupport::ReadFile(report))["pdeathsig"], std::to_string(c.signal));
        // The thread that started it has ended: nothing reached the child.
        EXPECT_FALSE(testsupport::ProcessGoneOrZombie(child));
        EXPECT_FALSE(testsupport::fs::exists(noted));

        // SIGKILL cannot be caught, so the spawner does nothing on its way out and the child hears
        // only through its parent-death signal.
        starter.Signal(SIGKILL);
        ASSERT_TRUE(starter.Wait(60s));
        if (c.noted) {
            // The file is made before its line is written: wait for the line.
            EXPECT_TRUE(WaitFor([&] { return testsupport::ReadFile(noted) == c.noted; }))
                << testsupport::ReadFile(noted);
            EXPECT_TRUE(WaitFor([&] { return testsupport::ProcessGoneOrZombie(child); }));
        } else {
            // The signal goes out as the starter ends, before it is collected.
            EXPECT_FALSE(testsupport::ProcessGoneOrZombie(child));
            EXPECT_FALSE(testsupport::fs::exists(noted));
            // Left alone, the child would sleep its full 120000 ms.
            kill(child, SIGKILL);
        }
    }
}

TEST(FindOnPath, FirstExecutableFileWins) {
    TempDir a, b, c;
    testsupport::WriteFile(a / "tool", "x", 0644);      // not executable
    std::filesystem::create_directory(b / "tool");      // a folder
    testsupport::WriteFile(c / "tool", "#!/bin/sh\n", 0755);
    std::string list = a.path() + ":" + b.path() + "::" + c.path();
    // Folders are tried in order, and an empty entry between colons does not stop the search. The
    // first executable regular file wins, so the non-executable file and the folder of the same
    // name are passed over.
    EXPECT_EQ(plat::FindOnPath("tool", list), c / "tool");
    EXPECT_EQ(plat::FindOnPath("none", list), "");
    // With an empty list, a full path is checked itself and returned only if executable, so the
    // 0644 file gives an empty string.
    EXPECT_EQ(plat::FindOnPath(c / "tool", ""), c / "tool");
    EXPECT_EQ(plat::FindOnPath(a / "tool", ""), "");
}

TEST(Process, ExitCodeAndTimedWait) {
    auto req = ChildRequest();
    req.hidden = true;
    req.env = plat::CurrentEnvironment();
    req.env->push_back("ZUVO_CHILD_EXIT=3");
    req.env->push_back("ZUVO_CHILD_SLEEP_MS=300");
    // The child sleeps 300 ms and exits 3, so the 20 ms wait times out with no code yet and the
    // long wait sees 3.
    plat::Process p = plat::Spawn(req);
    EXPECT_TRUE(p.Running());
    EXPECT_FALSE(p.Wait(20ms));
    EXPECT_FALSE(p.ExitCode().has_value());
    EXPECT_TRUE(p.Wait(kLongWait));
    EXPECT_TRUE(p.Ended());
    EXPECT_EQ(p.ExitCode(), 3);
    EXPECT_FALSE(p.Signal(SIGTERM));  // an ended child gets no more signals
}

TEST(Process, TerminateEscalatesToKill) {
    struct Case {
        bool ignoreTerm;
        int status;
    } cases[] = {{false, 128 + SIGTERM}, {true, 128 + SIGKILL}};
    for (const Case& c : cases) {
        auto req = ChildRequest();
        req.hidden = true;
        req.env = plat::CurrentEnvironment();
        req.env->push_back("ZUVO_CHILD_SLEEP_MS=30000");
        TempDir dir;
        req.env->push_back("ZUVO_CHILD_OUT=" + (dir / "ready"));
        if (c.ignoreTerm) req.env->push_back("ZUVO_CHILD_IGNORE_TERM=1");
        plat::Process p = plat::Spawn(req);
        ASSERT_TRUE(testsupport::WaitForFile(dir / "ready"));  // signal disposition set by now
        auto t0 = std::chrono::steady_clock::now();
        p.Terminate(200ms);
        EXPECT_TRUE(p.Ended());
        EXPECT_EQ(p.ExitCode(), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // not the child's 30 s
    }
}

TEST(Process, TerminateGroupReachesGrandchildren) {
    TempDir dir;
    std::string script = dir / "spawner.sh";
    // The script backgrounds a sleep and writes its pid under a temporary name that is then
    // renamed, so the file appears whole. It then waits, so the sleep is a grandchild that only a
    // group signal reaches.
    testsupport::WriteFile(script,
                           "#!/bin/sh\n"
                           "sleep 30 &\n"
                           "echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"\n"
                           "wait\n",
                           0755);
    plat::SpawnRequest req;
    req.program = script;
    req.argv = {script, dir / "grandchild"};
    req.group = plat::ProcessGroup::NewGroup;
    req.hidden = true;
    plat::Process p = plat::Spawn(req);
    // NewGroup made the child a group leader, which TerminateGroup relies on.
    ASSERT_TRUE(p.LeadsGroup());
    ASSERT_TRUE(testsupport::WaitForFile(dir / "grandchild"));
    pid_t grandchild = std::stoi(testsupport::ReadFile(dir / "grandchild"));
    ASSERT_GT(grandchild, 0);
    p.TerminateGroup(200ms);
    EXPECT_TRUE(p.Ended());
    bool gone = false;
    // Polls up to 500 times, 10 ms apart, for the grandchild to be gone or a zombie.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = testsupport::ProcessGoneOrZombie(grandchild);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Process, GroupSignalsOnlyForGroupLeaders) {
    auto req = ChildRequest();
    req.hidden = true;
    plat::Process p = plat::Spawn(req);
    EXPECT_FALSE(p.LeadsGroup());
    EXPECT_FALSE(p.SignalGroup(0));  // would reach our own group otherwise
    p.Wait(kLongWait);
    // A default Process has no child: Signal fails, Terminate does nothing and Wait returns true
    // at once.
    plat::Process none;
    EXPECT_FALSE(none.Signal(SIGTERM));
    none.Terminate();
    EXPECT_TRUE(none.Wait(0ms));
}

TEST(Process, DroppedHandlesLeaveNoZombies) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        // Five children are spawned, and each handle is dropped at the end of its loop pass.
        auto req = ChildRequest();
        req.hidden = true;
        plat::Process p = plat::Spawn(req);
        pids.push_back(p.Pid());
    }  // every handle dropped while (or before) the child ends
    for (pid_t pid : pids) {
        // waitid failing with ECHILD means the pid is no longer an unreaped child of this process,
        // so it has been collected.
        bool collected = false;
        for (int i = 0; i < 1000 && !collected; ++i) {
            siginfo_t info{};
            // WNOWAIT: look without collecting it ourselves.
            collected = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
            if (!collected) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(collected) << "pid " << pid;
    }
}

TEST(Process, DroppingAHandleDoesNotStopTheChild) {
    auto req = ChildRequest();
    req.hidden = true;
    req.env = plat::CurrentEnvironment();
    req.env->push_back("ZUVO_CHILD_SLEEP_MS=30000");
    pid_t pid;
    {
        plat::Process p = plat::Spawn(req);
        pid = p.Pid();
    }
    std::this_thread::sleep_for(100ms);
    // Dropping the handle neither killed the child nor stopped it 100 ms later.
    EXPECT_FALSE(testsupport::ProcessGoneOrZombie(pid));
    kill(pid, SIGKILL);  // still our child: the reaper has not collected it
    bool collected = false;
    for (int i = 0; i < 1000 && !collected; ++i) {
        siginfo_t info{};
        collected = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
        if (!collected) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(collected);
}

TEST(Process, MovesKeepTheChild) {
    auto req = ChildRequest();
    req.hidden = true;
    plat::Process a = plat::Spawn(req);
    pid_t pid = a.Pid();
    plat::Process b = std::move(a);
    // Moving leaves the source invalid and the child with the destination, by construction and by
    // assignment alike.
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Pid(), pid);
    plat::Process c;
    c = std::move(b);
    EXPECT_TRUE(c.Wait(kLongWait));
    EXPECT_EQ(c.ExitCode(), 0);
}

// --- Documents and URLs through xdg-open -------------------------------------

class OpenDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A stub opener first on PATH: records its arguments, exits as told.
        testsupport::WriteFile(stubs_ / "xdg-open",
                               "#!/bin/sh\n"
                               "printf '%s\\n' \"$@\" > \"$ZUVO_XDG_OUT.part\"; mv \"$ZUVO_XDG_OUT.part\" \"$ZUVO_XDG_OUT\"\n"
                               "[ -n \"$ZUVO_XDG_SLEEP\" ] && sleep \"$ZUVO_XDG_SLEEP\"\n"
                               "exit ${ZUVO_XDG_EXIT:-0}\n",
                               0755);
        out_ = work_ / "opened";
    }
    TempDir stubs_, work_;
    std::string out_;
};

TEST_F(OpenDocumentTest, VerdictOfTheOpener) {
    struct Case {
        const char* exit;
        int code;
    } cases[] = {{"0", 0}, {"2", 2}, {"3", 31}, {"4", 31}, {"1", 31}};
    testsupport::ScopedEnv path("PATH", stubs_.path() + ":/usr/bin:/bin");
    testsupport::ScopedEnv where("ZUVO_XDG_OUT", out_);
    for (const Case& c : cases) {
        // The previous row's record is removed, so WaitForFile waits for this run's.
        std::remove(out_.c_str());
        testsupport::ScopedEnv exit("ZUVO_XDG_EXIT", c.exit);
        plat::Process p;
        EXPECT_EQ(plat::OpenDocument("http://127.0.0.1:8080/", "", p), c.code) << "exit " << c.exit;
        ASSERT_TRUE(testsupport::WaitForFile(out_));
        EXPECT_EQ(testsupport::ReadFile(out_), "http://127.0.0.1:8080/\n");
    }
}

TEST_F(OpenDocumentTest, SlowOpenerCountsAsStarted) {
    testsupport::ScopedEnv path("PATH", stubs_.path() + ":/usr/bin:/bin");
    testsupport::ScopedEnv where("ZUVO_XDG_OUT", out_);
    testsupport::ScopedEnv slow("ZUVO_XDG_SLEEP", "5");
    plat::Process p;
    // Under the 50 ms limit, an opener still running counts as started: the result is 0 and p
    // holds the opener.
    EXPECT_EQ(plat::OpenDocument("-file", "", p, 50ms), 0);
    EXPECT_TRUE(p.Running());
    ASSERT_TRUE(testsupport::WaitForFile(out_));
    EXPECT_EQ(testsupport::ReadFile(out_), "./-file\n");  // never taken for an option
    p.Terminate(100ms);
}

TEST_F(OpenDocumentTest, NoOpenerIsNoAssociation) {
    testsupport::ScopedEnv path("PATH", work_.path());
    plat::Process p;
    // PATH holds only the empty work folder, so no opener is found: the result is 31 and no
    // process.
    EXPECT_EQ(plat::OpenDocument("http://example.invalid/", "", p), 31);
    EXPECT_FALSE(p.Valid());
}

// A child that ends while its readiness is looked at can pass for ready (an
// ended child's descriptors cannot be read, and another program may listen on
// its port): its end is what the watch reports.
TEST(ExitWatch, AnEndDuringTheLookForReadinessIsReported) {
    auto req = ChildRequest();
    req.hidden = true;
    req.env = plat::CurrentEnvironment();
    req.env->push_back("ZUVO_CHILD_SLEEP_MS=30000");
    plat::Process p = plat::Spawn(req);
    std::atomic<int> ended{0}, notReady{0};
    {
        // Arguments in order: the process, a 60 s window, the end callback, a readiness check and
        // a not-ready callback.
        plat::ExitWatch watch(
            p, 60s, [&] { ++ended; },
            [&] {
                // The readiness check kills the child and waits on its pid descriptor until it has
                // ended, then answers ready; the watch must still report the end once and call no
                // not-ready.
                kill(p.Pid(), SIGKILL);
                pollfd gone{p.PidFd(), POLLIN, 0};
                poll(&gone, 1, 60000);
                return true;
            },
            [&] { ++notReady; });
        ASSERT_TRUE(WaitFor([&] { return ended != 0; }));
    }
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(notReady, 0);
    EXPECT_TRUE(p.Wait(kLongWait));
}

// Asked to, the watch goes on after its window and reports a later end once;
// a watch cancelled before the end reports nothing.
TEST(ExitWatch, AnEndAfterTheWindowIsReportedWhenAsked) {
    auto req = ChildRequest();
    req.hidden = true;
    req.env = plat::CurrentEnvironment();
    req.env->push_back("ZUVO_CHILD_SLEEP_MS=30000");
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        plat::Process p = plat::Spawn(req);
        std::atomic<int> early{0}, later{0};
        {
            // A window of 0: every end comes after it.
            plat::ExitWatch watch(p, 0ms, [&] { ++early; }, nullptr, nullptr, [&] { ++later; });
            if (!cancelled) {
                kill(p.Pid(), SIGKILL);
                ASSERT_TRUE(WaitFor([&] { return later != 0; }));
            }
        }
        // In the cancelled run the child is still sleeping and is killed here; in the other it has
        // already ended.
        p.Signal(SIGKILL);
        EXPECT_TRUE(p.Wait(60s));
        EXPECT_EQ(early, 0);
        // The late callback fires once, and only when the end happens while the watch is alive.
        EXPECT_EQ(later, cancelled ? 0 : 1);
    }
}
