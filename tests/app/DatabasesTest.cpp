// Database servers: the command lines, the Firebird data folder, and the copy,
// start and stop steps driven through a small host with stand-in server programs.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/MessageBox.h"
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

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zuvo-db-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    fs::permissions(path, perms);
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Waits until the file exists and its last line is "end" (the stand-in's report is complete).
std::string WaitForReport(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        std::string text = ReadFile(path);
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// A stand-in server program: reports its arguments, a few environment values
// and its working folder to `report`, then either ends or keeps running.
void WriteServerScript(const std::string& path, const std::string& report, bool keepRunning) {
    std::string script = "#!/bin/sh\n{\n"
                         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                         "  printf 'pwd=%s\\n' \"$(pwd)\"\n"
                         "  printf 'MYSQL_PWD=%s\\n' \"${MYSQL_PWD-unset}\"\n"
                         "  printf 'FIREBIRD=%s\\n' \"${FIREBIRD-unset}\"\n"
                         "  printf 'FIREBIRD_LOCK=%s\\n' \"${FIREBIRD_LOCK-unset}\"\n"
                         "  echo end\n"
                         "} > '" + report + "'\n";
    if (keepRunning) script += "exec sleep 30\n";
    WriteFile(path, script, fs::perms(0755));
}

std::vector<std::string> ArgsOf(const std::string& report) {
    std::vector<std::string> args;
    for (const std::string& l : Lines(report))
        if (l.rfind("arg=", 0) == 0) args.push_back(l.substr(4));
    return args;
}

std::string ValueOf(const std::string& report, const std::string& key) {
    for (const std::string& l : Lines(report))
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
}

class RecordingSink : public plat::MessageBoxSink {
public:
    void Show(const std::string& text, const std::string&, plat::MessageKind) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

class FakeHost : public zuvo::TDatabaseHost {
public:
    const THTTPIni& Settings() const override { return settings; }
    void Log(int level, const std::string& text) override { log.push_back(std::to_string(level) + " " + text); }
    void ErrorBox(const std::string& text) override { boxes.push_back(text); }
    zuvo::CopyProgress BeginCopyWindow(const std::string& caption) override {
        captions.push_back(caption);
        return [this](int count, int index) { progress.emplace_back(count, index); };
    }
    void EndCopyWindow() override { ++windowsClosed; }
    std::string& FirebirdDataFolder() override { return firebirdFolder; }
    std::string& SQLiteDataFolder() override { return sqliteFolder; }
    std::string& MsAccessDataFolder() override { return accessFolder; }
    plat::Process& FirebirdProcess() override { return firebird; }
    plat::Process& PostgreSQLProcess() override { return postgres; }
    zuvo::TDatabasePost Poster() override {
        return [this](std::function<void(zuvo::TDatabaseHost&)> fn) {
            std::lock_guard<std::mutex> lock(postedLock);
            posted.push_back(std::move(fn));
        };
    }
    // Runs what the steps posted to the GUI thread; waits up to `wait` for the first post.
    size_t RunPosted(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<std::function<void(zuvo::TDatabaseHost&)>> work;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(postedLock);
                work.swap(posted);
            }
            if (!work.empty() || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
    std::mutex postedLock;
    std::vector<std::function<void(zuvo::TDatabaseHost&)>> posted;
};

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
    for (const Case& c : cases)
        EXPECT_EQ(zuvo::FirebirdDataFolder(c.destination, c.dataDir, c.baseDir), c.expected)
            << c.dataDir << " below " << c.baseDir;
}

TEST(DatabaseCommands, RefusedFoldersAndProgramNames) {
    for (const char* f : {"", " ", "/", "//", "\\", " / "}) EXPECT_TRUE(zuvo::IsRefusedDataFolder(f)) << f;
    for (const char* f : {"/a", "a", "/tmp/x/"}) EXPECT_FALSE(zuvo::IsRefusedDataFolder(f)) << f;

    TempDir tmp;
    WriteFile(tmp / "mysqld", "", fs::perms(0755));
    WriteFile(tmp / "both", "", fs::perms(0755));
    WriteFile(tmp / "both.exe", "", fs::perms(0755));
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "mysqld.exe"), tmp / "mysqld");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "mysqld.EXE"), tmp / "mysqld");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "both.exe"), tmp / "both.exe");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp / "none.exe"), tmp / "none.exe");
    EXPECT_EQ(zuvo::ServerProgramPath(tmp.path() + "\\mysqld"), tmp / "mysqld");
}

TEST(DatabaseCommands, LiveServerPidReadsPidFilesOfRunningProcesses) {
    TempDir tmp;
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path()), 0);
    EXPECT_EQ(zuvo::LiveServerPid(tmp / "missing"), 0);
    WriteFile(tmp / "host.pid", "99999999\n");  // above any pid_max
    WriteFile(tmp / "junk.pid", "12ab\n");
    WriteFile(tmp / "postmaster.opts", std::to_string(getpid()) + "\n");
    fs::create_directories(tmp / "dir.pid");
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path()), 0);
    WriteFile(tmp / "postmaster.pid", std::to_string(getpid()) + "\n/data\n");
    EXPECT_EQ(zuvo::LiveServerPid(tmp.path() + "/"), getpid());
}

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
        EXPECT_TRUE(cmd.Env.empty());
    }

    THTTPIni s;
    s.MySQLDaemonPath = "/usr/sbin/mysqld";
    s.MySQLBaseDir = "/usr";
    s.MySQLDataDir = "/media/my data";
    s.MySQLPort = 3307;
    s.MySQLCustomParams = "--skip-name-resolve";
    EXPECT_EQ(zuvo::MySQLStartCommand(s).LogParams,
              " --no-defaults --basedir=\"/usr\" --datadir=\"/media/my data\" --port=3307"
              " --socket=\"/media/my data/mysqld.sock\" --skip-name-resolve");

    // A data folder too deep for a socket path: the socket goes to the private temporary folder.
    s.MySQLDataDir = "/" + std::string(120, 'd');
    const std::string socket = zuvo::MySQLStartCommand(s).Args[4];
    EXPECT_THAT(socket, AllOf(HasSubstr("--socket=/"), HasSubstr("/mysqld-3307.sock")));
    EXPECT_LE(socket.size() - 9, 107u);
}

TEST(DatabaseCommands, MySQLStopKeepsThePasswordOffTheCommandLine) {
    THTTPIni s;
    s.MySQLBinDir = "/usr/bin/";
    s.MySQLUsername = "root";
    s.MySQLPassword = "s3cret pass";
    s.MySQLPort = 3306;
    zuvo::TServerCommand cmd = zuvo::MySQLStopCommand(s);
    EXPECT_EQ(cmd.Program, "/usr/bin/mysqladmin");
    EXPECT_THAT(cmd.Args, ElementsAre("--no-defaults", "--protocol=TCP", "--host=127.0.0.1", "--user=root",
                                      "--port=3306", "shutdown"));
    EXPECT_THAT(cmd.Env, ElementsAre("MYSQL_PWD=s3cret pass"));
    EXPECT_EQ(cmd.LogParams,
              "--no-defaults --protocol=TCP --host=127.0.0.1 --user=root --password=" + std::string(zuvo::PasswordMask) +
                  " --port=3306 shutdown");
    EXPECT_THAT(cmd.LogParams, Not(HasSubstr("s3cret")));

    // No password: an empty one is still set, so that none of ours is passed on.
    s.MySQLPassword.clear();
    s.MySQLPort = 0;
    cmd = zuvo::MySQLStopCommand(s);
    EXPECT_THAT(cmd.Env, ElementsAre("MYSQL_PWD="));
    EXPECT_THAT(cmd.Args, Contains("--port=0"));
}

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
        EXPECT_EQ(cmd.Program, "/opt/My Site/pg/bin/postgres");  // a blank does not cut the program name
        std::vector<std::string> expected = {"-D", "/data/pg", "-p", std::to_string(c.port), "-h", "127.0.0.1",
                                             "-k", "/data/pg"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_THAT(cmd.Args, ElementsAreArray(expected)) << c.custom;
    }
    THTTPIni s;
    s.PostgreSQLDaemonPath = "/usr/lib/postgresql/15/bin/postmaster";
    s.PostgreSQLDestinationDir = "/data/pg";
    s.PostgreSQLPort = 5432;
    EXPECT_EQ(zuvo::PostgreSQLStartCommand(s).LogParams, " -D \"/data/pg\" -p 5432 -h 127.0.0.1 -k \"/data/pg\" ");
}

// --- Copies ---------------------------------------------------------------------------

TEST_F(DatabaseSteps, CopyToANewDestinationCopiesEverythingWhateverOverwriteSays) {
    WriteFile(tmp / "medium/sqlite/site.db", "db");
    WriteFile(tmp / "medium/sqlite/sub/more.db", "more");
    host.settings.SQLiteDataDir = tmp / "medium/sqlite";
    host.settings.SQLiteDestinationDir = tmp / "disk/sqlite";
    host.settings.SQLiteOverwrite = false;

    servers.CopySQLiteData(host);

    EXPECT_EQ(ReadFile(tmp / "disk/sqlite/site.db"), "db");
    EXPECT_EQ(ReadFile(tmp / "disk/sqlite/sub/more.db"), "more");
    EXPECT_EQ(host.sqliteFolder, tmp / "disk/sqlite/");
    EXPECT_THAT(host.log, ElementsAre("1 Copying SQLite files from " + tmp / "medium/sqlite/ to " + tmp / "disk/sqlite/"));
    EXPECT_THAT(host.captions, ElementsAre("Copying SQLite Database Files"));
    EXPECT_EQ(host.windowsClosed, 1);
    ASSERT_FALSE(host.progress.empty());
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

    servers.CopyMsAccessData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/access/a.mdb"), "user's a");
    EXPECT_EQ(ReadFile(tmp / "disk/access/b.mdb"), "new b");
    EXPECT_EQ(host.accessFolder, tmp / "disk/access/");

    host.settings.MsAccessOverwrite = true;
    servers.CopyMsAccessData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/access/a.mdb"), "new a");
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(DatabaseSteps, MissingSourceGivesTheBoxAndTheServerStillStarts) {
    WriteServerScript(tmp / "pg/bin/postgres", tmp / "report", true);
    host.settings.PostgreSQLDataDir = tmp / "medium/missing";
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLDaemonPath = tmp / "pg/bin/postgres.exe";
    host.settings.PostgreSQLPort = 5499;

    servers.CopyPostgreSQLData(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_THAT(host.boxes[0], AllOf(HasSubstr("Error copying files to " + tmp / "disk/pg/ directory!\r\n"),
                                     HasSubstr("doesn't exist!")));
    EXPECT_EQ(host.log.back(), "1 Error copying PostgreSQL files: " + host.boxes[0]);
    EXPECT_EQ(host.windowsClosed, 1);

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
    EXPECT_THAT(std::vector<std::string>(host.log.end() - 2, host.log.end()),
                ElementsAre("2 Closing PostgreSQL",
                            "2 PostgreSQL server (process id " + pid + ") ended with exit status 130"));
    ASSERT_TRUE(host.postgres.Ended());
    EXPECT_EQ(host.postgres.ExitCode(), 128 + SIGINT);
}

TEST_F(DatabaseSteps, RefusedDestinationIsNeitherCopiedNorStartedOn) {
    WriteFile(tmp / "medium/my/db.frm", "x");
    WriteServerScript(tmp / "bin/mysqld", tmp / "report", false);
    host.settings.MySQLDataDir = tmp / "medium/my";
    host.settings.MySQLDestinationDir = "";  // expands to nothing: the copy would go to "/"
    host.settings.MySQLCopyDataToHardDisk = true;
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";

    servers.CopyMySQLData(host);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0],
              "Error copying files to / directory!\r\nThe destination directory is empty or a file-system root.");
    EXPECT_EQ(host.windowsClosed, 1);

    servers.StartMySQL(host);
    EXPECT_THAT(host.log.back(), HasSubstr("1 Error starting MySQL: The data directory \"\" is empty"));
    EXPECT_EQ(host.boxes.size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(tmp / "report"));
}

TEST_F(DatabaseSteps, DataFolderOfALiveServerIsNeitherOverwrittenNorStartedOn) {
    WriteFile(tmp / "medium/pg/PG_VERSION", "15 new");
    WriteFile(tmp / "disk/pg/PG_VERSION", "15 old");
    WriteFile(tmp / "disk/pg/postmaster.pid", std::to_string(getpid()) + "\n");
    WriteServerScript(tmp / "bin/postgres", tmp / "report", true);
    host.settings.PostgreSQLDataDir = tmp / "medium/pg";
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLOverwrite = true;
    host.settings.PostgreSQLDaemonPath = tmp / "bin/postgres";

    servers.CopyPostgreSQLData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/pg/PG_VERSION"), "15 old");
    EXPECT_TRUE(host.captions.empty());
    const std::string inUse = "The PostgreSQL data directory " + tmp / "disk/pg" +
                              " is in use by a running server (process id " + std::to_string(getpid()) + ").";
    EXPECT_THAT(host.log, ElementsAre("1 Error copying PostgreSQL files: " + inUse));
    EXPECT_THAT(host.boxes, ElementsAre("WARNING! " + inUse +
                                        "\r\nIts files were not copied and the server was not started."));

    servers.StartPostgreSQL(host);
    EXPECT_FALSE(host.postgres.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting PostgreSQL: " + inUse);
    EXPECT_EQ(host.boxes.size(), 1u);  // one box for one folder
    servers.StopPostgreSQL(host);      // nothing of ours to stop
    EXPECT_EQ(host.log.back(), "2 Closing PostgreSQL");
}

TEST_F(DatabaseSteps, EmbeddedFirebirdCopiesTheDataFolderStraightIntoTheDestination) {
    WriteFile(tmp / "medium/engine/firebird/data/site.fdb", "fdb");
    WriteFile(tmp / "medium/engine/firebird/bin/firebird", "server");
    host.settings.FirebirdBaseDir = tmp / "medium/engine/firebird";
    host.settings.FirebirdDataDir = tmp / "medium/engine/firebird/data";
    host.settings.FirebirdDestinationDir = tmp / "disk/fb";
    host.settings.FirebirdUseEmbedded = true;

    servers.CopyFirebirdData(host);
    EXPECT_EQ(ReadFile(tmp / "disk/fb/site.fdb"), "fdb");
    EXPECT_FALSE(fs::exists(tmp / "disk/fb/bin"));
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

    servers.CopyFirebirdData(host);
    EXPECT_EQ(host.firebirdFolder, tmp / "disk/fb/data/");
    servers.StartFirebird(host);
    ASSERT_TRUE(host.firebird.Valid());
    EXPECT_EQ(host.log.back(), "1 Starting Firebird: " + tmp / "disk/fb/bin/firebird ");
    const std::string report = WaitForReport(tmp / "report");
    EXPECT_TRUE(ArgsOf(report).empty());
    EXPECT_EQ(ValueOf(report, "pwd"), tmp / "disk/fb/bin");
    EXPECT_EQ(ValueOf(report, "FIREBIRD"), tmp / "disk/fb");
    EXPECT_EQ(ValueOf(report, "FIREBIRD_LOCK"), tmp / "disk/fb/lock");
    // The running server marks its folder as in use.
    EXPECT_EQ(zuvo::LiveServerPid(tmp / "disk/fb"), host.firebird.Pid());

    const std::string pid = std::to_string(host.firebird.Pid());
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

    servers.StartFirebird(host);
    EXPECT_FALSE(host.firebird.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting Firebird: The specified file was not found.");
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An error occurred starting Firebird Server.\r\n"
                                         "The specified file was not found."));
    servers.StopFirebird(host);
    EXPECT_EQ(host.log.back(), "2 Closing Firebird");
}

TEST_F(DatabaseSteps, MySQLStartsAndStopsThroughItsAdministrationProgram) {
    WriteServerScript(tmp / "bin/mysqld", tmp / "start-report", false);
    WriteServerScript(tmp / "bin/mysqladmin", tmp / "stop-report", false);
    fs::create_directories(tmp / "medium/my");
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld.exe";
    host.settings.MySQLBaseDir = "/usr";
    host.settings.MySQLBinDir = tmp / "bin";
    host.settings.MySQLDataDir = tmp / "medium/my";
    host.settings.MySQLPort = 3311;
    host.settings.MySQLUsername = "admin";
    host.settings.MySQLPassword = "top secret";

    servers.StartMySQL(host);
    std::string report = WaitForReport(tmp / "start-report");
    EXPECT_THAT(ArgsOf(report), ElementsAre("--no-defaults", "--basedir=/usr", "--datadir=" + tmp / "medium/my",
                                            "--port=3311", "--socket=" + tmp / "medium/my/mysqld.sock"));
    EXPECT_EQ(ValueOf(report, "MYSQL_PWD"), "unset");

    servers.StopMySQL(host);
    report = WaitForReport(tmp / "stop-report");
    EXPECT_THAT(ArgsOf(report), ElementsAre("--no-defaults", "--protocol=TCP", "--host=127.0.0.1", "--user=admin",
                                            "--port=3311", "shutdown"));
    EXPECT_EQ(ValueOf(report, "MYSQL_PWD"), "top secret");
    EXPECT_THAT(std::vector<std::string>(host.log.end() - 2, host.log.end()),
                ElementsAre("1 Shutting down MySQL: " + tmp / "bin/mysqladmin --no-defaults --protocol=TCP "
                                                          "--host=127.0.0.1 --user=admin --password=" +
                                std::string(zuvo::PasswordMask) + " --port=3311 shutdown",
                            "2 MySQL server (process id " + std::to_string(servers.MySQLProcess().Pid()) +
                                ") ended with exit status 0"));
    for (const std::string& line : host.log) EXPECT_THAT(line, Not(HasSubstr("top secret")));
    EXPECT_TRUE(sink->texts.empty());
}

TEST_F(DatabaseSteps, MySQLStartAndStopErrorsGiveTheirBoxes) {
    host.settings.MySQLDaemonPath = tmp / "none/mysqld.exe";
    host.settings.MySQLDataDir = tmp.path();
    host.settings.MySQLBinDir = tmp / "none";
    servers.StartMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Error starting MySQL: The specified file was not found.");
    servers.StopMySQL(host);
    EXPECT_EQ(host.log.back(), "1 Error shutting down MySQL: The specified file was not found.");
    EXPECT_THAT(sink->texts,
                ElementsAre("WARNING! An error occurred starting MySQL Server.\r\nThe specified file was not found.",
                            "WARNING! An arror occurred trying to shutting down MySQL server.\r\n"
                            "The specified file was not found."));
}

TEST_F(DatabaseSteps, MySQLOnAnotherServersDataFolderIsNotStartedAndNotStopped) {
    WriteServerScript(tmp / "bin/mysqladmin", tmp / "stop-report", false);
    WriteFile(tmp / "medium/my/host.pid", std::to_string(getpid()) + "\n");
    host.settings.MySQLDaemonPath = tmp / "bin/mysqld";
    host.settings.MySQLBinDir = tmp / "bin";
    host.settings.MySQLDataDir = tmp / "medium/my";
    servers.StartMySQL(host);
    EXPECT_THAT(host.boxes, ElementsAre(AllOf(HasSubstr("WARNING! An error occurred starting MySQL Server.\r\n"),
                                              HasSubstr("is in use by a running server"))));
    const size_t lines = host.log.size();
    servers.StopMySQL(host);
    EXPECT_EQ(host.log.size(), lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(tmp / "stop-report"));
}

TEST_F(DatabaseSteps, PostgreSQLDataFolderIsMadePrivateAndAFailedStartIsReported) {
    WriteFile(tmp / "disk/pg/PG_VERSION", "15");
    fs::permissions(tmp / "disk/pg", fs::perms(0755));
    host.settings.PostgreSQLDestinationDir = tmp / "disk/pg";
    host.settings.PostgreSQLDaemonPath = tmp / "missing/postgres";
    servers.StartPostgreSQL(host);
    EXPECT_EQ(fs::status(tmp / "disk/pg").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(host.postgres.Valid());
    EXPECT_EQ(host.log.back(), "1 Error starting PostgreSQL: The specified file was not found.");
    EXPECT_THAT(sink->texts, ElementsAre("WARNING! An error occurred starting PostgreSQL Server."));

    // Start off, stop on: nothing to signal.
    zuvo::TDatabaseServers other;
    FakeHost idle;
    other.StopPostgreSQL(idle);
    EXPECT_THAT(idle.log, ElementsAre("2 Closing PostgreSQL"));
}

// --- Early ends and the stop's safety net ---------------------------------------------

// A stand-in server: `body` after a shebang line; it writes `ready` (when given)
// once its signal dispositions are set.
void WriteStandIn(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body, fs::perms(0755));
}

std::vector<std::string> Tail(const std::vector<std::string>& v, size_t n) {
    return {v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end()};
}

bool WaitForFile(const std::string& path) {
    return WaitFor([&] { return fs::exists(path); }, std::chrono::milliseconds(5000));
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

plat::Process& ProcessOf(zuvo::TDatabaseServers& servers, FakeHost& host, Which which) {
    if (which == Which::MySQL) return servers.MySQLProcess();
    return which == Which::Firebird ? host.firebird : host.postgres;
}

TEST_F(DatabaseSteps, ServerThatEndsAtItsStartIsReportedWithItsStatusAndOutput) {
    struct Case {
        Which which;
        const char* name;
        const char* file;
    } cases[] = {
        {Which::MySQL, "MySQL", "mysql.out"},
        {Which::Firebird, "Firebird", "firebird.out"},
        {Which::PostgreSQL, "PostgreSQL", "postgresql.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost h;
        TempDir t;
        h.settings.WebServerLogPath = t / "logs/zuvo.log";
        WriteFile(t / (std::string("logs/") + c.file), "an earlier run\n", fs::perms(0600));
        WriteStandIn(ServerSettings(h.settings, c.which, t),
                     "echo 'starting up'\necho '[ERROR] Fatal error: cannot run as root' >&2\nexit 3\n");
        zuvo::TDatabaseServers servers;
        Start(servers, h, c.which);
        ASSERT_TRUE(ProcessOf(servers, h, c.which).Valid());
        ASSERT_EQ(h.RunPosted(std::chrono::seconds(5)), 1u);

        const std::string out = t / (std::string("logs/") + c.file);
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
        if (c.which != Which::MySQL) {
            Stop(servers, h, c.which);
            EXPECT_THAT(h.log.back(), HasSubstr("ended with exit status 3"));
        }
    }
    EXPECT_TRUE(sink->texts.empty());
}

TEST_F(DatabaseSteps, ServerThatRunsOrIsStoppedIsNotReportedAsEnded) {
    zuvo::TDatabaseServers quick(zuvo::TServerTimes{std::chrono::milliseconds(300)});
    WriteStandIn(ServerSettings(host.settings, Which::PostgreSQL, tmp), "exec sleep 30\n");
    quick.StartPostgreSQL(host);
    ASSERT_TRUE(host.postgres.Valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the watch
    EXPECT_EQ(host.RunPosted(), 0u);
    quick.StopPostgreSQL(host);
    EXPECT_TRUE(host.postgres.Ended());

    // Stopped within the watch: a stop, not an early end.
    WriteStandIn(ServerSettings(host.settings, Which::Firebird, tmp), "exec sleep 30\n");
    servers.StartFirebird(host);
    servers.StopFirebird(host);
    EXPECT_TRUE(host.firebird.Ended());
    EXPECT_EQ(host.RunPosted(std::chrono::milliseconds(300)), 0u);
    EXPECT_TRUE(host.boxes.empty());
}

TEST_F(DatabaseSteps, FailedStopEndsOurServerWithSigtermThenSigkill) {
    const std::string admin = tmp / "bin/mysqladmin";
    struct Case {
        const char* title;
        Which which;
        const char* server;  // stand-in body after its traps
        const char* adminBody;
        std::vector<std::string> tail;  // expected log lines; %P is the server's pid, %A the admin program
        int exitCode;
        const char* box;
    } cases[] = {
        {"mysqladmin fails", Which::MySQL, "", "echo 'Access denied for user' >&2\nexit 1\n",
         {"1 Error shutting down MySQL: %A ended with exit status 1; its output is in %O",
          "1 Stopping MySQL server (process id %P) with SIGTERM", "2 MySQL server (process id %P) ended with exit status 143"},
         143, "WARNING! An arror occurred trying to shutting down MySQL server.\r\n%A ended with exit status 1; its output is in %O"},
        {"mysqladmin succeeds but the server runs on", Which::MySQL, "", "exit 0\n",
         {"1 MySQL server (process id %P) has not ended 1 s after its stop command",
          "1 Stopping MySQL server (process id %P) with SIGTERM", "2 MySQL server (process id %P) ended with exit status 143"},
         143, nullptr},
        {"the server ignores SIGTERM", Which::MySQL, "trap '' TERM\n", "exit 0\n",
         {"1 MySQL server (process id %P) has not ended 1 s after its stop command",
          "1 Stopping MySQL server (process id %P) with SIGTERM",
          "1 MySQL server (process id %P) has not ended 1 s after SIGTERM: stopping it with SIGKILL",
          "2 MySQL server (process id %P) ended with exit status 137"},
         137, nullptr},
        {"PostgreSQL ignores its fast shutdown", Which::PostgreSQL, "trap '' INT\n", "",
         {"2 Closing PostgreSQL", "1 PostgreSQL server (process id %P) has not ended 1 s after its stop command",
          "1 Stopping PostgreSQL server (process id %P) with SIGTERM",
          "2 PostgreSQL server (process id %P) ended with exit status 143"},
         143, nullptr},
        {"Firebird ignores its termination", Which::Firebird, "trap '' TERM\n", "",
         {"2 Closing Firebird", "1 Firebird server (process id %P) has not ended 1 s after SIGTERM: stopping it with SIGKILL",
          "2 Firebird server (process id %P) ended with exit status 137"},
         137, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        FakeHost h;
        h.settings.WebServerLogPath = tmp / "logs/zuvo.log";
        fs::remove(tmp / "ready");
        WriteStandIn(ServerSettings(h.settings, c.which, tmp),
                     std::string(c.server) + "touch '" + tmp / "ready" + "'\nexec sleep 30\n");
        WriteStandIn(admin, c.adminBody);
        zuvo::TDatabaseServers servers(
            zuvo::TServerTimes{std::chrono::milliseconds(10000), std::chrono::seconds(1), std::chrono::seconds(1)});
        Start(servers, h, c.which);
        plat::Process& server = ProcessOf(servers, h, c.which);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(WaitForFile(tmp / "ready"));
        const std::string pid = std::to_string(server.Pid());

        Stop(servers, h, c.which);
        ASSERT_TRUE(server.Ended());
        EXPECT_EQ(server.ExitCode(), c.exitCode);
        auto fill = [&](std::string text) {
            for (auto [key, value] : {std::pair<std::string, std::string>{"%P", pid}, {"%A", admin},
                                      {"%O", tmp / "logs/mysql.out"}})
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
            return text;
        };
        std::vector<std::string> expected;
        for (const std::string& line : c.tail) expected.push_back(fill(line));
        EXPECT_THAT(Tail(h.log, expected.size()), ElementsAreArray(expected));
        if (c.box) EXPECT_THAT(h.boxes, ElementsAre(fill(c.box)));
        else EXPECT_TRUE(h.boxes.empty());
        EXPECT_EQ(h.RunPosted(), 0u);
    }
    EXPECT_THAT(ReadFile(tmp / "logs/mysql.out"), HasSubstr("Access denied for user"));
}

}  // namespace
