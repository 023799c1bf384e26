// The real Zuvo on a copy of the sample package, driven by the clients that
// users put in front of it or point at it: curl (other methods, dates,
// conditional GETs, Host rules), IPv6 clients, a real nginx as a reverse proxy
// with wrk behind it, and wget mirroring the site.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "platform/ChildRun.h"
#include "platform/Process.h"
#include "tests/e2e/common/ZuvoHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script that reports what it was run with.
constexpr const char* kMethodScript = R"(<?php
header('Content-Type: text/plain');
echo "method=", $_SERVER['REQUEST_METHOD'], "\n";
echo "body=", file_get_contents('php://input'), "\n";
echo "server_name=", $_SERVER['SERVER_NAME'], "\n";
echo "http_host=", $_SERVER['HTTP_HOST'] ?? '', "\n";
)";

// Tries four fixed folders in order and returns the first full path that exists; PATH is not
// consulted. An empty result is what SetUp and the tests use to skip when a tool is missing.
std::string Which(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"})
        if (fs::exists(std::string(dir) + program)) return dir + program;
    return {};
}

// Runs a program to its end (bounded) and returns what it printed.
plat::ChildRunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 90s) {
    // argv must not be empty, because argv[0] becomes the program to start, so callers pass a full
    // path from Which. The child gets empty input, and `limit` bounds how long it may run.
    plat::SpawnRequest req;
    req.program = argv[0];
    req.argv = argv;
    return plat::RunChild(req, "", limit);
}

// One request with curl; `extra` are further curl arguments.
e2e::HttpResponse Curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{Which("curl"), "-s", "-S", "-i", "-g", "--max-time", "60"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return e2e::ParseCurlPrintout(RunProgram(argv).output);
}

// A header of an answer ("" when it has none); `name` in lower case.
std::string Header(const e2e::HttpResponse& r, const std::string& name) {
    // Lookups rely on the parsed headers being keyed by lower-case names. A missing header yields
    // "", so callers can compare it directly.
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
}

bool HasIPv6Loopback() {
    // SOCK_CLOEXEC keeps this probe socket out of any child spawned meanwhile.
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The zeroed address leaves port 0, so the kernel picks any free port. The bind succeeds only
    // where ::1 is configured, and that success is the whole answer.
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class ProtocolSite : public ::testing::Test {
protected:
    // Only the shared tools are checked here. Each test calls StartSite itself, so it can skip for
    // its own reasons before a server is started.
    void SetUp() override {
        if (Which("php-cgi").empty()) GTEST_SKIP() << "php-cgi is not installed";
        if (Which("curl").empty()) GTEST_SKIP() << "curl is not installed";
    }
    void TearDown() override {
        // Output and log are dumped only for a failed test, and only if a package was ever
        // created.
        if (HasFailure() && pkg) std::cerr << "--- output:\n" << pkg->Output() << "--- log:\n" << Log();
    }

    // Starts Zuvo on a copy of the sample package listening on `ip`.
    void StartSite(const std::string& ip = "127.0.0.1") {
        pkg = std::make_unique<e2e::Package>();
        // copy_symlinks keeps links as links, and overwrite_existing allows copying over anything
        // the new package already holds.
        for (const char* part : {"www", "php", "engine"})
            fs::copy(fs::path(ZUVO_SAMPLE_DIR) / part, pkg->Path(part),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                         fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(ZUVO_SAMPLE_DIR) / "mimetypes.ini", pkg->Path("mimetypes.ini"));
        fs::create_directories(pkg->Path("logs"));
        e2e::WriteFile(pkg->Path("www/method.php"), kMethodScript);
        port = e2e::FreePort();
        std::string ini = e2e::ReadFile(fs::path(ZUVO_SAMPLE_DIR) / "http.ini");
        // Each Replace must find its exact text in the sample http.ini. An empty `ip` yields
        // "IP=", and "::1" yields "IP=::1".
        Replace(ini, "IP=127.0.0.1", "IP=" + ip);
        Replace(ini, "Port=8080", "Port=" + std::to_string(port));
        Replace(ini, "LogLevel=1", "LogLevel=2");
        Replace(ini, "DestinationDir=##TEMP##\\ZuvoSample\\sqlite", "DestinationDir=" + pkg->Path("data"));
        pkg->WriteIni(ini);
        pkg->Start();
        // Any ':' marks an IPv6 literal, so readiness is probed on [::1]. For an IPv4 address or
        // an empty one it is probed on 127.0.0.1. WaitFor keeps retrying until hello.html answers
        // 200.
        const bool v6only = ip.find(':') != std::string::npos;
        ASSERT_TRUE(e2e::WaitFor([&] { return Curl(Base(v6only) + "/hello.html").status == 200; }))
            << pkg->Output() << Log();
    }
    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        // Only the first occurrence is replaced. A failed ASSERT here ends this helper and marks
        // the test failed.
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    std::string Base(bool v6 = false) const {
        // The bracketed form is why Curl passes -g.
        return (v6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port);
    }
    // The file is re-read on each call, so lines written after an earlier call show up.
    std::string Log() const { return pkg ? e2e::ReadFile(pkg->Path("logs/zuvo.log")) : std::string(); }

    std::unique_ptr<e2e::Package> pkg;
    int port = 0;
};

TEST_F(ProtocolSite, OtherMethodsRunScriptsAndStaticFilesAnswer405) {
    StartSite();
    // Each method must reach the script with its body, while a static file must refuse it with 405
    // and an Allow header.
    for (const char* method : {"OPTIONS", "PUT", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        // --data-binary sends "payload" unchanged. For PUT the script must then print
        // "method=PUT\nbody=payload\n".
        e2e::HttpResponse a = Curl(Base() + "/method.php", {"-X", method, "--data-binary", "payload"});
        EXPECT_EQ(a.status, 200) << a.raw << a.body;
        EXPECT_NE(a.body.find(std::string("method=") + method + "\nbody=payload\n"), std::string::npos) << a.body;
        a = Curl(Base() + "/hello.html", {"-X", method});
        EXPECT_EQ(a.status, 405) << a.raw;
        EXPECT_EQ(Header(a, "allow"), "GET, HEAD, POST");
        EXPECT_NE(a.body.find("Method not allowed"), std::string::npos);
    }
    EXPECT_NE(Log().find("Command PUT /method.php received from 127.0.0.1"), std::string::npos);
    // A method nobody knows: 501.
    EXPECT_EQ(Curl(Base() + "/method.php", {"-X", "BREW"}).status, 501);
}

TEST_F(ProtocolSite, DatesLastModifiedAndConditionalGets) {
    StartSite();
    // The file is old; a client's copy is then as new as the file.
    ASSERT_EQ(RunProgram({Which("touch"), "-d", "2026-01-02 03:04:05 UTC", pkg->Path("www/hello.html")}).exitCode, 0);
    // regex_match must cover the whole header, so the value must be exactly an IMF-fixdate:
    // weekday, two-digit day, month abbreviation, four-digit year, time and GMT.
    const std::regex imfDate("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
    e2e::HttpResponse ok = Curl(Base() + "/hello.html");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(Header(ok, "last-modified"), "Fri, 02 Jan 2026 03:04:05 GMT") << ok.raw;
    // -I sends HEAD, which must carry the same Last-Modified as GET.
    EXPECT_EQ(Header(Curl(Base() + "/hello.html", {"-I"}), "last-modified"), "Fri, 02 Jan 2026 03:04:05 GMT");
    e2e::HttpResponse moved = Curl(Base() + "/docs");
    EXPECT_EQ(moved.status, 301);
    e2e::HttpResponse missing = Curl(Base() + "/missing.html");
    EXPECT_EQ(missing.status, 404);
    e2e::HttpResponse script = Curl(Base() + "/hello.php");
    EXPECT_EQ(script.status, 200);
    // -z with a date makes curl send If-Modified-Since. Since that date equals the file's time,
    // the answer is 304 with no body.
    e2e::HttpResponse same = Curl(Base() + "/hello.html", {"-z", Header(ok, "last-modified")});
    EXPECT_EQ(same.status, 304) << same.raw;
    EXPECT_EQ(same.body, "");
    // Every kind of answer must carry a Date header: 200, 301, 404, script output and 304.
    for (const e2e::HttpResponse* a : {&ok, &moved, &missing, &script, &same})
        EXPECT_TRUE(std::regex_match(Header(*a, "date"), imfDate)) << a->raw;
    // The page changes: the next conditional GET gets it whole.
    ASSERT_EQ(RunProgram({Which("touch"), pkg->Path("www/hello.html")}).exitCode, 0);
    e2e::HttpResponse changed = Curl(Base() + "/hello.html", {"-z", Header(ok, "last-modified")});
    EXPECT_EQ(changed.status, 200) << changed.raw;
    EXPECT_EQ(changed.body, e2e::ReadFile(pkg->Path("www/hello.html")));
    EXPECT_NE(Header(changed, "last-modified"), Header(ok, "last-modified"));
}

TEST_F(ProtocolSite, HostRulesErrorAnswersAndBadPaths) {
    StartSite();
    // The server name never carries the port; an absolute target's host wins.
    e2e::HttpResponse a = Curl(Base() + "/method.php", {"-H", "Host: www.example:8443"});
    EXPECT_NE(a.body.find("server_name=www.example\nhttp_host=www.example:8443\n"), std::string::npos) << a.body;
    // In an absolute-form target the URL's host replaces the Host header for both variables.
    e2e::HttpResponse r = e2e::HttpRaw(port, "GET http://target.example/method.php HTTP/1.1\r\nHost: other\r\n"
                                             "Connection: close\r\n\r\n");
    EXPECT_NE(r.body.find("server_name=target.example\nhttp_host=target.example\n"), std::string::npos) << r.raw;
    // Host missing in HTTP/1.1, or twice.
    EXPECT_EQ(e2e::HttpRaw(port, "GET /hello.html HTTP/1.1\r\n\r\n").status, 400);
    EXPECT_EQ(e2e::HttpRaw(port, "GET /hello.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").status, 400);
    // A NUL in the path, and a head too large to take.
    EXPECT_EQ(Curl(Base() + "/hello.php%00").status, 400);
    EXPECT_EQ(Curl(Base() + "/hello.html", {"-H", "X-Big: " + std::string(70000, 'b')}).status, 431);
    // Errors keep the connection: curl reuses it for the next request.
    plat::ChildRunResult run = RunProgram({Which("curl"), "-s", "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null",
                                    "-w", "%{http_code} %{num_connects}\\n", Base() + "/missing.html",
                                    Base() + "/hello.html", Base() + "/missing.html"});
    EXPECT_EQ(run.output, "404 1\n200 0\n404 0\n");
    EXPECT_TRUE(pkg->Running());
}

TEST_F(ProtocolSite, IPv6Loopback) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    // An empty address listens on both stacks; clients are logged in their usual form.
    StartSite("");
    EXPECT_EQ(Curl(Base(true) + "/hello.html").status, 200);
    EXPECT_EQ(Curl(Base(false) + "/hello.html").status, 200);
    EXPECT_NE(Log().find(" ::1 Command GET /hello.html received from ::1"), std::string::npos) << Log();
    EXPECT_NE(Log().find(" 127.0.0.1 Command GET /hello.html received from 127.0.0.1"), std::string::npos);
    EXPECT_EQ(Log().find("::ffff:"), std::string::npos);
    // The first package is released before a second one takes the fixture's place.
    pkg.reset();

    // An IPv6 address as given; the shutdown URL works from ::1.
    StartSite("::1");
    e2e::HttpResponse a = Curl(Base(true) + "/hello.php");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("method=GET"), std::string::npos);
    // The shutdown URL must answer 200 from ::1 and then make the process exit.
    a = Curl(Base(true) + "/Zuvo/Shutdown");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("ZuvoPro is shutting down."), std::string::npos);
    EXPECT_TRUE(pkg->WaitExit()) << "Zuvo still runs after the shutdown URL from ::1";
    EXPECT_NE(Log().find(" ::1 Executing Shutdown API"), std::string::npos) << Log();
}

// A real nginx in front of Zuvo, as a process of this test on loopback ports.
class Nginx {
public:
    // daemon off and master_process off keep nginx a single foreground process of this test, so
    // Terminate reaches it. The temp folders, pid and error log all sit under `dir`. keepalive,
    // HTTP/1.1 and an empty Connection header let nginx reuse its upstream connections, and Host
    // is forwarded as the client sent it.
    Nginx(const std::string& dir, int port, int upstreamPort) : dir_(dir) {
        fs::create_directories(dir_);
        const std::string t = dir_ + "/";
        // Paths in double quotes: the package folder's name holds blanks.
        auto path = [&](const char* name) { return "\"" + t + name + "\""; };
        e2e::WriteFile(t + "nginx.conf",
                       "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                       "error_log " + path("error.log") + " warn;\npid " + path("nginx.pid") + ";\n"
                       "events { worker_connections 512; }\n"
                       "http {\n  access_log off;\n"
                       "  client_body_temp_path " + path("body") + ";\n  proxy_temp_path " + path("proxy") + ";\n"
                       "  fastcgi_temp_path " + path("fastcgi") + ";\n  uwsgi_temp_path " + path("uwsgi") + ";\n"
                       "  scgi_temp_path " + path("scgi") + ";\n"
                       "  upstream zuvo { server 127.0.0.1:" + std::to_string(upstreamPort) + "; keepalive 32; }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                       "    location / {\n      proxy_pass http://zuvo;\n      proxy_http_version 1.1;\n"
                       "      proxy_set_header Connection \"\";\n      proxy_set_header Host $http_host;\n"
                       "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n    }\n  }\n}\n");
        plat::SpawnRequest req;
        req.program = Which("nginx");
        // -p sets the prefix folder, -c the config, and -e the error log used before the config is
        // read.
        req.argv = {req.program, "-p", t, "-c", t + "nginx.conf", "-e", t + "error.log"};
        // stdin reads /dev/null, stdout goes to "output" and stderr is a copy of stdout. ErrorLog
        // joins that file with error.log.
        req.fdActions = {plat::FdAction::Open(0, "/dev/null", O_RDONLY),
                         plat::FdAction::Open(1, t + "output", O_WRONLY | O_CREAT | O_TRUNC, 0600),
                         plat::FdAction::Dup(1, 2)};
        process_ = plat::Spawn(req);
    }
    ~Nginx() {
        // Stopping is bounded at three seconds and only tried for a process that still runs.
        if (process_.Valid() && process_.Running()) process_.Terminate(3000ms);
    }
    std::string ErrorLog() const {
        return e2e::ReadFile(dir_ + "/output") + e2e::ReadFile(dir_ + "/error.log");
    }

private:
    std::string dir_;
    plat::Process process_;
};

TEST_F(ProtocolSite, BehindNginx) {
    if (Which("nginx").empty()) GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs it)";
    StartSite();
    const int proxyPort = e2e::FreePort();
    Nginx nginx(pkg->Path(".nginx"), proxyPort, port);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    // Readiness is probed through the proxy, so the check covers both nginx and the server behind
    // it.
    ASSERT_TRUE(e2e::WaitFor([&] { return Curl(proxy + "/hello.html").status == 200; })) << nginx.ErrorLog();

    // Every client of the proxy comes from this machine, yet none may stop Zuvo.
    e2e::HttpResponse a = Curl(proxy + "/Zuvo/Shutdown");
    EXPECT_EQ(a.status, 404) << a.raw;
    // Other methods get answers, not "upstream prematurely closed".
    a = Curl(proxy + "/method.php", {"-X", "OPTIONS"});
    EXPECT_EQ(a.status, 200) << a.raw << nginx.ErrorLog();
    EXPECT_NE(a.body.find("method=OPTIONS"), std::string::npos);
    EXPECT_EQ(Curl(proxy + "/hello.html", {"-X", "DELETE"}).status, 405);

    // Load through the proxy: pages, 404s, redirects and a script, no 5xx.
    if (!Which("wrk").empty()) {
        // setup keeps every thread object and init gives each thread its own `failed` counter.
        // request cycles the five paths with paths[n % 5 + 1], so n=1 asks for /missing.html and
        // n=5 for /hello.html. done adds up each thread's counter through t:get.
        e2e::WriteFile(pkg->Path(".nginx/mix.lua"),
                       "local threads = {}\n"
                       "function setup(thread) table.insert(threads, thread) end\n"
                       "function init(args) failed = 0 end\n"
                       "local paths = {'/hello.html', '/missing.html', '/docs', '/style.css', '/hello.php?x=1'}\n"
                       "local n = 0\n"
                       "function request() n = n + 1; return wrk.format(nil, paths[n % #paths + 1]) end\n"
                       "function response(status) if status >= 500 then failed = failed + 1 end end\n"
                       "function done() local all = 0\n"
                       "  for _, t in ipairs(threads) do all = all + t:get('failed') end\n"
                       "  io.write('server errors: ' .. all .. '\\n') end\n");
        // 2 threads hold 64 connections for two seconds, each request allowed 10 seconds, and the
        // whole run is bounded at 60 seconds.
        plat::ChildRunResult run = RunProgram({Which("wrk"), "-t", "2", "-c", "64", "-d", "2s", "--timeout", "10s", "-s",
                                        pkg->Path(".nginx/mix.lua"), proxy + "/"},
                                       60s);
        EXPECT_NE(run.output.find("server errors: 0\n"), std::string::npos) << run.output << nginx.ErrorLog();
        EXPECT_EQ(nginx.ErrorLog().find("prematurely closed"), std::string::npos) << nginx.ErrorLog();
    }
    EXPECT_TRUE(pkg->Running());
}

TEST_F(ProtocolSite, WgetMirrorsTheSampleSiteAndZuvoKeepsRunning) {
    if (Which("wget").empty()) GTEST_SKIP() << "wget is not installed (scripts/bootstrap installs it)";
    StartSite();
    const std::string into = pkg->Path(".mirror");
    // --mirror fetches recursively and robots=off ignores robots.txt. --no-host-directories saves
    // pages directly under `into`, and --tries=1 means no retries.
    plat::ChildRunResult run = RunProgram({Which("wget"), "--mirror", "-e", "robots=off", "--no-host-directories",
                                    "--tries=1", "--timeout=60", "-P", into, Base() + "/"},
                                   120s);
    // `ended` shows wget finished within the 120-second bound.
    EXPECT_TRUE(run.ended) << run.output;
    for (const char* page : {"index.html", "about.html", "docs/index.html", "style.css"})
        EXPECT_TRUE(fs::exists(into + "/" + page)) << page << "\n" << run.output;
    // No path under /Zuvo may have been fetched while following links.
    EXPECT_FALSE(fs::exists(into + "/Zuvo"));
    // Still there a while later: no delayed close was asked for.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(pkg->Running());
    EXPECT_EQ(Curl(Base() + "/hello.html").status, 200);
    EXPECT_EQ(Log().find("Executing Shutdown API"), std::string::npos);
}

}  // namespace
