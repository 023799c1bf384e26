// The real Zuvo serving a copy of the sample package with php-cgi, from a
// folder whose path holds blanks and a non-ASCII character.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/ChildRun.h"
#include "platform/Process.h"
#include "tests/e2e/common/ZuvoHarness.h"
#include "tests/http/HttpTestClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces only the first occurrence of `from`. When `from` is absent it records a fatal failure
// and returns with `text` unchanged; the assertion returns from this helper, not from its caller.
void ReplaceLine(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

// Opens a loopback TCP connection to `port`, or returns -1 when the connect fails. SOCK_CLOEXEC
// keeps the descriptor from being inherited across an exec.
int Connect(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // Once set, a send or recv that waits 60 s with no progress returns an error. Exchange,
    // RawExchange and the pipelining test treat that error like the server closing, so a silent
    // server ends the read instead of hanging the test.
    timeval tv{60, 0};  // a bound for a busy machine; an answer that comes ends the wait
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

// One parsed answer. A status of 0 means no answer was read: Get and Post return a default
// Response when Exchange comes back empty.
struct Response {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;
    // Looks for `name` in the head without regard to case and returns the first match's value,
    // with the trailing CR and leading blanks removed. For example, "content-type:  image/png\r"
    // gives "image/png". The status line has no colon, so it is skipped. A missing header and an
    // empty value both give "".
    std::string Header(const std::string& name) const {
        std::istringstream in(head);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        return {};
    }
};

// Splits one response off the front of `data` as a client frames it (see
// httptest::TakeAnswer); false when it is not complete. `headOnly`: the answer
// to HEAD, which has no body whatever its length says; `untilClose`: the
// connection has ended, so a body without length ends there.
bool TakeResponse(std::string& data, Response& r, bool headOnly, bool untilClose) {
    // TakeAnswer consumes the bytes of one complete answer from the front of `data`. Any bytes
    // after it stay in `data` for the next call, which is what lets pipelined answers be split one
    // by one.
    httptest::WireAnswer answer;
    if (!httptest::TakeAnswer(data, answer, headOnly, untilClose)) return false;
    r.status = answer.Status();
    r.head = std::move(answer.head);
    r.body = std::move(answer.body);
    return true;
}

// Sends the raw request text(s) and reads `count` responses.
std::vector<Response> Exchange(int port, const std::string& raw, int count = 1, bool headOnly = false) {
    std::vector<Response> out;
    int s = Connect(port);
    if (s < 0) return out;
    size_t sent = 0;
    // Keeps sending until the whole request is out, because send may write only part of it. On an
    // error it stops sending and still reads whatever answer comes.
    while (sent < raw.size()) {
        const ssize_t n = ::send(s, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char buf[65536];
    bool closed = false;
    // Bytes already buffered are parsed before any new recv. Answers that arrived in the same read
    // as an earlier one are taken at once instead of waiting on a socket that may stay silent.
    while (static_cast<int>(out.size()) < count) {
        Response r;
        if (TakeResponse(data, r, headOnly, closed)) {
            out.push_back(std::move(r));
            continue;
        }
        // After the close has been seen there is one more parse pass with `untilClose` set, so a
        // body without a length can end at the close; only then does the loop stop.
        if (closed) break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // An error or a timeout (see Connect) counts as the end of the connection, just as an
        // orderly close does.
        if (n <= 0) {
            closed = true;
            continue;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return out;
}

// Asks for "Connection: close" so the server ends the connection after its answer. A HEAD request
// is framed as header only.
Response Get(int port, const std::string& target, const std::string& method = "GET") {
    auto rs = Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1,
                       method == "HEAD");
    return rs.empty() ? Response{} : rs[0];
}

// Content-Length counts bytes, so a body with multi-byte characters still gets the right length.
Response Post(int port, const std::string& target, const std::string& body) {
    auto rs = Exchange(port, "POST " + target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return rs.empty() ? Response{} : rs[0];
}

// Each test builds a fresh package from the build output and starts its own Zuvo on free ports.
// The test talks to it over loopback and reads its log file for what it did.
class SamplePackage : public ::testing::Test {
protected:
    // The base folder's name holds blanks and a non-ASCII character, and the process id keeps
    // parallel runs apart. remove_all first clears what an earlier run with the same id left
    // behind.
    void SetUp() override {
        if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
        base = fs::temp_directory_path() / ("zuvo e2e é-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
        // The package as scripts/package assembles it from the build.
        pkg = base / "My Site (copy)";
        // Walks three folders up from the binary. For example, "/w/build/a/b/Zuvo" gives
        // "/w/build", which is the build folder passed to the packaging script.
        const fs::path build = fs::path(ZUVO_BIN).parent_path().parent_path().parent_path();
        plat::SpawnRequest package;
        package.program = "/bin/bash";
        package.searchPath = false;
        package.argv = {"bash", ZUVO_PACKAGE_SCRIPT, build.string(), pkg.string()};
        package.env = plat::CurrentEnvironment();
        // A failed or timed-out packaging run stops the test here, with the script's output
        // attached.
        plat::ChildRunResult made = plat::RunChild(package, "", 300s);
        ASSERT_TRUE(made.ended && made.exitCode == 0) << made.output;

        // Free ports in place of the sample's own, for HTTP and for SMTP (in
        // http.ini and where PHP's mail() finds it); the rest as shipped.
        port = e2e::FreePort();
        smtpPort = e2e::FreePort();
        std::string ini = e2e::ReadFile(pkg / "http.ini");
        // Whole lines: a port just set may begin like the other one.
        ReplaceLine(ini, "\nPort=8080\n", "\nPort=" + std::to_string(port) + "\n");
        ReplaceLine(ini, "\nPort=2525\n", "\nPort=" + std::to_string(smtpPort) + "\n");
        ReplaceLine(ini, "AllowMultipleInstance=0", "AllowMultipleInstance=1");
        ReplaceLine(ini, "LogLevel=1", "LogLevel=2");
        // The shipped data folder is a Windows-style path under ##TEMP##. Here it moves under the
        // base folder, which is where ServesTheSite finds guestbook.db and where TearDown removes
        // it.
        ReplaceLine(ini, "DestinationDir=##TEMP##\\ZuvoSample\\sqlite", "DestinationDir=" + (base / "data").string());
        e2e::WriteFile(pkg / "http.ini", ini);
        std::string phpIni = e2e::ReadFile(pkg / "php" / "php.ini");
        // The SMTP port appears twice in php.ini, and both places must match the port given to
        // Zuvo, or a page's mail() would miss Zuvo's own SMTP server.
        ReplaceLine(phpIni, "--port=2525", "--port=" + std::to_string(smtpPort));
        ReplaceLine(phpIni, "smtp_port = 2525", "smtp_port = " + std::to_string(smtpPort));
        e2e::WriteFile(pkg / "php" / "php.ini", phpIni);

        // A private temporary folder of its own (##TEMP##, ZUVO_TEMP).
        temp = base / "tmp";
        fs::create_directories(temp);
        // Replacing the permissions with owner_all gives mode 0700, so only this user can enter
        // the folder that sessions and stored mail use.
        fs::permissions(temp, fs::perms::owner_all, fs::perm_options::replace);

        plat::SpawnRequest req;
        req.program = (pkg / "Zuvo").string();
        std::vector<std::string> env;
        // The inherited TMPDIR is dropped so that only one TMPDIR reaches Zuvo, the one pointing
        // at `temp`. The mail and session tests look for their files under that folder.
        for (std::string& e : plat::CurrentEnvironment())
            if (e.rfind("TMPDIR=", 0) != 0) env.push_back(std::move(e));
        // With the offscreen platform, Zuvo needs no display.
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("TMPDIR=" + temp.string());
        req.env = env;
        req.workDir = base.string();
        // Stdin reads from /dev/null; stdout goes to zuvo.out (0600) and stderr is joined to it.
        // Diagnostics prints that file when a test fails.
        req.fdActions = {plat::FdAction::Open(0, "/dev/null", O_RDONLY),
                         plat::FdAction::Open(1, (base / "zuvo.out").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         plat::FdAction::Dup(1, 2)};
        zuvo = plat::Spawn(req);

        // Polls every 50 ms until the port accepts a connection. It stops early if Zuvo has
        // exited, since then no listener will ever come.
        const auto deadline = std::chrono::steady_clock::now() + e2e::kLongWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int s = Connect(port);
            if (s >= 0) {
                ::close(s);
                return;
            }
            if (!zuvo.Running()) break;
            std::this_thread::sleep_for(50ms);
        }
        // FAIL ends SetUp, so the test body is skipped, but TearDown still runs, stops the process
        // and removes the folder.
        FAIL() << "Zuvo did not start listening on port " << port << "\n" << Diagnostics();
    }

    // A test that used the shutdown URL has already ended Zuvo, so Terminate runs only on a
    // process still alive. The error_code overload keeps a failed removal from throwing out of
    // TearDown.
    void TearDown() override {
        if (zuvo.Valid() && zuvo.Running()) zuvo.Terminate(3000ms);
        if (HasFailure()) std::cerr << Diagnostics();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::string Diagnostics() {
        return "--- output:\n" + e2e::ReadFile(base / "zuvo.out") + "--- log:\n" + e2e::ReadFile(pkg / "logs" / "zuvo.log");
    }

    // `base` holds everything the test creates, `pkg` is the package inside it, and `temp` is
    // Zuvo's TMPDIR.
    fs::path base, pkg, temp;
    int port = 0, smtpPort = 0;
    plat::Process zuvo;
};

// The shutdown request comes last because every later request in this test would find no server.
TEST_F(SamplePackage, ServesTheSite) {
    // static files with their types
    Response r = Get(port, "/hello.html");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, e2e::ReadFile(pkg / "www" / "hello.html"));
    EXPECT_EQ(r.Header("Content-Type").rfind("text/html", 0), 0u) << r.head;
    r = Get(port, "/img/zuvo.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.body, e2e::ReadFile(pkg / "www" / "img" / "zuvo.png"));

    // two requests on one kept-alive connection
    const std::string get = "GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // No "Connection: close" here, so the server keeps the connection. Exchange stops after
    // reading two answers and closes the connection itself.
    auto both = Exchange(port, get + get, 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].status, 200);
    EXPECT_EQ(both[1].body, both[0].body);

    // default documents: the root runs index.php (the guest book on the copied database)
    r = Get(port, "/");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_NE(r.body.find("Welcome to the sample site"), std::string::npos) << r.body;
    // A folder named without its trailing slash is redirected to the slashed form before its
    // default document is served.
    r = Get(port, "/docs");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), "/docs/");
    EXPECT_NE(r.body.find("<a href=\"/docs/\">"), std::string::npos) << r.body;
    r = Get(port, "/docs/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<h1>Sample package</h1>"), std::string::npos);

    // PHP GET and POST
    r = Get(port, "/hello.php?a=1&b=x%20y");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("method=GET\nget:a=1\nget:b=x y\n"), std::string::npos) << r.body;
    // The percent-escaped value must reach PHP as the same two raw bytes that the expectation
    // below writes with \x escapes.
    r = Post(port, "/hello.php", "c=3&d=%C3%A9");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("method=POST\npost:c=3\npost:d=\xC3\xA9\n"), std::string::npos) << r.body;

    // path info after the script's name
    r = Get(port, "/hello.php/extra/info?a=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("method=GET\nget:a=2\n"), std::string::npos) << r.body;

    // HEAD on a static file: its type and length
    r = Get(port, "/img/zuvo.png", "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(fs::file_size(pkg / "www" / "img" / "zuvo.png")));

    // a POST that writes the database and answers with a redirect
    r = Post(port, "/index.php", "name=E2E+Tester&message=Hello+%3Cworld%3E");
    // The guest book answers a successful post with a redirect. Following the Location shows the
    // new entry, with the markup in the message escaped on output.
    EXPECT_EQ(r.status, 302) << r.head << r.body;
    EXPECT_EQ(r.Header("Location").rfind("/index.php?added=", 0), 0u) << r.head;
    r = Get(port, r.Header("Location"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<b>E2E Tester</b>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Hello &lt;world&gt;"), std::string::npos);
    EXPECT_TRUE(fs::exists(base / "data" / "guestbook.db"));

    // nothing there, and nothing outside www
    r = Get(port, "/missing.html");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
    // Each variant tries to leave www, written plainly, percent-escaped, with a backslash, or in
    // upper-case escapes. Each one must get 403 and must not leak the ini file's "[WebServer]"
    // section.
    for (const char* escape : {"/../http.ini", "/%2e%2e/http.ini", "/..%5chttp.ini", "/%2E%2E%2Fhttp.ini"}) {
        r = Get(port, escape);
        EXPECT_EQ(r.status, 403) << escape;
        EXPECT_EQ(r.body.find("[WebServer]"), std::string::npos);
    }

    // the shutdown URL from this machine ends the program
    r = Get(port, "/Zuvo/Shutdown?now=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("ZuvoPro is shutting down."), std::string::npos);
    EXPECT_TRUE(zuvo.Wait(e2e::kLongWait)) << "Zuvo still runs after the shutdown URL";

    const std::string log = e2e::ReadFile(pkg / "logs" / "zuvo.log");
    EXPECT_NE(log.find("127.0.0.1 Executing Shutdown API"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 Serving static file: " + (pkg / "www" / "hello.html").string()), std::string::npos);
}

// Reads from `s` until the server ends the connection or `limit` passes;
// `ended` tells which.
std::string ReadToEnd(int s, std::chrono::milliseconds limit, bool& ended) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    ended = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // The time left is recomputed on every pass, so several partial reads together never wait
        // past the deadline.
        if (left <= 0) return data;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return data;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = true;
            return data;
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

// HTTP/1.0 without a Connection header and HTTP/1.1 with "Connection: close" both ask the server
// to close. That must hold for static files, PHP, HEAD, redirects and refusals alike.
TEST_F(SamplePackage, ClientsThatAskToCloseSeeTheEndRightAfterTheAnswer) {
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /hello.html HTTP/1.0\r\n\r\n", 200},
        {"GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"GET /hello.php?a=1 HTTP/1.0\r\n\r\n", 200},
        {"GET /hello.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"HEAD /hello.html HTTP/1.0\r\n\r\n", 200},
        {"GET /docs HTTP/1.0\r\n\r\n", 301},
        {"GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 301},
        {"GET /../http.ini HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const int s = Connect(port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::send(s, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
        bool ended = false;
        std::string data = ReadToEnd(s, e2e::kLongWait, ended);
        ::close(s);
        EXPECT_TRUE(ended) << "the connection stayed open after: " << data;
        Response r;
        // The answer is parsed with `untilClose` set, since the connection has ended. A request
        // text beginning with "HEAD" is framed without a body.
        ASSERT_TRUE(TakeResponse(data, r, c.request.rfind("HEAD", 0) == 0, true)) << data;
        EXPECT_EQ(r.status, c.status) << r.head;
        EXPECT_EQ(r.Header("Connection"), "close") << r.head;
        // TakeResponse consumed exactly one answer, so anything left over is extra bytes the
        // server sent after its answer.
        EXPECT_EQ(data, "") << "bytes after the answer";
    }
}

// The pipelined requests all go out in one send with no "Connection: close". The server must
// answer each one, in order, without closing.
TEST_F(SamplePackage, KeepAliveClientsGetEveryPipelinedAnswer) {
    // 100 requests in one send: static files, HEAD, folder redirects and PHP.
    std::string raw;
    std::vector<bool> head;
    for (int i = 0; i < 100; ++i) {
        switch (i % 4) {
        case 0: raw += "GET /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        case 1: raw += "HEAD /hello.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        case 2: raw += "GET /docs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        case 3: raw += "GET /hello.php?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; break;
        }
        // Records which requests are HEAD so that the parser, answer by answer, does not wait for
        // a body that will never come. For example, i = 5 gives 5 % 4 = 1, which is a HEAD
        // request.
        head.push_back(i % 4 == 1);
    }
    const int s = Connect(port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::send(s, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
    std::string data;
    std::vector<Response> answers;
    char buf[65536];
    // Each recv can also give up after the 60 s timeout set in Connect, which ends the loop early.
    const auto deadline = std::chrono::steady_clock::now() + 600s;  // some 40 s on a machine ten times slower
    while (answers.size() < 100 && std::chrono::steady_clock::now() < deadline) {
        Response r;
        // The index of the next expected answer picks its framing. Answers stay in request order.
        if (TakeResponse(data, r, head[answers.size()], false)) {
            answers.push_back(std::move(r));
            continue;
        }
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(answers.size(), 100u) << "after " << answers.size() << " answers: " << data;
    const std::string page = e2e::ReadFile(pkg / "www" / "hello.html");
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const Response& r = answers[i];
        EXPECT_EQ(r.Header("Connection"), "keep-alive") << r.head;
        switch (i % 4) {
        case 0: EXPECT_EQ(r.body, page); break;
        case 1:
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(page.size()));
            break;
        case 2: EXPECT_EQ(r.status, 301); break;
        case 3: EXPECT_NE(r.body.find("get:n=" + std::to_string(i) + "\n"), std::string::npos) << r.body; break;
        }
    }
    // Nothing more, and the connection is still there for another request.
    bool ended = true;
    EXPECT_EQ(ReadToEnd(s, 300ms, ended), "");
    EXPECT_FALSE(ended);
    ::close(s);
}

// The chunk sizes are hex, 4 + 6 + 2 = 12 bytes, and together they make "c=3&d=%C3%A9". One
// percent escape is split across two chunks, so it decodes correctly only if the chunks are joined
// before PHP parses the form.
TEST_F(SamplePackage, ChunkedPostReachesPhpAsAPlainBody) {
    auto rs = Exchange(port,
                       "POST /hello.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "4\r\nc=3&\r\n6\r\nd=%C3%\r\n2\r\nA9\r\n0\r\n\r\n");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200) << rs[0].head;
    EXPECT_NE(rs[0].body.find("method=POST\npost:c=3\npost:d=\xC3\xA9\n"), std::string::npos) << rs[0].body;
    // Ambiguous framing never reaches the site.
    rs = Exchange(port,
                  "POST /hello.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n4\r\nc=3&\r\n0\r\n\r\n");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 400);
    EXPECT_EQ(rs[0].Header("Connection"), "close");
}

TEST_F(SamplePackage, FolderRedirectsStayOnThisServerAndLogLinesAreBounded) {
    // Targets beginning with "//" or with an escaped backslash must still get a Location that
    // begins with a single "/", a path on this server, with the ".." left as it was.
    for (const char* target : {"//evil.example/%2e%2e/docs", "/%5cevil.example/%2e%2e/docs"}) {
        Response r = Get(port, target);
        EXPECT_EQ(r.status, 301) << target;
        EXPECT_EQ(r.Header("Location"), "/evil.example/../docs/") << target;
    }
    // A 16000-byte path shows up in both the request line and the 404 line of the log. Both lines
    // must be cut short, marked "...[cut]", and kept under 2400 characters.
    Response r = Get(port, "/" + std::string(16000, 'x'));
    EXPECT_EQ(r.status, 404);
    struct stat st{};
    ASSERT_EQ(::stat((pkg / "logs" / "zuvo.log").c_str(), &st), 0);
    // Only the owner's permission bits are compared, and they must be read-write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::istringstream log(e2e::ReadFile(pkg / "logs" / "zuvo.log"));
    std::string line;
    size_t longest = 0, cut = 0;
    while (std::getline(log, line)) {
        longest = std::max(longest, line.size());
        if (line.find("...[cut]") != std::string::npos) ++cut;
    }
    EXPECT_LT(longest, 2400u);
    EXPECT_GE(cut, 2u);  // the request line and the 404 line
}

// The files are created under www while Zuvo already runs, so the server sees them without a
// restart.
TEST_F(SamplePackage, PathsAreDecodedAsClientsWriteThem) {
    // Names with "=" and blanks, linked as browsers and wget write them;
    // escapes that are none; a folder's redirect that keeps the query.
    const fs::path www = pkg / "www";
    fs::create_directories(www / "names");
    fs::create_directories(www / "dir=eq");
    fs::create_directories(www / "private");
    fs::create_directories(www / "shop");
    e2e::WriteFile(www / "names" / "a=b c.txt", "names file");
    e2e::WriteFile(www / "dir=eq" / "file one.txt", "eq folder");
    e2e::WriteFile(www / "private" / "secret.txt", "secret");
    e2e::WriteFile(www / "shop" / "index.php", "<?php echo 'page=', $_GET['page'] ?? '-';");
    e2e::WriteFile(www / "pi.php", "<?php echo 'info=', $_SERVER['PATH_INFO'] ?? '-';");
    struct Case {
        std::string target;
        int status;
        std::string body, location;
    } cases[] = {
        {"/names/a=b%20c.txt", 200, "names file", ""},
        {"/dir=eq/file%20one.txt", 200, "eq folder", ""},
        {"/pi.php/x%20y=a%20b", 200, "info=/x y=a b", ""},
        {"/private/secret.txt", 200, "secret", ""},
        {"/priv%zzate/secret.txt", 400, "", ""},
        {"/private%G1/secret.txt", 400, "", ""},
        {"/private/secret.txt%", 400, "", ""},
        {"/shop?page=2", 301, "", "/shop/?page=2"},
        {"/shop/?page=2", 200, "page=2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Response r = Get(port, c.target);
        EXPECT_EQ(r.status, c.status) << r.head;
        // For redirects only the Location is compared, and bodies only for plain 200 answers; the
        // 400 cases check the status alone.
        if (!c.location.empty()) {
            EXPECT_EQ(r.Header("Location"), c.location);
        } else if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// Methods spelled "get" or "Get" are not GET and get 501. A correct GET over HTTP/1.0 with no Host
// line gets 404 and does not stop the server.
TEST_F(SamplePackage, OnlyAGetThatNamesThisMachineStopsZuvo) {
    // Methods are case-sensitive, and the shutdown URL asks for a Host line
    // that names this machine, of HTTP/1.0 requests too.
    struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"get /Zuvo/Shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\n", 501},
        {"Get /Zuvo/Shutdown HTTP/1.0\r\nHost: 127.0.0.1\r\n", 501},
        {"GET /Zuvo/Shutdown HTTP/1.0\r\n", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto rs = Exchange(port, c.request + "Connection: close\r\n\r\n");
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].status, c.status) << rs[0].head;
    }
    // Still running and answering.
    EXPECT_EQ(Get(port, "/hello.html").status, 200);
    EXPECT_TRUE(zuvo.Running());
    const std::string log = e2e::ReadFile(pkg / "logs" / "zuvo.log");
    EXPECT_EQ(log.find("Executing Shutdown API"), std::string::npos) << log;
}

TEST_F(SamplePackage, HeadlessChromiumShowsTheDocumentationForTheFolder) {
    std::string chromium;
    // If both paths exist, the later one is used.
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (fs::exists(p)) chromium = p;
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/bootstrap installs it)";
    plat::SpawnRequest req;
    req.program = chromium;
    // Chromium asks for "/docs" and follows the redirect. That is why the log must show a request
    // for "/docs/", and why the printed DOM must hold that page's heading.
    req.argv = {chromium,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--disable-dev-shm-usage",
                "--no-first-run",
                "--user-data-dir=" + (base / "chromium").string(),
                "--dump-dom",
                "http://127.0.0.1:" + std::to_string(port) + "/docs"};
    // HOME and the profile folder sit under `base`, so TearDown removes whatever Chromium writes.
    std::vector<std::string> env = plat::CurrentEnvironment();
    env.push_back("HOME=" + (base / "chromium-home").string());
    req.env = env;
    plat::ChildRunResult run = plat::RunChild(req, "", 300s);
    ASSERT_EQ(run.startError, 0);
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_NE(run.output.find("<h1>Sample package</h1>"), std::string::npos) << run.output;
    const std::string log = e2e::ReadFile(pkg / "logs" / "zuvo.log");
    EXPECT_NE(log.find("Command GET /docs/ received"), std::string::npos) << log;
}

// Sends `raw` on a new connection and reads all the server sends until it
// closes the connection.
std::string RawExchange(int port, const std::string& raw) {
    int s = Connect(port);
    if (s < 0) return {};
    size_t sent = 0;
    while (sent < raw.size()) {
        const ssize_t n = ::send(s, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    bool ended = false;
    std::string data = ReadToEnd(s, e2e::kLongWait, ended);
    ::close(s);
    return data;
}

// name=value lines of a page's text.
std::map<std::string, std::string> Variables(const std::string& text) {
    std::map<std::string, std::string> vars;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

// A page sees every header the client sent (a blog's editor sends X-WP-Nonce
// and Origin) and the client's port; never a Proxy header as HTTP_PROXY, nor a
// header name with "_" posing as another.
TEST_F(SamplePackage, PhpSeesEveryRequestHeaderAndTheClientsPort) {
    e2e::WriteFile(pkg / "www" / "server.php",
                   "<?php header('Content-Type: text/plain');\n"
                   "foreach ($_SERVER as $k => $v) if (is_string($v)) echo $k, '=', $v, \"\\n\";\n");
    // The request repeats Accept, sends a Proxy header, and sends a header name written with
    // underscores, "X_Forwarded_For".
    auto rs = Exchange(port,
                       "GET /server.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-WP-Nonce: 8d1f0c\r\n"
                       "Origin: http://127.0.0.1\r\nProxy: http://evil.example:3128\r\nX_Forwarded_For: 6.6.6.6\r\n"
                       "X-Requested-With: XMLHttpRequest\r\nAccept: text/html\r\nAccept: */*\r\n\r\n");
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].status, 200) << rs[0].head << rs[0].body;
    auto vars = Variables(rs[0].body);
    EXPECT_EQ(vars["HTTP_X_WP_NONCE"], "8d1f0c");
    EXPECT_EQ(vars["HTTP_ORIGIN"], "http://127.0.0.1");
    EXPECT_EQ(vars["HTTP_X_REQUESTED_WITH"], "XMLHttpRequest");
    // The two Accept lines must reach PHP joined with ", " into one value.
    EXPECT_EQ(vars["HTTP_ACCEPT"], "text/html, */*");
    // A missing REMOTE_PORT reads as "" through the map's operator[], and atoi turns that into 0,
    // which fails this check.
    EXPECT_GT(std::atoi(vars["REMOTE_PORT"].c_str()), 0) << rs[0].body;
    EXPECT_NE(vars["REMOTE_PORT"], std::to_string(port));
    EXPECT_FALSE(vars.count("HTTP_PROXY")) << rs[0].body;
    // No variable name may contain FORWARDED and no value may contain that address, so the
    // underscore header must not reach PHP under any name.
    for (const auto& [name, value] : vars) {
        EXPECT_EQ(name.find("FORWARDED"), std::string::npos) << name;
        EXPECT_EQ(value.find("6.6.6.6"), std::string::npos) << name;
    }
}

// HEAD runs the page as GET does and sends the same header lines, no body.
TEST_F(SamplePackage, HeadOnAPhpPageHasTheHeaderOfGetAndNoBody) {
    e2e::WriteFile(pkg / "www" / "api.php",
                   "<?php header('Content-Type: application/json');\n"
                   "header('X-Method: ' . $_SERVER['REQUEST_METHOD']);\n"
                   "echo json_encode(['items' => [1, 2, 3]]);\n");
    Response get = Get(port, "/api.php");
    ASSERT_EQ(get.status, 200) << get.head;
    EXPECT_EQ(get.Header("Content-Type"), "application/json");
    EXPECT_EQ(get.Header("X-Method"), "GET");
    EXPECT_EQ(get.body, "{\"items\":[1,2,3]}");

    // The raw bytes are read here because TakeResponse, told the answer is to HEAD, would ignore
    // any body the server wrongly sent.
    const std::string raw = RawExchange(port, "HEAD /api.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    // The blank line must be the last thing sent: end + 4 covers the final CRLF CRLF.
    EXPECT_EQ(raw.size(), end + 4) << "a body after the header: " << raw;
    Response head;
    // The head is kept up to and including the last header's CRLF, so that Header can parse it.
    head.head = raw.substr(0, end + 2);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
    EXPECT_EQ(head.Header("X-Method"), "HEAD");
}

// The package as shipped sends a page's mail() to Zuvo's own SMTP server,
// which stores it.
TEST_F(SamplePackage, MailFromAPageIsStoredByZuvosSmtpServer) {
    // mail() is called three ways: with a From header, with no headers, and with a "-f" sender in
    // the extra parameters.
    if (!fs::exists("/usr/bin/msmtp")) GTEST_SKIP() << "msmtp is not installed (scripts/bootstrap installs it)";
    // With a From header; with none; with a sender given as "-f" (as mail
    // libraries of applications do).
    e2e::WriteFile(pkg / "www" / "mail.php",
                   "<?php header('Content-Type: text/plain');\n"
                   "$n = $_GET['n'];\n"
                   "$headers = $n == 1 ? 'From: site@example.com' : '';\n"
                   "$params = $n == 3 ? '-fapp@example.com' : '';\n"
                   "var_export(mail('someone@example.com', \"Greetings $n from the sample\", \"Line one\\nLine two\",\n"
                   "                $headers, $params));\n");
    // The store sits under the private TMPDIR, in the sample's own folder.
    const fs::path store = temp / "ZuvoSample" / "mail";
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Response r = Get(port, "/mail.php?n=" + std::to_string(n));
        ASSERT_EQ(r.status, 200) << r.head << r.body;
        EXPECT_EQ(r.body, "true");
        const std::string subject = "Greetings " + std::to_string(n) + " from the sample";
        std::string stored;
        // The message is stored after mail() returns, so the folder is polled until a file holding
        // this case's subject appears. The error_code overload of directory_iterator makes a
        // folder that does not exist yet yield no entries instead of throwing.
        EXPECT_TRUE(e2e::WaitFor(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(store, ec)) {
                    const std::string text = e2e::ReadFile(entry.path());
                    if (text.find(subject) != std::string::npos) {
                        stored = text;
                        return true;
                    }
                }
                return false;
            }))
            << "no stored message in " << store;
        EXPECT_NE(stored.find("Line two"), std::string::npos) << stored;
        EXPECT_NE(stored.find("someone@example.com"), std::string::npos) << stored;
    }
}

// Uploads are on: a file sent as multipart form data reaches $_FILES whole.
TEST_F(SamplePackage, MultipartUploadReachesFiles) {
    e2e::WriteFile(pkg / "www" / "upload.php",
                   "<?php header('Content-Type: application/octet-stream');\n"
                   "$f = $_FILES['f'] ?? null;\n"
                   "if (!$f) { echo 'no file'; exit; }\n"
                   "echo $f['error'], ' ', $f['name'], ' ', $f['size'], ' ', $_POST['note'] ?? '', \"\\n\";\n"
                   "readfile($f['tmp_name']);\n");
    std::string data;
    // A linear congruential sequence, where only the top byte of each value is kept, gives 300 KiB
    // of fixed, arbitrary bytes.
    uint32_t x = 12345;
    for (int i = 0; i < 300 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 24);
    }
    // A line that looks like a boundary delimiter but is not the real boundary must stay part of
    // the file. This makes the data 307200 + 22 = 307222 bytes.
    data += "\r\n--not-the-boundary\r\n";
    const std::string boundary = "----ZuvoE2EBoundary7MA4YWxkTrZu0gW";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" +
                             boundary +
                             "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"photo.bin\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             data + "\r\n--" + boundary + "--\r\n";
    auto rs = Exchange(port, "POST /upload.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: multipart/form-data; boundary=" +
                                 boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].status, 200) << rs[0].head;
    // PHP's error value 0 means the upload succeeded. The size reported must equal the bytes that
    // were sent.
    const std::string first = "0 photo.bin " + std::to_string(data.size()) + " hello\n";
    ASSERT_EQ(rs[0].body.substr(0, first.size()), first);
    // This uses == inside EXPECT_TRUE, so a mismatch does not print the whole binary body.
    EXPECT_TRUE(rs[0].body.substr(first.size()) == data) << "the file came back changed";
}

// Sessions work as shipped: kept in the user's private temporary folder.
TEST_F(SamplePackage, SessionsAreKeptInThePrivateTemporaryFolder) {
    e2e::WriteFile(pkg / "www" / "count.php",
                   "<?php session_start(); $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;\n"
                   "header('Content-Type: text/plain'); echo $_SESSION['n'];\n");
    // The first request has no cookie, so it starts a new session whose counter becomes 1.
    Response r = Get(port, "/count.php");
    ASSERT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "1");
    std::string cookie = r.Header("Set-Cookie");
    // Keeps only the "name=value" part of Set-Cookie and drops the attributes after the first ';'.
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_EQ(cookie.rfind("PHPSESSID=", 0), 0u) << r.head;
    auto rs = Exchange(port, "GET /count.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie +
                                 "\r\n\r\n");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "2");
    // substr(10) skips the 10 characters of "PHPSESSID=", leaving the session id that PHP uses in
    // the file name "sess_<id>".
    EXPECT_TRUE(fs::exists(temp / "ZuvoSample" / "sessions" / ("sess_" + cookie.substr(10))));
    // PHP's clean-up of old sessions looks only there, and can.
    e2e::WriteFile(pkg / "www" / "gc.php",
                   "<?php session_start(); header('Content-Type: text/plain');\n"
                   "echo session_gc() === false ? 'clean-up failed' : 'clean-up ran', ' in ', session_save_path();\n");
    // session_gc returns false when the clean-up fails. The page also prints the save path it
    // used, which must be the private sessions folder.
    Response gc = Get(port, "/gc.php");
    EXPECT_EQ(gc.body, "clean-up ran in " + (temp / "ZuvoSample" / "sessions").string()) << gc.head;
}

}  // namespace
