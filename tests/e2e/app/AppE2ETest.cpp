// The real Zuvo program: start-up and shutdown sequences, single instance,
// missing settings, signals and the idle time-out.
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <algorithm>

#include "server/util/uMD5.h"
#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
using e2e::Package;

namespace {

// The log's lines without their time stamps ("dd/mm/yyyy[ hh:nn:ss] ").
std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(e2e::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t p = line.find(' ');                                   // after the date
        if (p != std::string::npos && line.size() > p + 9 && line[p + 3] == ':') p = line.find(' ', p + 1);
        out.push_back(p == std::string::npos ? line : line.substr(p + 1));
    }
    return out;
}

// Waits for the end of the start-up sequence without touching the port (a probe
// connection would add its own log lines).
bool WaitStarted(Package& pkg) {
    return e2e::WaitFor(
        [&] { return e2e::ReadFile(pkg.Path("log.txt")).find("Executing external softwares") != std::string::npos; });
}

std::string Ini(int port, const std::string& extra = "") {
    return "[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
           "\nLogLevel=2\nLogPath=##ZUVOPATH##\\log.txt\nDefaultDocuments=index.html\n" + extra;
}

}  // namespace

TEST(ZuvoProgram, StartupAndShutdownLogInOrder) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "hello");
    pkg.WriteIni(Ini(port,
                     "[Directory0]\nPath=##ZUVOPATH##\\scratch\nClearOnStartUp=1\nClearOnShutDown=1\n"
                     "[ISAPI0]\nPath=##ZUVOPATH##\\isapi\\ext.so\nExtensions=.dll\n"));
    pkg.Start();
    ASSERT_TRUE(WaitStarted(pkg)) << pkg.Output();
    EXPECT_EQ(e2e::HttpGet(port, "/").body, "hello");
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(pkg.Path("log.txt")).find("Client disconnected") != std::string::npos; }));
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::vector<std::string> want = {
        "0.0.0.0 Registring ActiveX components",
        "0.0.0.0 Creating directories",
        "0.0.0.0 Clearing directory: ##ZUVOPATH##\\scratch",
        "0.0.0.0 Creating directory: ##ZUVOPATH##\\scratch",
        "0.0.0.0 Starting Main Server",
        "0.0.0.0 Executing external softwares",
        "127.0.0.1 Client connected",
        "127.0.0.1 Command GET / received from 127.0.0.1",
        "127.0.0.1 Serving static file: " + pkg.Dir() + "www/index.html",
        "127.0.0.1 Client disconnected",
        "0.0.0.0 Unloading ISAPIs",
        "0.0.0.0 Unloading ISAPI: ##ZUVOPATH##\\isapi\\ext.so",
        "0.0.0.0 Clearing directories",
        "0.0.0.0 Clearing directory: ##ZUVOPATH##\\scratch",
        "0.0.0.0 Shutting down Main Web Server",
        "0.0.0.0 Shutting down SMTP Server",
        "0.0.0.0 Unregistring ActiveX components",
    };
    EXPECT_EQ(LogLines(pkg.Path("log.txt")), want);
}

TEST(ZuvoProgram, LogLevelOneLeavesOutDetailLines) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    pkg.WriteIni("[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                 "\nLogLevel=1\nLogPath=##ZUVOPATH##/log.txt\n[Directory0]\nPath=##ZUVOPATH##/d\n");
    pkg.Start();
    ASSERT_TRUE(WaitStarted(pkg)) << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    auto lines = LogLines(pkg.Path("log.txt"));
    std::vector<std::string> want = {"0.0.0.0 Registring ActiveX components",
                                     "0.0.0.0 Creating directories",     "0.0.0.0 Starting Main Server",
                                     "0.0.0.0 Executing external softwares", "0.0.0.0 Unloading ISAPIs",
                                     "0.0.0.0 Clearing directories",     "0.0.0.0 Shutting down Main Web Server",
                                     "0.0.0.0 Shutting down SMTP Server", "0.0.0.0 Unregistring ActiveX components"};
    EXPECT_EQ(lines, want);
}

TEST(ZuvoProgram, BusyPortShowsTheBoxAndSkipsShutdown) {
    Package pkg;
    int port = e2e::FreePort();
    // Hold the port with a listener of our own.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(s, 1);

    pkg.WriteMimeTypes();
    pkg.WriteIni(Ini(port));
    pkg.Start();
    std::string box = "WARNING! ZuvoPro was unable to start the HTTP Server.\nProbably another server was listening on "
                      "127.0.0.1 at port " + std::to_string(port) + "!";
    ASSERT_TRUE(e2e::WaitFor([&] { return pkg.Output().find(box) != std::string::npos; })) << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    close(s);
    auto lines = LogLines(pkg.Path("log.txt"));
    std::vector<std::string> want = {"0.0.0.0 Registring ActiveX components", "0.0.0.0 Creating directories",
                                     "0.0.0.0 Starting Main Server", "0.0.0.0 Error starting Main Server"};
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want);
    // No shutdown sequence after a start whose HTTP server did not come up.
    for (const auto& l : lines) EXPECT_EQ(l.find("Unloading ISAPIs"), std::string::npos) << l;
}

TEST(ZuvoProgram, MissingMimeTypesKeepsHttpDown) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteIni(Ini(port));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return pkg.Output().find("unable to start the HTTP Server") != std::string::npos; }));
    EXPECT_FALSE(pkg.WaitListening(port, 300ms));
    pkg.Signal(SIGTERM);
    EXPECT_TRUE(pkg.WaitExit());
}

TEST(ZuvoProgram, HttpOffStillRunsTheShutdownSequence) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteIni(Ini(port, "Start=0\n"));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(pkg.Path("log.txt")).find("external softwares") != std::string::npos; }));
    EXPECT_FALSE(pkg.WaitListening(port, 200ms));
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    auto lines = LogLines(pkg.Path("log.txt"));
    EXPECT_EQ(lines.back(), "0.0.0.0 Unregistring ActiveX components");
}

TEST(ZuvoProgram, MissingSettingsFileEndsWithTheBox) {
    Package pkg;
    pkg.Start({"/nonexistent/settings.ini"});
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(pkg.Output().find("The http.ini settings file wasn't founded!"), std::string::npos) << pkg.Output();
}

TEST(ZuvoProgram, SettingsFileFromTheOneParameter) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("other.ini"), Ini(port));
    pkg.Start({pkg.Path("other.ini")});
    EXPECT_TRUE(pkg.WaitListening(port)) << pkg.Output();
}

TEST(ZuvoProgram, SecondCopyOpensTheStartPageAndEnds) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    std::string record = pkg.Path("browser-args.txt");
    e2e::WriteFile(pkg.Path("bin/browser"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n", true);
    pkg.WriteIni(Ini(port) + "[Browser]\nOpenUrl=0\nUrl=http://127.0.0.1:" + std::to_string(port) +
                 "/start?page=1\nPath=##ZUVOPATH##/bin/browser\n");
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    EXPECT_FALSE(std::filesystem::exists(record));  // OpenUrl is off for the first copy

    // The second copy, same runtime folder and settings.
    pid_t second = fork();
    if (second == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", pkg.RuntimeDir().c_str(), 1);
        setenv("HOME", pkg.Home().c_str(), 1);
        execl(pkg.Path("Zuvo").c_str(), "Zuvo", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_TRUE(e2e::WaitFor([&] { return waitpid(second, &status, WNOHANG) == second; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(e2e::WaitFor([&] { return !e2e::ReadFile(record).empty(); }));
    EXPECT_EQ(e2e::ReadFile(record), "http://127.0.0.1:" + std::to_string(port) + "/start?page=1\n");
    EXPECT_TRUE(pkg.Running());
}

TEST(ZuvoProgram, IdleTimeOutClosesAndRequestsKeepItAlive) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "x");
    pkg.WriteIni(Ini(port, "[Shutdown]\nShutDownOnTimeOut=1\nTimeOut=3000\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port));
    // Requests every 500 ms for 4 s keep the program alive past its time-out
    // (the pauses leave room for a busy machine).
    auto lastSent = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        lastSent = std::chrono::steady_clock::now();
        EXPECT_EQ(e2e::HttpGet(port, "/").status, 200) << i;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(pkg.Running());
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The idle time (3 s) counts from the end of the last request, which the
    // server saw after it was sent: the close came 3 s after the send at the
    // earliest, however late this look (the margin is the timer's rounding).
    EXPECT_GT(std::chrono::steady_clock::now() - lastSent, 2900ms);
    EXPECT_EQ(LogLines(pkg.Path("log.txt")).back(), "0.0.0.0 Unregistring ActiveX components");
}

TEST(ZuvoProgram, ZeroIdleTimeOutNeverCloses) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    pkg.WriteIni(Ini(port, "[Shutdown]\nShutDownOnTimeOut=1\nTimeOut=0\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(pkg.Running());
}

TEST(ZuvoProgram, FolderThatCannotBeMadeGivesItsBoxAndStartGoesOn) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("afile"), "x");
    pkg.WriteIni(Ini(port, "[Directory0]\nPath=##ZUVOPATH##/afile/sub\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    EXPECT_NE(pkg.Output().find("ZuvoPro can't create the " + pkg.Dir() + "afile/sub directory!"), std::string::npos)
        << pkg.Output();
    auto lines = LogLines(pkg.Path("log.txt"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "0.0.0.0 Error creating directory: ##ZUVOPATH##/afile/sub"),
              lines.end());
}

// Clearing takes only what the user running Zuvo owns, and refuses folders
// shared with others, also when ".." leads there; each refusal is logged.
TEST(ZuvoProgram, FolderClearingKeepsWhatOthersOwn) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    const bool asRoot = geteuid() == 0;
    e2e::WriteFile(pkg.Path("scratch/mine.txt"), "x");
    e2e::WriteFile(pkg.Path("scratch/sub/mine.txt"), "x");
    e2e::WriteFile(pkg.Path("scratch/theirs.txt"), "keep");
    if (asRoot) {
        ASSERT_EQ(chown(pkg.Path("scratch/theirs.txt").c_str(), 65534, 65534), 0);  // nobody
    }
    e2e::WriteFile(pkg.Path("shared/file.txt"), "keep");
    chmod(pkg.Path("shared").c_str(), 0777);
    pkg.WriteIni(Ini(port, "[Directory0]\nPath=##ZUVOPATH##\\scratch\nClearOnShutDown=1\n"
                           "[Directory1]\nPath=##ZUVOPATH##\\scratch\\..\\shared\nClearOnStartUp=1\nClearOnShutDown=1\n"
                           "[Directory2]\nPath=relative\\folder\n"));
    pkg.Start();
    ASSERT_TRUE(WaitStarted(pkg)) << pkg.Output();
    // A folder that cannot be made is named in its box.
    EXPECT_NE(pkg.Output().find("ZuvoPro can't create the relative/folder directory!"), std::string::npos)
        << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_FALSE(std::filesystem::exists(pkg.Path("scratch/mine.txt")));
    EXPECT_FALSE(std::filesystem::exists(pkg.Path("scratch/sub")));
    if (asRoot) {
        EXPECT_EQ(e2e::ReadFile(pkg.Path("scratch/theirs.txt")), "keep");
    } else {
        EXPECT_FALSE(std::filesystem::exists(pkg.Path("scratch")));
    }
    EXPECT_EQ(e2e::ReadFile(pkg.Path("shared/file.txt")), "keep");
    auto lines = LogLines(pkg.Path("log.txt"));
    const std::string refused =
        "0.0.0.0 Refusing to clear directory " + pkg.Dir() + "scratch/../shared: it is writable by other users";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 2);  // at start-up and at shutdown
}

// A read-only sub-folder stays with what it holds, at start and at exit, and
// the log names it (the read-only rule holds for root too; the files in it
// stay only for others, and are named then as well).
TEST(ZuvoProgram, FolderClearingNamesWhatStays) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("scratch/gone.txt"), "x");
    e2e::WriteFile(pkg.Path("scratch/ro/kept.txt"), "x");
    ASSERT_EQ(chmod(pkg.Path("scratch/ro").c_str(), 0555), 0);
    struct Writable {
        std::string path;
        ~Writable() { chmod(path.c_str(), 0755); }  // so that the package can be removed
    } writable{pkg.Path("scratch/ro")};
    pkg.WriteIni(Ini(port, "[Directory0]\nPath=##ZUVOPATH##\\scratch\nClearOnStartUp=1\nClearOnShutDown=1\n"));
    pkg.Start();
    ASSERT_TRUE(WaitStarted(pkg)) << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_FALSE(std::filesystem::exists(pkg.Path("scratch/gone.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(pkg.Path("scratch/ro")));
    auto lines = LogLines(pkg.Path("log.txt"));
    const std::string named = "0.0.0.0 Could not remove " + pkg.Dir() + "scratch/ro: it is read-only";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), named), 2);  // at start-up and at shutdown
    if (geteuid() != 0) {
        const std::string file = "0.0.0.0 Could not remove " + pkg.Dir() + "scratch/ro/kept.txt: Permission denied";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), file), 2);
    }
}

// The shutdown URL while a request runs: the request ends intact before the
// folder it writes to is cleared, and no new request is taken meanwhile.
TEST(ZuvoProgram, ShutdownLetsRunningRequestsFinishFirst) {
    if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/slow.php"),
                   "<?php $f = getenv('ZUVO_ZUVOPATH') . '/scratch/out.txt';\n"
                   "for ($i = 0; $i < 8; $i++) { file_put_contents($f, \"line $i\\n\", FILE_APPEND); usleep(400000); }\n"
                   "echo 'read back: ', count(file($f));\n");
    pkg.WriteIni(Ini(port, "Timeout=20000\n[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%s\n"
                           "[Directory0]\nPath=##ZUVOPATH##\\scratch\nClearOnShutDown=1\n"));
    pkg.Start();
    ASSERT_TRUE(WaitStarted(pkg)) << pkg.Output();
    e2e::HttpResponse slow;
    std::thread client([&] { slow = e2e::HttpRaw(port, "GET /slow.php HTTP/1.0\r\n\r\n"); });
    ASSERT_TRUE(e2e::WaitFor([&] { return std::filesystem::exists(pkg.Path("scratch/out.txt")); }));
    EXPECT_EQ(e2e::HttpGet(port, "/Zuvo/Shutdown").status, 200);
    int status = -1;
    bool ended = pkg.WaitExit(e2e::kLongWait, &status);
    client.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slow.status, 200) << slow.raw;
    EXPECT_EQ(slow.body, "read back: 8");
    EXPECT_FALSE(std::filesystem::exists(pkg.Path("scratch")));  // cleared once the request had ended
    // The log says what the close waits for, and for how long at most.
    const std::vector<std::string> lines = LogLines(pkg.Path("log.txt"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "0.0.0.0 Waiting up to 22 s for 1 running request to end"),
              lines.end());
}

// The idle time counts from the end of the last request: a request longer
// than the time-out ends in full, and the program closes a time-out later.
TEST(ZuvoProgram, IdleTimeOutCountsFromTheEndOfTheLastRequest) {
    if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/slow.php"), "<?php sleep(4); echo 'done';\n");
    pkg.WriteIni(Ini(port, "Timeout=20000\n[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%s\n"
                           "[Shutdown]\nShutDownOnTimeOut=1\nTimeOut=1500\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    const auto sent = std::chrono::steady_clock::now();
    e2e::HttpResponse slow = e2e::HttpRaw(port, "GET /slow.php HTTP/1.0\r\n\r\n");
    EXPECT_EQ(slow.body, "done") << slow.raw;
    ASSERT_TRUE(pkg.WaitExit());
    // The request ran 4 s at least after it was sent, and the idle time (1.5 s)
    // counted from its end: the close came 5.5 s after the send at the
    // earliest, however late this look. Counted from the request's start, it
    // would have come as the request ended. (The margin is the timer's rounding.)
    EXPECT_GT(std::chrono::steady_clock::now() - sent, 5400ms);
}

namespace {

// Keeps a transfer to `bytesPerSecond` on average: sleeps once `done` bytes
// are ahead of that pace.
void Pace(std::chrono::steady_clock::time_point start, size_t done, double bytesPerSecond) {
    const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(done) / bytesPerSecond));
    std::this_thread::sleep_until(due);
}

// Bytes of a file that no compressor or cache makes trivial.
std::string Noise(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x);
    }
    return out;
}

std::string Ini5sIdle(int port, const std::string& extra = "") {
    return Ini(port, "Timeout=60000\n[Shutdown]\nShutDownOnTimeOut=1\nTimeOut=5000\n" + extra);
}

}  // namespace

// A client that reads a large file slower than the idle time-out: the file
// arrives whole, and the program closes a time-out after the transfer, not
// during it.
TEST(ZuvoProgram, IdleTimeOutWaitsForAFileStillBeingSent) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes("bin=application/octet-stream\n");
    const size_t size = 100u * 1024 * 1024;
    std::string want;
    {
        const std::string data = Noise(size, 0x9E3779B97F4A7C15ull);
        e2e::WriteFile(pkg.Path("www/big.bin"), data);
        want = zuvo::MD5Hex(data);
    }
    pkg.WriteIni(Ini5sIdle(port));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();

    int s = e2e::ConnectLoopback(port, nullptr, 64 * 1024);
    ASSERT_GE(s, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    zuvo::TDigestState digest;
    zuvo::DigestStart(digest);
    size_t body = 0;
    // Read at 4 MB/s: 25 s for the whole file, and the usual bound beyond.
    const double rate = 4.0 * 1024 * 1024;
    const auto limit = std::chrono::seconds(static_cast<long>(size / rate)) + e2e::kLongWait;
    const auto start = std::chrono::steady_clock::now();
    const e2e::HttpResponse r = e2e::ReadHttpResponse(s, limit, false, [&](std::string_view piece) {
        zuvo::DigestAdd(digest, piece.data(), piece.size());
        body += piece.size();
        Pace(start, body, rate);
    });
    const auto transferEnd = std::chrono::steady_clock::now();
    close(s);
    const bool runningAtTheEnd = pkg.Running();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(body, size) << "after " << std::chrono::duration<double>(transferEnd - start).count() << " s";
    EXPECT_EQ(zuvo::DigestToHex(zuvo::DigestFinish(digest)), want);
    EXPECT_TRUE(runningAtTheEnd) << "closed during the transfer";
    // The idle time-out (5 s) counts from the end of the transfer.
    ASSERT_TRUE(pkg.WaitExit()) << "no close after the transfer's end";
}

// A request body sent slower than the idle time-out reaches the page whole
// before the program closes.
TEST(ZuvoProgram, IdleTimeOutWaitsForABodyStillArriving) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    // A stand-alone CGI program that answers with the digest of its input.
    e2e::WriteFile(pkg.Path("www/sum.cgi"),
                   "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nmd5sum | cut -c1-32\n", true);
    pkg.WriteIni(Ini5sIdle(port, "[CGI-BIN]\nExtensions=.cgi\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();

    const size_t size = 20u * 1024 * 1024;
    const std::string data = Noise(size, 0xD1B54A32D192ED03ull);
    int s = e2e::ConnectLoopback(port);
    ASSERT_GE(s, 0);
    const std::string head = "POST /sum.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < size) {
        Pace(start, sent, 2.0 * 1024 * 1024);
        ssize_t n = send(s, data.data() + sent, std::min<size_t>(64 * 1024, size - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, size) << "the connection broke after "
                          << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s";
    const e2e::HttpResponse r = e2e::ReadHttpResponse(s);
    close(s);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, zuvo::MD5Hex(data) + "\n");
    EXPECT_TRUE(r.whole);
    ASSERT_TRUE(pkg.WaitExit());
}
