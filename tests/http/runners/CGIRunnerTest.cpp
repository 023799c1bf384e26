// The CGI runner with small generated shell programs behind a real server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/http/idCGIRunner.h"
#include "server/http/idRunnerText.h"
#include "tests/http/runners/RunnerTestServer.h"
#include "tests/common/WaitFor.h"

using namespace zuvo;
using runnertest::Parse;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A process that is gone or only a zombie (nobody of ours holds it running).
bool ProcessGone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    if (!f) return true;
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The body of a chunked answer, or nothing when the chunks are malformed or
// the last one is missing.
std::optional<std::string> Dechunk(const std::string& raw) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) return std::nullopt;
        const std::string sizeText = raw.substr(pos, eol - pos);
        if (sizeText.empty() || sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        size_t n = std::stoul(sizeText, nullptr, 16);
        pos = eol + 2;
        if (n == 0) return raw.compare(pos, std::string::npos, "\r\n") == 0 ? std::optional(out) : std::nullopt;
        if (pos + n + 2 > raw.size() || raw.compare(pos + n, 2, "\r\n") != 0) return std::nullopt;
        out.append(raw, pos, n);
        pos += n + 2;
    }
}

std::map<std::string, std::string> EnvOf(const std::string& body) {
    std::map<std::string, std::string> env;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

class CGIRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-cgi-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        runner.SetServer(&srv.server);
        runner.TimeOut = 10000;
        runner.BeforeExecute = [this](TidCGIRunner&) { ++before; };
        runner.AfterExecute = [this](TidCGIRunner&) { ++after; };
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string Script(const std::string& name, const std::string& body) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    // Every request runs `argv` for the script /site/www/x.php, with the path
    // info "/extra".
    void Route(std::vector<std::string> argv, std::string phpIni = "/opt/php/") {
        TCGICommand cmd{argv, argv.empty() ? std::string() : argv[0] + " /site/www/x.php", "/site/www/x.php"};
        srv.handler = [this, cmd, phpIni](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            runner.RunCGI(cmd, t, rq, rs, dir + "/www", "/extra", phpIni);
        };
    }

    std::string EnvScript() { return Script("env.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec env\n"); }

    runnertest::TestServer srv;
    TidCGIRunner runner;
    std::string dir;
    std::atomic<int> before{0}, after{0};
};

TEST_F(CGIRunnerTest, EnvironmentOfAGetRequest) {
    setenv("ZUVO_SERVER_ONLY", "secret", 1);
    runner.CustomEnvList.SetValue("ZUVO_TEMP", "/tmp/z");
    runner.CustomEnvList.SetValue("ZUVO_DATA", "d");
    runner.CustomEnvList.SetValue("ZUVO_EMPTY", "");  // set to nothing: no line
    runner.ServerAdmin = "root@site";
    Route({EnvScript()});
    std::string port = std::to_string(srv.port);
    auto r = Parse(srv.Exchange("GET /x.php?a=1 HTTP/1.1\r\nHost: site:" + port +
                                "\r\nCache-Control: no-cache\r\nUser-Agent: ua/1\r\nCookie: c=1\r\n"
                                "Accept: */*\r\nX-Other: 1\r\nIf-Modified-Since: yesterday\r\n\r\n"));
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    auto env = EnvOf(r.body);

    const std::map<std::string, std::string> want = {
        {"SERVER_SOFTWARE", "ZuvoTest/1.0"},
        {"CONTENT_TYPE", ""},
        {"URL", "/x.php"},
        {"PHPRC", "/opt/php/"},
        {"REDIRECT_STATUS", "200"},
        {"HTTP_REDIRECT_STATUS", "200"},
        {"CONTENT_LENGTH", ""},
        {"SERVER_NAME", "site"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_PORT", port},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", "GET"},
        {"SCRIPT_NAME", "/x.php"},
        {"QUERY_STRING", "a=1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_HOST", "127.0.0.1"},
        {"PATH", getenv("PATH")},
        {"PATH_INFO", "/extra"},
        {"REQUEST_URI", "/x.php?a=1"},
        {"PATH_TRANSLATED", dir + "/www/extra"},
        {"SCRIPT_FILENAME", "/site/www/x.php"},
        {"HTTP_CACHE_CONTROL", "no-cache"},
        {"HTTP_ACCEPT", "*/*"},
        {"HTTP_HOST", "site:" + port},
        {"HTTP_IF_MODIFIED_SINCE", "yesterday"},
        {"HTTP_USER_AGENT", "ua/1"},
        {"HTTP_COOKIE", "c=1"},
        {"HTTP_X_OTHER", "1"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"DOCUMENT_ROOT", dir + "/www"},
        {"SERVER_ADMIN", "root@site"},
        {"ZUVO_TEMP", "/tmp/z"},
        {"ZUVO_DATA", "d"},
    };
    for (const auto& [name, value] : want) {
        ASSERT_TRUE(env.count(name)) << name;
        EXPECT_EQ(env[name], value) << name;
    }
    // The client's own port.
    ASSERT_TRUE(env.count("REMOTE_PORT"));
    EXPECT_GT(std::atoi(env["REMOTE_PORT"].c_str()), 0) << env["REMOTE_PORT"];
    EXPECT_NE(env["REMOTE_PORT"], port);
    // Nothing of the server's own environment but the four named variables, no
    // header the client did not send, no custom name set to nothing.
    for (const char* name : {"HTTP_REFERER", "HTTP_AUTHORIZATION", "HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH",
                             "HTTP_DATE", "HTTP_FROM", "HTTP_CONNECTION", "HTTP_ACCEPT_LANGUAGE"})
        EXPECT_FALSE(env.count(name)) << name;
    EXPECT_FALSE(env.count("ZUVO_SERVER_ONLY"));
    EXPECT_FALSE(env.count("ZUVO_EMPTY"));
    EXPECT_FALSE(env.count("HOME"));
    for (const auto& [name, value] : env) {
        bool known = want.count(name) || name == "PWD" || name == "SystemRoot" || name == "COMSPEC" ||
                     name == "REMOTE_PORT" ||
                     name == "WINDIR" || plat::UpperCase(name).rfind("HTTP_", 0) == 0;
        EXPECT_TRUE(known) << "unexpected variable " << name;
    }
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
}

// What a program learns of its own URL and of the headers: SCRIPT_NAME is the
// script's URL path, PATH_INFO what followed it, PATH_TRANSLATED the root and
// the path info, REQUEST_URI the target as sent; HTTP_* only for sent headers.
TEST_F(CGIRunnerTest, ScriptPathInfoRequestUriAndSentHeaders) {
    std::string env = EnvScript();
    // As the dispatch does: the script ends at ".php"; a folder runs index.php.
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        std::string pathInfo;
        const size_t php = rq.DocumentPath.find(".php/");
        if (php != std::string::npos) {
            pathInfo = rq.DocumentPath.substr(php + 4);
            rq.DocumentPath.resize(php + 4);
        } else if (!rq.DocumentPath.empty() && rq.DocumentPath.back() == '/') {
            rq.DocumentPath += "index.php";
        }
        runner.RunCGI({{env}, env, dir + "/www" + rq.DocumentPath}, t, rq, rs, dir + "/www", pathInfo, "");
    };
    const std::string www = dir + "/www";
    const char* absent = nullptr;
    struct Case {
        std::string request;
        std::map<std::string, const char*> vars;  // nullptr: must not be there
    } cases[] = {
        {"GET /p.php HTTP/1.1\r\nHost: h\r\n\r\n",
         {{"SCRIPT_NAME", "/p.php"}, {"REDIRECT_URL", "/p.php"}, {"PATH_INFO", absent}, {"PATH_TRANSLATED", absent},
          {"REQUEST_URI", "/p.php"},
          {"HTTP_REFERER", absent}, {"HTTP_AUTHORIZATION", absent}, {"HTTP_COOKIE", absent},
          {"HTTP_USER_AGENT", absent}, {"HTTP_HOST", "h"}}},
        {"GET /p.php/a/b?q=1 HTTP/1.1\r\n\r\n",
         {{"SCRIPT_NAME", "/p.php"}, {"PATH_INFO", "/a/b"}, {"REQUEST_URI", "/p.php/a/b?q=1"},
          {"QUERY_STRING", "q=1"}, {"HTTP_HOST", absent}, {"REDIRECT_URL", absent}, {"REDIRECT_STATUS", "200"}}},
        {"GET /dir/?q=1 HTTP/1.1\r\n\r\n",
         {{"SCRIPT_NAME", "/dir/index.php"}, {"PATH_INFO", absent}, {"REQUEST_URI", "/dir/?q=1"}}},
        // not decoded, blanks and all
        {"GET /a%20b/p.php/x%2Fy?q=%41+b HTTP/1.1\r\n\r\n",
         {{"SCRIPT_NAME", "/a b/p.php"}, {"PATH_INFO", "/x/y"}, {"REQUEST_URI", "/a%20b/p.php/x%2Fy?q=%41+b"}}},
        // an absolute target: its path and query
        {"GET http://site:81/p.php/i?q=2 HTTP/1.1\r\n\r\n",
         {{"REQUEST_URI", "/p.php/i?q=2"}, {"PATH_INFO", "/i"}, {"SCRIPT_NAME", "/p.php"}}},
        {"GET http://site?q=3 HTTP/1.1\r\n\r\n", {{"REQUEST_URI", "/?q=3"}}},
        // a POST's REQUEST_URI is the target too, not the body; the body's
        // type and length are CONTENT_TYPE and CONTENT_LENGTH alone
        {"POST /p.php?q=1 HTTP/1.1\r\nContent-Length: 3\r\nContent-Type: text/x\r\n\r\nb=2",
         {{"REQUEST_URI", "/p.php?q=1"}, {"HTTP_CONTENT_LENGTH", absent}, {"CONTENT_LENGTH", "3"},
          {"HTTP_CONTENT_TYPE", absent}, {"CONTENT_TYPE", "text/x"}}},
        // a header sent empty is sent; the three tries find the dashed name
        {"GET /p.php HTTP/1.1\r\nReferer: \r\nCache-Control: max-age=0\r\nAuthorization: Basic eDp5\r\n"
         "Accept-Language: de\r\nCookie: a=1\r\nUser-Agent: u\r\n\r\n",
         {{"HTTP_REFERER", ""}, {"HTTP_CACHE_CONTROL", "max-age=0"}, {"HTTP_AUTHORIZATION", "Basic eDp5"},
          {"HTTP_ACCEPT_LANGUAGE", "de"}, {"HTTP_COOKIE", "a=1"}, {"HTTP_USER_AGENT", "u"},
          {"HTTP_DATE", absent}, {"CONTENT_TYPE", ""}, {"CONTENT_LENGTH", ""}}},
    };
    for (const Case& c : cases) {
        auto got = EnvOf(Parse(srv.Exchange(c.request)).body);
        for (const auto& [name, value] : c.vars) {
            if (!value) {
                EXPECT_FALSE(got.count(name)) << c.request << name << "=" << got[name];
                continue;
            }
            ASSERT_TRUE(got.count(name)) << c.request << name;
            EXPECT_EQ(got[name], value) << c.request << name;
        }
        if (got.count("PATH_INFO")) {
            EXPECT_EQ(got["PATH_TRANSLATED"], www + got["PATH_INFO"]) << c.request;
        }
        EXPECT_EQ(got["SCRIPT_FILENAME"], www + got["SCRIPT_NAME"]) << c.request;
    }
}

// Every header the client sent becomes HTTP_ and its name, except those that
// could pose as something else.
TEST(CGIHeaderVariables, Table) {
    TIdHeaderList headers(0);
    for (const char* line : {
             "Host: site",
             "X-WP-Nonce: 4f1c2e",
             "Origin: http://site",
             "accept: text/html",
             "Cookie: a=1",
             "Proxy: http://evil:3128",      // would become the program's HTTP_PROXY
             "PROXY: http://evil:3128",
             "X_Forwarded_For: 6.6.6.6",     // would pose as X-Forwarded-For
             "X-Forwarded-For: 10.0.0.1",
             "Content-Type: text/plain",     // CONTENT_TYPE carries it
             "Content-Length: 3",            // CONTENT_LENGTH carries it
             "Accept: */*",                  // repeated: joined with ", "
             "Weird.Name: x",
             "Na me: x",
             "\xC3\x9C: x",
             ": no name",
             "cookie: b=2",                  // cookies are joined with "; "
             "If-None-Match: \"abc\"",
             "X-Empty: ",
             "X-Folded: first",
             " second",
             "X-1: digits",
             "Proxy-Authorization: Basic eDp5",
         })
        headers.Add(line);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"HTTP_HOST", "site"},
        {"HTTP_X_WP_NONCE", "4f1c2e"},
        {"HTTP_ORIGIN", "http://site"},
        {"HTTP_ACCEPT", "text/html, */*"},
        {"HTTP_COOKIE", "a=1; b=2"},
        {"HTTP_X_FORWARDED_FOR", "10.0.0.1"},
        {"HTTP_IF_NONE_MATCH", "\"abc\""},
        {"HTTP_X_EMPTY", ""},
        {"HTTP_X_FOLDED", "first second"},
        {"HTTP_X_1", "digits"},
        {"HTTP_PROXY_AUTHORIZATION", "Basic eDp5"},
    };
    EXPECT_EQ(RequestHeaderVariables(headers), want);
}

// In the program's environment the headers come as above, and none of them
// replaces a variable the server sets itself.
TEST_F(CGIRunnerTest, EveryHeaderReachesTheProgramButNoneReplacesTheServersOwn) {
    Route({EnvScript()});
    auto r = Parse(srv.Exchange("GET /x.php HTTP/1.1\r\nHost: h\r\nX-WP-Nonce: n1\r\nOrigin: http://h\r\n"
                                "Redirect-Status: 500\r\nProxy: http://evil\r\nX_Forwarded_For: 6.6.6.6\r\n"
                                "X-Requested-With: XMLHttpRequest\r\nX-Requested-With: again\r\n"
                                "Authorization: Bearer t0k.en\r\n\r\n"));
    ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    auto env = EnvOf(r.body);
    EXPECT_EQ(env["HTTP_X_WP_NONCE"], "n1");
    EXPECT_EQ(env["HTTP_ORIGIN"], "http://h");
    EXPECT_EQ(env["HTTP_X_REQUESTED_WITH"], "XMLHttpRequest, again");
    EXPECT_EQ(env["HTTP_AUTHORIZATION"], "Bearer t0k.en");  // a scheme the server does not know
    EXPECT_FALSE(env.count("HTTP_PROXY"));
    EXPECT_FALSE(env.count("HTTP_X_FORWARDED_FOR"));
    for (const auto& [name, value] : env) EXPECT_EQ(value.find("6.6.6.6"), std::string::npos) << name;
    // The server's HTTP_REDIRECT_STATUS, once.
    size_t lines = 0;
    for (size_t at = r.body.find("HTTP_REDIRECT_STATUS="); at != std::string::npos;
         at = r.body.find("HTTP_REDIRECT_STATUS=", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(env["HTTP_REDIRECT_STATUS"], "200");
}

TEST_F(CGIRunnerTest, PostRequestsAndStandardInput) {
    std::string cat = Script("cat.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\necho \"Q=$QUERY_STRING\"\n"
                                       "echo \"L=$CONTENT_LENGTH\"\necho \"U=$REQUEST_URI\"\nprintf 'IN='\ncat\n");
    struct Case {
        const char* request;
        const char* body;
    } cases[] = {
        {"POST /x.php?a=1 HTTP/1.1\r\nContent-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\nb=2",
         "Q=a=1\nL=3\nU=/x.php?a=1\nIN=b=2"},
        {"POST /x.php HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", "Q=\nL=3\nU=/x.php\nIN=b=2"},
        // the query is the URL's, and the input the body alone, whatever the method
        {"GET /x.php?a=1 HTTP/1.1\r\n\r\n", "Q=a=1\nL=\nU=/x.php?a=1\nIN="},
        {"GET /x.php HTTP/1.1\r\n\r\n", "Q=\nL=\nU=/x.php\nIN="},
        {"GET /x.php?q=1 HTTP/1.1\r\nContent-Length: 7\r\n\r\nz=9&y=8", "Q=q=1\nL=7\nU=/x.php?q=1\nIN=z=9&y=8"},
        {"GET /x.php?user=guest HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\na\r\nuser=admin\r\n0\r\n\r\n",
         "Q=user=guest\nL=10\nU=/x.php?user=guest\nIN=user=admin"},
        {"DELETE /x.php?id=4 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", "Q=id=4\nL=3\nU=/x.php?id=4\nIN=b=2"},
    };
    Route({cat});
    for (const Case& c : cases) {
        auto r = Parse(srv.Exchange(c.request));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }

    // A body beyond what the engine holds in memory reaches the input whole,
    // for a GET as for a POST, and never the query.
    const std::string big = [] {
        std::string b(3 * 1024 * 1024 + 5, '\0');
        uint32_t x = 7;
        for (char& ch : b) {
            x = x * 1103515245u + 12345u;
            ch = static_cast<char>(x >> 24);
        }
        return b;
    }();
    for (const char* method : {"GET", "POST"}) {
        auto r = Parse(srv.Exchange(std::string(method) + " /x.php?q=1 HTTP/1.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 30000));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << method;
        const std::string& text = r.body;
        const std::string head = "Q=q=1\nL=" + std::to_string(big.size()) + "\nU=/x.php?q=1\nIN=";
        EXPECT_EQ(text.substr(0, head.size()), head) << method;
        EXPECT_TRUE(text.size() >= head.size() && text.compare(head.size(), std::string::npos, big) == 0)
            << method << ": the input came through changed (" << text.size() - head.size() << " bytes)";
    }
}

TEST_F(CGIRunnerTest, ServerNameAndPHPEntries) {
    Route({EnvScript()});
    std::string port = std::to_string(srv.port);
    std::string other = std::to_string(srv.port + 1);
    // The server name never carries a port, whichever port the client named.
    struct Case {
        std::string head, serverName;
    } cases[] = {{"Host: site:" + port, "site"},
                 {"Host: site", "site"},
                 {"Host: site:" + other, "site"},
                 {"Host: SITE:" + port + ":" + port, "SITE"},
                 {"Host: [::1]:" + other, "[::1]"},
                 {"Host: [::1]", "[::1]"},
                 {"X-None: 1", "127.0.0.1"}};
    for (const Case& c : cases) {
        auto env = EnvOf(Parse(srv.Exchange("GET / HTTP/1.1\r\n" + c.head + "\r\n\r\n")).body);
        EXPECT_EQ(env["SERVER_NAME"], c.serverName) << c.head;
    }
    // The host of an absolute target wins, in the server name and in HTTP_HOST.
    auto absolute =
        EnvOf(Parse(srv.Exchange("GET http://target.example:8443/ HTTP/1.1\r\nHost: site\r\n\r\n")).body);
    EXPECT_EQ(absolute["SERVER_NAME"], "target.example");
    EXPECT_EQ(absolute["HTTP_HOST"], "target.example:8443");

    // A stand-alone program still gets the PHP entries, with an empty PHPRC.
    Route({EnvScript()}, "");
    auto env = EnvOf(Parse(srv.Exchange("GET /prog.cgi HTTP/1.1\r\n\r\n")).body);
    ASSERT_TRUE(env.count("PHPRC"));
    EXPECT_EQ(env["PHPRC"], "");
    EXPECT_EQ(env["REDIRECT_STATUS"], "200");

    runner.PHPSupport = false;
    runner.SetServer(nullptr);
    env = EnvOf(Parse(srv.Exchange("GET /prog.cgi HTTP/1.1\r\n\r\n")).body);
    for (const char* name : {"PHPRC", "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "REDIRECT_URL", "SERVER_SOFTWARE"})
        EXPECT_FALSE(env.count(name)) << name;
    EXPECT_EQ(env["GATEWAY_INTERFACE"], "CGI/1.1");
}

TEST(CGIOutputParse, Table) {
    struct Case {
        std::string output;
        bool hasHeader;
        std::string contentType;
        int status;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        // a Location without a Status is a 302; the line is sent as written
        {"Location: /next.php\r\n\r\n", true, "", 302, {"Location: /next.php"}, ""},
        // a Status line sets the status and is not sent; with a Location it stays
        {"Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope", true, "text/plain", 404, {}, "nope"},
        {"Status: 301 Moved Permanently\r\nLocation: /a\r\n\r\n", true, "", 301, {"Location: /a"}, ""},
        {"Location: /a\r\nStatus: 303 See Other\r\n\r\n", true, "", 303, {"Location: /a"}, ""},
        {"Status: 307 Temporary Redirect\nLocation: /a\n\n", true, "", 307, {"Location: /a"}, ""},
        {"Status: 308\r\nLocation: /a\r\n\r\n", true, "", 308, {"Location: /a"}, ""},
        {"Status: 201 Created\r\nLocation: /items/7\r\nContent-type: application/json\r\n\r\n{}", true,
         "application/json", 201, {"Location: /items/7"}, "{}"},
        {"Status: 200 OK\r\nLocation: /a\r\n\r\nstill here", true, "", 200, {"Location: /a"}, "still here"},
        // no header block at all
        {"hello", false, "", 200, {}, ""},
        {"", false, "", 200, {}, ""},
        {"Content-Type: text/plain\r\n", false, "", 200, {}, ""},
        // LF line ends, CR LF line ends, or both mixed: the first empty line ends the block
        {"Content-Type: text/plain\n\nbody\r\n\r\nmore", true, "text/plain", 200, {}, "body\r\n\r\nmore"},
        {"Content-Type: text/plain\r\n\r\nbody\n\nmore", true, "text/plain", 200, {}, "body\n\nmore"},
        {"X-A: 1\r\nContent-Type: text/plain\n\r\nbody", true, "text/plain", 200, {"X-A: 1"}, "body"},
        {"\nbare", true, "", 200, {}, "bare"},
        // no blank after the colon, or several
        {"Content-Type:text/plain\r\nStatus:404\r\nX-B:2\r\n\r\nb", true, "text/plain", 404, {"X-B:2"}, "b"},
        {"content-type:   text/plain  \nLocation:/x\n\nb", true, "text/plain", 302, {"Location:/x"}, "b"},
        {"Status: abc\r\nX-A: 1\r\nstatus:304\r\n\r\n", true, "", 200, {"X-A: 1"}, ""},
        {"Content-Type: a/b\r\nContent-Type: c/d\r\n\r\n", true, "a/b", 200, {"Content-Type: c/d"}, ""},
        // the server frames the body: the program's length and coding go
        {"Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\nX-B: 2\r\n\r\n5\r\nhello", true, "text/plain", 200,
         {"X-B: 2"}, "5\r\nhello"},
        {"Content-Length: 5\r\ncontent-length: 3\r\nX-C: 3\r\n\r\nab", true, "", 200, {"X-C: 3"}, "ab"},
        {"Location: \r\n\r\n", true, "", 200, {"Location: "}, ""},
        // a line without a colon says nothing a client could read
        {"garbage line\r\nX-D: 4\r\n\r\n", true, "", 200, {"X-D: 4"}, ""},
        {"Content-Type: a/b\r\n\r\n" + std::string("x\0y\r\n\r\nz", 8), true, "a/b", 200, {},
         std::string("x\0y\r\n\r\nz", 8)},
    };
    for (const Case& c : cases) {
        TCGIParsedOutput p = ParseCGIOutput(c.output);
        EXPECT_EQ(p.HasHeader, c.hasHeader) << c.output;
        EXPECT_EQ(p.ContentType, c.contentType) << c.output;
        EXPECT_EQ(p.Status, c.status) << c.output;
        EXPECT_EQ(p.CustomHeaders, c.headers) << c.output;
        EXPECT_EQ(p.Body, c.body) << c.output;
    }
    EXPECT_EQ(ParseCGIOutput("Status: 307 Temporary Redirect\r\n\r\n").Reason, "Temporary Redirect");
    EXPECT_EQ(ParseCGIOutput("Content-Length: 12\r\n\r\n").ContentLength, 12);
}

TEST_F(CGIRunnerTest, AnswersOnTheWire) {
    struct Case {
        std::string printf;  // printf format text of the program's output
        std::string statusLine;
        std::vector<std::string> lines;    // header lines that must be there
        std::vector<std::string> absent;   // header names that must not
        std::string body;
    } cases[] = {
        // an empty body is sent as one, with its length
        {"Location: /next.php\\r\\n\\r\\n", "HTTP/1.1 302 Moved Temporarily",
         {"Location: /next.php", "Content-Length: 0"}, {}, ""},
        {"Status: 301 Moved Permanently\\r\\nLocation: /c\\r\\n\\r\\n", "HTTP/1.1 301 Moved Permanently",
         {"Location: /c"}, {"Status"}, ""},
        // a code the server's table lacks keeps the program's own words
        {"Status: 308 Permanent Redirect\\nLocation: /c\\n\\n", "HTTP/1.1 308 Permanent Redirect", {"Location: /c"},
         {"Status"}, ""},
        {"Content-Type: text/plain\\r\\n\\r\\n", "HTTP/1.1 200 OK", {"Content-Length: 0"}, {}, ""},
        {"Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone", "HTTP/1.1 404 Not Found",
         {"Content-Type: text/plain", "Connection: close", "Content-Length: 4"}, {"Status"}, "gone"},
        // a script's 304: no body, no length, not the engine's page
        {"Status: 304 Not Modified\\r\\nETag: W/x1\\r\\n\\r\\n", "HTTP/1.1 304 Not Modified", {"ETag: W/x1"},
         {"Status", "Content-Length"}, ""},
        {"Status: 204 No Content\\r\\nContent-Length: 0\\r\\n\\r\\n", "HTTP/1.1 204 No Content", {},
         {"Status", "Content-Length"}, ""},
        {"Content-Type:text/plain\\n\\nbody", "HTTP/1.1 200 OK", {"Content-Type: text/plain"}, {}, "body"},
        {"Content-Type: text/plain\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nraw", "HTTP/1.1 200 OK",
         {"Content-Length: 3"}, {"Transfer-Encoding"}, "raw"},
        {"Content-Type: application/octet-stream\\r\\n\\r\\na\\000b", "HTTP/1.1 200 OK", {"Content-Length: 3"}, {},
         std::string("a\0b", 3)},
    };
    // The programs end at once: a hold that no busy machine outlasts keeps the
    // answers whole, with the lengths these cases look for.
    runner.HoldMs = 60000;
    for (const Case& c : cases) {
        Route({Script("out.sh", "printf '" + c.printf + "'\n")});
        std::string raw = srv.Exchange("GET /p HTTP/1.1\r\n\r\n");
        auto r = Parse(raw);
        EXPECT_EQ(r.statusLine, c.statusLine) << c.printf;
        for (const std::string& l : c.lines) EXPECT_TRUE(r.HasLine(l)) << c.printf << " lacks " << l;
        for (const std::string& n : c.absent) EXPECT_FALSE(r.HasHeader(n)) << c.printf << " has " << n;
        int lengths = 0;
        for (const std::string& h : r.headers) lengths += plat::SameText(h.substr(0, h.find(':')), "Content-Length");
        EXPECT_LE(lengths, 1) << raw;
        EXPECT_EQ(r.body, c.body) << c.printf;
    }
}

TEST_F(CGIRunnerTest, HeaderBlockArrivingInPieces) {
    // The program writes its output in two pieces with a pause between, so
    // they are read apart; wherever the cut falls, the answer is the same.
    const std::string whole = "X-A: 1\r\nContent-Type: text/plain\r\n\r\nbody";
    for (size_t cut : {7u, 8u, 9u, 31u, 32u, 33u, 34u}) {
        Route({Script("pieces.sh", "printf '" + plat::ReplaceTextAll(whole.substr(0, cut), "\r\n", "\\r\\n") +
                                       "'\nsleep 0.05\nprintf '" +
                                       plat::ReplaceTextAll(whole.substr(cut), "\r\n", "\\r\\n") + "'\n")});
        auto r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << cut;
        EXPECT_TRUE(r.HasLine("X-A: 1")) << cut;
        EXPECT_EQ(r.Header("Content-Type"), "text/plain") << cut;
        EXPECT_EQ(r.body, "body") << cut;
    }
}

TEST_F(CGIRunnerTest, ProgramWithoutHeaderBlockGives502AndIsLogged) {
    std::vector<std::string> logged;
    std::mutex m;
    runner.OnLogMessage = [&](const std::string& address, const std::string& text) {
        std::lock_guard lock(m);
        logged.push_back(address + " " + text);
    };
    struct Case {
        const char* script;
        const char* note;  // part of the log line
    } cases[] = {
        {"exit 0\n", "exit status 0"},
        {"printf 'hello'\n", "exit status 0"},
        {"printf 'Content-Type: text/plain\\r\\n'\nkill -9 $$\n", "exit status 137"},
        {"exit 3\n", "exit status 3"},
        {"head -c 70000 /dev/zero | tr '\\0' 'x'\nsleep 5\n", "too long"},
        // an interim status cannot be the answer: the client would wait for another
        {"printf 'Status: 100 Continue\\r\\nContent-Type: text/plain\\r\\n\\r\\nhello'\n",
         "status 100 is an interim one"},
        {"printf 'Status: 103\\nLink: </s.css>\\n\\nhello'\nsleep 5\n", "status 103 is an interim one"},
    };
    for (const Case& c : cases) {
        logged.clear();
        Route({Script("dead.sh", c.script)});
        std::string raw = srv.Exchange("GET /d HTTP/1.1\r\n\r\n");
        auto r = Parse(raw);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 502 Bad Gateway") << c.script;
        EXPECT_EQ(r.body, "<HTML><BODY><B>502 Bad Gateway</B></BODY></HTML>") << c.script;
        EXPECT_EQ(r.body.find("hello"), std::string::npos);
        ASSERT_EQ(logged.size(), 1u) << c.script;
        EXPECT_EQ(logged[0].rfind("127.0.0.1 CGI program gave no answer: /site/www/x.php: ", 0), 0u) << logged[0];
        EXPECT_NE(logged[0].find(c.note), std::string::npos) << logged[0];
    }
}

TEST_F(CGIRunnerTest, StandardErrorGoesToItsSinkNeverIntoTheAnswer) {
    // An empty line, a Status line and text on standard error before the
    // header: none of it reaches the client, every non-empty line the sink.
    std::vector<std::pair<std::string, std::string>> lines;
    std::mutex m;
    runner.OnErrorLine = [&](const std::string& script, const std::string& line) {
        std::lock_guard lock(m);
        lines.emplace_back(script, line);
    };
    Route({Script("err.sh", "printf '\\r\\nStatus: 500\\r\\nsh: 1: sendmail: not found\\n' >&2\nsleep 0.1\n"
                            "printf 'Content-Type: text/plain\\r\\nSet-Cookie: a=1\\r\\n\\r\\nbody'\n"
                            "printf 'no line end' >&2\n")});
    auto r = Parse(srv.Exchange("GET /e HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.HasLine("Set-Cookie: a=1"));
    EXPECT_EQ(r.body, "body");
    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(lines, (std::vector<Line>{{"/site/www/x.php", "Status: 500"},
                                        {"/site/www/x.php", "sh: 1: sendmail: not found"},
                                        {"/site/www/x.php", "no line end"}}));

    // Without a sink, standard error is dropped.
    runner.OnErrorLine = nullptr;
    r = Parse(srv.Exchange("GET /e HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "body");

    // Something the program left running with its standard error open does
    // not hold the answer.
    // (Held, the answer would come when that ends, 30 s on.)
    runner.TimeOut = 60000;
    const std::string pid = dir + "/bgpid";
    Route({Script("bg.sh", "sleep 30 > /dev/null &\necho $! > " + pid +
                               "\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndone'\n")});
    auto start = Clock::now();
    r = Parse(srv.Exchange("GET /e HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.body, "done");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    kill(std::atoi(ReadFile(pid).c_str()), SIGKILL);
}

TEST_F(CGIRunnerTest, LongOutputIsStreamedInChunksOrUpToTheClose) {
    // Past what the runner holds, the output goes as it comes: in chunks to an
    // HTTP/1.1 client (the connection may stay), up to the close for HTTP/1.0.
    Route({Script("big.sh", "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                            "head -c 3000000 /dev/zero\nhead -c 1000 /dev/zero | tr '\\0' 'x' >&2\n"
                            "printf 'end'\n")});
    std::string want = std::string(3000000, '\0') + "end";

    auto r = Parse(srv.Exchange("GET /big HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    std::optional<std::string> body = Dechunk(r.wireBody);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(*body == want) << body->size();  // standard error is not in it

    r = Parse(srv.Exchange("GET /big HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_TRUE(r.HasLine("Connection: close"));
    EXPECT_TRUE(r.body == want) << r.body.size();

    // HEAD: the same header lines, no body.
    r = Parse(srv.Exchange("HEAD /big HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "");
}

TEST_F(CGIRunnerTest, EndlessOutputIsCutAtTheTimeOutAndNotTakenForWhole) {
    // A program that never stops writing is ended at its time-out; the client
    // sees the body break off (no last chunk, then the close), never an end.
    // The time-out leaves a busy machine room to start the program.
    runner.TimeOut = 2000;
    // No spool: what an endless program put there in its time would still go
    // out before the cut, which on a slow machine takes longer than the wait.
    runner.SpoolBytes = 0;
    // A megabyte every tenth of a second, for ever. (The time the runner spends
    // handing output on counts as the client's, not the program's: a program
    // that writes as fast as it can would run until the client had read what
    // it wrote in its own 2 s, which on a slow machine takes minutes.)
    Route({Script("endless.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                                "while :; do head -c 1048576 /dev/zero | tr '\\0' y; sleep 0.1; done\n")});
    // The bytes as they come (an endless answer cannot be held): its framing
    // is what the test looks at.
    const auto end = Clock::now() + kLongWait;
    httptest::RawClient c(srv.port);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /y HTTP/1.1\r\n\r\n");
    std::string head, tail;
    long long total = 0;
    bool ended = false;
    char buf[65536];
    while (!ended && Clock::now() < end) {
        pollfd p{c.Fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
        ended = n <= 0;
        if (ended) break;
        total += n;
        if (head.size() < 4096) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
        tail = (tail + std::string(buf, static_cast<size_t>(n))).substr(
            std::max<size_t>(tail.size() + static_cast<size_t>(n), 16) - 16);
    }
    EXPECT_TRUE(ended) << "the answer did not end";
    EXPECT_TRUE(Parse(head).HasLine("Transfer-Encoding: chunked")) << head.substr(0, 300);
    EXPECT_GT(total, static_cast<long long>(runner.HoldBytes));
    EXPECT_NE(tail.substr(tail.size() - 7), "\r\n0\r\n\r\n");
}

TEST_F(CGIRunnerTest, ClientThatLeavesMidStreamEndsTheProgram) {
    // No time-out at all: only the client's leaving can end this program.
    runner.TimeOut = -1;
    const std::string pid = dir + "/pid";
    Route({Script("forever.sh", "echo $$ > " + pid + "\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec yes\n")});
    {
        httptest::RawClient c(srv.port);
        ASSERT_TRUE(c.Ok());
        c.Send("GET /f HTTP/1.1\r\n\r\n");
        size_t got = 0;
        char buf[65536];
        while (got < 1000000) {
            ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
    }
    pid_t program = std::atoi(ReadFile(pid).c_str());
    ASSERT_GT(program, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(program); }, kLongWait, std::chrono::milliseconds(20)));
    // The server goes on.
    Route({Script("ok.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nok'\n")});
    EXPECT_EQ(Parse(srv.Exchange("GET / HTTP/1.1\r\n\r\n")).body, "ok");
}

TEST_F(CGIRunnerTest, StreamedAnswerKeepsTheConnection) {
    srv.server.SetActive(false);
    srv.server.KeepAlive = true;
    srv.server.SetActive(true);
    srv.port = srv.server.Bindings[0].Port;
    runner.HoldBytes = 10;
    Route({Script("two.sh", "printf 'Content-Type: text/plain\\n\\n'\nprintf '0123456789abcdef'\n")});
    httptest::RawClient c(srv.port);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string raw = c.ReadAll();
    // Two whole answers on one connection, each ended by its last chunk.
    size_t second = raw.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    for (std::string one : {raw.substr(0, second), raw.substr(second)}) {
        auto r = Parse(one);
        EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << one;
        EXPECT_EQ(Dechunk(r.wireBody).value_or("?"), "0123456789abcdef") << one;
    }
}

TEST_F(CGIRunnerTest, OutputOfASlowProgramGoesBeforeItEnds) {
    // A page that writes a first part and then works on: the client has the
    // first part while the program still runs.
    // The program ends only once the test has seen the first part.
    runner.TimeOut = 60000;
    const std::string go = dir + "/go";
    Route({Script("slowpage.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nfirst;'\nwhile [ ! -e " + go +
                                     " ]; do sleep 0.02; done\nprintf 'second'\n")});
    httptest::RawClient c(srv.port);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /s HTTP/1.1\r\n\r\n");
    std::string got;
    while (got.find("first;") == std::string::npos) {
        const std::string line = c.ReadLine();
        ASSERT_FALSE(line.empty()) << "the first part did not come while the program ran: " << got;
        got += line + "\n";
    }
    std::ofstream(go).put('x');
    got += c.ReadAll();
    auto r = Parse(got);
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(Dechunk(r.wireBody).value_or("?"), "first;second");

    // A short pause within the hold still gives an answer with its length.
    runner.HoldMs = 60000;
    Route({Script("pause.sh", "printf 'Content-Type: text/plain\r\n\r\na'\nsleep 0.2\nprintf 'b'\n")});
    r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.Header("Content-Length"), "2");
    EXPECT_EQ(r.body, "ab");
}

// One answer read off its own connection, with how the connection ended.
struct CutView {
    runnertest::Response r;
    bool reset = false;   // the server ended it with a reset
    bool timedOut = false;
};

CutView ExchangeSeeingTheEnd(int port, const std::string& raw) {
    httptest::RawClient c(port);
    CutView v;
    if (!c.Ok()) return v;
    c.Send(raw);
    v.r = Parse(c.ReadAll(&v.timedOut));
    v.reset = c.EndedByReset();
    return v;
}

TEST_F(CGIRunnerTest, ProgramsAreHeldToTheContentLengthTheyAnnounce) {
    // Held (the program ends within the hold) or streamed (its body passes
    // HoldBytes), over HTTP/1.1 and 1.0: the answer always carries the length
    // the program announced; output that falls short of it gives an answer
    // that ends in a reset, output beyond it is not sent and the connection
    // is not kept; both are reported.
    std::vector<std::string> logged;
    std::mutex m;
    runner.OnLogMessage = [&](const std::string&, const std::string& text) {
        std::lock_guard lock(m);
        logged.push_back(text);
    };
    runner.HoldMs = 60000;  // no busy machine streams a held case
    const std::string body40(40, 'b');
    struct Case {
        const char* name;
        size_t holdBytes;
        std::string version;
        int announced;
        std::string written;
        std::string received;
        bool cut;
        const char* logged;  // part of the log line, "" for none
    } cases[] = {
        {"held, as announced", 1 << 20, "HTTP/1.1", 3, "abc", "abc", false, ""},
        {"held, short", 1 << 20, "HTTP/1.1", 5, "abc", "abc", true,
         "gave a cut answer: /site/www/x.php: it wrote 3 of the 5"},
        {"held, short, HTTP/1.0", 1 << 20, "HTTP/1.0", 5, "abc", "abc", true, "it wrote 3 of the 5"},
        {"held, long", 1 << 20, "HTTP/1.1", 3, "abcdef", "abc", false,
         "was held to its Content-Length: /site/www/x.php: it wrote more than the 3 bytes"},
        {"held, empty", 1 << 20, "HTTP/1.1", 0, "", "", false, ""},
        {"streamed, as announced", 10, "HTTP/1.1", 40, body40, body40, false, ""},
        {"streamed, as announced, HTTP/1.0", 10, "HTTP/1.0", 40, body40, body40, false, ""},
        {"streamed, short", 10, "HTTP/1.1", 50, body40, body40, true, "it wrote 40 of the 50"},
        {"streamed, short, HTTP/1.0", 10, "HTTP/1.0", 50, body40, body40, true, "it wrote 40 of the 50"},
        {"streamed, long", 10, "HTTP/1.1", 30, body40, body40.substr(0, 30), false, "more than the 30 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        runner.HoldBytes = c.holdBytes;
        Route({Script("len.sh", "printf 'Content-Type: text/plain\\r\\nContent-Length: " + std::to_string(c.announced) +
                                    "\\r\\n\\r\\n" + c.written + "'\n")});
        const CutView v = ExchangeSeeingTheEnd(srv.port, "GET /l " + c.version + "\r\n\r\n");
        ASSERT_FALSE(v.timedOut);
        EXPECT_EQ(v.r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(v.r.Header("Content-Length"), std::to_string(c.announced));
        EXPECT_FALSE(v.r.HasHeader("Transfer-Encoding"));
        EXPECT_EQ(v.r.body, c.received);
        EXPECT_EQ(v.r.whole, !c.cut);
        // A cut answer ends in a reset: a client that reads to the close
        // cannot take it for a whole one.
        EXPECT_EQ(v.reset, c.cut);
        std::lock_guard lock(m);
        if (*c.logged) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
        } else {
            EXPECT_TRUE(logged.empty()) << logged[0];
        }
    }

    // Past the length nothing goes, and the connection is not used again:
    // a request behind it gets no answer on it.
    srv.server.SetActive(false);
    srv.server.KeepAlive = true;
    srv.server.SetActive(true);
    srv.port = srv.server.Bindings[0].Port;
    runner.HoldBytes = 1 << 20;
    Route({Script("long.sh", "printf 'Content-Length: 3\\r\\n\\r\\nabcdefHTTP/1.1 200 OK\\r\\n\\r\\n'\n")});
    httptest::RawClient c(srv.port);
    ASSERT_TRUE(c.Ok());
    c.Send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    const std::string raw = c.ReadAll();
    auto r = Parse(raw);
    EXPECT_EQ(r.body, "abc");
    EXPECT_TRUE(r.HasLine("Connection: close"));
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
}

TEST_F(CGIRunnerTest, ProgramKilledMidOutputGivesACutAnswerAndALogLine) {
    // A program killed while it writes (a crash, the kernel's OOM killer):
    // whatever came so far is sent, and the client sees the body break off
    // (no last chunk, or a reset), never a whole answer.
    std::vector<std::string> logged, errorLines;
    std::mutex m;
    runner.OnLogMessage = [&](const std::string& address, const std::string& text) {
        std::lock_guard lock(m);
        logged.push_back(address + " " + text);
    };
    runner.OnErrorLine = [&](const std::string&, const std::string& line) {
        std::lock_guard lock(m);
        errorLines.push_back(line);
    };
    runner.HoldMs = 60000;
    struct Case {
        const char* name;
        size_t holdBytes;
        std::string version;
        std::string header;  // beside Content-Type
        const char* signal;
        bool chunked;        // the answer came in chunks (then without the last), else it ended in a reset
    } cases[] = {
        {"held, HTTP/1.1", 1 << 20, "HTTP/1.1", "", "KILL", true},
        {"held, HTTP/1.0", 1 << 20, "HTTP/1.0", "", "KILL", false},
        {"held, a length announced", 1 << 20, "HTTP/1.1", "Content-Length: 9\\r\\n", "KILL", false},
        {"held, a crash", 1 << 20, "HTTP/1.1", "", "SEGV", true},
        {"streamed, HTTP/1.1", 4, "HTTP/1.1", "", "KILL", true},
        {"streamed, HTTP/1.0", 4, "HTTP/1.0", "", "KILL", false},
        {"streamed, a length announced", 4, "HTTP/1.0", "Content-Length: 9\\r\\n", "KILL", false},
        // all it announced came before the end: killed all the same
        {"held, whole by its length", 1 << 20, "HTTP/1.1", "Content-Length: 6\\r\\n", "KILL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        errorLines.clear();
        runner.HoldBytes = c.holdBytes;
        Route({Script("die.sh", "printf 'Content-Type: text/plain\\r\\n" + c.header + "\\r\\npart 1'\nkill -" +
                                    c.signal + " $$\nprintf 'never'\n")});
        const CutView v = ExchangeSeeingTheEnd(srv.port, "GET /d " + c.version + "\r\n\r\n");
        ASSERT_FALSE(v.timedOut);
        EXPECT_EQ(v.r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(v.r.chunked, c.chunked);
        EXPECT_EQ(v.reset, !c.chunked);
        if (c.chunked) {
            EXPECT_FALSE(v.r.whole);
        }
        // What came before the end, and nothing after it.
        EXPECT_EQ(v.r.body, "part 1");
        std::lock_guard lock(m);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0], "127.0.0.1 CGI program gave a cut answer: /site/www/x.php: it was killed by signal " +
                                 std::to_string(std::string(c.signal) == "KILL" ? SIGKILL : SIGSEGV) + " (SIG" +
                                 c.signal + ")");
        // and beside its standard error, without the script the log names there
        EXPECT_EQ(errorLines, std::vector<std::string>{"gave a cut answer: " +
                                                       logged[0].substr(logged[0].find("it was killed"))});
    }
}

TEST_F(CGIRunnerTest, BodyFromThePostedStreamReachesStandardInput) {
    // The engine may keep a body in a stream of its own; the program reads it
    // whole, and only it.
    srv.server.OnCreatePostStream = [](TIdPeerThread&, std::unique_ptr<TStream>& s) {
        s = std::make_unique<TMemoryStream>();
    };
    Route({Script("sum.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' \\n'\n"
                            "printf ' '\n")});
    std::string body(5 * 1024 * 1024 + 7, 'q');
    auto r = Parse(srv.Exchange("POST /s?a=1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    EXPECT_EQ(r.body, std::to_string(body.size()) + " ");
}

// An interpreter that cannot be started gets the failure answer, and the log
// says which program and why (the answer alone would not).
TEST_F(CGIRunnerTest, ProgramThatCannotStartGivesTheFailureAnswerAndIsLogged) {
    std::vector<std::string> logged;
    std::mutex m;
    runner.OnLogMessage = [&](const std::string& address, const std::string& text) {
        std::lock_guard lock(m);
        logged.push_back(address + " " + text);
    };
    runner.TimeOutMsg = "gone away";
    const std::string notExecutable = Script("plain.sh", "exit 0\n");
    chmod(notExecutable.c_str(), 0644);  // no execute bit at all stops root too
    const std::string noInterpreter = dir + "/wrapper";
    std::ofstream(noInterpreter) << "#!/no/such/shell\n";
    chmod(noInterpreter.c_str(), 0755);
    struct Case {
        std::string program;
        const char* reason;
    } cases[] = {
        {dir + "/no-such-interpreter", "No such file or directory"},
        {notExecutable, "Permission denied"},
        {noInterpreter, "No such file or directory"},
        {dir, "Permission denied"},  // a folder
    };
    int runs = 0;
    for (const Case& c : cases) {
        logged.clear();
        Route({c.program, "/site/x.php"});
        auto r = Parse(srv.Exchange("GET /x.php HTTP/1.1\r\n\r\n"));
        ++runs;
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error") << c.program;
        EXPECT_EQ(r.body, "gone away") << c.program;
        EXPECT_EQ(before, runs);
        EXPECT_EQ(after, runs);
        EXPECT_EQ(logged, std::vector<std::string>{"127.0.0.1 CGI program could not be started: " + c.program + ": " +
                                                   c.reason});
    }

    Route({});
    auto r = Parse(srv.Exchange("GET /x.php HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(CGIRunnerTest, TimeOutKillsTheWholeGroupAndReapsTheProgram) {
    runner.TimeOut = 1500;
    runner.TimeOutMsg = "too slow";
    std::string pids = dir + "/pids";
    Route({Script("slow.sh", "sleep 30 &\necho $! > " + pids + ".g\necho $$ > " + pids + ".p\nwait\n")});
    auto start = Clock::now();
    auto r = Parse(srv.Exchange("GET /slow HTTP/1.1\r\n\r\n"));
    auto took = Clock::now() - start;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body, "too slow");
    EXPECT_LT(took, std::chrono::seconds(20));  // not the 30 s of what the program started
    pid_t grandchild = std::atoi(ReadFile(pids + ".g").c_str());
    pid_t program = std::atoi(ReadFile(pids + ".p").c_str());
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(grandchild); }, kLongWait, std::chrono::milliseconds(20)));
    // The program was our child and has been collected: no zombie of ours remains.
    EXPECT_EQ(waitpid(program, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(after, 1);
}

TEST_F(CGIRunnerTest, EndedProgramsOutputIsParsedWhenSomethingItStartedHoldsThePipe) {
    // What the program started keeps the pipe open until the time-out ends the
    // wait; the program's output is the answer, whole, with its length. The
    // time-out leaves a busy machine room to run the program first, and the
    // hold outlasts it.
    runner.TimeOut = 2000;
    runner.HoldMs = 60000;
    std::string pid = dir + "/bg";
    Route({Script("early.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nearly'\nsleep 30 &\necho $! > " + pid +
                                  "\nexit 0\n")});
    auto r = Parse(srv.Exchange("GET /early HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Length"), "5");
    EXPECT_EQ(r.body, "early");
    pid_t bg = std::atoi(ReadFile(pid).c_str());
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(bg); }, kLongWait, std::chrono::milliseconds(20)));
}

TEST_F(CGIRunnerTest, ZeroAndUnlimitedTimeOut) {
    runner.TimeOutMsg = "stopped";
    Route({Script("nap.sh", "sleep 0.3\nprintf 'Content-Type: text/plain\\r\\n\\r\\nwoke'\n")});
    runner.TimeOut = 0;
    EXPECT_EQ(Parse(srv.Exchange("GET /n HTTP/1.1\r\n\r\n")).body, "stopped");
    runner.TimeOut = -1;
    EXPECT_EQ(Parse(srv.Exchange("GET /n HTTP/1.1\r\n\r\n")).body, "woke");
}

TEST_F(CGIRunnerTest, ProgramThatReadsNoInput) {
    // A large body to a program that never reads it: the run neither blocks on
    // the write nor dies of a broken pipe.
    std::string body(4 * 1024 * 1024, 'a');
    std::string req = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    Route({Script("quick.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nquick'\n")});
    EXPECT_EQ(Parse(srv.Exchange(req)).body, "quick");

    runner.TimeOut = 400;
    runner.TimeOutMsg = "stuck";
    Route({Script("stuck.sh", "exec sleep 30\n")});
    auto start = Clock::now();
    EXPECT_EQ(Parse(srv.Exchange(req)).body, "stuck");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // not the program's 30 s
}

TEST_F(CGIRunnerTest, ConcurrentRunsEachSeeTheirOwnPHPRC) {
    std::string script = Script("rc.sh", "sleep 0.1\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$PHPRC\"\n");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        // The interpreter's folder travels with the call, taken from the request.
        runner.RunCGI({{script}, script, script}, t, rq, rs, dir, "", "/interp" + rq.DocumentPath + "/");
    };
    constexpr int kThreads = 12;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i] { got[i] = Parse(srv.Exchange("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n")).body; });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "/interp/" + std::to_string(i) + "/");
    EXPECT_EQ(before, kThreads);
    EXPECT_EQ(after, kThreads);
}

TEST_F(CGIRunnerTest, ProgramsRunningAtOnceAreBounded) {
    // Each program marks itself running, counts the marks, and reports the
    // count it saw: never more than the bound, however many requests come.
    runner.MaxRunning = 3;
    const std::string marks = dir + "/running";
    ASSERT_EQ(mkdir(marks.c_str(), 0755), 0);
    Route({Script("count.sh", "touch " + marks + "/$$\nsleep 0.2\nn=$(ls " + marks + " | wc -l)\n"
                              "rm " + marks + "/$$\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s' $n\n")});
    constexpr int kRequests = 10;
    std::vector<std::string> got(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] { got[i] = Parse(srv.Exchange("GET /c HTTP/1.1\r\n\r\n")).body; });
    for (auto& t : threads) t.join();
    int most = 0;
    for (const std::string& b : got) {
        ASSERT_FALSE(b.empty());
        most = std::max(most, std::atoi(b.c_str()));
    }
    EXPECT_GE(most, 2);  // they did run side by side
    EXPECT_LE(most, 3);
    EXPECT_EQ(before, kRequests);
    EXPECT_EQ(after, kRequests);
}

TEST_F(CGIRunnerTest, TheWaitForATurnCountsAgainstTheTimeOut) {
    // One turn, taken by a program that runs past the time-out. A second
    // request arrives as soon as that program runs; when the turn comes free,
    // all but that moment of its own time-out has passed, too little for its
    // 800 ms program: it gets the time-out answer, as it would have had it
    // waited the whole time-out. (Had the wait not counted, the whole time-out
    // would be left for it, and its program would finish.)
    runner.MaxRunning = 1;
    runner.TimeOut = 5000;
    runner.TimeOutMsg = "busy";
    const std::string running = dir + "/hog-runs";
    // Sleeps far beyond any wait of this test: waited for, it would never answer.
    const std::string hog = Script("hog.sh", "touch " + running + "\nexec sleep 600\n");
    const std::string late = Script("late.sh", "sleep 0.8\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate'\n");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        const std::string& program = rq.DocumentPath == "/hog" ? hog : late;
        runner.RunCGI({{program}, program, program}, t, rq, rs, dir, "", "");
    };
    std::string first, second;
    std::thread a([&] { first = Parse(srv.Exchange("GET /hog HTTP/1.1\r\n\r\n")).body; });
    EXPECT_TRUE(WaitFor([&] { return access(running.c_str(), F_OK) == 0; }));
    std::thread b([&] { second = Parse(srv.Exchange("GET /late HTTP/1.1\r\n\r\n")).body; });
    a.join();
    b.join();
    EXPECT_EQ(first, "busy");
    EXPECT_EQ(second, "busy");
    EXPECT_EQ(after, 2);

    // The turn is free again afterwards, and a program given the whole
    // time-out finishes.
    EXPECT_EQ(Parse(srv.Exchange("GET /late HTTP/1.1\r\n\r\n")).body, "late");
}

TEST_F(CGIRunnerTest, QueuedRequestsOfClientsThatHaveGoneStartNoProgram) {
    // One turn, held by a page until the test lets it go. Behind it queue
    // requests whose clients then close or reset, and one whose client has
    // merely sent its whole request and waits: only that one runs a program,
    // which the counter file the page appends to shows.
    runner.MaxRunning = 1;
    runner.TimeOut = 60000;
    std::mutex m;
    std::vector<std::string> logged;
    runner.OnLogMessage = [&](const std::string&, const std::string& text) {
        std::lock_guard<std::mutex> lk(m);
        logged.push_back(text);
    };
    auto dropped = [&] {
        std::lock_guard<std::mutex> lk(m);
        return std::count_if(logged.begin(), logged.end(), [](const std::string& t) {
            return t.find("CGI request dropped, its client has gone") != std::string::npos;
        });
    };
    const std::string holding = dir + "/holding", release = dir + "/release", counter = dir + "/counter";
    const std::string hold = Script("hold.sh", "touch " + holding + "\nwhile [ ! -e " + release +
                                                   " ]; do sleep 0.05; done\n"
                                                   "printf 'Content-Type: text/plain\\r\\n\\r\\nheld'\n");
    const std::string count =
        Script("count.sh", "echo ran >> " + counter + "\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncounted'\n");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        const std::string& program = rq.DocumentPath == "/hold" ? hold : count;
        runner.RunCGI({{program}, program, program}, t, rq, rs, dir, "", "");
    };
    httptest::RawClient holder(srv.port);
    holder.Send("GET /hold HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return access(holding.c_str(), F_OK) == 0; }));

    constexpr int kGone = 8;
    std::vector<std::unique_ptr<httptest::RawClient>> leaving;
    for (int i = 0; i < kGone; ++i) {
        leaving.push_back(std::make_unique<httptest::RawClient>(srv.port));
        leaving.back()->Send("GET /count HTTP/1.1\r\n\r\n");
    }
    httptest::RawClient waiting(srv.port);
    waiting.Send("GET /count HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return before == kGone + 2; }));
    for (int i = 0; i < kGone; ++i) {
        if (i % 2) {
            linger l{1, 0};
            setsockopt(leaving[i]->Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        leaving[i]->Close();
    }
    // Seen while they wait, before the turn comes free.
    EXPECT_TRUE(WaitFor([&] { return dropped() == kGone; })) << dropped();
    std::ofstream(release) << "";
    EXPECT_EQ(Parse(holder.ReadAll()).body, "held");
    EXPECT_EQ(Parse(waiting.ReadAll()).body, "counted");
    EXPECT_EQ(ReadFile(counter), "ran\n");
    EXPECT_EQ(dropped(), kGone);
    EXPECT_TRUE(WaitFor([&] { return after == kGone + 2; }));
}

TEST_F(CGIRunnerTest, OutputAClientDoesNotTakeIsSpooledAndTheProgramEnds) {
    // A program writes 20 MB to a client that reads nothing yet: the program
    // ends and its turn is free (a second request runs) while the client has
    // not read a byte; then the client reads the whole answer.
    runner.MaxRunning = 1;
    const std::string ended = dir + "/ended";
    Route({Script("big.sh", "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                            "head -c 20000000 /dev/zero | tr '\\0' 'q'\ntouch " + ended + "\n")});
    httptest::RawClient c(srv.port);
    int window = 16384;
    setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    c.Send("GET /big HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(WaitFor([&] { return access(ended.c_str(), F_OK) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return after == 1; }));
    Route({Script("ok.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nok'\n")});
    EXPECT_EQ(Parse(srv.Exchange("GET / HTTP/1.1\r\n\r\n")).body, "ok");
    auto r = Parse(c.ReadAll());
    EXPECT_EQ(r.body.size(), 20000000u);
    EXPECT_EQ(r.body.find_first_not_of('q'), std::string::npos);
}

TEST_F(CGIRunnerTest, SuccessIsWrittenBeforeTheRunReturns) {
    Route({});
    std::string script = Script("ok.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nok'\n");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        int64_t length = runner.RunCGI({{script}, script, script}, t, rq, rs, dir, "", "");
        EXPECT_EQ(length, 2);
        EXPECT_TRUE(rs.HeaderSent());
        rs.SetStatus(403);  // too late to reach the client
        rs.BodyText.clear();
    };
    auto r = Parse(srv.Exchange("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "ok");
}

TEST(CGIEnvList, SetByNameRemovesOnEmpty) {
    TEnvList l;
    l.SetValue("A", "1");
    l.SetValue("b", "2");
    l.SetValue("a", "3");
    EXPECT_EQ(l.Lines(), (std::vector<std::string>{"a=3", "b=2"}));
    l.SetValue("B", "");
    EXPECT_EQ(l.Lines(), (std::vector<std::string>{"a=3"}));
    l.Add("plain");
    l.Add("A=ignored");
    EXPECT_EQ(l.Values("a"), "3");
    EXPECT_FALSE(l.Has("plain"));
}

}  // namespace
