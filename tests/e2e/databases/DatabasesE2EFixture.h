#pragma once
// The fixture of the end-to-end tests with the real database servers: a
// package whose MariaDB, PostgreSQL and Firebird data lives in the package
// folder (made at test time), the tools that make that data, Zuvo started on
// the package's http.ini, and clients that talk to each server on its port.
//
// The servers refuse to run as root (MariaDB, PostgreSQL), so when the test runs
// as root (CI) it runs Zuvo, and every tool that makes the data, as the dedicated
// unprivileged user "zuvo-e2e" (created when missing) through setpriv, which
// execs the program in place: the process we signal is Zuvo itself. Run as any
// other user, everything runs as that user.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/ChildRun.h"
#include "platform/Process.h"
#include "platform/Tcp.h"
#include "editor/uEncrypt.h"
#include "server/util/uEncrypt.h"
#include "tests/e2e/common/ZuvoHarness.h"

namespace dbe2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using e2e::FreePort;
using e2e::ReadFile;
using e2e::WaitFor;
using e2e::WriteFile;

// The bound of a wait for a database server (or a program of its) to start,
// answer or end: a server sets up its data for some seconds on a quiet machine,
// many times that on a busy one. A wait that succeeds ends at once.
inline constexpr auto kServerWait = 180s;

inline constexpr const char* kUser = "zuvo-e2e";
inline constexpr const char* kMySQLPassword = "p@ss w0rd";
inline constexpr const char* kFirebirdPassword = "masterkey";

inline bool Listening(int port) {
    const int s = e2e::ConnectLoopback(port);
    if (s >= 0) close(s);
    return s >= 0;
}

inline std::string FirstExisting(std::initializer_list<std::string> candidates) {
    for (const std::string& c : candidates)
        if (access(c.c_str(), X_OK) == 0) return c;
    return {};
}

// The newest PostgreSQL server program of the Debian layout.
inline std::string PostgresBinDir() {
    std::string best;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (access((bin + "/postgres").c_str(), X_OK) != 0) continue;
        const std::string v = e.path().filename().string();
        if (best.empty() || std::stoi(v) > std::stoi(fs::path(best).parent_path().filename().string())) best = bin;
    }
    return best;
}

// Processes of `uid` that have not ended (zombies do not count).
inline std::vector<pid_t> LiveProcessesOf(uid_t uid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat st {};
        if (stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string stat = ReadFile(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

// Live processes of `uid` that belong to the package in `dir`: their working
// folder lies inside it or their command line names it. Other tests run in
// parallel as the same user; their processes are not ours.
inline std::vector<pid_t> PackageProcesses(uid_t uid, const std::string& dir) {
    std::vector<pid_t> out;
    for (pid_t pid : LiveProcessesOf(uid)) {
        if (pid == getpid()) continue;
        const std::string proc = "/proc/" + std::to_string(pid);
        std::error_code ec;
        const std::string cwd = fs::read_symlink(proc + "/cwd", ec).string() + "/";
        std::string cmd = ReadFile(proc + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (cwd.rfind(dir, 0) == 0 || cmd.find(dir) != std::string::npos) out.push_back(pid);
    }
    return out;
}

inline bool ProcessGone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

inline int PidFromFile(const fs::path& path) {
    std::istringstream in(ReadFile(path));
    int pid = 0;
    in >> pid;
    return pid;
}

class DatabasesE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(ZUVO_BIN, X_OK) != 0) GTEST_FAIL() << "the Zuvo program is not built: " << ZUVO_BIN;
        mariadbd_ = FirstExisting({"/usr/sbin/mariadbd", "/usr/sbin/mysqld"});
        installDb_ = FirstExisting({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"});
        mysqlClient_ = FirstExisting({"/usr/bin/mariadb", "/usr/bin/mysql"});
        pgBin_ = PostgresBinDir();
        psql_ = FirstExisting({"/usr/bin/psql"});
        firebird_ = FirstExisting({"/usr/sbin/firebird"});
        isql_ = FirstExisting({"/usr/bin/isql-fb"});
        ASSERT_FALSE(mariadbd_.empty() || installDb_.empty() || mysqlClient_.empty())
            << "MariaDB server and client are missing (scripts/bootstrap installs them)";
        ASSERT_FALSE(pgBin_.empty() || psql_.empty()) << "PostgreSQL server and client are missing";
        ASSERT_FALSE(firebird_.empty() || isql_.empty()) << "Firebird server and utilities are missing";

        if (geteuid() == 0) {
            if (!getpwnam(kUser))
                Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", kUser}, false);
            const passwd* pw = getpwnam(kUser);
            if (!pw) GTEST_SKIP() << "cannot create the unprivileged user " << kUser << " for the servers";
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            dedicated_ = true;
        } else {
            uid_ = getuid();
            gid_ = getgid();
        }

        // The package: a folder whose path holds a blank and a non-ASCII character.
        std::string tmpl = (fs::temp_directory_path() / "zuvo db \xC3\xBC-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = std::string(buf.data()) + "/";
        fs::copy_file(ZUVO_BIN, dir_ + "Zuvo");
        for (const char* d : {"www", ".home", ".run", ".tmp", "engine"}) fs::create_directories(dir_ + d);
        fs::permissions(dir_ + ".run", fs::perms::owner_all);
        Own(dir_);
    }

    void TearDown() override {
        if (zuvo_.Valid()) {
            zuvo_.Signal(SIGKILL);
            zuvo_.Wait(5s);
        }
        // Whatever a failed run left behind: this package's processes, by their pids.
        std::vector<pid_t> left = dir_.empty() ? std::vector<pid_t>{} : PackageProcesses(uid_, dir_);
        for (pid_t pid : left)
            if (pid > 1 && !ProcessGone(pid)) kill(pid, SIGKILL);
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Makes the tree ours-for-the-servers.
    void Own(const std::string& path) {
        if (!dedicated_) return;
        std::error_code ec;
        auto give = [&](const std::string& p) {
            if (lchown(p.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "cannot give " << p << " to " << kUser;
        };
        give(path);
        for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            give(it->path().string());
    }

    // argv run as the servers' user (through setpriv when we are root).
    std::vector<std::string> AsUser(std::vector<std::string> argv) const {
        if (!dedicated_) return argv;
        std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                        "--clear-groups", "--"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

    std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        for (const std::string& e : plat::CurrentEnvironment()) {
            static const char* const dropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "HOME=",
                                                  "XDG_DATA_HOME=", "TMPDIR=", "MYSQL_PWD=", "FIREBIRD=",
                                                  "ISC_USER=", "ISC_PASSWORD="};
            if (std::none_of(std::begin(dropped), std::end(dropped), [&](const char* d) { return e.rfind(d, 0) == 0; }))
                env.push_back(e);
        }
        env.push_back("HOME=" + dir_ + ".home");
        env.push_back("XDG_RUNTIME_DIR=" + dir_ + ".run");
        env.push_back("TMPDIR=" + dir_ + ".tmp");
        // A UTF-8 locale: Firebird drops the non-ASCII bytes of file names under "C".
        env.push_back("LC_ALL=C.UTF-8");
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Runs a tool to its end (60 s at most); its output when it succeeded.
    plat::ChildRunResult Run(std::vector<std::string> argv, bool asUser, const std::string& input = {},
                             const std::vector<std::string>& env = {}) {
        plat::SpawnRequest req;
        req.argv = asUser ? AsUser(std::move(argv)) : std::move(argv);
        req.program = req.argv[0];
        req.searchPath = true;
        req.env = Environment(env);
        req.workDir = dir_.empty() ? std::string("/") : dir_;
        return plat::RunChild(req, input, kServerWait);
    }

    ::testing::AssertionResult Succeeded(const plat::ChildRunResult& r, const std::string& what) {
        if (r.startError == 0 && r.ended && r.exitCode == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << what << " failed (start error " << r.startError << ", exit "
                                             << (r.exitCode ? *r.exitCode : -1) << "):\n" << r.output;
    }

    // The pids that the three servers wrote to their data folders.
    std::vector<pid_t> ServerPids() const {
        std::vector<pid_t> pids;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(DataFolder() + "mysql/data", ec))
            if (e.path().extension() == ".pid") pids.push_back(PidFromFile(e.path()));
        for (const std::string& f : {DataFolder() + "postgresql/data/postmaster.pid", FirebirdBase() + "firebird.pid"})
            if (fs::exists(f)) pids.push_back(PidFromFile(f));
        return pids;
    }
    std::string DataFolder() const { return dir_ + ".home/.local/share/Zuvo/"; }
    std::string FirebirdBase() const { return dir_ + ".tmp/Zuvo/firebird/"; }

    // MariaDB data below `folder` ("<folder>/data") with the user "zuvo" and its
    // password, and `moreSql` run after that.
    void MakeMariaDBData(const std::string& folder, const std::string& moreSql = {}) {
        WriteFile(dir_ + ".home/users.sql",
                  "INSERT INTO mysql.global_priv (Host, User, Priv) VALUES "
                  "('localhost','zuvo',JSON_OBJECT('access',18446744073709551615,'plugin','mysql_native_password',"
                  "'authentication_string',PASSWORD('" + std::string(kMySQLPassword) + "'))),"
                  "('127.0.0.1','zuvo',JSON_OBJECT('access',18446744073709551615,'plugin','mysql_native_password',"
                  "'authentication_string',PASSWORD('" + std::string(kMySQLPassword) + "')));\n" + moreSql);
        fs::create_directories(folder);
        Own(dir_);
        ASSERT_TRUE(Succeeded(Run({installDb_, "--no-defaults", "--auth-root-authentication-method=normal",
                                   "--skip-test-db", "--basedir=/usr", "--datadir=" + folder + "/data",
                                   "--extra-file=" + dir_ + ".home/users.sql"},
                                  true),
                              "mariadb-install-db"));
    }

    // Settings that start MariaDB alone on the package's data (no copy).
    std::string MySQLOnlyIni(int port, const std::string& credentials, const std::string& custom = {}) const {
        return "[Main]\r\nAllowMultipleInstance=1\r\n"
               "[WebServer]\r\nStart=0\r\nLogLevel=1\r\nLogPath=##ZUVOPATH##/logs/zuvo.log\r\n"
               "[SMTP]\r\nStart=0\r\n"
               "[MySQL]\r\nStart=1\r\nCopyDataToHardDisk=0\r\nShutDownOnExit=1\r\n"
               "DaemonPath=" + mariadbd_ + "\r\nBaseDir=/usr\r\nBinDir=/usr/bin\r\n"
               "DataDir=##ZUVOPATH##/engine/mysql/data\r\nPort=" + std::to_string(port) + "\r\n" + credentials +
               "CustomParams=" + custom + "\r\n";
    }

    // Settings that copy the package's MariaDB data to the hard disk (Overwrite on, or as given) and start the
    // server there.
    std::string MySQLCopyIni(int port, bool overwrite = true) const {
        return "[Main]\r\nAllowMultipleInstance=1\r\n"
               "[WebServer]\r\nStart=0\r\nLogLevel=2\r\nLogPath=##ZUVOPATH##/logs/zuvo.log\r\n"
               "[SMTP]\r\nStart=0\r\n"
               "[MySQL]\r\nStart=1\r\nCopyDataToHardDisk=1\r\nOverwrite=" + std::string(overwrite ? "1" : "0") +
               "\r\nShutDownOnExit=1\r\n"
               "DaemonPath=" + mariadbd_ + "\r\nBaseDir=/usr\r\nBinDir=/usr/bin\r\n"
               "DataDir=##ZUVOPATH##/engine/mysql/data\r\nDestinationDir=##PROGRAMFILES##/Zuvo/mysql/data\r\n"
               "Port=" + std::to_string(port) + "\r\nUsername=" + editor::EncryptText("zuvo") +
               "\r\nPassword=" + editor::EncryptText(kMySQLPassword) + "\r\n";
    }

    // A statement through the MariaDB client on `port`.
    plat::ChildRunResult MySQLQuery(int port, const std::string& sql) {
        return Run({mysqlClient_, "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(port), "-u",
                    "zuvo", "-N", "-B", "-e", sql},
                   false, {}, {"MYSQL_PWD=" + std::string(kMySQLPassword)});
    }

    // Starts Zuvo on the package's http.ini, headless, its folders inside the package.
    void StartZuvo(const std::vector<std::string>& env = {}) {
        plat::SpawnRequest req;
        req.argv = AsUser({dir_ + "Zuvo", dir_ + "http.ini"});
        req.program = req.argv[0];
        req.searchPath = true;
        std::vector<std::string> extra = {"QT_QPA_PLATFORM=offscreen"};
        extra.insert(extra.end(), env.begin(), env.end());
        req.env = Environment(extra);
        req.workDir = dir_;
        req.fdActions = {plat::FdAction::Open(0, "/dev/null", O_RDONLY),
                         plat::FdAction::Open(1, dir_ + ".output", O_WRONLY | O_CREAT | O_APPEND, 0644),
                         plat::FdAction::Open(2, dir_ + ".output", O_WRONLY | O_CREAT | O_APPEND, 0644)};
        zuvo_ = plat::Spawn(req);
    }

    // One run of Zuvo on the package's http.ini that starts MariaDB on `port`:
    // `whileRunning` once the server answers, then SIGTERM, and the server gone.
    void RunMySQLOnce(int port, const std::function<void()>& whileRunning) {
        auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
        StartZuvo({"ZUVO_DB_STOP_TIMES=,60000"});
        ASSERT_TRUE(WaitFor([&] { return MySQLQuery(port, "select 1").output == "1\n"; }, 60s))
            << log() << ReadFile(dir_ + ".output");
        whileRunning();
        zuvo_.Signal(SIGTERM);
        ASSERT_TRUE(zuvo_.Wait(90s)) << log();
        EXPECT_TRUE(WaitFor([&] { return OurMariaDBs().empty(); }));
    }

    // Live mariadbd processes that run on the package's data.
    std::vector<pid_t> OurMariaDBs() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            std::string cmd = ReadFile(e.path().string() + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            if (cmd.find("mariadbd") == std::string::npos && cmd.find("mysqld") == std::string::npos) continue;
            if (cmd.find(dir_) == std::string::npos || ProcessGone(std::stoi(name))) continue;
            out.push_back(std::stoi(name));
        }
        return out;
    }

    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool dedicated_ = false;
    std::string mariadbd_, installDb_, mysqlClient_, pgBin_, psql_, firebird_, isql_;
    plat::Process zuvo_;
    std::vector<pid_t> serverPids_;
};

}  // namespace dbe2e
