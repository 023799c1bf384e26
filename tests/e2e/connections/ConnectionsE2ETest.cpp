// The real Zuvo with 2,000 connections open that send nothing and 500 that
// trickle a header at one byte a second: a new client is still served at once,
// a CGI request still runs, and the deadlines then close the crowd. And at a
// descriptor limit, connections kept open make room while uploads go on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/util/uMD5.h"
#include "tests/e2e/common/ZuvoHarness.h"
#include "tests/http/HttpTestClient.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSilent = 2000;
constexpr int kTrickling = 500;

// The descriptors `pid` has open.
int DescriptorsOf(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// This client needs a descriptor per connection, as the server does.
bool RaiseOwnDescriptorLimit(rlim_t need) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur >= need;
}

// The crowd connects from 127.0.0.2, so that its thousands of local ports are
// taken on that address: servers that other tests start at the same time on
// 127.0.0.1 can still bind any port.
int Connect(int port) { return e2e::ConnectLoopback(port, "127.0.0.2"); }

// The connections of a crowd, watched until the server closes each.
struct Crowd {
    std::vector<int> fds;
    std::vector<std::string> got;  // what the server sent before closing
    std::vector<bool> closed;

    ~Crowd() {
        for (int fd : fds) close(fd);
    }
    bool Open(int port, int n) {
        for (int i = 0; i < n; ++i) {
            int s = Connect(port);
            if (s < 0) return false;
            fds.push_back(s);
        }
        got.assign(fds.size(), {});
        closed.assign(fds.size(), false);
        return true;
    }
    int ClosedCount() const { return static_cast<int>(std::count(closed.begin(), closed.end(), true)); }
    // How many connections the server has let go of, closed or reset,
    // without reading what they hold.
    int LetGo() const {
        return static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return !e2e::StillHeld(fd); }));
    }
    // Reads what has arrived on every open connection, for at most `ms`.
    void Poll(int ms) {
        std::vector<pollfd> p;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            p.push_back({fds[i], POLLIN, 0});
            index.push_back(i);
        }
        if (p.empty() || poll(p.data(), p.size(), ms) <= 0) return;
        char buf[4096];
        for (size_t k = 0; k < p.size(); ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            size_t i = index[k];
            ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got[i].append(buf, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed[i] = true;
        }
    }
};

// Starts a site of /hello.html and one PHP page (`name`, `code`) through
// php-cgi on `port`, logging at level 1.
void StartSite(e2e::Package& pkg, int port, const std::string& name, const std::string& code) {
    pkg.WriteMimeTypes("html=text/html\n");
    e2e::WriteFile(pkg.Path("www/hello.html"), "<p>hello</p>");
    e2e::WriteFile(pkg.Path("www/" + name), code);
    pkg.WriteIni("[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                 "\nLogLevel=1\nLogPath=##ZUVOPATH##/log.txt\n"
                 "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%s\n");
    pkg.Start();
}

}  // namespace

TEST(ConnectionsE2E, SilentAndTricklingCrowdsKeepNoOneOut) {
    if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    if (!RaiseOwnDescriptorLimit(kSilent + kTrickling + 200)) GTEST_SKIP() << "descriptor limit too low";
    e2e::Package pkg;
    int port = e2e::FreePort();
    StartSite(pkg, port, "sum.php", "<?php echo 'cgi ', 6 * 7;");
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();

    Crowd silent, trickling;
    ASSERT_TRUE(silent.Open(port, kSilent));
    ASSERT_TRUE(trickling.Open(port, kTrickling));
    // The trickling ones send a header that never ends, one byte a second each.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        const std::string head = "GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 's');
        for (size_t i = 0; i < head.size() && !stop; ++i) {
            for (int fd : trickling.fds) send(fd, head.data() + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(100ms);
        }
    });
    // The server has taken them all.
    ASSERT_TRUE(e2e::WaitFor([&] { return DescriptorsOf(pkg.Pid()) >= kSilent + kTrickling; }))
        << DescriptorsOf(pkg.Pid());

    // A new client gets its page at once, and a CGI run still gets a worker:
    // while the server still holds the whole crowd, so not because the
    // crowd's deadlines (15 s and more) had freed it.
    e2e::HttpResponse page = e2e::HttpGet(port, "/hello.html");
    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body, "<p>hello</p>");
    e2e::HttpResponse cgi = e2e::HttpGet(port, "/sum.php");
    EXPECT_EQ(cgi.status, 200) << cgi.raw;
    EXPECT_EQ(cgi.body, "cgi 42");
    EXPECT_EQ(silent.LetGo(), 0);
    EXPECT_EQ(trickling.LetGo(), 0);

    // The deadlines then close them all: the silent ones as idle, the trickling
    // ones when their head is late, with a 408.
    auto limit = Clock::now() + 120s;
    while (Clock::now() < limit && (silent.ClosedCount() < kSilent || trickling.ClosedCount() < kTrickling)) {
        silent.Poll(50);
        trickling.Poll(50);
    }
    stop = true;
    trickle.join();
    EXPECT_EQ(silent.ClosedCount(), kSilent);
    EXPECT_EQ(trickling.ClosedCount(), kTrickling);
    int silentAnswered = 0, timedOut = 0;
    for (const auto& g : silent.got) silentAnswered += !g.empty();
    for (const auto& g : trickling.got) timedOut += g.rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0;
    EXPECT_EQ(silentAnswered, 0);
    EXPECT_EQ(timedOut, kTrickling);

    // And the server is as good as new.
    EXPECT_EQ(e2e::HttpGet(port, "/hello.html").body, "<p>hello</p>");
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status)) << pkg.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConnectionsE2E, StoppingClosesACrowdPromptly) {
    if (!RaiseOwnDescriptorLimit(kSilent + 200)) GTEST_SKIP() << "descriptor limit too low";
    e2e::Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes("html=text/html\n");
    e2e::WriteFile(pkg.Path("www/hello.html"), "hi");
    pkg.WriteIni("[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) + "\nLogLevel=0\n");
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    Crowd crowd;
    ASSERT_TRUE(crowd.Open(port, kSilent));
    // Half of them have been served once and wait as kept connections.
    const std::string get = "GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < kSilent; i += 2) send(crowd.fds[i], get.data(), get.size(), MSG_NOSIGNAL);
    auto served = [&] {
        int n = 0;
        for (int i = 0; i < kSilent; i += 2) n += crowd.got[static_cast<size_t>(i)].find("\r\n\r\nhi") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(e2e::WaitFor([&] {
        crowd.Poll(50);
        return served() == kSilent / 2;
    })) << served();
    auto t0 = Clock::now();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit()) << pkg.Output();
    EXPECT_LT(Clock::now() - t0, 10s);  // not the 15 s of the kept connections' idle time-out
    auto limit = Clock::now() + e2e::kLongWait;
    while (Clock::now() < limit && crowd.ClosedCount() < kSilent) crowd.Poll(50);
    EXPECT_EQ(crowd.ClosedCount(), kSilent);
}

namespace {

int ThreadsOf(pid_t pid) {
    std::string status = e2e::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

}  // namespace

TEST(ConnectionsE2E, SlowBodiesAndClientsThatDoNotReadKeepNoOneOut) {
    constexpr int kSlowBodies = 300, kNotReading = 200;
    if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    if (!RaiseOwnDescriptorLimit(kSlowBodies + kNotReading + 200)) GTEST_SKIP() << "descriptor limit too low";
    e2e::Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes("html=text/html\nbin=application/octet-stream\n");
    e2e::WriteFile(pkg.Path("www/hello.html"), "<p>hello</p>");
    e2e::WriteFile(pkg.Path("www/big.bin"), std::string(3 << 20, 'b'));
    e2e::WriteFile(pkg.Path("www/sum.php"), "<?php echo 'cgi ', 6 * 7;");
    pkg.WriteIni("[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
                 "\nLogLevel=0\n[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.php\nParams=%s\n");
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();

    // Bodies that stop after a byte, and clients that ask for a file and never read.
    Crowd slow, stuck;
    ASSERT_TRUE(slow.Open(port, kSlowBodies));
    ASSERT_TRUE(stuck.Open(port, kNotReading));
    const std::string post = "POST /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n1";
    for (int fd : slow.fds) send(fd, post.data(), post.size(), MSG_NOSIGNAL);
    for (size_t i = 0; i < stuck.fds.size(); ++i) {
        int window = 16384;
        setsockopt(stuck.fds[i], SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        const std::string get = i % 2 ? "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" : "GET /big.bin HTTP/1.0\r\n\r\n";
        send(stuck.fds[i], get.data(), get.size(), MSG_NOSIGNAL);
    }
    ASSERT_TRUE(e2e::WaitFor([&] { return DescriptorsOf(pkg.Pid()) >= kSlowBodies + kNotReading; }))
        << DescriptorsOf(pkg.Pid());

    // Served while the server still holds every slow body and unread answer,
    // so not because their deadlines had freed it.
    e2e::HttpResponse page = e2e::HttpGet(port, "/hello.html");
    EXPECT_EQ(page.status, 200) << page.raw;
    e2e::HttpResponse cgi = e2e::HttpGet(port, "/sum.php");
    EXPECT_EQ(cgi.status, 200) << cgi.raw;
    EXPECT_EQ(cgi.body, "cgi 42");
    EXPECT_EQ(slow.LetGo(), 0);
    EXPECT_EQ(stuck.LetGo(), 0);
    // Waiting bodies and unread answers hold no thread.
    EXPECT_LT(ThreadsOf(pkg.Pid()), 64);

    // The bodies end at last and each gets its answer.
    const std::string rest = "234567890";
    for (int fd : slow.fds) send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    auto limit = Clock::now() + e2e::kLongWait;
    auto answered = [&] {
        int n = 0;
        for (const auto& g : slow.got) n += g.find("<p>hello</p>") != std::string::npos;
        return n;
    };
    while (Clock::now() < limit && answered() < kSlowBodies) slow.Poll(50);
    EXPECT_EQ(answered(), kSlowBodies);
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit()) << pkg.Output();
}

namespace {

// Reads one answer off `fd` as a client frames it; what came when the
// connection ends or the time is up, not whole then.
httptest::WireAnswer ReadAnswer(int fd) {
    std::string data;
    httptest::WireAnswer answer;
    char buf[4096];
    const auto limit = Clock::now() + e2e::kLongWait;
    while (!httptest::TakeAnswer(data, answer)) {
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = Clock::now() < limit && poll(&p, 1, 1000) >= 0 && (p.revents & POLLIN)
                              ? recv(fd, buf, sizeof buf, 0)
                              : -1;
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || Clock::now() >= limit || (p.revents & (POLLERR | POLLHUP))) {
            httptest::TakeAnswer(data, answer, false, true);
            break;
        }
    }
    return answer;
}

bool ClosedByServer(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

// Zuvo under a descriptor limit of 256, as a service manager may set it: a
// few uploads at 9 KiB/s (faster than the 8 KiB/s an upload must keep up),
// large enough to wait in files, and then 260 browsers that each fetched a
// page and keep their connection. The kept connections make room, the oldest
// first; the uploads, still moving, are never cut and get their answers.
TEST(ConnectionsE2E, AtTheDescriptorLimitIdleConnectionsGoFirstAndUploadsComplete) {
    constexpr int kUploads = 4, kKept = 260;
    constexpr size_t kBody = 100 * 1024;  // beyond what is held in memory: a file each
    constexpr int kRate = 9 * 1024;
    if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    if (!RaiseOwnDescriptorLimit(kKept + kUploads + 200)) GTEST_SKIP() << "descriptor limit too low";
    e2e::Package pkg;
    int port = e2e::FreePort();
    pkg.SetDescriptorLimit(256);
    StartSite(pkg, port, "upload.php",
              "<?php $b = file_get_contents('php://input'); echo 'got ', strlen($b), ' ', md5($b);");
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();

    std::string body;
    for (size_t i = 0; i < kBody; ++i) body += static_cast<char>('a' + i % 23);
    std::vector<int> uploads;
    for (int i = 0; i < kUploads; ++i) {
        int fd = e2e::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        const std::string head = "POST /upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(kBody) + "\r\n\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        uploads.push_back(fd);
    }
    // The uploads go on at their rate while the crowd comes.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        auto next = Clock::now();
        for (size_t sent = 0; sent < kBody && !stop;) {
            next += 100ms;
            std::this_thread::sleep_until(next);
            const size_t piece = std::min<size_t>(kRate / 10, kBody - sent);
            for (int fd : uploads) send(fd, body.data() + sent, piece, MSG_NOSIGNAL);
            sent += piece;
        }
    });

    // Each browser fetches the page and keeps its connection for a next one.
    std::vector<int> kept;
    const std::string get = "GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < kKept; ++i) {
        int fd = e2e::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        ASSERT_EQ(ReadAnswer(fd).body, "<p>hello</p>") << i;
        kept.push_back(fd);
    }
    sender.join();

    // Each upload is answered in full.
    const std::string want = "got " + std::to_string(kBody) + " " + zuvo::MD5Hex(body);
    for (int fd : uploads) {
        const httptest::WireAnswer answer = ReadAnswer(fd);
        EXPECT_EQ(answer.Status(), 200) << answer.wire;
        EXPECT_TRUE(answer.whole);
        EXPECT_EQ(answer.body, want);
        close(fd);
    }
    // Room was made from the kept connections, the oldest first.
    int closed = 0;
    for (int fd : kept) closed += ClosedByServer(fd);
    EXPECT_GT(closed, 0);
    EXPECT_TRUE(ClosedByServer(kept.front()));
    EXPECT_FALSE(ClosedByServer(kept.back()));
    // And a new client is served.
    EXPECT_EQ(e2e::HttpGet(port, "/hello.html").body, "<p>hello</p>");
    for (int fd : kept) close(fd);
    stop = true;
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit()) << pkg.Output();
}
