// The real Zuvo with php-cgi and stand-alone shell CGI programs: what the
// programs write becomes the answer a client expects, their standard error a
// log file of its own, an answer whose program dies or breaks its own
// Content-Length never looks whole, and neither a big output nor a flood of
// requests grows the server's memory or its log folder without bound, nor do
// clients that never read their answers hold programs, workers or the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "tests/e2e/common/ZuvoHarness.h"
#include "tests/http/HttpTestClient.h"

using namespace std::chrono_literals;
using e2e::Package;

namespace {

namespace fs = std::filesystem;

const char* const kPhpCgi = "/usr/bin/php-cgi";

// The Content-Length lines of an answer's header.
std::vector<std::string> LengthLines(const std::string& raw) {
    std::vector<std::string> out;
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        const std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) out.push_back(line);
    }
    return out;
}

// How an answer's body is framed: its Content-Length lines, and "chunked" when
// it came in chunks. A page that runs longer than the server holds its output
// is streamed in chunks (on a busy machine any page may); one framing is right
// either way, never two.
std::vector<std::string> Framing(const e2e::HttpResponse& r) {
    std::vector<std::string> out = LengthLines(r.raw);
    if (r.chunked) out.push_back("chunked");
    return out;
}

// Whether an answer is framed by exactly `length` or by chunks alone.
bool FramedBy(const e2e::HttpResponse& r, const std::string& length) {
    const std::vector<std::string> framing = Framing(r);
    return framing == std::vector<std::string>{length} || framing == std::vector<std::string>{"chunked"};
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), -1 when unknown.
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The php-cgi processes that `parent` started and that still run.
int RunningPhpCgi(pid_t parent) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = e2e::ReadFile(it->path().string() + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const char state = stat[close + 2];
        if (comm == "php-cgi" && state != 'Z' && std::atoi(stat.c_str() + close + 4) == parent) ++n;
    }
    return n;
}

class CgiAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kPhpCgi, X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
        port = e2e::FreePort();
        pkg.WriteMimeTypes();
        www = pkg.Path("www");
        fs::create_directories(pkg.Path("logs"));
        fs::create_directories(www);
    }
    void Start(int logLevel = 1, int timeoutMs = 30000) {
        pkg.WriteIni("[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\nLogLevel=" +
                     std::to_string(logLevel) + "\nLogPath=##ZUVOPATH##\\logs\\zuvo.log\nTimeout=" +
                     std::to_string(timeoutMs) + "\n" +
                     "[CGI0]\nPath=" + std::string(kPhpCgi) + "\nExtensions=.php\nParams=%s\n" +
                     "[CGI-BIN]\nExtensions=.cgi\n");
        pkg.Start();
        ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    }
    e2e::HttpResponse Get(const std::string& target) {
        return e2e::HttpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }

    Package pkg;
    int port = 0;
    std::string www;
};

TEST_F(CgiAnswers, LocationKeepsTheStatusTheScriptGave) {
    e2e::WriteFile(www + "/l.php",
                   "<?php $n = (int)($_GET['n'] ?? 0);\n"
                   "if ($n) header('Location: /t', true, $n); else header('Location: /t');\n");
    Start();
    for (int n : {301, 303, 307, 308, 201, 0}) {
        SCOPED_TRACE(n);
        e2e::HttpResponse r = Get("/l.php?n=" + std::to_string(n));
        EXPECT_EQ(r.status, n ? n : 302) << r.raw;
        EXPECT_EQ(r.headers["location"], "/t");
        EXPECT_EQ(Framing(r).size(), 1u) << r.raw;
    }
}

TEST_F(CgiAnswers, StandardErrorGoesToItsOwnLogNeverIntoTheAnswer) {
    // An empty line, a Status line and text on standard error before the
    // cookie: the answer is the page's, the text is in the log folder.
    e2e::WriteFile(www + "/e.php",
                   "<?php $e = fopen('php://stderr', 'w');\n"
                   "fwrite($e, \"\\r\\nStatus: 500\\r\\nstderr-marker-4711\\n\"); fclose($e);\n"
                   "setcookie('flavour', 'plain'); echo 'page';\n");
    Start();
    e2e::HttpResponse r = Get("/e.php");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_NE(r.raw.find("\r\nSet-Cookie: flavour=plain"), std::string::npos) << r.raw;
    EXPECT_EQ(r.body, "page");
    EXPECT_EQ(r.raw.find("stderr-marker"), std::string::npos);

    const std::string log = pkg.Path("logs/cgi-stderr.log");
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(log).find("stderr-marker-4711") != std::string::npos; }))
        << e2e::ReadFile(log);
    const std::string text = e2e::ReadFile(log);
    // Each line: time stamp, the script, the text.
    const size_t at = text.find("stderr-marker-4711");
    const size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    EXPECT_NE(text.substr(lineStart, at - lineStart).find(www + "/e.php: "), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CgiAnswers, ShellProgramsAndEmptyOrOddlyFramedPages) {
    e2e::WriteFile(www + "/hello.cgi", "#!/bin/sh\nprintf 'Content-Type:text/plain\\n\\nhello from sh'\n", true);
    e2e::WriteFile(www + "/die.cgi", "#!/bin/sh\nkill -9 $$\n", true);
    e2e::WriteFile(www + "/empty.php", "<?php\n");
    e2e::WriteFile(www + "/len3.php", "<?php header('Content-Length: 3'); echo 'abc';\n");
    Start();

    e2e::HttpResponse r = Get("/hello.cgi");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.headers["content-type"], "text/plain");
    EXPECT_EQ(r.body, "hello from sh");

    r = Get("/die.cgi");
    EXPECT_EQ(r.status, 502) << r.raw;
    EXPECT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(pkg.Path("logs/zuvo.log")).find("gave no answer: " + www + "/die.cgi") !=
                     std::string::npos; }))
        << e2e::ReadFile(pkg.Path("logs/zuvo.log"));

    r = Get("/empty.php");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(FramedBy(r, "Content-Length: 0")) << r.raw;

    r = Get("/len3.php");
    EXPECT_EQ(r.body, "abc");
    EXPECT_TRUE(FramedBy(r, "Content-Length: 3")) << r.raw;
}

// An answer read to the end of its connection, as a client that reads to
// the close sees it.
struct SeenToTheEnd {
    httptest::WireAnswer answer;
    bool reset = false;  // the server ended the connection with a reset
};

SeenToTheEnd ReadToTheEnd(httptest::RawClient& c) {
    SeenToTheEnd seen;
    std::string data = c.ReadAll();
    seen.reset = c.EndedByReset();
    httptest::TakeAnswer(data, seen.answer, false, true);
    return seen;
}

TEST_F(CgiAnswers, PhpKilledMidOutputGivesACutAnswerAndALogLine) {
    // php-cgi killed from outside after its first kilobyte (as the OOM killer
    // or an administrator does): the client gets that kilobyte and then sees
    // the answer break off, without a last chunk or with a reset, whatever
    // the framing; the log says which script it was.
    e2e::WriteFile(www + "/kill.php",
                   "<?php header('Content-Type: text/plain');\n"
                   "if (isset($_GET['len'])) header('Content-Length: ' . $_GET['len']);\n"
                   "echo str_repeat('a', 1024); while (ob_get_level()) ob_end_flush(); flush();\n"
                   "file_put_contents(__DIR__ . '/pid-' . $_GET['n'], getmypid());\n"
                   "sleep(120); echo 'never';\n");
    Start(1, 300000);
    struct Case {
        const char* query;
        const char* version;
        bool chunked;  // else the connection ends in a reset
    } cases[] = {
        {"n=1", "HTTP/1.1", true},
        {"n=2", "HTTP/1.0", false},
        {"n=3&len=5000", "HTTP/1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        httptest::RawClient client(port, static_cast<int>(std::chrono::milliseconds(kLongWait).count()));
        ASSERT_TRUE(client.Ok());
        client.Send(std::string("GET /kill.php?") + c.query + " " + c.version + "\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string pidFile = www + "/pid-" + std::string(c.query).substr(2, 1);
        ASSERT_TRUE(e2e::WaitFor([&] { return std::atoi(e2e::ReadFile(pidFile).c_str()) > 0; }));
        ASSERT_EQ(kill(std::atoi(e2e::ReadFile(pidFile).c_str()), SIGKILL), 0);
        const SeenToTheEnd seen = ReadToTheEnd(client);
        EXPECT_EQ(seen.answer.Status(), 200) << seen.answer.head;
        EXPECT_EQ(seen.answer.chunked, c.chunked) << seen.answer.head;
        EXPECT_EQ(seen.reset, !c.chunked);
        EXPECT_FALSE(seen.answer.whole && !seen.reset) << seen.answer.head;
        EXPECT_EQ(seen.answer.body.find("never"), std::string::npos);
        if (c.chunked) {
            EXPECT_EQ(seen.answer.body, std::string(1024, 'a'));
        }
    }
    const std::string log = pkg.Path("logs/zuvo.log");
    EXPECT_TRUE(e2e::WaitFor([&] {
        const std::string text = e2e::ReadFile(log);
        size_t n = 0;
        const std::string line = "CGI program gave a cut answer: " + www + "/kill.php: it was killed by signal 9";
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n == 3;
    })) << e2e::ReadFile(log);
    // The server goes on.
    e2e::WriteFile(www + "/ok.php", "<?php echo 'ok';\n");
    EXPECT_EQ(Get("/ok.php").body, "ok");
}

TEST_F(CgiAnswers, AScriptsContentLengthFramesItsAnswerHeldOrStreamed) {
    // A download through PHP keeps the size the script announced, also when
    // the answer is too large or too slow to be held; output short of it is
    // a cut answer, never a whole one.
    e2e::WriteFile(www + "/len3.php", "<?php header('Content-Length: 3'); echo 'abc';\n");
    e2e::WriteFile(www + "/big.php",
                   "<?php header('Content-Type: application/octet-stream'); header('Content-Length: 600000');\n"
                   "echo str_repeat('x', 600000);\n");
    e2e::WriteFile(www + "/slow.php",
                   "<?php header('Content-Length: 10'); echo '12345';\n"
                   "while (ob_get_level()) ob_end_flush(); flush(); sleep(2); echo '67890';\n");
    e2e::WriteFile(www + "/short.php",
                   "<?php header('Content-Length: 600000'); echo str_repeat('y', 400000);\n");
    e2e::WriteFile(www + "/long.php", "<?php header('Content-Length: 3'); echo 'abcdef';\n");
    Start();
    struct Case {
        const char* page;
        const char* version;
        std::string length;
        size_t bodySize;
        bool cut;
    } cases[] = {
        {"/len3.php", "HTTP/1.1", "3", 3, false},       {"/big.php", "HTTP/1.1", "600000", 600000, false},
        {"/big.php", "HTTP/1.0", "600000", 600000, false}, {"/slow.php", "HTTP/1.1", "10", 10, false},
        {"/slow.php", "HTTP/1.0", "10", 10, false},     {"/long.php", "HTTP/1.1", "3", 3, false},
        {"/short.php", "HTTP/1.1", "600000", 400000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.page) + " " + c.version);
        httptest::RawClient client(port, static_cast<int>(std::chrono::milliseconds(kLongWait).count()));
        ASSERT_TRUE(client.Ok());
        client.Send(std::string("GET ") + c.page + " " + c.version +
                    "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const SeenToTheEnd seen = ReadToTheEnd(client);
        EXPECT_EQ(seen.answer.Status(), 200) << seen.answer.head;
        EXPECT_EQ(seen.answer.Header("Content-Length"), c.length) << seen.answer.head;
        EXPECT_FALSE(seen.answer.chunked);
        EXPECT_EQ(seen.reset, c.cut);
        if (!c.cut) {
            EXPECT_TRUE(seen.answer.whole);
            EXPECT_EQ(seen.answer.body.size(), c.bodySize);
        } else {
            EXPECT_LE(seen.answer.body.size(), c.bodySize);
        }
    }
    const std::string log = pkg.Path("logs/zuvo.log");
    for (const std::string& line :
         {"CGI program gave a cut answer: " + www + "/short.php: it wrote 400000 of the 600000 bytes",
          "CGI program was held to its Content-Length: " + www + "/long.php: it wrote more than the 3 bytes"})
        EXPECT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(log).find(line) != std::string::npos; }))
            << line << "\n" << e2e::ReadFile(log);
}

TEST_F(CgiAnswers, BigOutputStreamsWithoutGrowingTheServer) {
    e2e::WriteFile(www + "/big.cgi",
                   "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                   "head -c 200000000 /dev/zero\n",
                   true);
    Start();
    // One small request first, so that what the server needs anyway is there.
    e2e::WriteFile(www + "/small.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nx'\n", true);
    ASSERT_EQ(Get("/small.cgi").status, 200);
    const long before = StatusKb(pkg.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    int s = e2e::ConnectLoopback(port);
    ASSERT_GE(s, 0);
    const std::string req = "GET /big.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // 200 MB: a few seconds on a quiet machine.
    long long received = 0;
    long peak = before;
    const e2e::HttpResponse r = e2e::ReadHttpResponse(s, 2 * e2e::kLongWait, false, [&](std::string_view piece) {
        const long long was = received;
        received += static_cast<long long>(piece.size());
        if (was >> 20 != received >> 20) peak = std::max(peak, StatusKb(pkg.Pid(), "VmRSS"));
    });
    close(s);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(received, 200000000LL);
    EXPECT_LT(peak - before, 50 * 1024) << "resident memory grew from " << before << " kB to " << peak << " kB";
}

TEST_F(CgiAnswers, LogFolderStaysBoundedThroughAFloodOfLongPaths) {
    Start(1);
    // Every request logs its (cut) 16 KB path; some 6,000 of them write past
    // the 16 MB at which the log is moved aside.
    const std::string path = "/" + std::string(16000, 'p');
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    // A bound for a machine far slower than a quiet one, which sends them all
    // in well under a minute.
    const auto end = std::chrono::steady_clock::now() + 600s;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            while (sent.fetch_add(1) < 7000 && std::chrono::steady_clock::now() < end) {
                int s = e2e::ConnectLoopback(port);
                if (s < 0) continue;
                const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
                send(s, req.data(), req.size(), MSG_NOSIGNAL);
                char b[4096];
                pollfd p{s, POLLIN, 0};
                while (poll(&p, 1, 10000) > 0 && recv(s, b, sizeof b, 0) > 0) {
                }
                close(s);
            }
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(pkg.Running());

    long long total = 0;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pkg.Path("logs"))) {
        names.push_back(e.path().filename());
        total += static_cast<long long>(e.file_size());
        struct stat st {};
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
        if (e.path().filename().string().rfind("zuvo.log", 0) == 0) {
            EXPECT_LE(e.file_size(), 16u << 20) << e.path();
        }
    }
    EXPECT_TRUE(fs::exists(pkg.Path("logs/zuvo.log.1"))) << "the flood never reached the size bound";
    EXPECT_FALSE(fs::exists(pkg.Path("logs/zuvo.log.4")));
    EXPECT_LE(total, 4LL * (16 << 20)) << names.size();
}

TEST_F(CgiAnswers, ClientsThatDoNotReadHoldNeitherPhpNorWorkersNorTheStop) {
    // 40 clients ask for a 30 MB page and read nothing. Their programs end
    // all the same (the answers wait in spool files), so another client's
    // PHP page and static file are answered at once; a stuck client that
    // reads at last gets its whole answer, and SIGTERM does not wait for the
    // others.
    constexpr int kStuck = 40;
    constexpr size_t kBig = 30u << 20;
    e2e::WriteFile(www + "/big.php",
                   "<?php header('Content-Type: application/octet-stream');\n"
                   "$s = str_repeat('z', 1 << 20); for ($i = 0; $i < 30; $i++) echo $s;\n");
    e2e::WriteFile(www + "/sum.php", "<?php echo 'cgi ', 6 * 7;");
    e2e::WriteFile(www + "/hello.txt", "hello");
    Start(1, 60000);
    ASSERT_EQ(Get("/sum.php").status, 200);
    const long before = StatusKb(pkg.Pid(), "VmRSS");
    ASSERT_GT(before, 0);

    std::vector<int> stuck;
    for (int i = 0; i < kStuck; ++i) {
        const int s = e2e::ConnectLoopback(port);
        ASSERT_GE(s, 0);
        int window = 16384;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        // Even ones HTTP/1.0 (the body up to the close), odd ones chunked.
        const std::string req = i % 2 ? "GET /big.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "GET /big.php HTTP/1.0\r\n\r\n";
        ASSERT_EQ(send(s, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        stuck.push_back(s);
    }
    struct Closer {
        std::vector<int>& fds;
        ~Closer() {
            for (int fd : fds)
                if (fd >= 0) close(fd);
        }
    } closer{stuck};
    const std::string log = pkg.Path("logs/zuvo.log");
    auto dispatched = [&] {
        const std::string text = e2e::ReadFile(log);
        int n = 0;
        for (size_t at = text.find("Executing CGI"); at != std::string::npos; at = text.find("Executing CGI", at + 1))
            n += text.substr(at, text.find('\n', at) - at).find("big.php") != std::string::npos;
        return n;
    };
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(e2e::WaitFor([&] { return dispatched() == kStuck; })) << dispatched();

    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    // HTTP/1.0: a page held up past the hold comes up to the close, not in chunks.
    e2e::HttpResponse page = e2e::HttpRaw(port, "GET /sum.php HTTP/1.0\r\n\r\n");
    const auto phpTook = Clock::now() - t0;
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body, "cgi 42");
    EXPECT_FALSE(page.chunked);
    t0 = Clock::now();
    e2e::HttpResponse file = Get("/hello.txt");
    const auto fileTook = Clock::now() - t0;
    EXPECT_EQ(file.body, "hello") << file.raw;
    // Both came while the server still held every stuck client: had those held
    // a worker or a program, only their write deadline, which ends them, would
    // have freed it.
    for (int s : stuck) EXPECT_TRUE(e2e::StillHeld(s));
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ measured ] PHP page " << ms(phpTook) << " ms, static file " << ms(fileTook) << " ms\n";

    // The programs have ended, though no stuck client has read a byte.
    EXPECT_TRUE(e2e::WaitFor([&] { return RunningPhpCgi(pkg.Pid()) == 0; })) << RunningPhpCgi(pkg.Pid());
    std::cout << "[ measured ] all " << kStuck << " programs ended " << ms(Clock::now() - sent)
              << " ms after the requests went\n";
    const long after = StatusKb(pkg.Pid(), "VmRSS");
    std::cout << "[ measured ] resident memory " << before << " kB before, " << after << " kB with " << kStuck
              << " unread answers\n";
    EXPECT_LT(after - before, 200 * 1024);

    // Two stuck clients read at last: every byte is there, never in chunks
    // for HTTP/1.0.
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        const e2e::HttpResponse r = e2e::ReadHttpResponse(stuck[i]);
        EXPECT_TRUE(r.whole) << r.raw.substr(0, 300);
        if (i == 0) {
            EXPECT_FALSE(r.chunked);
        }
        EXPECT_EQ(r.body.size(), kBig);
        EXPECT_EQ(r.body.find_first_not_of('z'), std::string::npos);
        close(stuck[i]);
        stuck[i] = -1;
    }

    // The others read on, slowly: their answers never reach the write
    // deadline, so a stop that waited for them would not end.
    std::atomic<bool> stopped{false};
    std::thread slowReaders([&] {
        std::vector<char> b(4096);
        while (!stopped) {
            for (size_t i = 2; i < stuck.size(); ++i) recv(stuck[i], b.data(), b.size(), MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    t0 = Clock::now();
    pkg.Signal(SIGTERM);
    int status = -1;
    const bool ended = pkg.WaitExit(e2e::kLongWait, &status);
    stopped = true;
    slowReaders.join();
    ASSERT_TRUE(ended) << pkg.Output();
    std::cout << "[ measured ] SIGTERM to exit " << ms(Clock::now() - t0) << " ms\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
