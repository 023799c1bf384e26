// A real MariaDB started by Zuvo never outlives Zuvo, and one that dies under
// Zuvo is collected and logged at once.
#include "tests/e2e/databases/DatabasesE2EFixture.h"

namespace {

using namespace dbe2e;
// The bounded waits of the harness, not the shared ones of the unit tests.
using e2e::WaitFor;

class ServerLifetimeE2E : public DatabasesE2E {
protected:
    // MariaDB on the package's data (no copy), a web server with an extension
    // whose request "/crash.thr?thread" faults in a thread of its own.
    void WritePackage(int webPort, int dbPort) {
        ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql",
                                                "CREATE DATABASE site;\nCREATE TABLE site.t (id INT) ENGINE=InnoDB;\n"));
        fs::create_directories(dir_ + "logs");
        fs::copy_file(THREAD_FAULT_EXTENSION, dir_ + "thread_fault.so");
        WriteFile(dir_ + "mimetypes.ini", "txt=text/plain\n");
        WriteFile(dir_ + "www/crash.thr", "x");
        WriteFile(dir_ + "http.ini",
                  "[Main]\r\nAllowMultipleInstance=1\r\n"
                  "[WebServer]\r\nStart=1\r\nIP=127.0.0.1\r\nPort=" + std::to_string(webPort) +
                      "\r\nLogLevel=2\r\nLogPath=##ZUVOPATH##/logs/zuvo.log\r\n"
                      "[SMTP]\r\nStart=0\r\n"
                      "[MySQL]\r\nStart=1\r\nCopyDataToHardDisk=0\r\nShutDownOnExit=1\r\n"
                      "DaemonPath=" + mariadbd_ + "\r\nBaseDir=/usr\r\nBinDir=/usr/bin\r\n"
                      "DataDir=##ZUVOPATH##/engine/mysql/data\r\nPort=" + std::to_string(dbPort) + "\r\n"
                      "Username=" + editor::EncryptText("zuvo") + "\r\nPassword=" + editor::EncryptText(kMySQLPassword) +
                      "\r\n[ISAPI0]\r\nPath=##ZUVOPATH##/thread_fault.so\r\nExtensions=.thr\r\n");
        Own(dir_);
    }
    std::string Log() const { return ReadFile(dir_ + "logs/zuvo.log"); }
    std::string ServerOutput() const { return ReadFile(dir_ + "logs/mysql.out"); }
    // Starts Zuvo and waits until MariaDB answers.
    void StartAndWaitForMariaDB(int dbPort) {
        StartZuvo();
        ASSERT_TRUE(WaitFor([&] { return MySQLQuery(dbPort, "select 1").output == "1\n"; }, kServerWait))
            << Log() << ReadFile(dir_ + ".output");
    }
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Zuvo ended by a signal it cannot survive: MariaDB gets its clean stop from the
// system within a minute, and the next start of Zuvo starts its own server on
// the same data and finds every row, with no crash recovery.
TEST_F(ServerLifetimeE2E, MariaDBEndsCleanlyWhenZuvoIsKilledAndTheNextStartUsesItsData) {
    const int webPort = FreePort();
    int dbPort = FreePort();
    while (dbPort == webPort) dbPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(WritePackage(webPort, dbPort));
    struct Case {
        const char* how;
        int signal;  // that ends Zuvo
    } cases[] = {{"SIGKILL", SIGKILL}, {"a fault in an extension's own thread", SIGSEGV}};
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_NO_FATAL_FAILURE(StartAndWaitForMariaDB(dbPort));
        // The rows written so far are all there.
        EXPECT_EQ(MySQLQuery(dbPort, "select count(*) from site.t").output, std::to_string(rows) + "\n");
        ASSERT_TRUE(Succeeded(MySQLQuery(dbPort, "insert into site.t values (" + std::to_string(++rows) + ")"),
                              "insert"));
        const std::vector<pid_t> servers = OurMariaDBs();
        ASSERT_EQ(servers.size(), 1u);
        // The server's own last line of a clean stop.
        const size_t cleanStops = Count(ServerOutput(), "mariadbd: Shutdown complete");

        if (c.signal == SIGKILL)
            zuvo_.Signal(SIGKILL);
        else
            e2e::HttpRaw(webPort, "GET /crash.thr?thread HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 30s);
        ASSERT_TRUE(zuvo_.Wait(kServerWait)) << Log();
        EXPECT_EQ(zuvo_.ExitCode(), 128 + c.signal);
        EXPECT_TRUE(WaitFor([&] { return ProcessGone(servers[0]); }, 60s)) << "MariaDB outlived Zuvo\n" << ServerOutput();
        const std::string out = ServerOutput();
        EXPECT_EQ(Count(out, "mariadbd: Shutdown complete"), cleanStops + 1) << out;
        EXPECT_EQ(out.find("got signal"), std::string::npos) << out;
    }

    ASSERT_NO_FATAL_FAILURE(StartAndWaitForMariaDB(dbPort));
    EXPECT_EQ(MySQLQuery(dbPort, "select count(*) from site.t").output, std::to_string(rows) + "\n");
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << Log();
    EXPECT_EQ(zuvo_.ExitCode(), 0);
    EXPECT_TRUE(WaitFor([&] { return OurMariaDBs().empty(); }, kServerWait));
    const std::string text = Log();
    EXPECT_EQ(text.find("in use by a running server"), std::string::npos) << text;
    EXPECT_EQ(text.find("nothing to stop"), std::string::npos) << text;
    EXPECT_EQ(ServerOutput().find("crash recovery"), std::string::npos) << ServerOutput();
}

// A MariaDB that dies while Zuvo runs is collected at once (no zombie is left
// until the stop) and its end is logged when it happens.
TEST_F(ServerLifetimeE2E, MariaDBThatDiesUnderZuvoIsCollectedAndLoggedAtOnce) {
    const int webPort = FreePort();
    int dbPort = FreePort();
    while (dbPort == webPort) dbPort = FreePort();
    ASSERT_NO_FATAL_FAILURE(WritePackage(webPort, dbPort));
    ASSERT_NO_FATAL_FAILURE(StartAndWaitForMariaDB(dbPort));
    const std::vector<pid_t> servers = OurMariaDBs();
    ASSERT_EQ(servers.size(), 1u);
    const std::string pid = std::to_string(servers[0]);
    // Past the server's start time (10 s from its start, which came before its
    // first answer): an end now is a later one, not one at its start.
    std::this_thread::sleep_for(11s);

    kill(servers[0], SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + pid); }, kLongWait)) << "left as a zombie";
    EXPECT_TRUE(WaitFor([&] {
        return Log().find("MySQL server (process id " + pid + ") has ended with exit status 137 while Zuvo runs") !=
               std::string::npos;
    }, kLongWait)) << Log();
    EXPECT_TRUE(zuvo_.Running());

    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << Log();
    EXPECT_EQ(zuvo_.ExitCode(), 0);
    EXPECT_NE(Log().find("Shutting down MySQL: nothing to stop, the server (process id " + pid +
                         ") ended earlier with exit status 137"),
              std::string::npos)
        << Log();
}

}  // namespace
