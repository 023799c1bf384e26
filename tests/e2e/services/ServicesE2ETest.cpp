// The real Zuvo: an external program started at the end of start-up, a
// scheduled program and a scheduled fetch on the cron thread's first pass,
// job lines that cannot be read, a program waited for that never ends, and a
// shutdown that does not wait for a fetch nobody answers.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
using e2e::Package;

namespace {

// A one-connection HTTP peer on 127.0.0.1: takes the request head and answers
// it with `reply`, or never answers when `reply` is empty.
class Peer {
public:
    explicit Peer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    std::string Head() {
        std::lock_guard lock(mutex_);
        return head_;
    }
    bool Complete() { return Head().find("\r\n\r\n") != std::string::npos; }

private:
    void Serve() {
        int c = -1;
        while (!stop_ && c < 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (c < 0) return;
        char buf[4096];
        while (!stop_ && !Complete()) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            head_.append(buf, static_cast<size_t>(n));
        }
        if (!reply_.empty()) send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // Held open until the end when there is no answer.
        while (!stop_ && reply_.empty()) std::this_thread::sleep_for(20ms);
        close(c);
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string head_;
    std::thread thread_;
};

std::string Ini(int port, const std::string& extra) {
    return "[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
           "\nLogLevel=2\nLogPath=##ZUVOPATH##\\log.txt\nDefaultDocuments=index.html\n" + extra;
}

bool LogHas(Package& pkg, const std::string& text) {
    return e2e::ReadFile(pkg.Path("log.txt")).find(text) != std::string::npos;
}

}  // namespace

TEST(ZuvoServices, ExternalProgramAndScheduledJobsRun) {
    Package pkg;
    int port = e2e::FreePort();
    Peer peer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("tools/write.sh"),
                   "#!/bin/sh\nprintf '%s %s' \"$PWD\" \"$2\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", true);
    e2e::WriteFile(pkg.Path("tools/cron.sh"), "#!/bin/sh\necho \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", true);
    pkg.WriteIni(Ini(port,
                     "[ShellExec0]\nPath=##ZUVOPATH##\\tools\\write.sh\nParams=\"" + pkg.Path("shell out.txt") +
                         "\" hello\nDefaultDir=" + pkg.Path("www") + "\nShowModal=HIDE\n"
                     "[Cron]\nEnableCron=1\nCount=1\n"
                     "Cron0=* * * * * \"##ZUVOPATH##\\tools\\cron.sh\" \"##ZUVOPATH##\\cron ran.txt\" now\n"
                     "Cron1=* * * * * GET http://127.0.0.1:" + std::to_string(peer.Port()) + "/cron/\n"));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return LogHas(pkg, "Executing external softwares"); })) << pkg.Output();

    // The external program ran in its working folder.
    ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::ReadFile(pkg.Path("shell out.txt")).empty(); }));
    EXPECT_EQ(e2e::ReadFile(pkg.Path("shell out.txt")), pkg.Path("www") + " hello");
    EXPECT_TRUE(LogHas(pkg, "0.0.0.0 Executing external software: " + pkg.Dir() + "tools/write.sh \"" +
                                pkg.Path("shell out.txt") + "\" hello\r\n"));

    // The cron thread's first pass ran both jobs: every minute is due.
    ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::ReadFile(pkg.Path("cron ran.txt")).empty(); }));
    EXPECT_EQ(e2e::ReadFile(pkg.Path("cron ran.txt")), pkg.Path("cron ran.txt") + " now\n");
    ASSERT_TRUE(e2e::WaitFor([&] { return peer.Complete(); }));
    std::string head = peer.Head();
    EXPECT_EQ(head.rfind("GET /cron/ HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)\r\n"), std::string::npos);

    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = e2e::ReadFile(pkg.Path("log.txt"));
    size_t cron = log.find("0.0.0.0 Starting CronJobs thread.\r\n");
    size_t com = log.find("0.0.0.0 Registring ActiveX components\r\n");
    EXPECT_NE(cron, std::string::npos) << log;
    EXPECT_NE(com, std::string::npos) << log;
    EXPECT_LT(cron, com);
    EXPECT_NE(log.find("0.0.0.0 Unregistring ActiveX components\r\n"), std::string::npos);
}

TEST(ZuvoServices, ShutdownDoesNotWaitForAnUnansweredFetch) {
    Package pkg;
    int port = e2e::FreePort();
    Peer silent("");
    pkg.WriteMimeTypes();
    pkg.WriteIni(Ini(port, "[Cron]\nEnableCron=1\nCount=0\nCron0=* * * * * GET http://127.0.0.1:" +
                               std::to_string(silent.Port()) + "/slow\n"));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return silent.Complete(); })) << pkg.Output();
    ASSERT_TRUE(e2e::WaitFor([&] { return LogHas(pkg, "Executing external softwares"); }));
    pkg.Signal(SIGTERM);
    int status = -1;
    // Held, the shutdown would wait out the fetch's time-out of ten minutes.
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status)) << "the cron thread held the shutdown";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ZuvoServices, UnreadableJobLinesAreLoggedAndTheRestRuns) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "served");
    e2e::WriteFile(pkg.Path("tools/cron.sh"), "#!/bin/sh\necho \"$2\" >> \"$1\"\n", true);
    const std::string job = " \"##ZUVOPATH##\\tools\\cron.sh\" \"##ZUVOPATH##\\cron ran.txt\" ";
    pkg.WriteIni(Ini(port, "[Cron]\nEnableCron=1\nCount=4\n"
                           "Cron0=5-x * * * *" + job + "bad-range\n"
                           "Cron1=* * * * *" + job + "first\n"
                           "Cron2=61 * * * *" + job + "bad-minute\n"
                           "Cron3=ab * * * *" + job + "bad-text\n"
                           "Cron4=* * * * *" + job + "second\n"));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return LogHas(pkg, "Executing external softwares"); })) << pkg.Output();
    EXPECT_EQ(e2e::HttpGet(port, "/").body, "served");
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(pkg.Path("cron ran.txt")).size() >= 13; }));
    // The jobs are started one after the other but run side by side, so either may write first;
    // a minute turning during the test runs them again.
    std::string ran = e2e::ReadFile(pkg.Path("cron ran.txt"));
    std::set<std::string> lines;
    for (size_t at = 0, end; (end = ran.find('\n', at)) != std::string::npos; at = end + 1)
        lines.insert(ran.substr(at, end - at));
    EXPECT_EQ(lines, (std::set<std::string>{"first", "second"})) << ran;
    EXPECT_TRUE(LogHas(pkg, "0.0.0.0 Skipping the scheduled job line \"5-x * * * *"));
    EXPECT_TRUE(LogHas(pkg, "'x' is not a valid integer value"));
    // Values outside their field, or no numbers, load and never match.
    for (const char* never : {"61 * * * *", "ab * * * *"})
        EXPECT_FALSE(LogHas(pkg, std::string("0.0.0.0 Skipping the scheduled job line \"") + never)) << never;
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
}

// The package's folder holds blanks: a path macro in a job line stays one
// argument wherever it stands, and jobs and external programs get the ZUVO_*
// values that scripts get.
TEST(ZuvoServices, JobsAndProgramsGetScriptValuesAndWholeMacroPaths) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("tools/env.sh"), "#!/bin/sh\nenv > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", true);
    pkg.WriteIni(Ini(port, "[ShellExec0]\nPath=##ZUVOPATH##\\tools\\env.sh\nParams=\"" + pkg.Path("shell env.txt") +
                               "\" x\nShowModal=HIDE\n"
                               "[Cron]\nEnableCron=1\nCount=2\n"
                               "Cron0=* * * * * /usr/bin/touch ##ZUVOPATH##/ran.txt\n"
                               "Cron1=* * * * * /usr/bin/touch \"##ZUVOPATH##/quoted.txt\"\n"
                               "Cron2=* * * * * ##ZUVOPATH##/tools/env.sh ##ZUVOPATH##/cron-env.txt\n"));
    // Where a command cut at the blanks would have written: the first part of
    // the package's path.
    const std::string cutAt = pkg.Dir().substr(0, pkg.Dir().find(' '));
    const bool cutAtWasThere = std::filesystem::exists(cutAt);
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return LogHas(pkg, "Executing external softwares"); })) << pkg.Output();
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            return std::filesystem::exists(pkg.Path("ran.txt")) && std::filesystem::exists(pkg.Path("quoted.txt")) &&
                   !e2e::ReadFile(pkg.Path("cron-env.txt")).empty() && !e2e::ReadFile(pkg.Path("shell env.txt")).empty();
        },
        20s))
        << "ran.txt " << std::filesystem::exists(pkg.Path("ran.txt")) << ", quoted.txt "
        << std::filesystem::exists(pkg.Path("quoted.txt")) << ", cron-env.txt "
        << std::filesystem::exists(pkg.Path("cron-env.txt")) << ", shell env.txt "
        << std::filesystem::exists(pkg.Path("shell env.txt")) << "\n"
        << pkg.Output() << e2e::ReadFile(pkg.Path("log.txt"));
    if (!cutAtWasThere) {
        EXPECT_FALSE(std::filesystem::exists(cutAt)) << cutAt;
    }
    const std::string root = pkg.Dir().substr(0, pkg.Dir().size() - 1);
    for (const char* file : {"cron-env.txt", "shell env.txt"}) {
        SCOPED_TRACE(file);
        const std::string env = "\n" + e2e::ReadFile(pkg.Path(file));
        EXPECT_NE(env.find("\nZUVO_ZUVOPATH=" + root + "\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nZUVO_DOCUMENTROOT=" + root + "/www\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nZUVO_TEMP=/"), std::string::npos) << env;
        EXPECT_NE(env.find("\nPATH=" + root + "/dlls:"), std::string::npos) << env;  // ours otherwise
    }
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
}

// A program started with wait that never ends holds neither the shutdown URL
// nor SIGTERM: Zuvo ends within its stop time, and the program runs on.
TEST(ZuvoServices, ProgramWaitedForDoesNotHoldTheShutdown) {
    for (bool byUrl : {true, false}) {
        SCOPED_TRACE(byUrl ? "shutdown URL" : "SIGTERM");
        Package pkg;
        int port = e2e::FreePort();
        pkg.WriteMimeTypes();
        e2e::WriteFile(pkg.Path("www/index.html"), "served");
        e2e::WriteFile(pkg.Path("tools/forever.sh"),
                       "#!/bin/sh\nprintf '%s' \"$PWD\" > \"$1.tmp\" && echo $$ > \"$1.pid\" && mv \"$1.tmp\" \"$1\"\n"
                       "exec sleep 600\n",  // "never" for the test; it ends by itself should the test fail
                       true);
        pkg.WriteIni(Ini(port, "[ShellExec0]\nPath=##ZUVOPATH##\\tools\\missing.sh\nExecAndWait=1\n"
                               "[ShellExec1]\nPath=##ZUVOPATH##\\tools\\forever.sh\nParams=\"" +
                                   pkg.Path("ran.txt") + "\" x\nDefaultDir=" + pkg.Path("www") +
                                   "\nShowModal=HIDE\nExecAndWait=1\n"));
        // The program outlives Zuvo: it is ended here whatever the test's outcome.
        struct EndProgram {
            std::string pidFile;
            ~EndProgram() {
                const std::string pid = e2e::ReadFile(pidFile);
                if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
            }
        } endProgram{pkg.Path("ran.txt.pid")};
        pkg.Start();
        ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::ReadFile(pkg.Path("ran.txt")).empty(); })) << pkg.Output();
        const pid_t program = std::stoi(e2e::ReadFile(pkg.Path("ran.txt.pid")));
        EXPECT_EQ(e2e::ReadFile(pkg.Path("ran.txt")), pkg.Path("www"));  // DefaultDir is its working folder
        // A missing program is reported as without wait.
        EXPECT_TRUE(e2e::WaitFor(
            [&] { return LogHas(pkg, "Error strating the external software: The specified file was not found."); }));
        EXPECT_TRUE(e2e::WaitFor([&] {
            return pkg.Output().find("WARNING! An arror occurred strating the external software: " +
                                     pkg.Path("tools/missing.sh")) != std::string::npos;
        })) << pkg.Output();
        EXPECT_EQ(e2e::HttpGet(port, "/").body, "served");

        if (byUrl)
            EXPECT_EQ(e2e::HttpGet(port, "/Zuvo/Shutdown").status, 200);
        else
            pkg.Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status)) << "the wait held the shutdown";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(LogHas(pkg, "Shutting down while the external software still runs: " + pkg.Path("tools/forever.sh")));
        EXPECT_TRUE(LogHas(pkg, "Shutting down Main Web Server"));
        EXPECT_EQ(kill(program, 0), 0) << "the program keeps running";
    }
}
