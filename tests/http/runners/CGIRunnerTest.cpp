// The CGI runner with small generated shell programs behind a real server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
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
         "Q=a=1\nL=3\nU=/x.php?a=1\nIN=b=2&a=1"},
        {"POST /x.php HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2", "Q=\nL=3\nU=/x.php\nIN=b=2"},
        {"GET /x.php?a=1 HTTP/1.1\r\n\r\n", "Q=a=1\nL=\nU=/x.php?a=1\nIN=a=1"},
        {"GET /x.php HTTP/1.1\r\n\r\n", "Q=\nL=\nU=/x.php\nIN="},
    };
    Route({cat});
    for (const Case& c : cases) {
        auto r = Parse(srv.Exchange(c.request));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.request;
        EXPECT_EQ(r.body, c.body) << c.request;
    }
}

TEST_F(CGIRunnerTest, ServerNameAndPHPEntries) {
    Route({EnvScript()});
    std::string port = std::to_string(srv.port);
    std::string other = std::to_string(srv.port + 1);
    struct Case {
        std::string host, serverName;
    } cases[] = {{"site:" + port, "site"}, {"site", "site"}, {"site:" + other, "site:" + other},
                 {"SITE:" + port + ":" + port, "SITE"}};
    for (const Case& c : cases) {
        auto env = EnvOf(Parse(srv.Exchange("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n")).body);
        EXPECT_EQ(env["SERVER_NAME"], c.serverName) << c.host;
    }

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
        bool redirect;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"Location: /next.php\r\n\r\n", true, "", 200, true, {"Location: /next.php"}, ""},
        // a Status line sets the status and is not sent
        {"Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnope", true, "text/plain", 404, false, {},
         "nope"},
        {"Status: 302 Found\r\nLocation: /a\r\nContent-type: text/html; charset=UTF-8\r\n\r\n", true,
         "text/html; charset=UTF-8", 302, true, {"Location: /a"}, ""},
        {"hello", false, "text/html", 200, false, {}, ""},
        {"Content-Type: text/plain\n\nbody", false, "text/html", 200, false, {}, ""},
        // no blank after the colon: not found as a type, still removed, still a redirect
        {"Content-Type:text/plain\r\nLocation:/x\r\n\r\nb", true, "", 200, true, {"Location:/x"}, "b"},
        {"Status: abc\r\nX-A: 1\r\nstatus:304\r\n\r\n", true, "", 200, false, {"X-A: 1"}, ""},
        {"Content-Type: a/b\r\nContent-Type: c/d\r\n\r\n", true, "a/b", 200, false, {"Content-Type: c/d"}, ""},
        {"Transfer-Encoding: chunked\r\nContent-Type: text/plain\r\nX-B: 2\r\n\r\n5\r\nhello", true, "text/plain", 200,
         false, {"X-B: 2"}, "5\r\nhello"},
        {"Location: \r\n\r\n", true, "", 200, false, {"Location: "}, ""},
        {"Content-Type: a/b\r\n\r\n" + std::string("x\0y\r\n\r\nz", 8), true, "a/b", 200, false, {},
         std::string("x\0y\r\n\r\nz", 8)},
    };
    for (const Case& c : cases) {
        TCGIParsedOutput p = ParseCGIOutput(c.output);
        EXPECT_EQ(p.HasHeader, c.hasHeader) << c.output;
        EXPECT_EQ(p.ContentType, c.contentType) << c.output;
        EXPECT_EQ(p.Status, c.status) << c.output;
        EXPECT_EQ(p.Redirect, c.redirect) << c.output;
        EXPECT_EQ(p.CustomHeaders, c.headers) << c.output;
        EXPECT_EQ(p.Body, c.body) << c.output;
    }
}

TEST_F(CGIRunnerTest, AnswersOnTheWire) {
    struct Case {
        std::string printf;  // printf format text of the program's output
        std::string statusLine;
        std::vector<std::string> lines;    // header lines that must be there
        std::vector<std::string> absent;   // header names that must not
        std::string body;
    } cases[] = {
        {"Location: /next.php\\r\\n\\r\\n", "HTTP/1.1 302 Moved Temporarily", {"Location: /next.php"}, {},
         "<HTML><BODY><B>302 Moved Temporarily</B></BODY></HTML>\r\n"},
        {"Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\ngone", "HTTP/1.1 404 Not Found",
         {"Content-Type: text/plain", "Connection: close", "Content-Length: 4"}, {"Status"}, "gone"},
        // a script's 304: no body, no length, not the engine's page
        {"Status: 304 Not Modified\\r\\nETag: W/x1\\r\\n\\r\\n", "HTTP/1.1 304 Not Modified", {"ETag: W/x1"},
         {"Status", "Content-Length"}, ""},
        {"Status: 204 No Content\\r\\nContent-Length: 0\\r\\n\\r\\n", "HTTP/1.1 204 No Content", {},
         {"Status", "Content-Length"}, ""},
        {"hello", "HTTP/1.1 200 OK", {"Content-Type: text/html"}, {"Content-Length"}, ""},
        {"Content-Type:text/plain\\r\\n\\r\\nbody", "HTTP/1.1 200 OK", {}, {"Content-Type"}, "body"},
        {"Content-Type: text/plain\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\nraw", "HTTP/1.1 200 OK",
         {"Content-Length: 3"}, {"Transfer-Encoding"}, "raw"},
        {"Content-Type: application/octet-stream\\r\\n\\r\\na\\000b", "HTTP/1.1 200 OK", {"Content-Length: 3"}, {},
         std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        Route({Script("out.sh", "printf '" + c.printf + "'\n")});
        auto r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, c.statusLine) << c.printf;
        for (const std::string& l : c.lines) EXPECT_TRUE(r.HasLine(l)) << c.printf << " lacks " << l;
        for (const std::string& n : c.absent) EXPECT_FALSE(r.HasHeader(n)) << c.printf << " has " << n;
        EXPECT_EQ(r.body, c.body) << c.printf;
    }
}

TEST_F(CGIRunnerTest, LargeOutputArrivesWhole) {
    Route({Script("big.sh", "printf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
                            "head -c 3000000 /dev/zero\nhead -c 1000 /dev/zero | tr '\\0' 'x' >&2\n")});
    auto r = Parse(srv.Exchange("GET /big HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(r.body.size(), 3001000u);
    EXPECT_EQ(r.body.find_first_not_of('\0'), 3000000u);  // standard error follows, joined
    EXPECT_EQ(r.Header("Content-Length"), "3001000");
}

TEST_F(CGIRunnerTest, MissingProgramGivesTheFailureAnswer) {
    runner.TimeOutMsg = "gone away";
    Route({dir + "/no-such-interpreter", "/site/x.php"});
    auto r = Parse(srv.Exchange("GET /x.php HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body, "gone away");
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);

    Route({});
    r = Parse(srv.Exchange("GET /x.php HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
}

TEST_F(CGIRunnerTest, TimeOutKillsTheWholeGroupAndReapsTheProgram) {
    runner.TimeOut = 400;
    runner.TimeOutMsg = "too slow";
    std::string pids = dir + "/pids";
    Route({Script("slow.sh", "sleep 30 &\necho $! > " + pids + ".g\necho $$ > " + pids + ".p\nwait\n")});
    auto start = Clock::now();
    auto r = Parse(srv.Exchange("GET /slow HTTP/1.1\r\n\r\n"));
    auto took = Clock::now() - start;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body, "too slow");
    EXPECT_LT(took, std::chrono::seconds(5));
    pid_t grandchild = std::atoi(ReadFile(pids + ".g").c_str());
    pid_t program = std::atoi(ReadFile(pids + ".p").c_str());
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(program, 0);
    WaitFor([&] { return ProcessGone(grandchild); }, std::chrono::milliseconds(2000), std::chrono::milliseconds(20));
    EXPECT_TRUE(ProcessGone(grandchild));
    // The program was our child and has been collected: no zombie of ours remains.
    EXPECT_EQ(waitpid(program, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(after, 1);
}

TEST_F(CGIRunnerTest, EndedProgramsOutputIsParsedWhenSomethingItStartedHoldsThePipe) {
    runner.TimeOut = 400;
    std::string pid = dir + "/bg";
    Route({Script("early.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\nearly'\nsleep 30 &\necho $! > " + pid +
                                  "\nexit 0\n")});
    auto r = Parse(srv.Exchange("GET /early HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "early");
    pid_t bg = std::atoi(ReadFile(pid).c_str());
    ASSERT_GT(bg, 0);
    WaitFor([&] { return ProcessGone(bg); }, std::chrono::milliseconds(2000), std::chrono::milliseconds(20));
    EXPECT_TRUE(ProcessGone(bg));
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
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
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
    // request arrives 600 ms later; when the turn comes free its time-out has
    // 600 ms left, too little for its 800 ms program: it gets the time-out
    // answer, as it would have had it waited the whole time-out.
    runner.MaxRunning = 1;
    runner.TimeOut = 1200;
    runner.TimeOutMsg = "busy";
    const std::string hog = Script("hog.sh", "exec sleep 30\n");
    const std::string late = Script("late.sh", "sleep 0.8\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate'\n");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        const std::string& program = rq.DocumentPath == "/hog" ? hog : late;
        runner.RunCGI({{program}, program, program}, t, rq, rs, dir, "", "");
    };
    std::string first, second;
    auto start = Clock::now();
    std::thread a([&] { first = Parse(srv.Exchange("GET /hog HTTP/1.1\r\n\r\n")).body; });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::thread b([&] { second = Parse(srv.Exchange("GET /late HTTP/1.1\r\n\r\n")).body; });
    a.join();
    b.join();
    EXPECT_EQ(first, "busy");
    EXPECT_EQ(second, "busy");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(after, 2);

    // The turn is free again afterwards, and a program given the whole
    // time-out finishes.
    EXPECT_EQ(Parse(srv.Exchange("GET /late HTTP/1.1\r\n\r\n")).body, "late");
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
