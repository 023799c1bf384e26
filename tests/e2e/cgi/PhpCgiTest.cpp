// The CGI runner driving the real php-cgi behind a real server: parameters
// reach PHP and a redirect does not leave the client waiting.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "server/http/idCGIRunner.h"
#include "tests/http/runners/RunnerTestServer.h"

using namespace zuvo;
using runnertest::Parse;

namespace {

std::string FindPhpCgi() {
    for (const char* p : {"/usr/bin/php-cgi8.2", "/usr/bin/php-cgi"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

class PhpCgiTest : public ::testing::Test {
protected:
    void SetUp() override {
        php = FindPhpCgi();
        if (php.empty()) GTEST_SKIP() << "php-cgi is not installed";
        char tmpl[] = "/tmp/zuvo-e2e-cgi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // Packages live in folders like this one.
        std::string site = base + "/My Site (\xC3\xA9)";
        root = site + "/www";
        iniDir = site + "/php/";
        ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(iniDir.c_str(), 0755), 0);
        // The settings PHP reads come from the folder the call names as PHPRC.
        std::ofstream(iniDir + "php.ini") << "memory_limit=77M\ndisplay_errors=1\n";
        std::ofstream(root + "/t.php")
            << "<?php header('Content-Type: text/plain');\n"
               "echo 'get=', json_encode($_GET), \"\\n\";\n"
               "echo 'post=', json_encode($_POST), \"\\n\";\n"
               "echo 'method=', $_SERVER['REQUEST_METHOD'], \"\\n\";\n"
               "echo 'ini=', ini_get('memory_limit'), \"\\n\";\n";
        std::ofstream(root + "/r.php") << "<?php header('Location: /next.php'); exit;\n";
        std::ofstream(root + "/s.php") << "<?php http_response_code((int)$_GET['s']); echo 'body';\n";

        runner.SetServer(&srv.server);
        runner.TimeOut = 60000;
        srv.handler = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            std::string script = root + rq.DocumentPath;
            runner.RunCGI({{php, script}, php + " " + script, script}, t, rq, rs, root, "", iniDir);
        };
    }
    void TearDown() override {
        if (base.empty()) return;
        std::string cmd = "rm -rf '" + base + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    runnertest::TestServer srv;
    TidCGIRunner runner;
    std::string php, base, root, iniDir;
};

TEST_F(PhpCgiTest, ParametersReachPHP) {
    struct Case {
        std::string request, body;
    } cases[] = {
        {"GET /t.php?a=1&b=x+y HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "get={\"a\":\"1\",\"b\":\"x y\"}\npost=[]\nmethod=GET\nini=77M\n"},
        {"POST /t.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 11\r\n\r\nc=3&d=q%21r",
         "get=[]\npost={\"c\":\"3\",\"d\":\"q!r\"}\nmethod=POST\nini=77M\n"},
        {"POST /t.php?a=1 HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\n\r\nb=2",
         "get={\"a\":\"1\"}\npost={\"b\":\"2\"}\nmethod=POST\nini=77M\n"},
    };
    for (const Case& c : cases) {
        auto r = Parse(srv.Exchange(c.request));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.request;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain;charset=UTF-8") << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }
}

TEST_F(PhpCgiTest, RedirectDoesNotHangTheClient) {
    srv.server.SetActive(false);
    srv.server.KeepAlive = true;  // even a client asking to keep the connection
    srv.server.SetActive(true);
    srv.port = srv.server.Bindings[0].Port;

    httptest::RawClient c(srv.port);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /r.php HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n");
    // The answer says where it ends (by its length, or by chunks should the
    // page outlast the runner's hold on a busy machine), so the client needs
    // no close to see it.
    const httptest::WireAnswer r = c.ReadAnswer();
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(r.Header("Location"), "/next.php");
    EXPECT_TRUE(r.Header("Content-Length") == "0" || r.chunked) << r.head;
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(r.body, "");
}

TEST_F(PhpCgiTest, StatusesAPageSetsAndTheConnectionAfterThem) {
    // A page's status is the answer's; an interim one cannot be, as the client
    // would wait for a final answer after it. The connection serves the next
    // request either way.
    srv.server.SetActive(false);
    srv.server.KeepAlive = true;
    srv.server.SetActive(true);
    srv.port = srv.server.Bindings[0].Port;
    struct Case {
        int status;
        std::string statusLine, body;
    } cases[] = {
        {100, "HTTP/1.1 502 Bad Gateway", "<HTML><BODY><B>502 Bad Gateway</B></BODY></HTML>"},
        {103, "HTTP/1.1 502 Bad Gateway", "<HTML><BODY><B>502 Bad Gateway</B></BODY></HTML>"},
        {204, "HTTP/1.1 204 No Content", ""},
        {304, "HTTP/1.1 304 Not Modified", ""},
        {404, "HTTP/1.1 404 Not Found", "body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        httptest::RawClient client(srv.port);
        ASSERT_TRUE(client.Ok());
        client.Send("GET /s.php?s=" + std::to_string(c.status) + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
                    "GET /t.php HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        const httptest::WireAnswer first = client.ReadAnswer();
        EXPECT_EQ(first.StatusLine(), c.statusLine);
        EXPECT_EQ(first.body, c.body);
        const httptest::WireAnswer next = client.ReadAnswer();
        EXPECT_EQ(next.StatusLine(), "HTTP/1.1 200 OK") << first.wire << next.wire;
        EXPECT_EQ(next.body.substr(0, 7), "get=[]\n");
    }
}

}  // namespace
