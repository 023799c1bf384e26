// The real Zuvo serving a copy of the sample package with php-cgi, from a
// folder whose path holds blanks and a non-ASCII character.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/Process.h"
#include "tests/e2e/common/ZuvoHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ReplaceLine(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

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
    timeval tv{15, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

struct Response {
    int status = 0;
    std::string head;  // status line and header lines
    std::string body;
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

// Splits one response off the front of `data`; false when it is not complete.
// `headOnly`: the answer to HEAD, which has no body whatever its length says.
bool TakeResponse(std::string& data, Response& r, bool headOnly, bool untilClose) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    r.head = data.substr(0, end + 2);
    r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
    size_t length = 0;
    const std::string cl = r.Header("Content-Length");
    if (headOnly) {
        length = 0;
    } else if (!cl.empty()) {
        length = std::stoul(cl);
    } else if (untilClose) {
        length = data.size() - end - 4;
    } else {
        return false;
    }
    if (data.size() < end + 4 + length) return false;
    r.body = data.substr(end + 4, length);
    data.erase(0, end + 4 + length);
    return true;
}

// Sends the raw request text(s) and reads `count` responses.
std::vector<Response> Exchange(int port, const std::string& raw, int count = 1, bool headOnly = false) {
    std::vector<Response> out;
    int s = Connect(port);
    if (s < 0) return out;
    size_t sent = 0;
    while (sent < raw.size()) {
        const ssize_t n = ::send(s, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char buf[65536];
    bool closed = false;
    while (static_cast<int>(out.size()) < count) {
        Response r;
        if (TakeResponse(data, r, headOnly, closed)) {
            out.push_back(std::move(r));
            continue;
        }
        if (closed) break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            continue;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return out;
}

Response Get(int port, const std::string& target, const std::string& method = "GET") {
    auto rs = Exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1,
                       method == "HEAD");
    return rs.empty() ? Response{} : rs[0];
}

Response Post(int port, const std::string& target, const std::string& body) {
    auto rs = Exchange(port, "POST " + target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    return rs.empty() ? Response{} : rs[0];
}

class SamplePackage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
        base = fs::temp_directory_path() / ("zuvo e2e é-" + std::to_string(::getpid()));
        fs::remove_all(base);
        pkg = base / "My Site (copy)";
        fs::create_directories(pkg);
        fs::copy(ZUVO_SAMPLE_DIR, pkg, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy_file(ZUVO_BIN, pkg / "Zuvo");
        fs::create_directories(pkg / "logs");

        port = e2e::FreePort();
        std::string ini = e2e::ReadFile(pkg / "http.ini");
        ReplaceLine(ini, "Port=8080", "Port=" + std::to_string(port));
        ReplaceLine(ini, "AllowMultipleInstance=0", "AllowMultipleInstance=1");
        ReplaceLine(ini, "LogLevel=1", "LogLevel=2");
        ReplaceLine(ini, "DestinationDir=##TEMP##\\ZuvoSample\\sqlite", "DestinationDir=" + (base / "data").string());
        e2e::WriteFile(pkg / "http.ini", ini);

        plat::SpawnRequest req;
        req.program = (pkg / "Zuvo").string();
        std::vector<std::string> env = plat::CurrentEnvironment();
        env.push_back("QT_QPA_PLATFORM=offscreen");
        req.env = env;
        req.workDir = base.string();
        req.fdActions = {plat::FdAction::Open(0, "/dev/null", O_RDONLY),
                         plat::FdAction::Open(1, (base / "zuvo.out").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         plat::FdAction::Dup(1, 2)};
        zuvo = plat::Spawn(req);

        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            int s = Connect(port);
            if (s >= 0) {
                ::close(s);
                return;
            }
            if (!zuvo.Running()) break;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "Zuvo did not start listening on port " << port << "\n" << Diagnostics();
    }

    void TearDown() override {
        if (zuvo.Valid() && zuvo.Running()) zuvo.Terminate(3000ms);
        if (HasFailure()) std::cerr << Diagnostics();
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    std::string Diagnostics() {
        return "--- output:\n" + e2e::ReadFile(base / "zuvo.out") + "--- log:\n" + e2e::ReadFile(pkg / "logs" / "zuvo.log");
    }

    fs::path base, pkg;
    int port = 0;
    plat::Process zuvo;
};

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
    auto both = Exchange(port, get + get, 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].status, 200);
    EXPECT_EQ(both[1].body, both[0].body);

    // default documents: the root runs index.php (the guest book on the copied database)
    r = Get(port, "/");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_NE(r.body.find("Welcome to the sample site"), std::string::npos) << r.body;
    r = Get(port, "/docs");
    EXPECT_EQ(r.status, 300);
    EXPECT_EQ(r.Header("Location"), "/docs/");
    r = Get(port, "/docs/");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<h1>Sample package</h1>"), std::string::npos);

    // PHP GET and POST
    r = Get(port, "/hello.php?a=1&b=x%20y");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("method=GET\nget:a=1\nget:b=x y\n"), std::string::npos) << r.body;
    r = Post(port, "/hello.php", "c=3&d=%C3%A9");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("method=POST\npost:c=3\npost:d=\xC3\xA9\n"), std::string::npos) << r.body;

    // path info after the script's name
    r = Get(port, "/hello.php/extra/info?a=2");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("method=GET\nget:a=2\n"), std::string::npos) << r.body;

    // HEAD answers the file's length and runs no script
    r = Get(port, "/hello.php", "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(fs::file_size(pkg / "www" / "hello.php")));

    // a POST that writes the database and answers with a redirect
    r = Post(port, "/index.php", "name=E2E+Tester&message=Hello+%3Cworld%3E");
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
    for (const char* escape : {"/../http.ini", "/%2e%2e/http.ini", "/..%5chttp.ini", "/%2E%2E%2Fhttp.ini"}) {
        r = Get(port, escape);
        EXPECT_EQ(r.status, 403) << escape;
        EXPECT_EQ(r.body.find("[WebServer]"), std::string::npos);
    }

    // the shutdown URL from this machine ends the program
    r = Get(port, "/Zuvo/Shutdown?now=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("ZuvoPro is shutting down."), std::string::npos);
    EXPECT_TRUE(zuvo.Wait(15000ms)) << "Zuvo still runs after the shutdown URL";

    const std::string log = e2e::ReadFile(pkg / "logs" / "zuvo.log");
    EXPECT_NE(log.find("127.0.0.1 Executing Shutdown API"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1 Serving static file: " + (pkg / "www" / "hello.html").string()), std::string::npos);
}

}  // namespace
