// Zuvo with the real database servers: a package whose MariaDB, PostgreSQL and
// Firebird data lives in the package folder (made at test time), a settings file
// that copies that data to the "hard disk" and starts the three servers, a client
// that talks to each on its port, and a SIGTERM that must stop them all with no
// process left behind.
#include "tests/e2e/databases/DatabasesE2EFixture.h"

namespace {

using namespace dbe2e;
// The bounded waits of the harness, not the shared ones of the unit tests.
using e2e::WaitFor;

TEST_F(DatabasesE2E, ZuvoCopiesStartsAndStopsTheServers) {
    int myPort = FreePort(), pgPort = FreePort(), fbPort = FreePort();
    while (pgPort == myPort) pgPort = FreePort();
    while (fbPort == myPort || fbPort == pgPort) fbPort = FreePort();
    const std::string engine = dir_ + "engine/";

    // PostgreSQL data; Firebird base folder with its own configuration and program.
    fs::create_directories(engine + "firebird/bin");
    fs::create_directories(engine + "firebird/data");
    fs::copy_file(firebird_, engine + "firebird/bin/firebird");
    WriteFile(engine + "firebird/firebird.conf",
              "RemoteServicePort = " + std::to_string(fbPort) +
                  "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = $(root)/security3.fdb\n");
    WriteFile(engine + "sqlite/site.db", "sqlite data");
    Own(dir_);

    // MariaDB data with a user that has a password.
    MakeMariaDBData(engine + "mysql");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Succeeded(Run({pgBin_ + "/initdb", "-D", engine + "postgresql/data", "-U", "zuvo", "--auth=trust",
                               "-E", "UTF8", "--locale=C", "-N"},
                              true),
                          "initdb"));
    const std::vector<std::string> fbEnv = {"FIREBIRD=" + engine + "firebird", "FIREBIRD_LOCK=" + dir_ + ".tmp/fblock"};
    ASSERT_TRUE(Succeeded(Run({isql_, "-q", "-user", "SYSDBA"}, true,
                              "create database '" + engine + "firebird/security3.fdb';\n"
                              "create user SYSDBA password '" + kFirebirdPassword + "';\ncommit;\nexit;\n",
                              fbEnv),
                          "the Firebird security database"));
    ASSERT_TRUE(Succeeded(Run({isql_, "-q", "-user", "SYSDBA"}, true,
                              "create database '" + engine + "firebird/data/site.fdb';\n"
                              "create table t (id integer);\ninsert into t values (42);\ncommit;\nexit;\n",
                              fbEnv),
                          "the Firebird database"));
    fs::remove_all(dir_ + ".tmp/fblock");

    WriteFile(dir_ + "http.ini",
              "[Main]\r\nAllowMultipleInstance=1\r\n"
              "[WebServer]\r\nStart=0\r\nLogLevel=2\r\nLogPath=##ZUVOPATH##/zuvo.log\r\n"
              "[SMTP]\r\nStart=0\r\n"
              "[MySQL]\r\nStart=1\r\nCopyDataToHardDisk=1\r\nShutDownOnExit=1\r\nOverwrite=1\r\n"
              "DaemonPath=" + mariadbd_ + ".exe\r\nBaseDir=/usr\r\nBinDir=/usr/bin\r\n"
              "DataDir=##ZUVOPATH##\\engine\\mysql\\data\r\nDestinationDir=##PROGRAMFILES##\\Zuvo\\mysql\\data\r\n"
              "Port=" + std::to_string(myPort) + "\r\n"
              "Username=" + editor::EncryptText("zuvo") + "\r\nPassword=" + editor::EncryptText(kMySQLPassword) + "\r\n"
              "[Firebird]\r\nStart=1\r\nUseEmbedded=0\r\nShutDownOnExit=1\r\nOverwrite=1\r\n"
              "BaseDir=##ZUVOPATH##\\engine\\firebird\r\nDaemonPath=##ZUVOPATH##\\engine\\firebird\\bin\\firebird.exe\r\n"
              "DataDir=##ZUVOPATH##\\engine\\firebird\\data\r\nDestinationDir=##TEMP##\\Zuvo\\firebird\r\n"
              "[SQLite]\r\nCopyDataToHardDisk=1\r\nOverwrite=1\r\n"
              "DataDir=##ZUVOPATH##/engine/sqlite\r\nDestinationDir=##PROGRAMFILES##/Zuvo/sqlite\r\n"
              "[PostgreSQL]\r\nStart=1\r\nShutDownOnExit=1\r\nOverwrite=1\r\n"
              "DaemonPath=" + pgBin_ + "/postmaster\r\n"
              "DataDir=##ZUVOPATH##/engine/postgresql/data\r\nDestinationDir=##PROGRAMFILES##/Zuvo/postgresql/data\r\n"
              "Port=" + std::to_string(pgPort) + "\r\n");
    ASSERT_EQ(zuvo::DecryptText(editor::EncryptText(kMySQLPassword)), kMySQLPassword);
    Own(dir_);

    StartZuvo();

    const std::string data = DataFolder();
    const std::string fbBase = FirebirdBase();
    auto log = [&] { return ReadFile(dir_ + "zuvo.log"); };
    const bool up = WaitFor([&] { return Listening(myPort) && Listening(pgPort) && Listening(fbPort); }, kServerWait);
    ASSERT_TRUE(up) << "servers not listening (MariaDB " << Listening(myPort) << ", PostgreSQL " << Listening(pgPort)
                    << ", Firebird " << Listening(fbPort) << ")\nlog:\n" << log() << "\noutput:\n"
                    << ReadFile(dir_ + ".output");
    // A server may listen before it has written its pid file: wait for the files as for the ports.
    const bool pidFiles = WaitFor(
        [&] {
            std::vector<pid_t> pids = ServerPids();
            return pids.size() == 3 && std::all_of(pids.begin(), pids.end(), [](pid_t p) { return p > 0; });
        },
        kServerWait);
    EXPECT_TRUE(pidFiles) << "pid files of the servers: " << ServerPids().size();

    // The copies are where the settings say, and each server runs on its copy.
    EXPECT_EQ(ReadFile(data + "sqlite/site.db"), "sqlite data");
    EXPECT_TRUE(fs::exists(data + "mysql/data/mysql"));
    EXPECT_TRUE(fs::exists(data + "postgresql/data/PG_VERSION"));
    EXPECT_EQ(fs::status(data + "postgresql/data").permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(fbBase + "data/site.fdb"));
    serverPids_ = ServerPids();
    for (pid_t pid : serverPids_) EXPECT_GT(pid, 0);
    EXPECT_EQ(serverPids_.size(), 3u);

    // A client on each port.
    auto my = Run({mysqlClient_, "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(myPort),
                   "-u", "zuvo", "-N", "-B", "-e", "select 6*7"},
                  false, {}, {"MYSQL_PWD=" + std::string(kMySQLPassword)});
    EXPECT_TRUE(Succeeded(my, "the MariaDB client"));
    EXPECT_EQ(my.output, "42\n");
    auto pg = Run({psql_, "-h", "127.0.0.1", "-p", std::to_string(pgPort), "-U", "zuvo", "-d", "postgres", "-Atc",
                   "select 6*7"},
                  false);
    EXPECT_TRUE(Succeeded(pg, "psql"));
    EXPECT_EQ(pg.output, "42\n");
    auto fb = Run({isql_, "-q", "-user", "SYSDBA", "-password", kFirebirdPassword,
                   "127.0.0.1/" + std::to_string(fbPort) + ":" + fbBase + "data/site.fdb"},
                  false, "select id from t;\nexit;\n");
    EXPECT_TRUE(Succeeded(fb, "isql-fb"));
    EXPECT_NE(fb.output.find("42"), std::string::npos) << fb.output;

    // Closing Zuvo stops every server.
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << "Zuvo did not end\n" << ReadFile(dir_ + ".output");
    EXPECT_EQ(zuvo_.ExitCode(), 0);
    const bool allGone = WaitFor(
        [&] {
            return PackageProcesses(uid_, dir_).empty() &&
                   std::all_of(serverPids_.begin(), serverPids_.end(), ProcessGone);
        },
        kServerWait);
    EXPECT_TRUE(allGone) << "processes left behind";
    EXPECT_FALSE(fs::exists(fbBase + "firebird.pid"));

    const std::string text = log();
    for (const char* line : {"Copying MySQL files from ", "Copying Firebird files from ", "Copying SQLite files from ",
                             "Copying PostgreSQL files from ", "Starting MySQL: ", "Starting Firebird: ",
                             "Starting PostgreSQL: ", "Shutting down MySQL: ", "Closing Firebird", "Closing PostgreSQL"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nlog:\n" << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    EXPECT_EQ(text.find(kMySQLPassword), std::string::npos) << "the password reached the log";
}

// Credentials written as plain text decode to garbage, so mysqladmin is refused:
// Zuvo must end the server it started itself and say so in its log.
TEST_F(DatabasesE2E, FailedMySQLStopEndsTheServerZuvoStarted) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql"));
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLOnlyIni(port, "Username=zuvo\r\nPassword=" + std::string(kMySQLPassword) + "\r\n"));
    Own(dir_);
    StartZuvo();
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, kServerWait))
        << "MariaDB not listening\nlog:\n" << log() << "\noutput:\n" << ReadFile(dir_ + ".output");
    ASSERT_EQ(OurMariaDBs().size(), 1u);

    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << "Zuvo did not end\n" << log();
    EXPECT_EQ(zuvo_.ExitCode(), 0);
    EXPECT_TRUE(OurMariaDBs().empty()) << "a mariadbd was left running\n" << log();
    EXPECT_FALSE(Listening(port));

    const std::string text = log();
    for (const char* line : {"Shutting down MySQL: /usr/bin/mysqladmin ", "Error shutting down MySQL: /usr/bin/mysqladmin ended with exit status 1; its output is in ",
                             "Stopping MySQL server (process id "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nlog:\n" << text;
    EXPECT_NE(ReadFile(dir_ + "logs/mysql.out").find("Access denied"), std::string::npos)
        << ReadFile(dir_ + "logs/mysql.out");
    EXPECT_EQ(text.find(kMySQLPassword), std::string::npos) << "the password reached the log";
}

// A MariaDB that refuses to start is reported: the log names its exit status and
// its output file, and carries the server's own reason.
TEST_F(DatabasesE2E, MySQLThatEndsAtStartIsReported) {
    const int port = FreePort();
    fs::create_directories(dir_ + "engine/mysql/data");
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLOnlyIni(port, "", "--zuvo-no-such-option"));
    Own(dir_);
    StartZuvo();
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    const std::string out = dir_ + "logs/mysql.out";
    const bool reported = WaitFor([&] { return log().find("MySQL output: ") != std::string::npos; }, kServerWait);
    EXPECT_TRUE(reported) << "log:\n" << log() << "\noutput:\n" << ReadFile(dir_ + ".output");
    const std::string text = log();
    EXPECT_NE(text.find("Error starting MySQL: the server ended right after its start with exit status "),
              std::string::npos) << text;
    EXPECT_NE(text.find("its output is in " + out), std::string::npos) << text;
    EXPECT_NE(text.find("zuvo-no-such-option"), std::string::npos) << "the server's reason is not in the log\n" << text;
    EXPECT_NE(ReadFile(out).find("zuvo-no-such-option"), std::string::npos) << ReadFile(out);
    EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The box's text, shown headless on standard error after the log line.
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_ + ".output").find("WARNING! MySQL Server ended right after its start") !=
               std::string::npos;
    })) << ReadFile(dir_ + ".output");

    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << "Zuvo did not end\n" << log();
    EXPECT_TRUE(OurMariaDBs().empty());
}

// Another MariaDB holds the port, with the same credentials: Zuvo's own server
// cannot start, which is reported, and at exit Zuvo stops nothing; the other
// server still runs and answers.
TEST_F(DatabasesE2E, AnotherMariaDBOnThePortIsNeverStopped) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql"));
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "other"));
    fs::create_directories(dir_ + "logs");
    Own(dir_);
    plat::SpawnRequest other;
    other.argv = AsUser({mariadbd_, "--no-defaults", "--datadir=" + dir_ + "other/data", "--port=" + std::to_string(port),
                         "--socket=" + dir_ + "other/data/other.sock"});
    other.program = other.argv[0];
    other.searchPath = true;
    other.env = Environment({});
    other.hidden = true;
    plat::Process otherServer = plat::Spawn(other);
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, kServerWait)) << "the other MariaDB does not listen";

    WriteFile(dir_ + "http.ini", MySQLOnlyIni(port, "Username=" + editor::EncryptText("zuvo") + "\r\nPassword=" +
                                                       editor::EncryptText(kMySQLPassword) + "\r\n"));
    Own(dir_);
    StartZuvo();
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Error starting MySQL: ") != std::string::npos; }, kServerWait)) << log();
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << log();
    EXPECT_NE(log().find("Shutting down MySQL: nothing to stop, the server (process id "), std::string::npos) << log();
    EXPECT_EQ(log().find("mysqladmin"), std::string::npos) << log();

    EXPECT_TRUE(otherServer.Running());
    auto my = Run({mysqlClient_, "--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", std::to_string(port), "-u",
                   "zuvo", "-N", "-B", "-e", "select 6*7"},
                  false, {}, {"MYSQL_PWD=" + std::string(kMySQLPassword)});
    EXPECT_TRUE(Succeeded(my, "the client of the other server"));
    EXPECT_EQ(my.output, "42\n");
    otherServer.Signal(SIGTERM);
    EXPECT_TRUE(otherServer.Wait(kServerWait));
}

// A stale pid file (its number now belongs to an unrelated live process) does
// not keep MariaDB from starting; a busy MariaDB at exit is waited for, never
// killed before the bound.
TEST_F(DatabasesE2E, StalePidFileAndBusyStop) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql"));
    fs::create_directories(dir_ + "logs");
    plat::SpawnRequest unrelated;
    unrelated.program = "/bin/sleep";
    unrelated.argv = {"sleep", "600"};  // outlives the test, which ends it
    unrelated.hidden = true;
    plat::Process sleeper = plat::Spawn(unrelated);
    WriteFile(dir_ + "engine/mysql/data/oldhost.pid", std::to_string(sleeper.Pid()) + "\n");
    WriteFile(dir_ + "http.ini", MySQLOnlyIni(port, "Username=" + editor::EncryptText("zuvo") + "\r\nPassword=" +
                                                       editor::EncryptText(kMySQLPassword) + "\r\n"));
    Own(dir_);
    // mysqladmin gets 2 s, the server 30 s.
    StartZuvo({"ZUVO_DB_STOP_TIMES=2000,30000"});
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    // Ready, not only listening: a server stopped in the middle of its start-up
    // does not take signals yet.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "logs/mysql.out").find("ready for connections") != std::string::npos; },
                        kServerWait))
        << log() << ReadFile(dir_ + ".output");
    EXPECT_EQ(log().find("in use by a running server"), std::string::npos) << log();
    std::vector<pid_t> servers = OurMariaDBs();
    ASSERT_EQ(servers.size(), 1u);

    // Busy: the server answers nothing for 6 s.
    kill(servers[0], SIGSTOP);
    const auto began = std::chrono::steady_clock::now();
    zuvo_.Signal(SIGTERM);
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(zuvo_.Running()) << "Zuvo did not wait for the busy server\n" << log();
    kill(servers[0], SIGCONT);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << log();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 6s);
    const std::string text = log();
    EXPECT_NE(text.find("Waiting up to 30 s for the MySQL server (process id " + std::to_string(servers[0])),
              std::string::npos) << text;
    EXPECT_EQ(text.find("SIGKILL"), std::string::npos) << text;
    EXPECT_TRUE(OurMariaDBs().empty());
    EXPECT_NE(ReadFile(dir_ + "logs/mysql.out").find("Shutdown complete"), std::string::npos)
        << ReadFile(dir_ + "logs/mysql.out");
    EXPECT_TRUE(sleeper.Running());
    sleeper.Terminate(std::chrono::milliseconds(500));
}

// A file of the package's data that the copy cannot read: the copy error names
// it and its reason, in the log and the message, and MariaDB is not started on
// the incomplete copy.
TEST_F(DatabasesE2E, UnreadableDataFileGivesTheCopyErrorAndNoServer) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql"));
    WriteFile(dir_ + "engine/mysql/data/mysql/locked.frm", "x");
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLCopyIni(port));
    Own(dir_);
    // Unreadable for the user that runs Zuvo, its owner.
    fs::permissions(dir_ + "engine/mysql/data/mysql/locked.frm", fs::perms::none);
    StartZuvo();
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Error starting MySQL: ") != std::string::npos; }, 60s))
        << log() << ReadFile(dir_ + ".output");
    const std::string text = log();
    EXPECT_NE(text.find("Error copying MySQL files: Error copying files to "), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to copy " + dir_ + "engine/mysql/data/mysql/locked.frm) file to "), std::string::npos)
        << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_NE(text.find("Error starting MySQL: its files were not copied whole, so the server is not started"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("Starting MySQL: "), std::string::npos) << text;
    // The box's text, shown headless on standard error after the log line.
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_ + ".output").find("The MySQL server is not started.") != std::string::npos;
    })) << ReadFile(dir_ + ".output");
    EXPECT_TRUE(OurMariaDBs().empty());
    EXPECT_FALSE(fs::exists(DataFolder() + "mysql/data"));
    EXPECT_FALSE(fs::exists(DataFolder() + "mysql/data.copying"));
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(60s)) << log();
}

// With Overwrite=1 MariaDB starts on exactly the package's data: a table that
// the live copy gained is gone from it and kept in the one backup; files and
// folders keep the package's modes.
TEST_F(DatabasesE2E, OverwriteStartsOnThePackagesDataAndKeepsTheOldCopyAside) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql",
                                            "CREATE DATABASE site;\nCREATE TABLE site.pkg (id INT) ENGINE=InnoDB;\n"
                                            "INSERT INTO site.pkg VALUES (42);\n"));
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLCopyIni(port));
    Own(dir_);
    const std::string pkg = dir_ + "engine/mysql/data/";
    fs::permissions(pkg + "site", fs::perms::owner_all);
    fs::permissions(pkg + "site/db.opt", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(pkg + "site/pkg.frm", fs::perms(0660));
    const std::string live = DataFolder() + "mysql/data/";
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    auto runOnce = [&](const std::function<void()>& whileRunning) { RunMySQLOnce(port, whileRunning); };

    runOnce([&] { EXPECT_TRUE(Succeeded(MySQLQuery(port, "CREATE TABLE site.gained (id INT)"), "create table")); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(fs::exists(live + "site/gained.frm"));

    runOnce([&] {
        auto pkgRows = MySQLQuery(port, "select id from site.pkg");
        EXPECT_TRUE(Succeeded(pkgRows, "the package's table"));
        EXPECT_EQ(pkgRows.output, "42\n");
        EXPECT_EQ(MySQLQuery(port, "show tables in site").output, "pkg\n");
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(live + "site/gained.frm"));
    EXPECT_TRUE(fs::exists(DataFolder() + "mysql/data.backup/site/gained.frm"));
    EXPECT_FALSE(fs::exists(DataFolder() + "mysql/data.copying"));
    EXPECT_EQ(fs::status(live + "site").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(live + "site/db.opt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(live + "site/pkg.frm").permissions(), fs::perms(0660));
    const std::string text = log();
    EXPECT_NE(text.find("The previous MySQL files are kept in " + DataFolder() + "mysql/data.backup"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

// With Overwrite=0 the live copy is the server's own: a table that the site
// dropped is not copied back from the package at the next start, so it stays
// dropped and can be made anew (a table's files copied back into the live
// folder would make MariaDB refuse both).
TEST_F(DatabasesE2E, OverwriteOffKeepsATableTheSiteDropped) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql",
                                            "CREATE DATABASE site;\nCREATE TABLE site.pkg (id INT) ENGINE=InnoDB;\n"
                                            "CREATE TABLE site.other (id INT) ENGINE=InnoDB;\n"));
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLCopyIni(port, false));
    Own(dir_);
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    auto runOnce = [&](const std::function<void()>& whileRunning) { RunMySQLOnce(port, whileRunning); };

    runOnce([&] { EXPECT_TRUE(Succeeded(MySQLQuery(port, "DROP TABLE site.pkg"), "drop table")); });
    ASSERT_FALSE(HasFatalFailure());
    runOnce([&] {
        EXPECT_EQ(MySQLQuery(port, "show tables in site").output, "other\n");
        EXPECT_TRUE(Succeeded(MySQLQuery(port, "CREATE TABLE site.pkg (id INT) ENGINE=InnoDB"), "the table made anew"));
        EXPECT_TRUE(Succeeded(MySQLQuery(port, "INSERT INTO site.pkg VALUES (7)"), "insert"));
        EXPECT_EQ(MySQLQuery(port, "select id from site.pkg").output, "7\n");
    });
    ASSERT_FALSE(HasFatalFailure());
    const std::string text = log();
    EXPECT_NE(text.find("Keeping the MySQL files in " + DataFolder() + "mysql/data/ as they are (Overwrite=0)"),
              std::string::npos) << text;
    EXPECT_FALSE(fs::exists(DataFolder() + "mysql/data.backup"));
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
}

// SIGTERM while MariaDB is still starting: Zuvo lets it finish its start and
// stops it, so the close ends within seconds, never after the 5-minute bound.
TEST_F(DatabasesE2E, CloseRightAfterTheStartEndsSoon) {
    const int port = FreePort();
    ASSERT_NO_FATAL_FAILURE(MakeMariaDBData(dir_ + "engine/mysql"));
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini", MySQLOnlyIni(port, "Username=" + editor::EncryptText("zuvo") + "\r\nPassword=" +
                                                       editor::EncryptText(kMySQLPassword) + "\r\n"));
    Own(dir_);
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    int whileStarting = 0;
    // At once after the start is surely during it, however fast the machine.
    for (auto delay : {0ms, 500ms, 1000ms, 1500ms}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delay.count()) + " ms after the server's start");
        fs::remove(dir_ + "logs/zuvo.log");
        StartZuvo();
        ASSERT_TRUE(WaitFor([&] { return log().find("Starting MySQL: ") != std::string::npos; })) << log();
        std::this_thread::sleep_for(delay);
        zuvo_.Signal(SIGTERM);
        ASSERT_TRUE(zuvo_.Wait(60s)) << "Zuvo did not end\n" << log();
        EXPECT_EQ(zuvo_.ExitCode(), 0);
        EXPECT_TRUE(WaitFor([&] { return OurMariaDBs().empty(); })) << log();
        EXPECT_EQ(log().find("SIGKILL"), std::string::npos) << log();
        if (log().find("is still starting: waiting up to") != std::string::npos) ++whileStarting;
    }
    // The close came during the server's start at least once.
    EXPECT_GT(whileStarting, 0);
}

// Firebird whose port another program holds keeps running without listening:
// that is reported within its start time.
TEST_F(DatabasesE2E, FirebirdWithItsPortTakenIsReported) {
    int taken = 0;
    plat::UniqueFd holder(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, taken));
    const std::string engine = dir_ + "engine/";
    fs::create_directories(engine + "firebird/bin");
    fs::create_directories(engine + "firebird/data");
    fs::copy_file(firebird_, engine + "firebird/bin/firebird");
    WriteFile(engine + "firebird/firebird.conf",
              "RemoteServicePort = " + std::to_string(taken) + "\nRemoteBindAddress = 127.0.0.1\n");
    WriteFile(dir_ + "http.ini",
              "[Main]\r\nAllowMultipleInstance=1\r\n"
              "[WebServer]\r\nStart=0\r\nLogLevel=2\r\nLogPath=##ZUVOPATH##/logs/zuvo.log\r\n[SMTP]\r\nStart=0\r\n"
              "[Firebird]\r\nStart=1\r\nUseEmbedded=0\r\nShutDownOnExit=1\r\nOverwrite=1\r\n"
              "BaseDir=##ZUVOPATH##\\engine\\firebird\r\nDaemonPath=##ZUVOPATH##\\engine\\firebird\\bin\\firebird\r\n"
              "DataDir=##ZUVOPATH##\\engine\\firebird\\data\r\nDestinationDir=##TEMP##\\Zuvo\\firebird\r\n");
    fs::create_directories(dir_ + "logs");
    Own(dir_);
    const auto began = std::chrono::steady_clock::now();
    StartZuvo();
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Error starting Firebird: ") != std::string::npos; }, kServerWait)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);  // the 10 s of its start, with room for a busy machine
    EXPECT_NE(log().find("does not accept connections on port " + std::to_string(taken) + " 10 s after its start"),
              std::string::npos) << log();
    // The box comes after the log line.
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(dir_ + ".output").find("WARNING! Firebird Server does not accept connections on port") !=
               std::string::npos;
    })) << ReadFile(dir_ + ".output");
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << log();
}

// A PostgreSQL server that ignores its fast shutdown gets SIGQUIT, never SIGKILL
// (a stand-in server: it ignores SIGINT and ends on SIGQUIT).
TEST_F(DatabasesE2E, PostgreSQLThatIgnoresItsFastShutdownGetsSigquit) {
    WriteFile(dir_ + "engine/pg/postgres",
              "#!/bin/sh\ntrap '' INT\ntrap 'echo got SIGQUIT; exit 3' QUIT\n"
              "while :; do sleep 0.1; done\n", true);
    fs::create_directories(dir_ + "engine/pgdata");
    fs::create_directories(dir_ + "logs");
    WriteFile(dir_ + "http.ini",
              "[Main]\r\nAllowMultipleInstance=1\r\n"
              "[WebServer]\r\nStart=0\r\nLogLevel=2\r\nLogPath=##ZUVOPATH##/logs/zuvo.log\r\n[SMTP]\r\nStart=0\r\n"
              "[PostgreSQL]\r\nStart=1\r\nShutDownOnExit=1\r\nPort=0\r\nDaemonPath=##ZUVOPATH##/engine/pg/postgres\r\n"
              "DataDir=##ZUVOPATH##/engine/pgdata\r\nDestinationDir=##ZUVOPATH##/pgcopy\r\n");
    Own(dir_);
    StartZuvo({"ZUVO_DB_STOP_TIMES=,,1500,5000"});
    auto log = [&] { return ReadFile(dir_ + "logs/zuvo.log"); };
    ASSERT_TRUE(WaitFor([&] { return log().find("Starting PostgreSQL: ") != std::string::npos; }, kServerWait)) << log();
    std::this_thread::sleep_for(500ms);
    zuvo_.Signal(SIGTERM);
    ASSERT_TRUE(zuvo_.Wait(kServerWait)) << log();
    const std::string text = log();
    EXPECT_NE(text.find("has not ended 1 s after its fast shutdown: asking for an immediate shutdown with SIGQUIT"),
              std::string::npos) << text;
    EXPECT_NE(text.find(") ended with exit status 3"), std::string::npos) << text;
    EXPECT_EQ(text.find("SIGKILL"), std::string::npos) << text;
    EXPECT_NE(ReadFile(dir_ + "logs/postgresql.out").find("got SIGQUIT"), std::string::npos);
}

}  // namespace
