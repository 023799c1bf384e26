// The real Zuvo with ISAPI extensions that fault inside the library loader,
// in their own start-up or clean-up code, or never return: the server goes on
// answering, and SIGTERM still ends it, with the database servers it started
// stopped.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Package;

namespace {

namespace fs = std::filesystem;

std::string Ini(int port, const std::string& extra) {
    return "[Main]\nShowTrayIcon=0\n[SMTP]\nStart=0\n"
           "[WebServer]\nIP=127.0.0.1\nPort=" +
           std::to_string(port) + "\nLogLevel=2\nLogPath=##ZUVOPATH##/log.txt\nTimeout=5000\n" + extra;
}

e2e::HttpResponse Get(int port, const std::string& target, std::chrono::milliseconds limit = 30s) {
    return e2e::HttpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", limit);
}

// A stand-in MySQL server in the package that says it is ready as the real one
// does and notes its stop in "mysqld.stopped", and an administration program
// that stops it. Returns the settings that start it.
std::string StandInMySQL(Package& pkg) {
    const std::string stoppedFile = pkg.Path("mysqld.stopped");
    e2e::WriteFile(pkg.Path("bin/mysqld"),
                   "#!/bin/sh\necho $$ > '" + pkg.Path("mysqld.pid") +
                       "'\necho 'ready for connections'\ntrap \"echo stopped > '" + stoppedFile +
                       "'; exit 0\" TERM\nwhile :; do sleep 1; done\n",
                   true);
    e2e::WriteFile(pkg.Path("bin/mysqladmin"), "#!/bin/sh\nkill -TERM $(cat '" + pkg.Path("mysqld.pid") + "')\n",
                   true);
    fs::create_directories(pkg.Path("data"));
    return "[MySQL]\nStart=1\nShutDownOnExit=1\nCopyDataToHardDisk=0\nPort=0\n"
           "DaemonPath=##ZUVOPATH##/bin/mysqld\nBinDir=##ZUVOPATH##/bin\nDataDir=##ZUVOPATH##/data\n";
}

}  // namespace

// A fault inside a callback of the loader (dl_iterate_phdr) leaves the loader's
// list lock held: an extension not loaded yet is refused at once instead of
// loaded (which would freeze every thread), and everything else goes on.
TEST(HeldExtensions, AfterAFaultInsideTheLoaderTheServerKeepsAnsweringAndSigtermEndsIt) {
    Package pkg;
    const int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/crash.flt"), "x");
    e2e::WriteFile(pkg.Path("www/ok.ech"), "x");
    e2e::WriteFile(pkg.Path("www/other.byt"), "x");
    e2e::WriteFile(pkg.Path("www/static.txt"), "static text");
    pkg.WriteIni(Ini(port, "[ISAPI0]\nPath=" LOADER_FAULT_EXTENSION "\nExtensions=.flt\n"
                           "[ISAPI1]\nPath=" ECHO_EXTENSION "\nExtensions=.ech\n"
                           "[ISAPI2]\nPath=" BYSTANDER_EXTENSION "\nExtensions=.byt\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port, 30s)) << pkg.Output();
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };

    ASSERT_EQ(Get(port, "/ok.ech").status, 200);  // loaded before the fault
    EXPECT_EQ(Get(port, "/crash.flt").status, 500);

    // Not loaded yet: refused at once, with a line that says why.
    const auto asked = Clock::now();
    e2e::HttpResponse r = Get(port, "/other.byt", 60s);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_LT(Clock::now() - asked, 15s);
    EXPECT_NE(log().find("127.0.0.1 ISAPI extension " BYSTANDER_EXTENSION " not loaded: an ISAPI extension faulted "
                         "earlier and may have left the library loader locked, so no further extension is loaded "
                         "until Zuvo is restarted"),
              std::string::npos)
        << log();

    // Static files and the loaded extension still answer, on many connections.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        r = Get(port, "/static.txt");
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body, "static text");
        r = Get(port, "/ok.ech?a=1");
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body.rfind("name=echo\n", 0), 0u) << r.body;
    }

    const auto stopped = Clock::now();
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(45s, &status)) << log();
    EXPECT_LT(Clock::now() - stopped, 45s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
    EXPECT_NE(log().find("Shutting down Main Web Server"), std::string::npos) << log();
}

// A connection thread held for good inside an extension: SIGTERM ends Zuvo
// within its bound and the database server it started is stopped. Held
// inside the loader (a callback of dl_iterate_phdr that never returns), the
// extension also holds the shutdown sequence as it unloads another extension;
// the watchdog then stops the server itself and ends the program.
TEST(HeldExtensions, SigtermWithAThreadHeldInsideAnExtensionEndsZuvoAndStopsItsDatabaseServer) {
    struct Case {
        const char* name;
        const char* query;  // tells the extension how to hold the thread
        bool overdue;       // the watchdog ends the program
    } cases[] = {
        {"held in the extension", "wait", false},
        {"held inside the loader", "loader", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Package pkg;
        const int port = e2e::FreePort();
        pkg.WriteMimeTypes();
        e2e::WriteFile(pkg.Path("www/held.hld"), "x");
        e2e::WriteFile(pkg.Path("www/ok.ech"), "x");
        const std::string stoppedFile = pkg.Path("mysqld.stopped");
        pkg.WriteIni(Ini(port, StandInMySQL(pkg) +
                                   "[ISAPI0]\nPath=" STUCK_EXTENSION "\nExtensions=.hld\n"
                                   "[ISAPI1]\nPath=" ECHO_EXTENSION "\nExtensions=.ech\n"));
        // Short database stop times: the bound is the stop's own waits plus 30 s.
        pkg.Start({}, {"ZUVO_DB_STOP_TIMES=2000,2000,2000,2000,2000"});
        ASSERT_TRUE(pkg.WaitListening(port, 30s)) << pkg.Output();
        auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
        ASSERT_TRUE(e2e::WaitFor([&] { return fs::exists(pkg.Path("mysqld.pid")); }, 30s)) << log();
        ASSERT_EQ(Get(port, "/ok.ech").status, 200);

        // The request that holds its thread; the extension notes that it is inside.
        const std::string inside = pkg.Path("held.inside");
        const int held = e2e::ConnectLoopback(port);
        ASSERT_GE(held, 0);
        const std::string request =
            "GET /held.hld?" + std::string(c.query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(held, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(e2e::WaitFor([&] { return fs::exists(inside); }, 30s)) << log();

        // The bound: the requests' stop time (10 s), 4 s for the HTTP server's
        // own grace, MySQL's stop (2 s and 5 s), 30 s.
        const auto bound = 10s + 4s + 7s + 30s;
        const auto stopped = Clock::now();
        pkg.Signal(SIGTERM);
        int status = -1;
        const bool ended = pkg.WaitExit(bound + 45s, &status);
        ::close(held);
        ASSERT_TRUE(ended) << log();
        const auto took = Clock::now() - stopped;
        const std::string text = log();
        EXPECT_TRUE(fs::exists(stoppedFile)) << text;
        EXPECT_NE(text.find("threads not joined: 1 worker"), std::string::npos) << text;
        if (c.overdue) {
            EXPECT_GE(took, bound - 1s);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(text.find("Shutdown has not ended within 51 s (still unloading ISAPIs): stopping the servers "
                                "Zuvo started and ending now"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Shutting down MySQL: "), std::string::npos) << text;
            EXPECT_NE(text.find("Threads not joined: "), std::string::npos) << text;
            EXPECT_NE(text.find("http-worker"), std::string::npos) << text;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(text.find("Shutdown has not ended"), std::string::npos) << text;
            EXPECT_NE(text.find("Unregistring ActiveX components"), std::string::npos) << text;
        }
    }
}

// An extension whose start-up code faults answers 500 with a log line that
// says why; static files, PHP and the other extensions go on, also one loaded
// after the fault, and also on the many new connection threads of a burst.
TEST(FaultingExtensions, OneThatFaultsAsItLoadsIsAnswered500AndEverythingElseGoesOn) {
    const bool php = access("/usr/bin/php-cgi", X_OK) == 0;
    Package pkg;
    const int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/crash.sft"), "x");
    e2e::WriteFile(pkg.Path("www/ok.ech"), "x");
    e2e::WriteFile(pkg.Path("www/static.txt"), "static text");
    e2e::WriteFile(pkg.Path("www/page.php"), "<?php echo 6 * 7;\n");
    pkg.WriteIni(Ini(port, "[ISAPI0]\nPath=" START_FAULT_EXTENSION "\nExtensions=.sft\n"
                           "[ISAPI1]\nPath=" ECHO_EXTENSION "\nExtensions=.ech\n"
                           "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%s\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port, 30s)) << pkg.Output();
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };

    for (int i = 0; i < 2; ++i) {
        e2e::HttpResponse r = Get(port, "/crash.sft");
        EXPECT_EQ(r.status, 500) << r.raw;
    }
    const std::string line = "127.0.0.1 ISAPI extension " START_FAULT_EXTENSION
                             " faulted (SIGSEGV) while loading and is not called again until restart";
    const std::string text = log();
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "reported more than once\n" << text;

    // A burst of connections at once: new connection threads serve it.
    constexpr int kClients = 24;
    std::vector<e2e::HttpResponse> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            const char* target = i % 3 == 0 ? "/static.txt" : i % 3 == 1 ? "/ok.ech?a=1" : php ? "/page.php" : "/static.txt";
            answers[i] = Get(port, target, 60s);
        });
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, 200) << answers[i].raw;
        const std::string& body = answers[i].body;
        if (i % 3 == 1)
            EXPECT_EQ(body.rfind("name=echo\n", 0), 0u) << body;
        else
            EXPECT_EQ(body, i % 3 == 2 && php ? "42" : "static text");
    }
    EXPECT_EQ(log().find("not loaded: an ISAPI extension faulted earlier"), std::string::npos) << log();

    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(60s, &status)) << log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log();
}

// An extension whose clean-up code faults as the stop unloads it: the fault is
// logged, the stop goes on to the database server, which it stops, and to its
// end, and Zuvo ends with its usual exit code.
TEST(FaultingExtensions, OneThatFaultsAsItUnloadsDoesNotKeepTheStopFromItsEnd) {
    Package pkg;
    const int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/x.eft"), "x");
    e2e::WriteFile(pkg.Path("www/ok.ech"), "x");
    pkg.WriteIni(Ini(port, StandInMySQL(pkg) +
                               "[ISAPI0]\nPath=" END_FAULT_EXTENSION "\nExtensions=.eft\n"
                               "[ISAPI1]\nPath=" ECHO_EXTENSION "\nExtensions=.ech\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port, 30s)) << pkg.Output();
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return fs::exists(pkg.Path("mysqld.pid")); }, 30s)) << log();
    e2e::HttpResponse r = Get(port, "/x.eft");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "end_fault\n");
    ASSERT_EQ(Get(port, "/ok.ech").status, 200);

    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(60s, &status)) << log();
    const std::string text = log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    EXPECT_NE(text.find("0.0.0.0 ISAPI extension " END_FAULT_EXTENSION
                        " faulted (SIGSEGV) while unloading; no extension is loaded or unloaded any more"),
              std::string::npos)
        << text;
    EXPECT_TRUE(fs::exists(pkg.Path("mysqld.stopped"))) << text;
    for (const char* step : {"Shutting down MySQL: ", "Shutting down Main Web Server", "Unregistring ActiveX components"})
        EXPECT_NE(text.find(step), std::string::npos) << step << "\n" << text;
    EXPECT_EQ(text.find("Shutdown has not ended"), std::string::npos) << text;
}
