// Database servers: the command lines, the Firebird data folder, and the copy,
// start and stop steps driven through a small host with stand-in server programs.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/MessageBox.h"
#include "platform/ProcessInfo.h"
#include "platform/Tcp.h"
#include "server/app/uDatabases.h"
#include "server/app/uPostgreSQL.h"
#include "server/config/uZuvoHTTPIni.h"
#include "tests/common/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using zuvo::THTTPIni;

// Makes a new private folder under /tmp for each test and deletes the whole tree when it goes out
// of scope. The operator/ joins with exactly one slash and does no normalising, so `t / "disk/"`
// keeps its trailing slash; many expected strings below depend on that exact text.
class TempDir {
public:
    TempDir() {
        // The template has to be a writable array because mkdtemp replaces the six X characters in
        // place and returns the same buffer.
        char tmpl[] = "/tmp/zuvo-db-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing, for example when a test has
        // already removed part of the tree.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Creates any missing parent folders, then writes the file, truncating it if it already exists.
// Permissions are set only after the inner block has closed the stream, so the content is flushed
// before a mode such as 0 makes the file unreadable. Scripts are written with 0755 so they can be
// run.
void WriteFile(const std::string& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    fs::permissions(path, perms);
}

// A file that is not there yet reads as an empty string rather than an error. The polling helpers
// below rely on this to keep waiting.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits on newlines with getline, so a final newline does not add an empty last element. For
// example, "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Returns the last n elements, or all of them when there are fewer. The min keeps the begin
// iterator inside the vector: with 5 elements, n=3 gives elements 2..4 and n=10 gives all 5.
std::vector<std::string> Tail(const std::vector<std::string>& v, size_t n) {
    return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

// Waits until the file exists and its last line is "end" (the stand-in's report is complete).
std::string WaitForReport(const std::string& path) {
    // Polls up to 1000 times, 10 ms apart, so roughly ten seconds in all. An empty result makes
    // the caller's comparison fail instead of hanging the test.
    for (int i = 0; i < 1000; ++i) {
        std::string text = ReadFile(path);
        // The script's redirect creates the file before any line is written, so the text is only
        // complete once it ends with "end\n". The size check stops compare from throwing
        // out_of_range on a shorter text.
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A stand-in server program: reports its arguments, a few environment values
// and its working folder to `report`, then either ends or keeps running.
void WriteServerScript(const std::string& path, const std::string& report, bool keepRunning) {
    // The braces group sends every printf to the report file. `${VAR-unset}` prints "unset" only
    // when the variable is absent, so a variable that is set but empty prints an empty value. The
    // MySQL tests need that to tell "MYSQL_PWD=" apart from no MYSQL_PWD at all. With keepRunning,
    // `exec sleep 30` replaces the shell, so the spawned pid is the sleeping process and a signal
    // to it ends the program directly (SIGTERM gives status 128+15 = 143).
    std::string script = "#!/bin/sh\n{\n"
                         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                         "  printf 'pwd=%s\\n' \"$(pwd)\"\n"
                         "  printf 'MYSQL_PWD=%s\\n' \"${MYSQL_PWD-unset}\"\n"
                         "  printf 'FIREBIRD=%s\\n' \"${FIREBIRD-unset}\"\n"
                         "  printf 'FIREBIRD_LOCK=%s\\n' \"${FIREBIRD_LOCK-unset}\"\n"
                         "  echo end\n"
                         "} > '" + report + "'\n";
    // A server that runs says when it is ready, as MySQL does.
    if (keepRunning) script += "echo 'ready for connections'\nexec sleep 30\n";
    WriteFile(path, script, fs::perms(0755));
}

// Collects the arguments in the order the script printed them. `rfind(prefix, 0) == 0` is a
// starts-with test, and substr(4) drops "arg=".
std::vector<std::string> ArgsOf(const std::string& report) {
    std::vector<std::string> args;
    for (const std::string& l : Lines(report))
        if (l.rfind("arg=", 0) == 0) args.push_back(l.substr(4));
    return args;
}

// Returns the value from the first line that starts with "key=". "<missing>" differs from both
// "unset" and an empty value, so a line that was never written cannot pass for either.
std::string ValueOf(const std::string& report, const std::string& key) {
    for (const std::string& l : Lines(report))
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
}

// A process that stands for a server working on `folder`: its command line names it.
plat::Process ServerOn(const std::string& folder) {
    plat::SpawnRequest r;
    r.program = "/bin/sh";
    // With `sh -c`, the word after the script becomes $0. The folder therefore shows on the
    // process's command line without the script using it. The trailing `; true` stops sleep from
    // being the last command, so the shell stays the process and keeps that command line.
    r.argv = {"/bin/sh", "-c", "sleep 30; true", folder};
    r.hidden = true;
    plat::Process p = plat::Spawn(r);
    // The spawn returns while the new program may still be setting up its
    // arguments: wait until the system shows them.
    WaitFor([&] { return ReadFile("/proc/" + std::to_string(p.Pid()) + "/cmdline").find("sleep 30") != std::string::npos; },
            kLongWait);
    return p;
}

// Records the text of every message box shown through the platform sink and ignores the caption
// and kind. Tests compare `sink->texts` with `host.boxes` to tell boxes shown directly through the
// platform from those passed to the host's ErrorBox.
class RecordingSink : public plat::MessageBoxSink {
public:
    void Show(const std::string& text, const std::string&, plat::MessageKind) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// A host that records everything the code under test tells it. Log lines are stored as "level
// text". Error boxes, copy-window captions, progress pairs and window closes each go to their own
// list. The folder strings and process handles are returned by reference, so the copy and start
// steps write their results straight into these fields for the tests to read. Work posted to the
// GUI thread is queued, and nothing runs until the test calls RunPosted on its own thread.
class FakeHost : public zuvo::TDatabaseHost {
public:
    const THTTPIni& Settings() const override { return settings; }
    // The level and one space come before the text. This is why expected log lines read like "1
    // Copying ..." or "2 Closing ...".
    void Log(int level, const std::string& text) override { log.push_back(std::to_string(level) + " " + text); }
    void ErrorBox(const std::string& text) override { boxes.push_back(text); }
    zuvo::CopyProgress BeginCopyWindow(const std::string& caption) override {
        captions.push_back(caption);
        // Each progress call is stored as (count, index). The copy test later expects the first
        // index to be 1 and the last index to equal its count.
        return [this](int count, int index) { progress.emplace_back(count, index); };
    }
    void EndCopyWindow() override { ++windowsClosed; }
    std::string& FirebirdDataFolder() override { return firebirdFolder; }
    std::string& SQLiteDataFolder() override { return sqliteFolder; }
    std::string& MsAccessDataFolder() override { return accessFolder; }
    plat::Process& FirebirdProcess() override { return firebird; }
    plat::Process& PostgreSQLProcess() override { return postgres; }
    // The returned function may be called from another thread while a starting server is being
    // watched, so the queue is guarded by postedLock. Posting only appends and never runs the
    // function.
    zuvo::TDatabasePost Poster() override {
        return [this](std::function<void(zuvo::TDatabaseHost&)> fn) {
            std::lock_guard<std::mutex> lock(postedLock);
            posted.push_back(std::move(fn));
        };
    }
    // Runs what the steps posted to the GUI thread; waits up to `wait` for the first post.
    size_t RunPosted(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        // A wait of zero makes the deadline already due, so the loop takes a single look at the
        // queue and leaves.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<std::function<void(zuvo::TDatabaseHost&)>> work;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(postedLock);
                // swap takes every queued function at once and leaves the queue empty. Anything
                // posted after this point waits for the next call.
                work.swap(posted);
            }
            // Stops at the first non-empty batch, so the returned count is the size of that one
            // batch. Tests expect exactly 1 for one failed start.
            if (!work.empty() || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The functions run outside the lock, so one of them can post again without deadlocking on
        // postedLock.
        for (auto& fn : work) fn(*this);
        return work.size();
    }

    THTTPIni settings;
    std::vector<std::string> log;
    std::vector<std::string> boxes;
    std::vector<std::string> captions;
    std::vector<std::pair<int, int>> progress;
    int windowsClosed = 0;
    std::string firebirdFolder, sqliteFolder, accessFolder;
    plat::Process firebird, postgres;
    // Guards only `posted`; the other fields are touched from the test thread alone.
    std::mutex postedLock;
    std::vector<std::function<void(zuvo::TDatabaseHost&)>> posted;
};

// Gives each test a fresh temporary folder, message sink, host and server set. tmp is declared
// first, so it is destroyed last, after host and servers. The sink is installed in SetUp and
// removed in TearDown, so boxes from one test never reach another.
class DatabaseSteps : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetMessageBoxSink(sink);
        // The servers' output files go beside the log.
        host.settings.WebServerLogPath = tmp / "logs/zuvo.log";
        fs::create_directories(tmp / "logs");
    }
    void TearDown() override {
        plat::SetMessageBoxSink(nullptr);
        // Ends any server a test left running, waiting up to 500 ms for each.
        host.firebird.Terminate(std::chrono::milliseconds(500));
        host.postgres.Terminate(std::chrono::milliseconds(500));
    }

    TempDir tmp;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    FakeHost host;
    zuvo::TDatabaseServers servers;
};

// --- Pure pieces -------------------------------------------------------------------

TEST(DatabaseCommands, FirebirdDataFolderIsTheDataFolderBelowTheBaseFolder) {
    // Each case expects the base-folder prefix to be removed from the data folder, with case
    // ignored, and the rest joined to the destination using "/". In the first case,
    // "##ZUVOPATH##\engine\firebird\data" minus the base leaves "\data", which becomes
    // "/d/fb/data/". When the base is not a prefix, the whole data text is appended, which is why
    // "/d/fb//srv/data/" has a double slash.
    struct Case {
        const char* destination;
        const char* dataDir;
        const char* baseDir;
        const char* expected;
    } cases[] = {
        // the initial settings: data directly below the base folder
        {"/d/fb/", "##ZUVOPATH##\\engine\\firebird\\data", "##ZUVOPATH##\\engine\\firebird", "/d/fb/data/"},
        // compared without regard to case, macros not replaced
        {"/d/fb/", "##zuvopath##\\ENGINE\\Firebird\\data", "##ZUVOPATH##\\engine\\firebird", "/d/fb/data/"},
        // deeper below, written with "/" or ending with a separator
        {"/d/fb", "/m/fb/db/main/", "/m/fb", "/d/fb/db/main/"},
        // not below the base folder: the whole text follows the destination
        {"/d/fb/", "/srv/data", "/m/fb", "/d/fb//srv/data/"},
        // written differently from the base folder: nothing removed
        {"/d/fb/", "##ZUVOPATH##\\engine\\firebird\\data", "/opt/engine/firebird", "/d/fb/##ZUVOPATH##/engine/firebird/data/"},
        // no base folder: nothing removed (a lone separator must not be cut out everywhere)
        {"/d/fb/", "a/b", "", "/d/fb/a/b/"},
    };
    // The streamed text names the failing case, since EXPECT_EQ alone would not show which row it
    // came from.
    for (const Case& c : cases)
        EXPECT_EQ(zuvo::FirebirdDataFolder(c.destination, c.dataDir, c.baseDir), c.expected)
            << c.dataDir << " below " << c.baseDir;
}

TEST(DatabaseCommands, RefusedFoldersAndProgramNames) {
    // Empty, blank, and root-only folders are refused whether they are written with "/" or "\" and
    // whether or not they have surrounding blanks. Ordinary relative or absolute folders pass.
    for (const char* f : {"", " ", "/", "//", "\\", " / "}) EXPECT_TRUE(zuvo::IsRefusedDataFolder(f)) << f;
    for (const char* f : {"/a", "a", "/tmp/x/"}) EXPECT_FALSE(zuvo::IsRefusedDataFolder(f)) << f;

    TempDir tmp;
    WriteFile(tmp / "mysqld", "", fs::perms(0755));
    WriteFile(tmp / "both", "", fs::perms(0755));
    WriteFile(tmp / "both.exe", "", fs::perms(0755));
    // ".exe" in any case is dropped only when the bare program exists. When a file with the ".exe"
    // name exists itself, or neither file exists, the name is kept as given. A backslash separator
    // is also turned into "/".
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "mysqld.exe"), tmp / "mysqld");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "mysqld.EXE"), tmp / "mysqld");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "both.exe"), tmp / "both.exe");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "none.exe"), tmp / "none.exe");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp.path() + "\\mysqld"), tmp / "mysqld");
}

TEST(DatabaseCommands, LiveServerPidCountsOnlyAServerOnThatFolder) {
    TempDir tmp;
    // Both an empty folder and a folder that does not exist give 0.
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path()), 0);
    EXPECT_EQ(zuvo::LiveServerPid(tmp / "missing"), 0);
    // The pid files that follow are all ignored: one with a number too large, one that is not a
    // number, one that is a folder, and one naming a live process that does not work on this
    // folder.
    WriteFile(tmp / "host.pid", "99999999\n");  // above any pid_max
    WriteFile(tmp / "junk.pid", "12ab\n");
    fs::create_directories(tmp / "dir.pid");
    // A stale file whose number now belongs to an unrelated live process.
    WriteFile(tmp / "old.pid", std::to_string(getpid()) + "\n");
    plat::Process other = ServerOn("/tmp/zuvo-db-elsewhere");
    WriteFile(tmp / "other.pid", std::to_string(other.Pid()) + "\n");
    plat::Process server = ServerOn(tmp.path());
    // postmaster.opts names the real server but does not end in ".pid", so the folder still reads
    // as unused at the next check.
    WriteFile(tmp / "postmaster.opts", std::to_string(server.Pid()) + "\n");
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path()), 0);
    // The pid is read from the first line, and further lines are ignored. A trailing slash on the
    // folder asked about still matches the server.
    WriteFile(tmp / "postmaster.pid", std::to_string(server.Pid()) + "\n/data\n");
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path() + "/"), server.Pid());

    // How a process is seen to work on a folder.
    EXPECT_TRUE(plat::ProcessUsesFolder(server.Pid(), tmp.path()));
    // A folder matches only as a whole command-line argument or option value. A trailing slash is
    // ignored, while a subfolder or a shorter prefix ("dat" for "data") does not match.
    EXPECT_TRUE(plat::ProcessUsesFolder(server.Pid(), tmp.path() + "/"));
    EXPECT_FALSE(plat::ProcessUsesFolder(server.Pid(), tmp / "sub"));
    EXPECT_FALSE(plat::ProcessUsesFolder(other.Pid(), tmp.path()));
    plat::Process option = ServerOn("--datadir=" + tmp / "data");
    EXPECT_TRUE(plat::ProcessUsesFolder(option.Pid(), tmp / "data"));
    EXPECT_FALSE(plat::ProcessUsesFolder(option.Pid(), tmp / "dat"));  // a prefix of the name is not the folder
    plat::SpawnRequest inside;
    inside.program = "/bin/sleep";
    inside.argv = {"sleep", "30"};
    inside.workDir = tmp.path();
    inside.hidden = true;
    plat::Process worker = plat::Spawn(inside);
    // The spawn can return before the child is running in its working folder, so the check is
    // retried until the system shows the new folder.
    EXPECT_TRUE(WaitFor([&] { return plat::ProcessUsesFolder(worker.Pid(), tmp.path()); },
                        kLongWait));
    for (plat::Process* p : {&other, &server, &option, &worker}) p->Terminate(std::chrono::milliseconds(500));
}

TEST(DatabaseCommands, ListeningPortsAndTheFirebirdPort) {
    TempDir tmp;
    // Without a firebird.conf the port is 3050. In the file that follows, the commented line and
    // the non-numeric value are skipped. The key matches without regard to case and with blanks
    // trimmed, leaving 3051.
    EXPECT_EQ(zuvo::FirebirdPort(tmp.path()), 3050);
    WriteFile(tmp / "firebird.conf", "# RemoteServicePort = 1\nRemoteServicePort=abc\n  remoteserviceport = 3051 \n");
    EXPECT_EQ(zuvo::FirebirdPort(tmp.path()), 3051);

    // A listener held by a child of ours behind a wrapper (another process of its
    // session) is seen; a port nobody listens on is not, nor one of another process.
    int port = 0;
    // Binding to port 0 lets the system choose a free port, which OpenTcpListener writes back into
    // `port`.
    plat::UniqueFd listener(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, port));
    plat::SpawnRequest r;
    r.program = "/bin/sh";
    // The background sleep inherits descriptor 3, the listener. The shell then closes its own copy
    // with `exec 3>&-`, so only a child of the wrapper holds the socket. `wait` keeps the wrapper
    // alive as that child's parent.
    r.argv = {"/bin/sh", "-c", "sleep 30 & exec 3>&-; wait"};
    r.group = plat::ProcessGroup::NewSession;
    r.hidden = true;
    // Duplicates our listener onto descriptor 3 in the child before its program starts.
    r.fdActions = {plat::FdAction::Dup(listener.Get(), 3)};
    plat::Process wrapper = plat::Spawn(r);
    EXPECT_TRUE(plat::ProcessListensOnPort(getpid(), port));
    listener.Reset();
    // Once our copy is closed, the test process no longer counts as listening, even though the
    // sleep in the other session still holds the port.
    EXPECT_FALSE(plat::ProcessListensOnPort(getpid(), port));
    // Retried because the child may not have started and inherited the descriptor yet when the
    // spawn returns.
    EXPECT_TRUE(WaitFor([&] { return plat::ProcessListensOnPort(wrapper.Pid(), port); },
                        kLongWait));
    // The next port up, wrapping to 1 at 65535, is one that nobody listens on.
    EXPECT_FALSE(plat::ProcessListensOnPort(wrapper.Pid(), port == 65535 ? 1 : port + 1));
    // The whole group is ended, so the background sleep goes together with the wrapper shell.
    wrapper.TerminateGroup(std::chrono::milliseconds(500));
}

// In each case the expected arguments show the rules. The base folder loses its trailing slash.
// With the copy, the data folder is the destination with "\" turned into "/" and the final
// separator dropped; without it, the original data folder is used. The socket sits inside the data
// folder. Custom parameters are split like a shell, quotes removed, and appended after the fixed
// ones without "--standalone".
TEST(DatabaseCommands, MySQLStartCommandLines) {
    struct Case {
        bool copy;
        int port;
        const char* custom;
        std::vector<std::string> expected;  // after the program name
    } cases[] = {
        {true, 3306, "", {"--no-defaults", "--basedir=/usr", "--datadir=/dest/my", "--port=3306", "--socket=/dest/my/mysqld.sock"}},
        // without the copy the server works on the data folder as it is
        {false, 3306, "", {"--no-defaults", "--basedir=/usr", "--datadir=/media/my data", "--port=3306", "--socket=/media/my data/mysqld.sock"}},
        // a port missing from the settings is 0; custom parameters follow, --standalone is dropped
        {true, 0, "--standalone --skip-grant-tables \"--init-file=/a b/x.sql\"",
         {"--no-defaults", "--basedir=/usr", "--datadir=/dest/my", "--port=0", "--socket=/dest/my/mysqld.sock",
          "--skip-grant-tables", "--init-file=/a b/x.sql"}},
    };
    for (const Case& c : cases) {
        THTTPIni s;
        s.MySQLDaemonPath = "/usr/sbin/mysqld";
        s.MySQLBaseDir = "/usr/";
        s.MySQLDataDir = "/media/my data";
        s.MySQLDestinationDir = "\\dest\\my\\";
        s.MySQLCopyDataToHardDisk = c.copy;
        s.MySQLPort = c.port;
        s.MySQLCustomParams = c.custom;
        zuvo::TServerCommand cmd = zuvo::MySQLStartCommand(s);
        EXPECT_EQ(cmd.Program, "/usr/sbin/mysqld");
        EXPECT_THAT(cmd.Args, ElementsAreArray(c.expected)) << c.custom;
        // The start passes no environment of its own; only the stop command sets one.
        EXPECT_TRUE(cmd.Env.empty());
    }

    THTTPIni s;
    s.MySQLDaemonPath = "/usr/sbin/mysqld";
    s.MySQLBaseDir = "/usr";
    s.MySQLDataDir = "/media/my data";
    s.MySQLPort = 3307;
    s.MySQLCustomParams = "--skip-name-resolve";
    // The logged form begins with a space and puts quotes around each path, so a blank in a folder
    // stays readable in the log.
    EXPECT_EQ(zuvo::MySQLStartCommand(s).LogParams,
              " --no-defaults --basedir=\"/usr\" --datadir=\"/media/my data\" --port=3307"
              " --socket=\"/media/my data/mysqld.sock\" --skip-name-resolve");

    // A data folder too deep for a socket path: the socket goes to the private temporary folder.
    s.MySQLDataDir = "/" + std::string(120, 'd');
    // Index 4 is the fifth argument: after --no-defaults, --basedir, --datadir and --port comes
    // --socket.
    const std::string socket = zuvo::MySQLStartCommand(s).Args[4];
    EXPECT_THAT(socket, AllOf(HasSubstr("--socket=/"), HasSubstr("/mysqld-3307.sock")));
    // Subtracting the 9 characters of "--socket=" leaves the path itself, which must fit Linux's
    // 108-byte sun_path together with its terminating NUL.
    EXPECT_LE(socket.size() - 9, 107u);
}

TEST(DatabaseCommands, MySQLStopGoesToOurSocketWithThePasswordOffTheCommandLine) {
    THTTPIni s;
    s.MySQLBinDir = "/usr/bin/";
    s.MySQLDataDir = "/media/my";
    s.MySQLUsername = "root";
    s.MySQLPassword = "s3cret pass";
    s.MySQLPort = 3306;
    // The stop runs mysqladmin from the bin folder over the socket the server was started with.
    // The password travels in MYSQL_PWD rather than in the arguments, and the logged form shows
    // only PasswordMask.
    zuvo::TServerCommand cmd = zuvo::MySQLStopCommand(s);
    EXPECT_EQ(cmd.Program, "/usr/bin/mysqladmin");
    EXPECT_THAT(cmd.Args, ElementsAre("--no-defaults", "--protocol=SOCKET", "--socket=/media/my/mysqld.sock",
                                      "--user=root", "shutdown"));
    EXPECT_THAT(cmd.Env, ElementsAre("MYSQL_PWD=s3cret pass"));
    EXPECT_EQ(cmd.LogParams, "--no-defaults --protocol=SOCKET --socket=\"/media/my/mysqld.sock\" --user=root --password=" +
                                 std::string(zuvo::PasswordMask) + " shutdown");
    EXPECT_THAT(cmd.LogParams, Not(HasSubstr("s3cret")));

    // No password: an empty one is still set, so that none of ours is passed on;
    // a socket of CustomParams is the server's, so the stop uses it.
    s.MySQLPassword.clear();
    s.MySQLCustomParams = "--socket=/run/a.sock --skip-grant-tables --socket=\"/run/my b.sock\"";
    // Of the two --socket options in CustomParams, the later quoted one is used with its quotes
    // removed, and the other parameters are ignored by the stop.
    cmd = zuvo::MySQLStopCommand(s);
    EXPECT_THAT(cmd.Env, ElementsAre("MYSQL_PWD="));
    EXPECT_THAT(cmd.Args, Contains("--socket=/run/my b.sock"));
}

// The server program is looked up under the copied destination. A daemon path below the base
// folder (compared without regard to case) is mapped to the same place under the destination, and
// ".exe" is dropped when the bare file exists. A path outside the base folder is appended whole,
// which gives the double slash in the third case.
TEST(DatabaseCommands, FirebirdRunsFromTheCopiedBaseFolder) {
    TempDir tmp;
    WriteFile(tmp / "fb/bin/firebird", "", fs::perms(0755));
    struct Case {
        const char* daemonPath;
        const char* baseDir;
        std::string expected;
    } cases[] = {
        {"##ZUVOPATH##\\engine\\firebird\\bin\\firebird.exe", "##ZUVOPATH##\\engine\\firebird", tmp / "fb/bin/firebird"},
        {"/m/FB/bin/firebird", "/m/fb", tmp / "fb/bin/firebird"},
        {"/usr/sbin/firebird", "/m/fb", tmp / "fb//usr/sbin/firebird"},
    };
    for (const Case& c : cases) {
        THTTPIni s;
        s.FirebirdDestinationDir = tmp / "fb/";
        s.FirebirdDaemonPath = c.daemonPath;
        s.FirebirdBaseDir = c.baseDir;
        zuvo::TServerCommand cmd = zuvo::FirebirdStartCommand(s);
        EXPECT_EQ(cmd.Program, c.expected) << c.daemonPath;
        EXPECT_TRUE(cmd.Args.empty());
        // FIREBIRD is the destination without its trailing slash, and FIREBIRD_LOCK is its "lock"
        // subfolder.
        EXPECT_THAT(cmd.Env, ElementsAre("FIREBIRD=" + tmp / "fb", "FIREBIRD_LOCK=" + tmp / "fb/lock"));
    }
}

TEST(DatabaseCommands, PostgreSQLCommandLines) {
    struct Case {
        int port;
        const char* custom;
        std::vector<std::string> tail;  // after the fixed part
    } cases[] = {
        {5432, "", {}},
        {0, "", {}},
        // later parameters win: CustomParams may widen the listening address
        {5433, "-h * -c \"shared_buffers=16MB\"", {"-h", "*", "-c", "shared_buffers=16MB"}},
    };
    for (const Case& c : cases) {
        THTTPIni s;
        s.PostgreSQLDaemonPath = "/opt/My Site/pg/bin/postgres";
        s.PostgreSQLDestinationDir = "/data/pg/";
        s.PostgreSQLPort = c.port;
        s.PostgreSQLCustomParams = c.custom;
        zuvo::TServerCommand cmd = zuvo::PostgreSQLStartCommand(s);
        // A blank in the program path stays part of the program name and is not split into
        // separate arguments.
        EXPECT_EQ(cmd.Program, "/opt/My Site/pg/bin/postgres");  // a blank does not cut the program name
        // The fixed part always puts the destination, without its final slash, into both -D and
        // -k, and limits listening to 127.0.0.1. Custom parameters come after it, so a later -h
        // can widen the address.
        std::vector<std::string> expected = {"-D", "/data/pg", "-p", std::to_string(c.port), "-h", "127.0.0.1",
                                             "-k", "/data/pg"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_THAT(cmd.Args, ElementsAreArray(expected)) << c.custom;
    }
    THTTPIni s;
    s.PostgreSQLDaemonPath = "/usr/lib/postgresql/15/bin/postmaster";
    s.PostgreSQLDestinationDir = "/data/pg";
    s.PostgreSQLPort = 5432;
    // The logged parameters begin and end with a space even when there are no custom parameters.
    EXPECT_EQ(zuvo::PostgreSQLStartCommand(s).LogParams, " -D \"/data/pg\" -p 5432 -h 127.0.0.1 -k \"/data/pg\" ");
}

// --- Copies ---------------------------------------------------------------------------

TEST_F(DatabaseSteps, CopyToANewDestinationCopiesEverythingWhateverOverwriteSays) {
    WriteFile(tmp / "medium/sqlite/site.db", "db");
    WriteFile(tmp / "medium/sqlite/sub/more.db", "more");
    host.settings.SQLiteDataDir = tmp / "medium/sqlite";
    host.settings.SQLiteDestinationDir = tmp / "disk/sqlite";
    host.settings.SQLiteOverwrite = false;

    // The destination does not exist yet, so every file is copied even though Overwrite is off.
    servers.CopySQLiteData(host);

    EXPECT_EQ(ReadFile(tmp / "disk/sqlite/site.db"), "db");
    EXPECT_EQ(ReadFile(tmp / "disk/sqlite/sub/more.db"), "more");
    // The host's folder is set to the destination with a trailing slash. The log line and caption
    // show the same folder form.
    EXPECT_EQ(host.sqliteFolder, tmp / "disk/sqlite/");
    EXPECT_THAT(host.log, ElementsAre("1 Copying SQLite files from " + tmp / "medium/sqlite/ to " + tmp / "disk/sqlite/"));
    EXPECT_THAT(host.captions, ElementsAre("Copying SQLite Database Files"));
    EXPECT_EQ(host.windowsClosed, 1);
    ASSERT_FALSE(host.progress.empty());
    // Progress indices run from 1 up to the count reported, and the window is closed exactly once.
    EXPECT_EQ(host.progress.front().second, 1);
    EXPECT_EQ(host.progress.back().second, host.progress.back().first);
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(DatabaseSteps, ExistingDestinationWithOverwriteOffKeepsItsFilesAndGetsTheMissingOnes) {
    WriteFile(tmp / "medium/access/a.mdb", "new a");
    WriteFile(tmp / "medium/access/b.mdb", "new b");
    WriteFile(tmp / "disk/access/a.mdb", "user's a");
    host.settings.MsAccessDataDir = tmp / "medium/access";
    host.settings.MsAccessDestinationDir = tmp / "disk/access";
    host.settings.MsAccessOverwrite = false;

    // MS Access has no server, so a destination that already exists is filled in: a.mdb, which is
    // already there, is kept and the missing b.mdb is added.
    servers.CopyMsAccessData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/access/a.mdb"), "user's a");
    EXPECT_EQ(ReadFile(tmp / "disk/access/b.mdb"), "new b");
    EXPECT_EQ(host.accessFolder, tmp / "disk/access/");

    host.settings.MsAccessOverwrite = true;
    // With Overwrite on, the same copy replaces the existing file with the package's version.
    servers.CopyMsAccessData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/access/a.mdb"), "new a");
    EXPECT_TRUE(host.boxes.empty());
}

// A server's live data folder, once there, is the server's own: with
// Overwrite off nothing of the package is added to it, so a table that the
// site dropped stays dropped.
TEST_F(DatabaseSteps, ExistingServerDataWithOverwriteOffIsLeftAsItIs) {
    // Each row sets up one server's data and destination folders and calls its copy step. Every
    // row gets its own host and temporary folder, so their logs and files cannot mix.
    struct Case {
        const char* name;
        std::function<void(THTTPIni&, const std::string&, const std::string&)> set;  // medium, disk
        std::function<void(zuvo::TDatabaseServers&, FakeHost&)> copy;
    } cases[] = {
        {"MySQL",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.MySQLDataDir = medium;
             s.MySQLDestinationDir = disk;
             s.MySQLOverwrite = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopyMySQLData(h); }},
        {"PostgreSQL",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.PostgreSQLDataDir = medium;
             s.PostgreSQLDestinationDir = disk;
             s.PostgreSQLOverwrite = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopyPostgreSQLData(h); }},
        {"Firebird",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.FirebirdBaseDir = medium;
             s.FirebirdDataDir = medium + "/data";
             s.FirebirdDestinationDir = disk;
             s.FirebirdOverwrite = false;
             s.FirebirdUseEmbedded = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopyFirebirdData(h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        WriteFile(t / "medium/site/kept.frm", "package");
        WriteFile(t / "medium/site/dropped.frm", "package");
        WriteFile(t / "medium/data/site.fdb", "package");
        WriteFile(t / "disk/site/kept.frm", "live");
        WriteFile(t / "disk/site/made.frm", "live");
        // The destination already holds a "site" folder, so the server's data counts as live.
        // Nothing is copied into it: no missing file, no data subfolder, no backup and no copy
        // window.
        c.set(h.settings, t / "medium", t / "disk");

        c.copy(servers, h);
        EXPECT_EQ(ReadFile(t / "disk/site/kept.frm"), "live");
        EXPECT_EQ(ReadFile(t / "disk/site/made.frm"), "live");
        EXPECT_FALSE(fs::exists(t / "disk/site/dropped.frm"));
        EXPECT_FALSE(fs::exists(t / "disk/data"));
        EXPECT_FALSE(fs::exists(t / "disk.backup"));
        EXPECT_TRUE(h.captions.empty());  // no copy, no wait window
        EXPECT_THAT(h.log, ElementsAre("1 Keeping the " + std::string(c.name) + " files in " + t / "disk/" +
                                       " as they are (Overwrite=0): nothing is copied from " + t / "medium/"));
        EXPECT_TRUE(h.boxes.empty());
    }
    // The first copy, into a destination not there yet, is whole.
    WriteFile(tmp / "medium/site/t.frm", "package");
    host.settings.MySQLDataDir = tmp / "medium";
    host.settings.MySQLDestinationDir = tmp / "disk";
    host.settings.MySQLOverwrite = false;
    servers.CopyMySQLData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/site/t.frm"), "package");
    EXPECT_THAT(host.log, ElementsAre("1 Copying MySQL files from " + tmp / "medium/ to " + tmp / "disk/"));
}

TEST_F(DatabaseSteps, MissingSourceGivesTheBoxAndTheServerStillStarts) {
    WriteServerScript(tmp / "pg/bin/postgres", tmp / "report", true);
    host.settings.PostgreSQLDataDir = tmp / "medium/missing";
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLDaemonPath = tmp / "pg/bin/postgres.exe";
    host.settings.PostgreSQLPort = 5499;

    // The source folder is missing, so the copy fails with a box naming the destination and the
    // reason. The same text goes to the log, and the window still closes once.
    servers.CopyPostgreSQLData(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_THAT(host.boxes[0], AllOf(HasSubstr("Error copying files to " + tmp / "disk/pg/ directory!\r\n"),
                                     HasSubstr("doesn't exist!")));
    EXPECT_EQ(host.log.back(), "1 Error copying PostgreSQL files: " + host.boxes[0]);
    EXPECT_EQ(host.windowsClosed, 1);

    // The failure lost nothing from an existing copy, so the start goes ahead. The ".exe" is
    // dropped from the daemon path because only the bare file exists.
    servers.StartPostgreSQL(host);
    ASSERT_TRUE(host.postgres.Valid());
    EXPECT_EQ(host.log.back(), "1 Starting PostgreSQL: " + tmp / "pg/bin/postgres -D \"" + tmp / "disk/pg" +
                                   "\" -p 5499 -h 127.0.0.1 -k \"" + tmp / "disk/pg" + "\"  ");
    const std::string report = WaitForReport(tmp / "report");
    EXPECT_THAT(ArgsOf(report), ElementsAre("-D", tmp / "disk/pg", "-p", "5499", "-h", "127.0.0.1", "-k", tmp / "disk/pg"));
    EXPECT_TRUE(sink->texts.empty());

    // The stop is SIGINT to our child, which is seen to end.
    const std::string pid = std::to_string(host.postgres.Pid());
    servers.StopPostgreSQL(host);
    // Only the last two log lines are checked, since the copy and start added earlier ones.
    EXPECT_THAT(std::vector<std::string>(host.log.end() - 2, host.log.end()),
                ElementsAre("2 Closing PostgreSQL",
                            "2 PostgreSQL server (process id " + pid + ") ended with exit status 130"));
    ASSERT_TRUE(host.postgres.Ended());
    // SIGINT ends the exec'd sleep, so its status is 128+SIGINT, the 130 logged above.
    EXPECT_EQ(host.postgres.ExitCode(), 128 + SIGINT);
}

TEST_F(DatabaseSteps, RefusedDestinationIsNeitherCopiedNorStartedOn) {
    WriteFile(tmp / "medium/my/db.frm", "x");
    WriteServerScript(tmp / "bin/mysqld", tmp / "report", false);
    host.settings.MySQLDataDir = tmp / "medium/my";
    host.settings.MySQLDestinationDir = "";  // expands to nothing: the copy would go to "/"
    host.settings.MySQLCopyDataToHardDisk = true;
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";

    // An empty destination is refused before anything is written, and "/" appears in the box. The
    // copy window is still closed once.
    servers.CopyMySQLData(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0],
              "Error copying files to / directory!\r\nThe destination directory is empty or a file-system root.");
    EXPECT_EQ(host.windowsClosed, 1);

    // The start is refused as well, with its own log line and a second box.
    servers.StartMySQL(host);
    EXPECT_THAT(host.log.back(), HasSubstr("1 Error starting MySQL: The data directory \"\" is empty"));
    EXPECT_EQ(host.boxes.size(), 2u);
    // A short pause gives a wrongly started script time to write its report; no report file means
    // the program never ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(tmp / "report"));
}

TEST_F(DatabaseSteps, DataFolderOfALiveServerIsNeitherOverwrittenNorStartedOn) {
    WriteFile(tmp / "medium/pg/PG_VERSION", "15 new");
    WriteFile(tmp / "disk/pg/PG_VERSION", "15 old");
    // The process's command line names disk/pg, and postmaster.pid holds its pid, so LiveServerPid
    // sees the folder as in use.
    plat::Process other = ServerOn(tmp / "disk/pg");
    WriteFile(tmp / "disk/pg/postmaster.pid", std::to_string(other.Pid()) + "\n");
    WriteServerScript(tmp / "bin/postgres", tmp / "report", true);
    host.settings.PostgreSQLDataDir = tmp / "medium/pg";
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLOverwrite = true;
    host.settings.PostgreSQLDaemonPath = tmp / "bin/postgres";

    // Overwrite is on, yet the folder in use keeps its old files, and no copy window opens.
    servers.CopyPostgreSQLData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/pg/PG_VERSION"), "15 old");
    EXPECT_TRUE(host.captions.empty());
    const std::string inUse = "The PostgreSQL data directory " + tmp / "disk/pg" +
                              " is in use by a running server (process id " + std::to_string(other.Pid()) + ").";
    EXPECT_THAT(host.log, ElementsAre("1 Error copying PostgreSQL files: " + inUse));
    EXPECT_THAT(host.boxes, ElementsAre("WARNING! " + inUse +
                                        "\r\nIts files were not copied and the server was not started."));

    servers.StartPostgreSQL(host);
    EXPECT_FALSE(host.postgres.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting PostgreSQL: " + inUse);
    // The start is refused and logged, but no second box is shown, because the copy's box already
    // named this folder.
    EXPECT_EQ(host.boxes.size(), 1u);  // one box for one folder
    // Our handle was never started, so the stop only logs. The other process is not signalled and
    // keeps running.
    servers.StopPostgreSQL(host);      // nothing of ours to stop
    EXPECT_EQ(host.log.back(), "1 Closing PostgreSQL: nothing to stop, Zuvo did not start the server");
    EXPECT_TRUE(other.Running());
    other.Terminate(std::chrono::milliseconds(500));
}

// A copy that loses an entry is reported with the entry and the reason, and the
// server is not started on it; a copy with no server only reports.
TEST_F(DatabaseSteps, FailedCopyIsReportedAndItsServerIsNotStarted) {
    // Each row has a copy step and, for servers, a start step. hasServer decides where the
    // obstacle file goes and whether the box adds that the server is not started.
    struct Case {
        const char* name;
        std::function<void(THTTPIni&, const std::string&, const std::string&)> set;  // medium, disk
        std::function<void(zuvo::TDatabaseServers&, FakeHost&)> copy, start;
        bool hasServer;
    } cases[] = {
        {"MySQL",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.MySQLDataDir = medium;
             s.MySQLDestinationDir = disk;
             s.MySQLCopyDataToHardDisk = s.MySQLStart = true;
             s.MySQLOverwrite = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopyMySQLData(h); }, [](auto& sv, FakeHost& h) { sv.StartMySQL(h); }, true},
        {"PostgreSQL",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.PostgreSQLDataDir = medium;
             s.PostgreSQLDestinationDir = disk;
             s.PostgreSQLOverwrite = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopyPostgreSQLData(h); }, [](auto& sv, FakeHost& h) { sv.StartPostgreSQL(h); },
         true},
        {"SQLite",
         [](THTTPIni& s, const std::string& medium, const std::string& disk) {
             s.SQLiteDataDir = medium;
             s.SQLiteDestinationDir = disk;
             s.SQLiteOverwrite = false;
         },
         [](auto& sv, FakeHost& h) { sv.CopySQLiteData(h); }, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        h.settings.WebServerLogPath = t / "logs/zuvo.log";
        fs::create_directories(t / "logs");
        WriteFile(t / "medium/a.db", "a");
        WriteFile(t / "medium/sub/b.db", "b");
        // A file where a folder must go, which fails for root too: in the live
        // copy that files are added to (no server), or where the fresh copy of
        // a server's data is made.
        std::string message;
        // For a server, the copy is built in a "data.copying" folder next to the destination.
        // Making disk a file blocks that folder, so the copy fails before anything reaches the
        // live folder.
        if (c.hasServer) {
            WriteFile(t / "disk", "in the way");
            c.set(h.settings, t / "medium", t / "disk/data");
            message = "Error copying files to " + t / "disk/data.copying/ directory!\r\nUnable to create the " +
                      t / "disk/data.copying/sub/ directory.\r\nNot a directory\r\n2 more entries could not be copied.";
        } else {
            // For SQLite, files go straight into the destination. With sub blocked by a file, a.db
            // is copied, the box names the sub folder and counts sub/b.db as the one further
            // entry.
            WriteFile(t / "disk/sub", "in the way");
            c.set(h.settings, t / "medium", t / "disk");
            message = "Error copying files to " + t / "disk/ directory!\r\nUnable to create the " +
                      t / "disk/sub/ directory.\r\nNot a directory\r\n1 more entries could not be copied.";
        }
        // Both daemon paths point at a runnable script, so a start refused here is refused for the
        // copy failure and not for a missing program.
        h.settings.MySQLDaemonPath = h.settings.PostgreSQLDaemonPath = t / "bin/server";
        WriteServerScript(t / "bin/server", t / "report", true);
        zuvo::TDatabaseServers servers;
        c.copy(servers, h);

        if (!c.hasServer) {
            EXPECT_EQ(ReadFile(t / "disk/a.db"), "a");
        }
        EXPECT_EQ(h.log.back(), std::string("1 Error copying ") + c.name + " files: " + message);
        EXPECT_THAT(h.boxes, ElementsAre(c.hasServer ? message + "\r\nThe " + c.name + " server is not started." : message));
        // SQLite has no server, so its row stops after the copy report.
        if (!c.start) continue;
        c.start(servers, h);
        EXPECT_EQ(h.log.back(), std::string("1 Error starting ") + c.name +
                                    ": its files were not copied whole, so the server is not started");
        // Both handles are checked in every row. The server of the other row was never started, so
        // its handle is invalid either way.
        EXPECT_FALSE(servers.MySQLProcess().Valid());
        EXPECT_FALSE(h.postgres.Valid());
        // The refused start adds a log line but no second box.
        EXPECT_EQ(h.boxes.size(), 1u);
    }
    // Every box in this test went through the host; none was shown directly through the platform
    // sink.
    EXPECT_TRUE(sink->texts.empty());
}

// With Overwrite on, a server's data is exactly the package's after the copy:
// the copy goes to a fresh folder that takes the live one's place, and the live
// one is kept aside as the one backup (an older backup is replaced).
TEST_F(DatabaseSteps, OverwriteReplacesAServersDataWholeAndKeepsOneBackup) {
    WriteFile(tmp / "medium/my/ibdata1", "package");
    WriteFile(tmp / "medium/my/site/t1.frm", "t1");
    WriteFile(tmp / "disk/my/ibdata1", "live");
    WriteFile(tmp / "disk/my/site/t2.ibd", "made on this machine");
    host.settings.MySQLDataDir = tmp / "medium/my";
    host.settings.MySQLDestinationDir = tmp / "disk/my";
    host.settings.MySQLCopyDataToHardDisk = host.settings.MySQLStart = true;
    host.settings.MySQLOverwrite = true;

    // The package is copied to "my.copying", which then takes the live folder's place. The
    // previous live folder becomes "my.backup", so files made on this machine are gone from the
    // data but kept in the backup.
    servers.CopyMySQLData(host);
    EXPECT_TRUE(host.boxes.empty()) << host.boxes[0];
    EXPECT_EQ(ReadFile(tmp / "disk/my/ibdata1"), "package");
    EXPECT_EQ(ReadFile(tmp / "disk/my/site/t1.frm"), "t1");
    EXPECT_FALSE(fs::exists(tmp / "disk/my/site/t2.ibd"));
    EXPECT_EQ(ReadFile(tmp / "disk/my.backup/ibdata1"), "live");
    EXPECT_EQ(ReadFile(tmp / "disk/my.backup/site/t2.ibd"), "made on this machine");
    EXPECT_EQ(host.log.back(), "1 The previous MySQL files are kept in " + tmp / "disk/my.backup");

    WriteFile(tmp / "disk/my/site/t3.ibd", "made later");
    // A second overwrite replaces the older backup with the folder that was live just before, so
    // t3 is kept and t2 is dropped. No "my.copying" folder is left afterwards.
    servers.CopyMySQLData(host);
    EXPECT_FALSE(fs::exists(tmp / "disk/my/site/t3.ibd"));
    EXPECT_EQ(ReadFile(tmp / "disk/my.backup/site/t3.ibd"), "made later");
    EXPECT_FALSE(fs::exists(tmp / "disk/my.backup/site/t2.ibd"));
    EXPECT_EQ(host.log.back(),
              "1 The previous MySQL files are kept in " + tmp / "disk/my.backup" + ", in place of the older backup");
    EXPECT_FALSE(fs::exists(tmp / "disk/my.copying"));
    EXPECT_TRUE(host.boxes.empty());

    // A copy that fails leaves the live data and the backup as they were.
    if (geteuid() == 0) return;  // root reads every file
    WriteFile(tmp / "disk/my/site/t4.ibd", "made today");
    // Mode 0 makes the file unreadable to anyone but root, which is why root skips this part.
    WriteFile(tmp / "medium/my/site/locked.ibd", "x", fs::perms(0));
    servers.CopyMySQLData(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_THAT(host.boxes[0], AllOf(HasSubstr("Unable to copy " + tmp / "medium/my/site/locked.ibd) file to "),
                                     HasSubstr("Permission denied"), HasSubstr("The MySQL server is not started.")));
    // After the failed copy, the live folder still has today's file and the backup still has t3,
    // so neither was swapped.
    EXPECT_EQ(ReadFile(tmp / "disk/my/site/t4.ibd"), "made today");
    EXPECT_EQ(ReadFile(tmp / "disk/my.backup/site/t3.ibd"), "made later");
    EXPECT_FALSE(fs::exists(tmp / "disk/my.copying"));
}

TEST_F(DatabaseSteps, EmbeddedFirebirdCopiesTheDataFolderStraightIntoTheDestination) {
    WriteFile(tmp / "medium/engine/firebird/data/site.fdb", "fdb");
    WriteFile(tmp / "medium/engine/firebird/bin/firebird", "server");
    host.settings.FirebirdBaseDir = tmp / "medium/engine/firebird";
    host.settings.FirebirdDataDir = tmp / "medium/engine/firebird/data";
    host.settings.FirebirdDestinationDir = tmp / "disk/fb";
    host.settings.FirebirdUseEmbedded = true;

    // With the embedded server, only the contents of the data folder are copied, straight into the
    // destination. No program files such as bin are copied.
    servers.CopyFirebirdData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/fb/site.fdb"), "fdb");
    EXPECT_FALSE(fs::exists(tmp / "disk/fb/bin"));
    // The folder reported to the host is the destination joined with the data folder's part below
    // the base folder.
    EXPECT_EQ(host.firebirdFolder, tmp / "disk/fb/data/");
    EXPECT_THAT(host.captions, ElementsAre("Copying Firebird Database Files"));
}

// --- Starts and stops -----------------------------------------------------------------------

TEST_F(DatabaseSteps, FirebirdStartsFromTheCopyAndStopsByTermination) {
    WriteServerScript(tmp / "medium/fb/bin/firebird", tmp / "report", true);
    WriteFile(tmp / "medium/fb/firebird.conf", "RemoteServicePort = 3050\n");
    WriteFile(tmp / "medium/fb/data/site.fdb", "fdb");
    host.settings.FirebirdBaseDir = tmp / "medium/fb";
    host.settings.FirebirdDataDir = tmp / "medium/fb/data";
    host.settings.FirebirdDaemonPath = tmp / "medium/fb/bin/firebird.exe";
    host.settings.FirebirdDestinationDir = tmp / "disk/fb";

    // Without the embedded server, the whole base folder is copied, so the server program is run
    // from the copy under disk/fb/bin.
    servers.CopyFirebirdData(host);
    EXPECT_EQ(host.firebirdFolder, tmp / "disk/fb/data/");
    servers.StartFirebird(host);
    ASSERT_TRUE(host.firebird.Valid());
    EXPECT_EQ(host.log.back(), "1 Starting Firebird: " + tmp / "disk/fb/bin/firebird ");
    const std::string report = WaitForReport(tmp / "report");
    EXPECT_TRUE(ArgsOf(report).empty());
    // The program runs with its own bin folder as the working folder, and the environment names
    // the copied base and lock folders.
    EXPECT_EQ(ValueOf(report, "pwd"), tmp / "disk/fb/bin");
    EXPECT_EQ(ValueOf(report, "FIREBIRD"), tmp / "disk/fb");
    EXPECT_EQ(ValueOf(report, "FIREBIRD_LOCK"), tmp / "disk/fb/lock");
    // The running server marks its folder as in use.
    EXPECT_EQ(zuvo::LiveServerPid(tmp / "disk/fb"), host.firebird.Pid());

    const std::string pid = std::to_string(host.firebird.Pid());
    // The stop is SIGTERM to our child, whose exit status is 128+15 = 143. Afterwards no
    // firebird.pid remains in the destination.
    servers.StopFirebird(host);
    EXPECT_THAT(std::vector<std::string>(host.log.end() - 2, host.log.end()),
                ElementsAre("2 Closing Firebird", "2 Firebird server (process id " + pid + ") ended with exit status 143"));
    EXPECT_TRUE(host.firebird.Ended());
    EXPECT_FALSE(fs::exists(tmp / "disk/fb/firebird.pid"));
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_TRUE(sink->texts.empty());
}

TEST_F(DatabaseSteps, FailedFirebirdStartIsReportedAndLeavesNothingToStop) {
    host.settings.FirebirdBaseDir = "/m/fb";
    host.settings.FirebirdDaemonPath = "/m/fb/bin/firebird.exe";
    host.settings.FirebirdDestinationDir = tmp / "disk/fb";
    fs::create_directories(tmp / "disk/fb/bin");

    // The program is looked for under the destination's bin folder, which is empty. The start
    // fails, and its box goes through the platform sink rather than the host.
    servers.StartFirebird(host);
    EXPECT_FALSE(host.firebird.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting Firebird: The specified file was not found.");
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An error occurred starting Firebird Server.\r\n"
                                         "The specified file was not found."));
    // A start that failed leaves no handle, so the stop only logs.
    servers.StopFirebird(host);
    EXPECT_EQ(host.log.back(), "1 Closing Firebird: nothing to stop, Zuvo did not start the server");
}

TEST_F(DatabaseSteps, MySQLStartsAndStopsThroughItsAdministrationProgram) {
    WriteServerScript(tmp / "bin/mysqld", tmp / "start-report", true);
    // The stand-in mysqladmin reports and then stops the stand-in server.
    WriteFile(tmp / "bin/mysqladmin",
              "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
              "  printf 'MYSQL_PWD=%s\\n' \"${MYSQL_PWD-unset}\"\n  echo end\n} > '" + tmp / "stop-report" + "'\n"
              "kill -TERM \"$(cat '" + tmp / "server.pid" + "')\"\n",
              fs::perms(0755));
    fs::create_directories(tmp / "medium/my");
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld.exe";
    host.settings.MySQLBaseDir = "/usr";
    host.settings.MySQLBinDir = tmp / "bin";
    host.settings.MySQLDataDir = tmp / "medium/my";
    host.settings.MySQLPort = 3311;
    host.settings.MySQLUsername = "admin";
    host.settings.MySQLPassword = "top secret";

    // No copy is asked for, so the server runs on the medium data folder. Its MYSQL_PWD is unset:
    // the password goes only to the stop command.
    servers.StartMySQL(host);
    std::string report = WaitForReport(tmp / "start-report");
    EXPECT_THAT(ArgsOf(report), ElementsAre("--no-defaults", "--basedir=/usr", "--datadir=" + tmp / "medium/my",
                                            "--port=3311", "--socket=" + tmp / "medium/my/mysqld.sock"));
    EXPECT_EQ(ValueOf(report, "MYSQL_PWD"), "unset");
    // Written only after the start, so the script's kill targets our server's pid.
    WriteFile(tmp / "server.pid", std::to_string(servers.MySQLProcess().Pid()));

    servers.StopMySQL(host);
    report = WaitForReport(tmp / "stop-report");
    EXPECT_THAT(ArgsOf(report), ElementsAre("--no-defaults", "--protocol=SOCKET",
                                            "--socket=" + tmp / "medium/my/mysqld.sock", "--user=admin", "shutdown"));
    EXPECT_EQ(ValueOf(report, "MYSQL_PWD"), "top secret");
    EXPECT_THAT(std::vector<std::string>(host.log.end() - 2, host.log.end()),
                ElementsAre("1 Shutting down MySQL: " + tmp / "bin/mysqladmin --no-defaults --protocol=SOCKET --socket=\"" +
                                tmp / "medium/my/mysqld.sock\" --user=admin --password=" +
                                std::string(zuvo::PasswordMask) + " shutdown",
                            "2 MySQL server (process id " + std::to_string(servers.MySQLProcess().Pid()) +
                                ") ended with exit status 143"));
    // The password never appears in the log; only PasswordMask does.
    for (const std::string& line : host.log) EXPECT_THAT(line, Not(HasSubstr("top secret")));
    EXPECT_TRUE(sink->texts.empty());
    EXPECT_TRUE(host.boxes.empty());
}

// The stop acts only on the server we started and that still runs: after a failed
// start, or a server that ended by itself, mysqladmin is never run (it could reach
// another server on the same port) and no box is shown.
TEST_F(DatabaseSteps, MySQLStopWithoutOurRunningServerHasNothingToStop) {
    WriteServerScript(tmp / "bin/mysqladmin", tmp / "stop-report", false);
    host.settings.MySQLBinDir = tmp / "bin";
    host.settings.MySQLDataDir = tmp.path();

    // A program that does not exist makes the start fail, and the stop then has no process of ours
    // to act on.
    host.settings.MySQLDaemonPath = tmp / "none/mysqld.exe";
    servers.StartMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Error starting MySQL: The specified file was not found.");
    servers.StopMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Shutting down MySQL: nothing to stop, Zuvo did not start the server");

    zuvo::TDatabaseServers ended;
    // A separate server set starts a program that exits with 4 straight away. Waiting for it makes
    // sure it has ended before the stop.
    WriteFile(tmp / "bin/mysqld", "#!/bin/sh\nexit 4\n", fs::perms(0755));
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";
    ended.StartMySQL(host);
    ASSERT_TRUE(ended.MySQLProcess().Wait(kLongWait));
    ended.StopMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Shutting down MySQL: nothing to stop, the server (process id " +
                                   std::to_string(ended.MySQLProcess().Pid()) + ") ended earlier with exit status 4");
    // After a pause, the missing stop report shows mysqladmin was never run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(tmp / "stop-report"));
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An error occurred starting MySQL Server.\r\nThe specified file was not found."));
    EXPECT_TRUE(host.boxes.empty());
}

// mysqladmin that cannot be started: the box says so, and our running server
// gets SIGTERM, its own clean shutdown.
TEST_F(DatabaseSteps, MySQLStopWhoseAdministrationProgramIsMissing) {
    // The server prints "ready for connections", so the stop does not wait for a start still in
    // progress.
    WriteFile(tmp / "bin/mysqld", "#!/bin/sh\necho 'ready for connections'\nexec sleep 30\n", fs::perms(0755));
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";
    host.settings.MySQLDataDir = tmp.path();
    // The bin folder has no mysqladmin, so the stop falls back to SIGTERM, and the exit status is
    // 143.
    host.settings.MySQLBinDir = tmp / "none";
    servers.StartMySQL(host);
    ASSERT_TRUE(servers.MySQLProcess().Valid());
    const std::string pid = std::to_string(servers.MySQLProcess().Pid());
    servers.StopMySQL(host);
    EXPECT_TRUE(servers.MySQLProcess().Ended());
    EXPECT_THAT(Tail(host.log, 3), ElementsAre("1 Error shutting down MySQL: The specified file was not found.",
                                              "1 Stopping MySQL server (process id " + pid + ") with SIGTERM",
                                              "2 MySQL server (process id " + pid + ") ended with exit status 143"));
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An arror occurred trying to shutting down MySQL server.\r\n"
                                         "The specified file was not found."));
}

TEST_F(DatabaseSteps, MySQLOnAnotherServersDataFolderIsNotStartedAndNotStopped) {
    WriteServerScript(tmp / "bin/mysqladmin", tmp / "stop-report", false);
    // host.pid in the data folder names a live process whose command line has that folder, so the
    // start is refused and the box goes through the host.
    plat::Process other = ServerOn(tmp / "medium/my");
    WriteFile(tmp / "medium/my/host.pid", std::to_string(other.Pid()) + "\n");
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";
    host.settings.MySQLBinDir = tmp / "bin";
    host.settings.MySQLDataDir = tmp / "medium/my";
    servers.StartMySQL(host);
    EXPECT_THAT(host.boxes, ElementsAre(AllOf(HasSubstr("WARNING! An error occurred starting MySQL Server.\r\n"),
                                              HasSubstr("is in use by a running server"))));
    servers.StopMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Shutting down MySQL: nothing to stop, Zuvo did not start the server");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(tmp / "stop-report"));
    EXPECT_TRUE(other.Running());
    other.Terminate(std::chrono::milliseconds(500));

    // A stale pid file, its number now another program's, does not keep our server from starting.
    WriteServerScript(tmp / "bin/mysqld", tmp / "start-report", false);
    // The stale file names the test process, which is alive but not on this folder, so a new
    // server set starts normally.
    WriteFile(tmp / "medium/my/host.pid", std::to_string(getpid()) + "\n");
    zuvo::TDatabaseServers fresh;
    fresh.StartMySQL(host);
    EXPECT_TRUE(fresh.MySQLProcess().Valid());
    EXPECT_FALSE(WaitForReport(tmp / "start-report").empty());
}

TEST_F(DatabaseSteps, PostgreSQLDataFolderIsMadePrivateAndAFailedStartIsReported) {
    WriteFile(tmp / "disk/pg/PG_VERSION", "15");
    fs::permissions(tmp / "disk/pg", fs::perms(0755));
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLDaemonPath = tmp / "missing/postgres";
    // The start makes the data folder owner-only (0700) before it runs the program, so the mode
    // changes even though the program is missing. The box here has no second line with the reason.
    servers.StartPostgreSQL(host);
    EXPECT_EQ(fs::status(tmp / "disk/pg").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(host.postgres.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting PostgreSQL: The specified file was not found.");
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An error occurred starting PostgreSQL Server."));

    // Start off, stop on: nothing to signal.
    zuvo::TDatabaseServers other;
    FakeHost idle;
    // A server set that never started anything logs the closing step at level 2, then that nothing
    // was stopped.
    other.StopPostgreSQL(idle);
    EXPECT_THAT(idle.log, ElementsAre("2 Closing PostgreSQL",
                                      "1 Closing PostgreSQL: nothing to stop, Zuvo did not start the server"));
}

// --- Early ends and the stop's safety net ---------------------------------------------

// A stand-in server: `body` after a shebang line; it writes `ready` (when given)
// once its signal dispositions are set.
void WriteStandIn(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
}

// Waits up to kLongWait for the path to exist.
bool WaitForFile(const std::string& path) {
    return WaitFor([&] { return fs::exists(path); }, kLongWait);
}

enum class Which { MySQL, Firebird, PostgreSQL };

// Settings that make `which` start the program `program` (written by the test)
// on data folders below `tmp`; returns the program's path.
std::string ServerSettings(THTTPIni& s, Which which, const TempDir& tmp) {
    switch (which) {
        case Which::MySQL:
            fs::create_directories(tmp / "medium/my");
            s.MySQLDaemonPath = tmp / "bin/server";
            s.MySQLDataDir = tmp / "medium/my";
            s.MySQLBinDir = tmp / "bin";
            s.MySQLUsername = "admin";
            return tmp / "bin/server";
        case Which::Firebird:
            fs::create_directories(tmp / "disk/fb");
            s.FirebirdBaseDir = "/m/fb";
            s.FirebirdDaemonPath = "/m/fb/bin/server";
            s.FirebirdDestinationDir = tmp / "disk/fb";
            return tmp / "disk/fb/bin/server";
        case Which::PostgreSQL:
            fs::create_directories(tmp / "disk/pg");
            s.PostgreSQLDaemonPath = tmp / "bin/server";
            s.PostgreSQLDestinationDir = tmp / "disk/pg";
            return tmp / "bin/server";
    }
    // Reached only for a value outside the three enumerators.
    return {};
}

void Start(zuvo::TDatabaseServers& servers, FakeHost& host, Which which) {
    if (which == Which::MySQL) servers.StartMySQL(host);
    if (which == Which::Firebird) servers.StartFirebird(host);
    if (which == Which::PostgreSQL) servers.StartPostgreSQL(host);
}

void Stop(zuvo::TDatabaseServers& servers, FakeHost& host, Which which) {
    if (which == Which::MySQL) servers.StopMySQL(host);
    if (which == Which::Firebird) servers.StopFirebird(host);
    if (which == Which::PostgreSQL) servers.StopPostgreSQL(host);
}

// The MySQL handle is held by the server set itself, while the Firebird and PostgreSQL handles
// live in the host.
plat::Process& ProcessOf(zuvo::TDatabaseServers& servers, FakeHost& host, Which which) {
    if (which == Which::MySQL) return servers.MySQLProcess();
    return which == Which::Firebird ? host.firebird : host.postgres;
}

// The three servers, with their names in the log and their output files.
struct ServerCase {
    Which which;
    const char* name;
    const char* file;
};
// Each server's output file sits in the folder of WebServerLogPath, as LogBelow sets it up.
const ServerCase kServerCases[] = {
    {Which::MySQL, "MySQL", "mysql.out"},
    {Which::Firebird, "Firebird", "firebird.out"},
    {Which::PostgreSQL, "PostgreSQL", "postgresql.out"},
};

// A host whose log folder (which takes the servers' output) is below `t`.
void LogBelow(FakeHost& h, const TempDir& t) {
    h.settings.WebServerLogPath = t / "logs/zuvo.log";
    fs::create_directories(t / "logs");
}

TEST_F(DatabaseSteps, ServerThatEndsAtItsStartIsReportedWithItsStatusAndOutput) {
    for (const ServerCase& c : kServerCases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        LogBelow(h, t);
        // An earlier run's output is there already with mode 0600, to show that the new output is
        // appended and the mode kept.
        WriteFile(t / (std::string("logs/") + c.file), "an earlier run\n", fs::perms(0600));
        WriteStandIn(ServerSettings(h.settings, c.which, t),
                     "echo 'starting up'\necho '[ERROR] Fatal error: cannot run as root' >&2\nexit 3\n");
        zuvo::TDatabaseServers servers;
        Start(servers, h, c.which);
        ASSERT_TRUE(ProcessOf(servers, h, c.which).Valid());
        // The early end is found by the start's watch on another thread and posted. Running the
        // posted work writes the report, which is the one function expected.
        ASSERT_EQ(h.RunPosted(kLongWait), 1u);

        const std::string out = t / (std::string("logs/") + c.file);
        // The report is followed by one log line for each output line, stdout and stderr alike, in
        // the order written.
        EXPECT_THAT(Tail(h.log, 3),
                    ElementsAre(std::string("1 Error starting ") + c.name +
                                    ": the server ended right after its start with exit status 3; its output is in " + out,
                                std::string("1 ") + c.name + " output: starting up",
                                std::string("1 ") + c.name + " output: [ERROR] Fatal error: cannot run as root"));
        EXPECT_THAT(h.boxes, ElementsAre(std::string("WARNING! ") + c.name +
                                         " Server ended right after its start with exit status 3.\r\nIts output is in " +
                                         out + "."));
        // Appended to the earlier run's output, private to the user.
        EXPECT_EQ(ReadFile(out), "an earlier run\nstarting up\n[ERROR] Fatal error: cannot run as root\n");
        EXPECT_EQ(fs::status(out).permissions(), fs::perms(0600));

        // Its stop has nothing left to signal.
        {
            // The server has already ended, so the stop only logs its earlier exit status.
            Stop(servers, h, c.which);
            EXPECT_THAT(h.log.back(), HasSubstr("nothing to stop, the server (process id " +
                                                std::to_string(ProcessOf(servers, h, c.which).Pid()) +
                                                ") ended earlier with exit status 3"));
        }
    }
    EXPECT_TRUE(sink->texts.empty());
}

TEST_F(DatabaseSteps, ServerThatRunsOrIsStoppedIsNotReportedAsEnded) {
    // A 300 ms watch, with port 0, so only an early end could be reported.
    zuvo::TDatabaseServers quick(zuvo::TServerTimes{std::chrono::milliseconds(300)});
    WriteStandIn(ServerSettings(host.settings, Which::PostgreSQL, tmp), "exec sleep 30\n");
    host.settings.PostgreSQLPort = 0;  // no port to listen on
    quick.StartPostgreSQL(host);
    ASSERT_TRUE(host.postgres.Valid());
    // By now the watch is over and the server still runs, so nothing was posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the watch
    EXPECT_EQ(host.RunPosted(), 0u);
    quick.StopPostgreSQL(host);
    EXPECT_TRUE(host.postgres.Ended());

    // Stopped within the watch: a stop, not an early end.
    WriteStandIn(ServerSettings(host.settings, Which::Firebird, tmp), "exec sleep 30\n");
    servers.StartFirebird(host);
    // The stop comes within the default watch. Waiting 300 ms for a post shows the watch treats
    // the stop's end as a stop, not an early end.
    servers.StopFirebird(host);
    EXPECT_TRUE(host.firebird.Ended());
    EXPECT_EQ(host.RunPosted(std::chrono::milliseconds(300)), 0u);
    EXPECT_THAT(host.boxes, ElementsAre());
}

// Each server is stopped the way it is meant to be: MySQL through mysqladmin (or
// SIGTERM when that fails) and then waited for while it lives, SIGKILL only past
// the bound; PostgreSQL SIGINT, then SIGQUIT, never SIGKILL; Firebird SIGTERM,
// then SIGKILL.
// A server that runs but does not listen on its port within its start time is
// reported, also when another program holds that port (connections succeed there).
TEST_F(DatabaseSteps, ServerThatDoesNotListenOnItsPortIsReported) {
    int taken = 0;
    // The test itself listens on `taken`, so connections to that port succeed even though the
    // server's process never listens there.
    plat::UniqueFd listener(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, taken));
    for (const ServerCase& c : kServerCases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        LogBelow(h, t);
        WriteStandIn(ServerSettings(h.settings, c.which, t), "echo 'port in use'\nexec sleep 30\n");
        // A port of CustomParams is the one the server listens on.
        h.settings.MySQLPort = 1;
        h.settings.MySQLCustomParams = "--port=" + std::to_string(taken);
        h.settings.PostgreSQLPort = 1;
        h.settings.PostgreSQLCustomParams = "-p " + std::to_string(taken);
        WriteFile(t / "disk/fb/firebird.conf", "RemoteServicePort = " + std::to_string(taken) + "\n");
        // A 700 ms watch. The report gives whole seconds, so 700 ms shows as "0 s" in the expected
        // line.
        zuvo::TDatabaseServers servers(zuvo::TServerTimes{std::chrono::milliseconds(700)});
        // From before the start, so that a slow start cannot eat into the watch.
        const auto began = std::chrono::steady_clock::now();
        Start(servers, h, c.which);
        plat::Process& server = ProcessOf(servers, h, c.which);
        ASSERT_TRUE(server.Valid());
        ASSERT_EQ(h.RunPosted(kLongWait), 1u);
        // The report comes only at the end of the watch; 500 ms leaves room below the 700 ms for
        // timer slack.
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
        const std::string out = t / (std::string("logs/") + c.file);
        EXPECT_THAT(Tail(h.log, 2),
                    ElementsAre(std::string("1 Error starting ") + c.name + ": the server (process id " +
                                    std::to_string(server.Pid()) + ") does not accept connections on port " +
                                    std::to_string(taken) + " 0 s after its start; its output is in " + out,
                                std::string("1 ") + c.name + " output: port in use"));
        EXPECT_THAT(h.boxes, ElementsAre(std::string("WARNING! ") + c.name +
                                         " Server does not accept connections on port " + std::to_string(taken) +
                                         ".\r\nProbably another program is listening on it. Its output is in " + out +
                                         "."));
        server.Terminate(std::chrono::milliseconds(500));
    }
}

// A server that listens on its port for a moment and then aborts, within its
// start time, is reported like one that never listened.
TEST_F(DatabaseSteps, ServerThatListensAndThenEndsIsReported) {
    int port = 0;
    // Opening and then closing a listener finds a port that is free, so the Perl program can bind
    // it.
    plat::UniqueFd probe(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, port));
    probe.Reset();
    // The program listens, prints "listening", and exits with 4 after two seconds. The 8 s watch
    // below covers that end, which is then reported as an early end.
    WriteStandIn(ServerSettings(host.settings, Which::MySQL, tmp),
                 "exec perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(Listen => 5, LocalAddr => \"127.0.0.1\", "
                 "LocalPort => " + std::to_string(port) + ", ReuseAddr => 1) or die \"no listener: $!\\n\"; "
                 "$| = 1; print \"listening\\n\"; sleep 2; exit 4'\n");
    host.settings.MySQLPort = port;
    zuvo::TServerTimes times;
    times.startWatch = std::chrono::seconds(8);
    zuvo::TDatabaseServers watched(times);
    watched.StartMySQL(host);
    ASSERT_TRUE(watched.MySQLProcess().Valid());
    // Waits up to 10 s, longer than the watch, for the single report.
    ASSERT_EQ(host.RunPosted(std::chrono::seconds(10)), 1u);
    EXPECT_THAT(Tail(host.log, 2),
                ElementsAre("1 Error starting MySQL: the server ended right after its start with exit status 4; its "
                            "output is in " + tmp / "logs/mysql.out",
                            "1 MySQL output: listening"));
    EXPECT_EQ(host.boxes.size(), 1u);
}

// A server that ends while Zuvo runs, after its start time, is collected at
// once (it leaves no zombie) and logged with its status and last output; its
// stop then has nothing to stop.
TEST_F(DatabaseSteps, ServerThatEndsLaterIsCollectedAndLoggedAtOnce) {
    for (const ServerCase& c : kServerCases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        LogBelow(h, t);
        WriteStandIn(ServerSettings(h.settings, c.which, t), "echo serving\nexec sleep 30\n");
        h.settings.MySQLPort = 0;
        h.settings.PostgreSQLPort = 0;
        zuvo::TServerTimes times;
        // With a zero watch, the start reports nothing for MySQL and PostgreSQL on port 0, and any
        // end counts as one while the program runs.
        times.startWatch = std::chrono::milliseconds(0);  // every end comes after the start time
        zuvo::TDatabaseServers servers(times);
        Start(servers, h, c.which);
        plat::Process& server = ProcessOf(servers, h, c.which);
        ASSERT_TRUE(server.Valid());
        const int pid = server.Pid();
        const std::string out = t / (std::string("logs/") + c.file);
        // The output file holding "serving" shows the program is running before it is killed.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(out) == "serving\n"; }, kLongWait));
        // Firebird's port is not listened on: that report comes at the end of the start time.
        if (c.which == Which::Firebird) {
            // Firebird's port comes from a firebird.conf that does not exist, so the not-listening
            // report is posted first and run here, before the kill.
            ASSERT_EQ(h.RunPosted(kLongWait), 1u);
        }

        // SIGKILL gives status 128+9 = 137, as logged below.
        kill(pid, SIGKILL);
        const std::string ended = std::string("1 ") + c.name + " server (process id " + std::to_string(pid) +
                                  ") has ended with exit status 137 while Zuvo runs; its output is in " + out;
        // The end is found on another thread and posted. Each poll runs the queued work until the
        // expected line appears.
        ASSERT_TRUE(WaitFor([&] {
            h.RunPosted();
            return std::find(h.log.begin(), h.log.end(), ended) != h.log.end();
        }, kLongWait)) << ::testing::PrintToString(h.log);
        EXPECT_THAT(Tail(h.log, 2), ElementsAre(ended, std::string("1 ") + c.name + " output: serving"));
        EXPECT_TRUE(server.Ended());
        // A missing /proc entry means the child has been waited for, not left as a zombie.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "left as a zombie";

        Stop(servers, h, c.which);
        EXPECT_THAT(h.log.back(), HasSubstr("nothing to stop, the server (process id " + std::to_string(pid) +
                                            ") ended earlier with exit status 137"));
    }
}

// A server that Zuvo stops at its close gets the same stop from the system
// when Zuvo ends in any other way (its parent-death signal); one meant to
// outlive Zuvo gets none.
TEST_F(DatabaseSteps, ServersThatZuvoStopsGetTheirStopWhenZuvoEnds) {
    struct Case {
        Which which;
        bool shutDownOnExit;
        int signal;
    } cases[] = {
        {Which::MySQL, true, SIGTERM},      {Which::MySQL, false, 0},     {Which::Firebird, true, SIGTERM},
        {Which::Firebird, false, 0},        {Which::PostgreSQL, true, SIGINT}, {Which::PostgreSQL, false, 0},
    };
    for (const Case& c : cases) {
        // The trace value is the server's enum value times ten plus the flag; for example,
        // PostgreSQL without shutdown on exit shows 20.
        SCOPED_TRACE(static_cast<int>(c.which) * 10 + c.shutDownOnExit);
        FakeHost h;
        TempDir t;
        LogBelow(h, t);
        const std::string report = t / "report";
        // The reporting program, in a stand-in server's place.
        WriteStandIn(ServerSettings(h.settings, c.which, t),
                     "ZUVO_CHILD_OUT='" + report + "' ZUVO_CHILD_SLEEP_MS=30000 exec '" ZUVO_TEST_CHILD "'\n");
        h.settings.MySQLShutDownOnExit = h.settings.FirebirdShutDownOnExit = h.settings.PostgreSQLShutDownOnExit =
            c.shutDownOnExit;
        h.settings.MySQLPort = 0;
        h.settings.PostgreSQLPort = 0;
        zuvo::TDatabaseServers servers(zuvo::TServerTimes{std::chrono::milliseconds(0)});
        Start(servers, h, c.which);
        ASSERT_TRUE(WaitForFile(report));
        // The signal matches each server's normal stop (SIGINT for PostgreSQL, SIGTERM otherwise),
        // and 0 when the server is meant to outlive Zuvo.
        EXPECT_EQ(ValueOf(ReadFile(report), "pdeathsig"), std::to_string(c.signal));
        ProcessOf(servers, h, c.which).Terminate(std::chrono::milliseconds(500));
    }
}

// A MySQL server told to stop while it still starts may hang for good: it is let
// finish its start, then stopped the usual way.
TEST_F(DatabaseSteps, MySQLStoppedWhileItStartsIsLetFinishItsStartFirst) {
    const std::string ready = tmp / "started";
    // The script traps SIGTERM but exits only once "started" exists, which happens a second after
    // start. A SIGTERM sent before then is swallowed, and the endless loop would run until killed.
    WriteStandIn(ServerSettings(host.settings, Which::MySQL, tmp),
                 "echo $$ > '" + tmp / "server.pid" + "'\n"
                 "trap 'if [ -e \"" + ready + "\" ]; then exit 0; fi' TERM\n"
                 "sleep 1\ntouch '" + ready + "'\necho 'ready for connections'\n"
                 "while :; do sleep 0.1; done\n");
    WriteStandIn(tmp / "bin/mysqladmin", "kill -TERM \"$(cat '" + tmp / "server.pid" + "')\"\n");
    zuvo::TServerTimes times;
    times.adminWait = std::chrono::seconds(5);
    times.mysqlEndWait = std::chrono::seconds(20);
    zuvo::TDatabaseServers servers(times);
    servers.StartMySQL(host);
    ASSERT_TRUE(servers.MySQLProcess().Valid());
    // The pid file shows the script is running. The stop then comes while it is still in its first
    // second, before "ready for connections".
    ASSERT_TRUE(WaitForFile(tmp / "server.pid"));

    servers.StopMySQL(host);
    ASSERT_TRUE(servers.MySQLProcess().Ended());
    // Exit status 0 shows the SIGTERM came after "started" existed, so the stop waited for the
    // ready line before running mysqladmin.
    EXPECT_EQ(servers.MySQLProcess().ExitCode(), 0);
    const std::string pid = std::to_string(servers.MySQLProcess().Pid());
    EXPECT_THAT(host.log, Contains("1 MySQL server (process id " + pid +
                                   ") is still starting: waiting up to 20 s for it to be ready before its stop"));
    EXPECT_EQ(host.log.back(), "2 MySQL server (process id " + pid + ") ended with exit status 0");
    for (const std::string& line : host.log) EXPECT_THAT(line, Not(HasSubstr("SIGKILL")));
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(DatabaseSteps, StopsEscalateAsEachServerIsMeantToBeStopped) {
    const std::string admin = tmp / "bin/mysqladmin";
    // mysqladmin's stand-in that asks the server to stop, as the real one does.
    const std::string askServer = "kill -TERM \"$(cat '" + tmp / "server.pid" + "')\"\n";
    // A server busy for 1.5 s after SIGTERM (a large buffer pool being written).
    const std::string busy = "trap 'sleep 1.5; exit 0' TERM\necho $$ > '" + tmp / "server.pid" + "'\n";
    struct Case {
        const char* title;
        Which which;
        std::string server;  // stand-in body before it writes "ready" and sleeps
        std::string adminBody;
        bool loop;           // the stand-in stays a shell (its traps run) instead of exec'ing sleep
        // Each row's server body runs before the "ready" file and line. Its expected log tail,
        // exit code, box and minimum stop time describe how that server's stop escalates under the
        // shortened times below.
        std::vector<std::string> tail;  // expected log lines; %P the server's pid, %A the admin program, %O its output
        std::optional<int> exitCode;    // absent: the server is left running
        const char* box;
        std::chrono::milliseconds atLeast;  // the stop took at least this long
    } cases[] = {
        {"mysqladmin fails: SIGTERM", Which::MySQL, "", "echo 'Access denied for user' >&2\nexit 1\n", false,
         {"1 Error shutting down MySQL: %A ended with exit status 1; its output is in %O",
          "1 Stopping MySQL server (process id %P) with SIGTERM", "2 MySQL server (process id %P) ended with exit status 143"},
         143, "WARNING! An arror occurred trying to shutting down MySQL server.\r\n%A ended with exit status 1; its output is in %O",
         std::chrono::milliseconds(0)},
        {"a busy MySQL is waited for and never killed", Which::MySQL, busy, askServer, true,
         {"1 Waiting up to 3 s for the MySQL server (process id %P) to end after its stop command",
          "2 MySQL server (process id %P) ended with exit status 0"},
         0, nullptr, std::chrono::milliseconds(1400)},
        {"a MySQL that outlives the bound gets SIGKILL", Which::MySQL, "trap '' TERM\n", "exit 0\n", false,
         {"1 Waiting up to 3 s for the MySQL server (process id %P) to end after its stop command",
          "1 MySQL server (process id %P) has not ended 3 s after its stop: stopping it with SIGKILL",
          "2 MySQL server (process id %P) ended with exit status 137"},
         137, nullptr, std::chrono::milliseconds(2900)},
        {"PostgreSQL ignores its fast shutdown: SIGQUIT", Which::PostgreSQL, "trap '' INT\n", "", false,
         {"1 Waiting up to 2 s for the PostgreSQL server (process id %P) to end after SIGINT",
          "1 PostgreSQL server (process id %P) has not ended 2 s after its fast shutdown: asking for an immediate "
          "shutdown with SIGQUIT",
          "2 PostgreSQL server (process id %P) ended with exit status 131"},
         131, nullptr, std::chrono::milliseconds(1900)},
        {"PostgreSQL ignores SIGQUIT too: left alone", Which::PostgreSQL, "trap '' INT QUIT\n", "", false,
         {"1 PostgreSQL server (process id %P) has not ended 2 s after its fast shutdown: asking for an immediate "
          "shutdown with SIGQUIT",
          "1 PostgreSQL server (process id %P) has not ended 1 s after SIGQUIT; it is left to end by itself"},
         std::nullopt, nullptr, std::chrono::milliseconds(2900)},
        {"Firebird ignores its termination: SIGKILL", Which::Firebird, "trap '' TERM\n", "", false,
         {"2 Closing Firebird",
          "1 Firebird server (process id %P) has not ended 1 s after SIGTERM: stopping it with SIGKILL",
          "2 Firebird server (process id %P) ended with exit status 137"},
         137, nullptr, std::chrono::milliseconds(900)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FakeHost h;
        h.settings.WebServerLogPath = tmp / "logs/zuvo.log";
        // All rows share tmp, so the previous row's "ready" file is removed first; otherwise the
        // wait below would pass at once.
        fs::remove(tmp / "ready");
        WriteStandIn(ServerSettings(h.settings, c.which, tmp),
                     c.server + "touch '" + tmp / "ready" + "'\necho 'ready for connections'\n" +
                         (c.loop ? "while :; do sleep 0.1; done\n" : "exec sleep 30\n"));
        WriteStandIn(admin, c.adminBody);
        zuvo::TServerTimes times;
        times.adminWait = std::chrono::seconds(5);  // room for a busy machine to run the stand-in
        times.mysqlEndWait = std::chrono::seconds(3);
        times.pgFastWait = std::chrono::seconds(2);
        times.pgQuitWait = std::chrono::seconds(1);
        // The times are shortened so the tests stay quick. The rows' expected "3 s", "2 s" and "1
        // s" come from these values.
        times.termWait = std::chrono::seconds(1);
        zuvo::TDatabaseServers servers(times);
        Start(servers, h, c.which);
        plat::Process& server = ProcessOf(servers, h, c.which);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(WaitForFile(tmp / "ready"));
        const std::string pid = std::to_string(server.Pid());

        const auto began = std::chrono::steady_clock::now();
        Stop(servers, h, c.which);
        EXPECT_GE(std::chrono::steady_clock::now() - began, c.atLeast);
        if (c.exitCode) {
            ASSERT_TRUE(server.Ended());
            EXPECT_EQ(server.ExitCode(), c.exitCode);
        } else {
            EXPECT_TRUE(server.Running());
            server.Terminate(std::chrono::milliseconds(500));
        }
        // Replaces every %P, %A and %O in a line with the pid, the admin program path and
        // logs/mysql.out, so one template fits each row.
        auto fill = [&](std::string text) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"%P", pid}, {"%A", admin},
                                      {"%O", tmp / "logs/mysql.out"}})
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
            return text;
        };
        std::vector<std::string> expected;
        for (const std::string& line : c.tail) expected.push_back(fill(line));
        EXPECT_THAT(Tail(h.log, expected.size()), ElementsAreArray(expected));
        if (c.which == Which::PostgreSQL) {
            // PostgreSQL is stopped with SIGINT and then SIGQUIT only, so no log line mentions the
            // other two signals.
            for (const std::string& line : h.log) {
                EXPECT_THAT(line, Not(HasSubstr("SIGKILL")));
                EXPECT_THAT(line, Not(HasSubstr("SIGTERM")));
            }
        }
        if (c.box) EXPECT_THAT(h.boxes, ElementsAre(fill(c.box)));
        else EXPECT_TRUE(h.boxes.empty());
        // A long wait shows the wait window.
        if (c.atLeast > std::chrono::milliseconds(1200) && c.which != Which::Firebird) {
            EXPECT_THAT(h.captions, Contains(HasSubstr("Server (waiting up to ")));
            EXPECT_FALSE(h.progress.empty());
        }
        // A stop is never reported as an early end, so nothing was posted.
        EXPECT_EQ(h.RunPosted(), 0u);
    }
    // The first row's mysqladmin wrote to stderr, and that output was appended to the MySQL output
    // file named in its box.
    EXPECT_THAT(ReadFile(tmp / "logs/mysql.out"), HasSubstr("Access denied for user"));
}

}  // namespace
