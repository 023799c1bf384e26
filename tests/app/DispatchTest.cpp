#include "server/app/uDispatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "platform/Exceptions.h"
#include "platform/StrUtils.h"
#include "platform/Tcp.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/http/idCGIRunner.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idISAPIRunner.h"
#include "tests/http/HttpTestClient.h"

namespace zuvo {
namespace {

namespace fs = std::filesystem;

// One captured Log call: its level, the peer address text the dispatcher passed, and the message.
struct LogLine {
    int level;
    std::string address, text;
};

class FakeHost : public TDispatchHost {
public:
    // Two-step log switch: logLevel 2 lets every level through, 1 lets only level-1 messages
    // through, and 0 none. With logLevel 1, LogEnabled(2) is false and LogEnabled(1) is true.
    bool LogEnabled(int level) const override { return logLevel == 2 || (logLevel == 1 && level == 1); }
    // Behind a real server, connection events come from several workers.
    void Log(int level, const std::string& address, const std::string& text) override {
        std::lock_guard lock(m);
        lines.push_back({level, address, text});
    }
    // Counted once for each request that restarts the idle countdown; LogLinesAndIdleRestart
    // expects one per request when idle shutdown is on.
    void RestartIdleCountdown() override { ++restarts; }
    // Records each requested close delay in milliseconds; the shutdown tests expect exactly one
    // entry for each request that stops the program.
    void ScheduleClose(int ms) override {
        std::lock_guard lock(m);
        closes.push_back(ms);
    }
    // Takes the lock because the real-server test calls this while server threads may still be
    // appending to closes.
    size_t CloseCount() {
        std::lock_guard lock(m);
        return closes.size();
    }

    std::mutex m;

    int logLevel = 1;
    std::vector<LogLine> lines;
    int restarts = 0;
    std::vector<int> closes;
};

// The arguments a RunCGI call received. documentPath is copied from the request at call time, so
// it shows any rewrite the dispatcher made before running.
struct CGICall {
    TCGICommand command;
    std::string documentPath, documentRoot, pathInfo, phpIniPath;
};

// Records each run and returns 0 without starting a process, so tests check the command alone.
class FakeCGIRunner : public TidCGIRunner {
public:
    int64_t RunCGI(const TCGICommand& command, TIdPeerThread&, TIdHTTPRequestInfo& request,
                   TIdHTTPResponseInfo& response, const std::string& documentRoot, const std::string& pathInfo,
                   const std::string& phpIniPath) override {
        calls.push_back({command, request.DocumentPath, documentRoot, pathInfo, phpIniPath});
        // The close flag as it was when the runner would write its headers, which shows whether
        // the Disconnect setting was applied before the runner ran.
        closeAtRun.push_back(response.CloseFlag());
        return 0;
    }
    std::vector<CGICall> calls;
    std::vector<bool> closeAtRun;
};

// The arguments a RunExtension call received; keepOutOfCache is kept so tests can check the value
// the dispatcher chose.
struct ISAPICall {
    std::string dll, documentPath, documentRoot, pathInfo;
    bool keepOutOfCache;
};

// Records each extension call and does nothing else; the response is left as the dispatcher
// prepared it.
class FakeISAPIRunner : public TidISAPIRunner {
public:
    void RunExtension(const std::string& dllPath, TIdPeerThread*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo*,
                      const std::string& documentRoot, bool keepOutOfCache, const std::string& pathInfo) override {
        calls.push_back({dllPath, request->DocumentPath, documentRoot, pathInfo, keepOutOfCache});
    }
    std::vector<ISAPICall> calls;
};

class FakeServer : public TIdCustomHTTPServer {
public:
    int64_t SendFile(TIdPeerThread&, TIdHTTPResponseInfo& response, const std::string& fileName,
                     const struct stat* = nullptr) override {
        // The content type and close flag are captured at send time, before anything SendFile
        // itself might set, so tests see what the dispatcher decided.
        sent.push_back(fileName);
        typeAtSend.push_back(response.ContentType);
        closeAtSend.push_back(response.CloseFlag());
        return 0;
    }
    std::vector<std::string> sent, typeAtSend;
    std::vector<bool> closeAtSend;
};

// A connected TCP pair on 127.0.0.1: the server side's peer is a loopback client.
std::pair<int, int> LoopbackPair() {
    // Port 0 lets the kernel pick a free port; getsockname below reads it back into a before the
    // client connects.
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 1 is enough: connect completes against the listen queue before accept4 runs on
    // the same thread.
    EXPECT_EQ(::listen(lst, 1), 0);
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only this one connection is needed, so the listener is closed straight after. The server end
    // goes to TcpConnection and the client end is closed in TearDown.
    int server = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lst);
    return {server, client};
}

// Creates missing parent folders. Binary mode keeps the contents byte for byte, which the HEAD
// test relies on: "PNG1234" is 7 bytes and "<html>hello</html>" is 18.
void WriteFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Fixture giving each test a fresh site tree, dispatcher settings, recorders and a loopback
// connection. A test that changes settings does so before calling Make.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps parallel test processes apart; remove_all clears
        // anything left by an earlier run.
        base = fs::temp_directory_path() / ("zuvo-dispatch-" + std::to_string(::getpid()));
        fs::remove_all(base);
        // The root path holds a blank and a non-ASCII byte, so every path the dispatcher builds is
        // checked with both.
        root = (base / "site é" / "www").string();
        WriteFile(root + "/index.php", "<?php");
        WriteFile(root + "/page.html", "<html>hello</html>");
        WriteFile(root + "/img/a.png", "PNG1234");
        WriteFile(root + "/cgi/test.php", "<?php");
        WriteFile(root + "/ext/run.dll", "x");
        WriteFile(root + "/ext/both.isa", "x");
        WriteFile(root + "/bin/tool.cgi", "x");
        WriteFile(root + "/pages/default.htm", "d");
        // A script name with a blank, an apostrophe and a double quote, to show it reaches the CGI
        // argv as a single argument.
        WriteFile(root + "/a b/it's \"q\".php", "<?php");
        // A folder with none of the default documents, which must answer 404 rather than a listing
        // or a redirect.
        fs::create_directories(root + "/empty");
        // www2 sits beside the root, and appending "2/secret.txt" to the root text with no
        // separator would land in it; WWW differs from the root only in case. Both are used to
        // check 403 answers.
        WriteFile(base / "site é" / "www2" / "secret.txt", "secret");
        WriteFile(base / "site é" / "WWW" / "secret.txt", "secret");

        auto cgi = std::make_unique<TCGI>();
        // The interpreter path holds a blank, and its folder ("/opt/php dir/") is what the tests
        // expect as phpIniPath.
        cgi->Path = "/opt/php dir/php-cgi";
        // " .ISA " is padded and upper-case, and the first test shows it still matches ".isa", so
        // extensions are compared trimmed and without regard to case.
        cgi->Extensions = {".php", " .ISA "};
        // %s is replaced by the full script path as one argv word; the rest is split at blanks.
        cgi->Params = "-d x=1 %s";
        settings.CGIList.Add(std::move(cgi));
        auto isapi = std::make_unique<TCGI>();
        isapi->Path = "/opt/ext/handler.so";
        // .isa also appears in the CGI list, to show CGI wins; .dll also appears in the CGI-BIN
        // list, to show ISAPI wins over CGI-BIN.
        isapi->Extensions = {".isa", ".dll"};
        settings.ISAPIList.Add(std::move(isapi));
        // .cgi is only here, so such files run as stand-alone programs with no interpreter.
        settings.CGIBINExtensionList = {".dll", ".cgi"};
        // Defaults: no forced disconnect, no idle shutdown, and the built-in shutdown page. Tests
        // that need otherwise change these and call Make again.
        settings.WebServerDisconnect = false;
        settings.ShutdownShutDownOnTimeOut = false;
        settings.APIShutdownShutdownFile = "";

        // The dispatcher reads the peer from thread, which wraps the server end, so requests
        // appear to come from 127.0.0.1.
        auto [s, c] = LoopbackPair();
        conn = std::make_unique<plat::TcpConnection>(s);
        clientFd = c;
        thread = std::make_unique<TIdPeerThread>(*conn);
    }
    void TearDown() override {
        ::close(clientFd);
        fs::remove_all(base);
    }

    // Default documents are tried in this order. index.html does not exist under the root, so "/"
    // resolves to index.php, while "/pages/" resolves to default.htm.
    TZuvoDispatcher Make() {
        return TZuvoDispatcher(host, TDispatchParts{settings, root, {"index.html", "index.php", "default.htm"}, server,
                                                    cgiRunner, isapiRunner});
    }
    // Runs one request; the response starts as the engine leaves it (close flag set).
    std::unique_ptr<TIdHTTPResponseInfo> Request(TZuvoDispatcher& d, const std::string& method,
                                                 const std::string& document, TIdPeerThread* t = nullptr,
                                                 bool engineCloses = true) {
        TIdHTTPRequestInfo request;
        request.Method = method;
        request.DocumentPath = document;
        request.RequestLine = method + " " + document + " HTTP/1.1";
        request.HeaderLines.Add("Host: 127.0.0.1");
        auto response = std::make_unique<TIdHTTPResponseInfo>(conn.get());
        // Preset to what the engine decided before dispatch; the Disconnect test checks that the
        // dispatcher only ever turns this on.
        response->SetCloseFlag(engineCloses);
        d.HTTPServerCommandGet(t ? *t : *thread, request, *response);
        // Read after the call because the dispatcher rewrites DocumentPath, for example appending
        // the default document, so "/pages/" reads back as "/pages/default.htm".
        lastDocumentPath = request.DocumentPath;
        return response;
    }

    fs::path base;
    std::string root;
    THTTPIni settings;
    FakeHost host;
    FakeServer server;
    FakeCGIRunner cgiRunner;
    FakeISAPIRunner isapiRunner;
    std::unique_ptr<plat::TcpConnection> conn;
    int clientFd = -1;
    std::unique_ptr<TIdPeerThread> thread;
    std::string lastDocumentPath;
};

// Each request adds one call to exactly one collaborator, so checking the other counters
// afterwards proves nothing else ran.
TEST_F(Dispatch, PrecedenceCgiThenIsapiThenStandAloneThenStatic) {
    TZuvoDispatcher d = Make();
    // .isa: CGI and ISAPI mapping -> CGI (extensions compare trimmed, any case)
    Request(d, "GET", "/ext/both.isa");
    ASSERT_EQ(cgiRunner.calls.size(), 1u);
    // The interpreter path stays whole despite its blank, and "-d x=1" splits into two words.
    EXPECT_EQ(cgiRunner.calls[0].command.Argv,
              (std::vector<std::string>{"/opt/php dir/php-cgi", "-d", "x=1", root + "/ext/both.isa"}));
    EXPECT_EQ(cgiRunner.calls[0].phpIniPath, "/opt/php dir/");
    EXPECT_TRUE(isapiRunner.calls.empty());
    // .dll: ISAPI mapping and [CGI-BIN] -> ISAPI, never cached out
    Request(d, "POST", "/ext/run.dll");
    ASSERT_EQ(isapiRunner.calls.size(), 1u);
    EXPECT_EQ(isapiRunner.calls[0].dll, "/opt/ext/handler.so");
    EXPECT_EQ(isapiRunner.calls[0].documentRoot, root);
    // The test expects keepOutOfCache to be false for an ordinary ISAPI request.
    EXPECT_FALSE(isapiRunner.calls[0].keepOutOfCache);
    EXPECT_EQ(cgiRunner.calls.size(), 1u);
    // .cgi: [CGI-BIN] only -> the program itself, no PHP folder
    Request(d, "GET", "/bin/tool.cgi");
    ASSERT_EQ(cgiRunner.calls.size(), 2u);
    // A CGI-BIN program runs by itself: argv is just its own path, and no interpreter folder is
    // passed.
    EXPECT_EQ(cgiRunner.calls[1].command.Argv, std::vector<std::string>{root + "/bin/tool.cgi"});
    EXPECT_EQ(cgiRunner.calls[1].command.DisplayText, root + "/bin/tool.cgi");
    EXPECT_EQ(cgiRunner.calls[1].phpIniPath, "");
    // anything else: the file sender, with the type left to it
    Request(d, "GET", "/img/a.png");
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0], root + "/img/a.png");
    // An empty type at send time means the dispatcher leaves the content type for SendFile to
    // choose.
    EXPECT_EQ(server.typeAtSend[0], "");
    EXPECT_EQ(cgiRunner.calls.size(), 2u);
    EXPECT_EQ(isapiRunner.calls.size(), 1u);
}

TEST_F(Dispatch, RunnersSeeTheCheckedScriptPathAndWhatFollowsIt) {
    TZuvoDispatcher d = Make();
    // The script file ends at "test.php"; the rest of the path goes to the runner as path info,
    // and DocumentPath is trimmed to the script.
    Request(d, "GET", "/cgi/test.php/extra/info");
    ASSERT_EQ(cgiRunner.calls.size(), 1u);
    EXPECT_EQ(cgiRunner.calls[0].documentPath, "/cgi/test.php");
    EXPECT_EQ(cgiRunner.calls[0].pathInfo, "/extra/info");
    EXPECT_EQ(cgiRunner.calls[0].documentRoot, root);
    EXPECT_EQ(cgiRunner.calls[0].command.DisplayText, "/opt/php dir/php-cgi -d x=1 " + root + "/cgi/test.php");
    EXPECT_EQ(cgiRunner.calls[0].command.ScriptFile, root + "/cgi/test.php");
    // the root: the first default document that exists, appended to DocumentPath
    Request(d, "GET", "/");
    ASSERT_EQ(cgiRunner.calls.size(), 2u);
    EXPECT_EQ(cgiRunner.calls[1].documentPath, "/index.php");
    EXPECT_EQ(cgiRunner.calls[1].pathInfo, "");
    EXPECT_EQ(cgiRunner.calls[1].command.Argv.back(), root + "/index.php");
    Request(d, "GET", "/pages/");
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(server.sent[0], root + "/pages/default.htm");
    EXPECT_EQ(lastDocumentPath, "/pages/default.htm");
    // written with "." and ".." segments or "\": the runner gets the path that
    // was checked, in its command, its script file and its DocumentPath
    for (const std::string doc : {"/cgi/../cgi/./test.php", "/pages/..\\cgi\\test.php", "//cgi//test.php"}) {
        SCOPED_TRACE(doc);
        cgiRunner.calls.clear();
        Request(d, "GET", doc);
        ASSERT_EQ(cgiRunner.calls.size(), 1u);
        EXPECT_EQ(cgiRunner.calls[0].documentPath, "/cgi/test.php");
        EXPECT_EQ(cgiRunner.calls[0].pathInfo, "");
        EXPECT_EQ(cgiRunner.calls[0].command.Argv.back(), root + "/cgi/test.php");
        EXPECT_EQ(cgiRunner.calls[0].command.ScriptFile, root + "/cgi/test.php");
    }
    // the ISAPI host likewise
    Request(d, "GET", "/ext/../ext/run.dll/a/b");
    ASSERT_EQ(isapiRunner.calls.size(), 1u);
    EXPECT_EQ(isapiRunner.calls[0].documentPath, "/ext/run.dll");
    EXPECT_EQ(isapiRunner.calls[0].pathInfo, "/a/b");
    cgiRunner.calls.clear();
    // a script path with blanks and quotes stays one argument
    Request(d, "GET", "/a b/it's \"q\".php");
    ASSERT_EQ(cgiRunner.calls.size(), 1u);
    // Four words: the interpreter, "-d", "x=1" and the script path, whose blank and quotes do not
    // split it.
    EXPECT_EQ(cgiRunner.calls[0].command.Argv.size(), 4u);
    EXPECT_EQ(cgiRunner.calls[0].command.Argv[3], root + "/a b/it's \"q\".php");
}

// MakeCGICommand treats Params as a format with exactly one text argument. Quoted words are
// grouped and their quotes dropped in Argv but kept in DisplayText; "%%" gives a literal percent;
// the indexed form "%0:s" is accepted. The script path holds "%d" and quotes, yet it comes through
// unchanged, so it is substituted after splitting and is never read as format text.
TEST_F(Dispatch, CgiParameterFormats) {
    const std::string script = "/w/a b/x %d \"y\".php";
    struct F {
        std::string format;
        std::vector<std::string> words;  // after the interpreter
        std::string display;
    };
    const std::vector<F> cases = {
        {"%s", {script}, "/i " + script},
        {"", {}, "/i"},
        {"   ", {}, "/i"},
        {"-f \"%s\"", {"-f", script}, "/i -f \"" + script + "\""},
        {"--x=%s", {"--x=" + script}, "/i --x=" + script},
        {"-q", {"-q"}, "/i -q"},
        {"\"a b\" 100%% %0:s", {"a b", "100%", script}, "/i \"a b\" 100% " + script},
    };
    for (const F& c : cases) {
        SCOPED_TRACE(c.format);
        const TCGICommand cmd = MakeCGICommand("/i", c.format, script);
        std::vector<std::string> argv = {"/i"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(cmd.Argv, argv);
        EXPECT_EQ(cmd.DisplayText, c.display);
    }
    // formats that do not take exactly one text argument
    for (const std::string bad : {"%s %s", "%d", "%", "-x %1:s", "%5.2f"})
        EXPECT_THROW(MakeCGICommand("/i", bad, script), plat::EConvertError) << bad;
}

TEST_F(Dispatch, BadParameterFormatRaisesForTheEngineAndRunsNothing) {
    // The format error comes from the configured Params, so it is raised per request, while
    // dispatching.
    settings.CGIList.Items(0).Params = "%s %s";
    TZuvoDispatcher d = Make();
    // The exception propagates out of HTTPServerCommandGet unchanged, and no runner is called
    // before it is thrown.
    EXPECT_THROW(Request(d, "GET", "/index.php"), plat::EConvertError);
    EXPECT_TRUE(cgiRunner.calls.empty());
}

// HEAD runs a script as GET does (the engine then leaves out the body); a
// file sent as it is gets its type and length without being sent.
TEST_F(Dispatch, HeadRunsScriptsAndAnswersFilesWithTypeAndLength) {
    // Methods are given in lower case too; this path takes "head" as HEAD, while the real-server
    // test shows the parser itself rejects lower-case methods.
    TZuvoDispatcher d = Make();
    struct Case {
        const char* method;
        const char* doc;
        size_t cgi, isapi;  // runs of each runner the request makes
        const char* type;   // for a file: its type and length
        int64_t length;
    } cases[] = {
        {"HEAD", "/index.php", 1, 0, nullptr, -1},
        {"head", "/ext/run.dll", 0, 1, nullptr, -1},
        {"HEAD", "/bin/tool.cgi", 1, 0, nullptr, -1},
        {"HEAD", "/img/a.png", 0, 0, "image/png", 7},
        {"head", "/page.html", 0, 0, "text/html", 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        const size_t cgiBefore = cgiRunner.calls.size(), isapiBefore = isapiRunner.calls.size();
        auto r = Request(d, c.method, c.doc);
        EXPECT_EQ(r->StatusCode, 200);
        EXPECT_EQ(cgiRunner.calls.size() - cgiBefore, c.cgi);
        EXPECT_EQ(isapiRunner.calls.size() - isapiBefore, c.isapi);
        if (c.type) {
            EXPECT_EQ(r->ContentType, c.type);
            // The length is the file's size on disk, which is 7 for the PNG file and 18 for the
            // HTML file as written in SetUp.
            EXPECT_EQ(r->ContentLength(), c.length);
        }
    }
    EXPECT_EQ(cgiRunner.calls.front().command.ScriptFile, root + "/index.php");
    // No HEAD request reaches SendFile; the type and length are set on the response instead.
    EXPECT_TRUE(server.sent.empty());
    // HEAD of a missing file and outside the root are answered as for GET
    EXPECT_EQ(Request(d, "HEAD", "/nothing.php")->StatusCode, 404);
    EXPECT_EQ(Request(d, "HEAD", "/../www2/secret.txt")->StatusCode, 403);
}

// The close flag ends as engineCloses OR WebServerDisconnect; only the first row keeps the
// connection open.
TEST_F(Dispatch, DisconnectOnlyAddsACloseToWhatTheEngineDecided) {
    struct Case {
        bool engineCloses;  // the client asked to close, or the engine keeps no connections
        bool disconnect;
        bool closes;
    } cases[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "engine closes " << c.engineCloses << ", Disconnect " << c.disconnect);
        settings.WebServerDisconnect = c.disconnect;
        TZuvoDispatcher d = Make();
        // Covers CGI, ISAPI, stand-alone CGI, a static file, a folder redirect and an image, so
        // every answering path applies the rule.
        for (const char* doc : {"/index.php", "/ext/run.dll", "/bin/tool.cgi", "/page.html", "/img", "/img/a.png"}) {
            auto r = Request(d, "GET", doc, nullptr, c.engineCloses);
            EXPECT_EQ(r->CloseFlag(), c.closes) << doc;
            // The Connection header is kept in step with the close flag on every answer.
            EXPECT_EQ(r->Connection, c.closes ? "close" : "keep-alive") << doc;
        }
        // the header that the runner or the file sender writes already says it
        EXPECT_EQ(server.closeAtSend.back(), c.closes);
        EXPECT_EQ(cgiRunner.closeAtRun.back(), c.closes);
        // HEAD and 403 leave the engine's decision; 404 and 405 close like the other answers; the
        // shutdown page always closes
        EXPECT_EQ(Request(d, "HEAD", "/page.html", nullptr, c.engineCloses)->CloseFlag(), c.engineCloses);
        EXPECT_EQ(Request(d, "GET", "/../www2/secret.txt", nullptr, c.engineCloses)->CloseFlag(), c.engineCloses);
        EXPECT_EQ(Request(d, "GET", "/missing", nullptr, c.engineCloses)->CloseFlag(), c.closes);
        EXPECT_EQ(Request(d, "PUT", "/page.html", nullptr, c.engineCloses)->CloseFlag(), c.closes);
        EXPECT_TRUE(Request(d, "GET", "/Zuvo/Shutdown", nullptr, c.engineCloses)->CloseFlag());
    }
}

// A folder without its trailing slash is redirected to the slashed form with a small HTML body
// that links to the new location.
TEST_F(Dispatch, RedirectNotFoundAndAccessDenied) {
    TZuvoDispatcher d = Make();
    auto r = Request(d, "GET", "/img");
    EXPECT_EQ(r->StatusCode, 301);
    EXPECT_EQ(r->StatusText, "Moved Permanently");
    EXPECT_EQ(r->Location, "/img/");
    EXPECT_EQ(r->BodyText, "<html><head><title>Moved Permanently</title></head><body><h1>Moved Permanently</h1>"
                           "<p>The document has moved <a href=\"/img/\">here</a>.</p></body></html>");
    // An empty document path redirects to "/".
    EXPECT_EQ(Request(d, "GET", "")->Location, "/");

    r = Request(d, "GET", "/empty/");
    EXPECT_EQ(r->StatusCode, 404);
    EXPECT_EQ(r->BodyText, "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
    // The 404 log line names the filesystem path that was looked up, with the trailing slash kept.
    EXPECT_EQ(host.lines.back().text, "Error 404: file not found (" + root + "/empty/)");

    // Three ways out of the root: a leading "..", a path with no leading slash that would extend
    // the root folder's name, and backslash ".." into the folder differing only in case. Each gets
    // the fixed AccessDeniedPage body and an "Access denied" log line.
    for (const char* doc : {"/../www2/secret.txt", "2/secret.txt", "/..\\WWW\\secret.txt"}) {
        r = Request(d, "GET", doc);
        EXPECT_EQ(r->StatusCode, 403) << doc;
        EXPECT_EQ(r->BodyText.size(), 145u);
        EXPECT_EQ(r->BodyText, AccessDeniedPage);
        EXPECT_EQ(host.lines.back().text, "Access denied");
    }
    // None of the refused or missing paths reaches SendFile.
    EXPECT_TRUE(server.sent.empty());
}

// Leading runs of slashes and backslashes collapse to one "/", so the Location always begins with
// a single separator and stays a path on this server. Blanks, "%", "?" and "#" are
// percent-encoded, "=" and "&" are kept, and an existing "%41" is encoded again as "%2541" rather
// than decoded. A query the client sent is appended after "?" exactly as sent.
TEST_F(Dispatch, FolderRedirectsStayOnThisServerAndKeepTheQuery) {
    fs::create_directories(root + "/a b%?#");
    fs::create_directories(root + "/x=%41 b");
    TZuvoDispatcher d = Make();
    struct Case {
        std::string document, query, location;
    } cases[] = {
        {"//evil.example/../img", "", "/evil.example/../img/"},
        {"/\\evil.example/../img", "", "/evil.example/../img/"},
        {"\\/\\//evil.example/../img", "", "/evil.example/../img/"},
        {"/a b%?#", "", "/a%20b%25%3F%23/"},
        // the whole path is encoded, "=" or not
        {"/x=%41 b", "", "/x=%2541%20b/"},
        // the folder's page gets the query the client sent, as sent
        {"/img", "page=2", "/img/?page=2"},
        {"/img", "q=a%20b&x=%3F", "/img/?q=a%20b&x=%3F"},
        {"/a b%?#", "k=v", "/a%20b%25%3F%23/?k=v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document + "?" + c.query);
        TIdHTTPRequestInfo request;
        request.Method = "GET";
        request.DocumentPath = c.document;
        request.QueryString = c.query;
        TIdHTTPResponseInfo response(conn.get());
        d.HTTPServerCommandGet(*thread, request, response);
        EXPECT_EQ(response.StatusCode, 301);
        EXPECT_EQ(response.Location, c.location);
        // In the HTML body the link has "&" escaped as "&amp;", while the Location header keeps it
        // raw.
        const std::string href = plat::ReplaceTextAll(c.location, "&", "&amp;");
        EXPECT_NE(response.BodyText.find("<a href=\"" + href + "\">"), std::string::npos) << response.BodyText;
    }
    // Each byte of a multi-byte sequence is percent-encoded separately, in upper-case hex.
    EXPECT_EQ(FolderLocation("/\xC3\xA9t\xC3\xA9/"), "/%C3%A9t%C3%A9/");
    // Double quotes and angle brackets are encoded; "&" and "=" are kept as they are.
    EXPECT_EQ(FolderLocation("/q=\"<&>/"), "/q=%22%3C&%3E/");
}

// CutLogText keeps at most LogTextMax bytes of a request text and appends LogCutMark when it cut
// anything.
TEST_F(Dispatch, LogLinesCutRequestTexts) {
    const std::string longPath = "/" + std::string(5000, 'p');
    TZuvoDispatcher d = Make();
    Request(d, "GET", longPath);
    ASSERT_EQ(host.lines.size(), 2u);
    // "/" plus LogTextMax - 1 letters makes exactly LogTextMax bytes of path, followed by the
    // mark.
    const std::string cut = "/" + std::string(LogTextMax - 1, 'p') + std::string(LogCutMark);
    EXPECT_EQ(host.lines[0].text, "Command GET " + cut + " received from 127.0.0.1");
    // In the 404 line the root and the path together are cut to LogTextMax bytes, so its length is
    // the template plus LogTextMax plus the mark.
    EXPECT_EQ(host.lines[1].text.size(), std::string("Error 404: file not found ()").size() + LogTextMax +
                                             LogCutMark.size());
    struct Case {
        std::string text, expect;
    } cases[] = {
        {"short", "short"},
        {std::string(LogTextMax, 'a'), std::string(LogTextMax, 'a')},
        {std::string(LogTextMax + 1, 'a'), std::string(LogTextMax, 'a') + std::string(LogCutMark)},
        // never inside a UTF-8 sequence
        {std::string(LogTextMax - 1, 'a') + "\xC3\xA9", std::string(LogTextMax - 1, 'a') + std::string(LogCutMark)},
        {std::string(LogTextMax - 2, 'a') + "\xE2\x82\xAC", std::string(LogTextMax - 2, 'a') + std::string(LogCutMark)},
    };
    for (const Case& c : cases) EXPECT_EQ(CutLogText(c.text), c.expect) << c.text.size();
}

TEST_F(Dispatch, ShutdownUrlOnlyFromThisMachine) {
    TZuvoDispatcher d = Make();
    // The URL is matched case-sensitively; the lower-case form is an ordinary missing path and
    // schedules nothing.
    auto r = Request(d, "GET", "/zuvo/shutdown");
    EXPECT_EQ(r->StatusCode, 404);
    EXPECT_TRUE(host.closes.empty());

    r = Request(d, "GET", "/Zuvo/Shutdown");
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->BodyText, ShutdownPage);
    // One stop schedules one close of 2000 ms and logs with the peer address.
    EXPECT_EQ(host.closes, std::vector<int>{2000});
    EXPECT_EQ(host.lines.back().text, "Executing Shutdown API");
    EXPECT_EQ(host.lines.back().address, "127.0.0.1");

    // a client that is not on this machine (no IP peer here) gets the ordinary 404
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    plat::TcpConnection remote(sv[0]);
    TIdPeerThread remoteThread(remote);
    r = Request(d, "GET", "/Zuvo/Shutdown", &remoteThread);
    ::close(sv[1]);
    EXPECT_EQ(r->StatusCode, 404);
    EXPECT_EQ(host.closes.size(), 1u);
    EXPECT_EQ(host.lines.back().address, "0.0.0.0");

    // a page file named in the settings is sent instead of the built-in page
    settings.APIShutdownShutdownFile = "page.html";
    TZuvoDispatcher withPage = Make();
    Request(withPage, "GET", "/Zuvo/Shutdown");
    EXPECT_EQ(server.sent, std::vector<std::string>{root + "/page.html"});
    EXPECT_EQ(host.closes.size(), 2u);
    // a file of that name is served as a file and nothing closes
    WriteFile(root + "/Zuvo/Shutdown", "file");
    Request(withPage, "GET", "/Zuvo/Shutdown");
    EXPECT_EQ(server.sent.back(), root + "/Zuvo/Shutdown");
    EXPECT_EQ(host.closes.size(), 2u);

    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackAddress("127.1.2.3"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    EXPECT_TRUE(IsLoopbackAddress("::ffff:127.0.0.1"));
    EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(IsLoopbackAddress("10.127.0.1"));
    EXPECT_FALSE(IsLoopbackAddress("1270.0.0.1"));
    EXPECT_FALSE(IsLoopbackAddress(""));
}

TEST_F(Dispatch, LogLinesAndIdleRestart) {
    // With idle shutdown on, each served request restarts the idle countdown.
    settings.ShutdownShutDownOnTimeOut = true;
    TZuvoDispatcher d = Make();
    Request(d, "GET", "/page.html");
    Request(d, "POST", "/cgi/test.php/x");
    Request(d, "GET", "/ext/run.dll");
    Request(d, "GET", "/bin/tool.cgi");
    EXPECT_EQ(host.restarts, 4);
    std::vector<std::string> texts;
    for (const LogLine& l : host.lines) {
        // Every line here is level 1, so logLevel 1 lets them all through.
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.address, "127.0.0.1");
        texts.push_back(l.text);
    }
    const std::vector<std::string> expected = {
        "Command GET /page.html received from 127.0.0.1",
        "Serving static file: " + root + "/page.html",
        "Command POST /cgi/test.php/x received from 127.0.0.1",
        "Executing CGI /opt/php dir/php-cgi -d x=1 " + root + "/cgi/test.php: /cgi/test.php/x (" + root + ")",
        "Command GET /ext/run.dll received from 127.0.0.1",
        "Executing ISAPI /opt/ext/handler.so: /ext/run.dll (" + root + ")",
        "Command GET /bin/tool.cgi received from 127.0.0.1",
        "Executing stand alone CGI " + root + "/bin/tool.cgi: /bin/tool.cgi (" + root + ")",
    };
    EXPECT_EQ(texts, expected);

    // an empty parameter format still puts the blank into the log line
    settings.CGIList.Items(0).Params = "";
    TZuvoDispatcher noParams = Make();
    Request(noParams, "GET", "/index.php");
    // With empty Params the log line still puts a blank between the interpreter and the colon,
    // while DisplayText has none.
    EXPECT_EQ(host.lines.back().text, "Executing CGI /opt/php dir/php-cgi : /index.php (" + root + ")");
    EXPECT_EQ(cgiRunner.calls.back().command.DisplayText, "/opt/php dir/php-cgi");

    // logging off: nothing is formatted or written
    host.lines.clear();
    host.logLevel = 0;
    Request(d, "GET", "/page.html");
    Request(d, "GET", "/missing");
    Request(d, "GET", "/../www2/secret.txt");
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(Dispatch, OtherHandlersWriteOneLineEach) {
    TZuvoDispatcher d = Make();
    // The method is logged upper-cased.
    d.HTTPServerCommandOther(*thread, "put", "/x", "HTTP/1.1");
    d.HTTPServerConnect(*thread);
    d.HTTPServerDisconnect(*thread);
    d.HTTPServerException(*thread, plat::Exception("Boom"));
    TIdHTTPRequestInfo request;
    TIdHTTPResponseInfo response(conn.get());
    bool goOn = true;
    d.HTTPServerInvalidSession(*thread, request, response, goOn, "ABC");
    EXPECT_TRUE(goOn);
    ASSERT_EQ(host.lines.size(), 5u);
    EXPECT_EQ(host.lines[0].text, "Command other: PUT");
    EXPECT_EQ(host.lines[1].text, "Client connected");
    EXPECT_EQ(host.lines[2].text, "Client disconnected");
    EXPECT_TRUE(host.lines[3].text.rfind("Exception Boom at ", 0) == 0) << host.lines[3].text;
    // The time is appended as HH:MM:SS; only its length is checked, since the clock value varies.
    EXPECT_EQ(host.lines[3].text.size(), std::string("Exception Boom at 12:34:56").size());
    EXPECT_TRUE(host.lines[4].text.rfind("Invalid session ABC at ", 0) == 0) << host.lines[4].text;
    // Each line takes its address from the thread's peer.
    for (const LogLine& l : host.lines) EXPECT_EQ(l.address, "127.0.0.1");

    // AttachTo wires the handlers to the server's events
    FakeServer s;
    // AttachTo fills all six event slots on the server it is given.
    d.AttachTo(s);
    EXPECT_TRUE(s.OnCommandGet && s.OnCommandOther && s.OnConnect && s.OnDisconnect && s.OnException &&
                s.OnInvalidSession);
    s.OnConnect(*thread);
    EXPECT_EQ(host.lines.back().text, "Client connected");

    // and the ISAPI host's fault report to a log line naming the module
    ASSERT_TRUE(isapiRunner.OnModuleFault);
    request.ClientAddress = "10.1.2.3";
    struct FaultCase {
        TIdHTTPRequestInfo* request;
        int signal;
        TModuleStep step;
        const char* address;
        const char* text;
    } faultCases[] = {
        {&request, SIGSEGV, TModuleStep::Running, "10.1.2.3",
         "ISAPI extension /opt/ext/handler.so faulted (SIGSEGV) and is not called again until restart"},
        {nullptr, SIGBUS, TModuleStep::Running, "0.0.0.0",
         "ISAPI extension /opt/ext/handler.so faulted (SIGBUS) and is not called again until restart"},
        {&request, SIGABRT, TModuleStep::Loading, "10.1.2.3",
         "ISAPI extension /opt/ext/handler.so faulted (SIGABRT) while loading and is not called again until restart"},
        {nullptr, SIGSEGV, TModuleStep::Unloading, "0.0.0.0",
         "ISAPI extension /opt/ext/handler.so faulted (SIGSEGV) while unloading; no extension is loaded or unloaded "
         "any more"},
    };
    for (const FaultCase& c : faultCases) {
        isapiRunner.OnModuleFault(isapiRunner, c.request, "/opt/ext/handler.so", c.signal, c.step);
        EXPECT_EQ(host.lines.back().address, c.address);
        EXPECT_EQ(host.lines.back().text, c.text);
    }
    // and a module refused after a fault to a line saying why and what clears it
    ASSERT_TRUE(isapiRunner.OnModuleRefused);
    isapiRunner.OnModuleRefused(isapiRunner, request, "/opt/ext/other.so");
    EXPECT_EQ(host.lines.back().address, "10.1.2.3");
    EXPECT_EQ(host.lines.back().text,
              "ISAPI extension /opt/ext/other.so not loaded: an ISAPI extension faulted earlier and may have left "
              "the library loader locked, so no further extension is loaded until Zuvo is restarted");
}

// Methods other than GET, HEAD and POST still run CGI, ISAPI and stand-alone scripts. Anything
// else that exists, including a folder or a path outside the root, gets 405, and a path naming
// nothing gets 404.
TEST_F(Dispatch, OtherMethodsRunScriptsGet404ForNothingAnd405FromAnythingElse) {
    TZuvoDispatcher d = Make();
    struct Case {
        const char* method;
        const char* document;
        const char* runs;  // "cgi", "isapi", "" for a 405, "404" for a path that names nothing
    } cases[] = {
        {"PUT", "/index.php", "cgi"},      {"DELETE", "/cgi/test.php/item/7", "cgi"},
        {"OPTIONS", "/ext/run.dll", "isapi"}, {"PATCH", "/bin/tool.cgi", "cgi"},
        {"PUT", "/page.html", ""},         {"OPTIONS", "/img/a.png", ""},
        {"DELETE", "/img", ""},            {"MOVE", "/../www2/secret.txt", ""},
        {"PROPFIND", "/empty/", "404"},    {"PUT", "/missing.txt", "404"},
        {"MKCOL", "/new/folder/", "404"},  {"DELETE", "/Zuvo/Shutdown", "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " " << c.document);
        const size_t cgi = cgiRunner.calls.size(), isapi = isapiRunner.calls.size();
        auto r = Request(d, c.method, c.document);
        // The first log line of each request names the method and the document as received.
        EXPECT_EQ(host.lines.front().text.rfind(std::string("Command ") + c.method + " " + c.document, 0), 0u);
        EXPECT_EQ(cgiRunner.calls.size() - cgi, std::string(c.runs) == "cgi" ? 1u : 0u);
        EXPECT_EQ(isapiRunner.calls.size() - isapi, std::string(c.runs) == "isapi" ? 1u : 0u);
        if (std::string(c.runs) == "404") {
            EXPECT_EQ(r->StatusCode, 404);
            // Only the 405 answer carries an Allow header, listing GET, HEAD and POST.
            EXPECT_EQ(r->CustomHeaders.IndexOfName("Allow"), -1);
            EXPECT_EQ(r->BodyText, "<html><head><title>Error</title></head><body><h1>Not Found</h1></body></html>");
        } else if (*c.runs) {
            EXPECT_EQ(r->StatusCode, 200);
            EXPECT_EQ(r->CustomHeaders.IndexOfName("Allow"), -1);
        } else {
            EXPECT_EQ(r->StatusCode, 405);
            EXPECT_EQ(r->StatusText, "Method not allowed");
            EXPECT_EQ(r->CustomHeaders.Values("Allow"), "GET, HEAD, POST");
            EXPECT_EQ(r->BodyText,
                      "<html><head><title>Error</title></head><body><h1>Method not allowed</h1></body></html>");
        }
        host.lines.clear();
    }
    EXPECT_TRUE(server.sent.empty());
    // DELETE of the shutdown path is an ordinary 404 and schedules no close.
    EXPECT_TRUE(host.closes.empty());
    // calls[1] is the DELETE request, whose trailing "/item/7" was split off as path info.
    EXPECT_EQ(cgiRunner.calls[1].documentPath, "/cgi/test.php");
    EXPECT_EQ(cgiRunner.calls[1].pathInfo, "/item/7");
}

// Any Forwarded, X-Forwarded-For or Via header, with its name in any case, makes the shutdown URL
// an ordinary 404, even from a loopback peer.
TEST_F(Dispatch, ShutdownUrlThroughAProxyIsNotLocal) {
    TZuvoDispatcher d = Make();
    for (const char* line : {"Forwarded: for=192.0.2.60;proto=http", "X-Forwarded-For: 127.0.0.1",
                             "x-forwarded-for: 10.0.0.1", "Via: 1.1 proxy", "VIA: 1.0 other"}) {
        SCOPED_TRACE(line);
        TIdHTTPRequestInfo request;
        request.Method = "GET";
        request.DocumentPath = "/Zuvo/Shutdown";
        request.RequestLine = "GET /Zuvo/Shutdown HTTP/1.1";
        request.HeaderLines.Add("Host: 127.0.0.1");
        request.HeaderLines.Add(line);
        TIdHTTPResponseInfo response(conn.get());
        d.HTTPServerCommandGet(*thread, request, response);
        EXPECT_EQ(response.StatusCode, 404);
    }
    EXPECT_TRUE(host.closes.empty());
    // The same request straight from this machine stops the server.
    EXPECT_EQ(Request(d, "GET", "/Zuvo/Shutdown")->StatusCode, 200);
    EXPECT_EQ(host.closes, std::vector<int>{2000});
}

// The shutdown URL through the real request parse: only a plain GET of that
// very target, from this machine, naming this machine, and not made by a
// browser for another site, stops the program; every other spelling or origin
// meets an ordinary path that names nothing.
TEST_F(Dispatch, ShutdownUrlOnlyInItsOnePlainForm) {
    // A real server on port 0 of the loopback address; the bound port is read back from Bindings
    // after activation.
    TIdHTTPServer http;
    http.Bindings = {{"127.0.0.1", 0}};
    TZuvoDispatcher d = Make();
    d.AttachTo(http);
    http.SetActive(true);
    const std::string port = std::to_string(http.Bindings[0].Port);
    const std::string hostLine = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string own = "Origin: http://127.0.0.1:" + port + "\r\n";
    // A case is a raw request line and header text. The Host must name this machine, by a loopback
    // address or localhost, with the name compared without regard to case. An Origin, when
    // present, must be http with the same host and port, where a missing port means 80.
    // Sec-Fetch-Site may only be none or same-origin.
    struct Case {
        std::string line, headers;
        bool stops;
        // Left empty, the expected status is 200 for a stop and 404 otherwise; a non-empty value
        // holds the full status line.
        std::string status = "";  // when not the 200 of a stop or the 404 of an ordinary path
    } cases[] = {
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine, true},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + own, true},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Sec-Fetch-Site: none\r\n", true},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + own + "Sec-Fetch-Site: same-origin\r\n", true},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: localhost:" + port + "\r\nOrigin: http://LOCALHOST:" + port + "\r\n",
         true},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: [::1]:" + port + "\r\n", true},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:80\r\n", true},
        {"GET /Zuvo/Shutdown?now=1 HTTP/1.1", hostLine, true},
        {"GET /Zuvo/Shutdown HTTP/1.0", hostLine, true},
        // no Host line names this machine
        {"GET /Zuvo/Shutdown HTTP/1.0", "", false},
        // other spellings of the path
        {"GET /%5Auvo/Shutdown HTTP/1.1", hostLine, false},
        {"GET /Zuvo%2FShutdown HTTP/1.1", hostLine, false},
        {"GET /Zuvo/Shutdow%6E HTTP/1.1", hostLine, false},
        {"GET /Zuvo\\Shutdown HTTP/1.1", hostLine, false},
        {"GET \\Zuvo\\Shutdown HTTP/1.1", hostLine, false},
        {"GET //Zuvo/Shutdown HTTP/1.1", hostLine, false},
        {"GET /Zuvo/./Shutdown HTTP/1.1", hostLine, false},
        {"GET /zuvo/shutdown HTTP/1.1", hostLine, false},
        {"GET http://127.0.0.1:" + port + "/Zuvo/Shutdown HTTP/1.1", hostLine, false},
        {"GET http://other/Zuvo/Shutdown HTTP/1.1", hostLine, false},
        // other methods; methods are case-sensitive, so these are no GET
        {"get /Zuvo/Shutdown HTTP/1.1", hostLine, false, "HTTP/1.1 501 Not Implemented"},
        {"Get /Zuvo/Shutdown HTTP/1.0", hostLine, false, "HTTP/1.1 501 Not Implemented"},
        {"HEAD /Zuvo/Shutdown HTTP/1.1", hostLine, false},
        {"POST /Zuvo/Shutdown HTTP/1.1", hostLine + "Content-Length: 0\r\n", false},
        // made by a browser for a page of another site
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Sec-Fetch-Site: cross-site\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Sec-Fetch-Site: same-site\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + own + "Sec-Fetch-Site: cross-site\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Origin: http://evil.example\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Origin: null\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Origin: https://127.0.0.1:" + port + "\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Origin: http://localhost:" + port + "\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "Origin: http://127.0.0.1:1" + port + "\r\n", false},
        // a name that is not this machine's (a name of another site resolving here)
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: evil.example\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: evil.example:" + port + "\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: 127.0.0.1.evil.example:" + port + "\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: localhost.evil.example\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.1", "Host: 10.0.0.1:" + port + "\r\n", false},
        {"GET /Zuvo/Shutdown HTTP/1.0", "Host: \r\n", false},
        // through a proxy
        {"GET /Zuvo/Shutdown HTTP/1.1", hostLine + "X-Forwarded-For: 127.0.0.1\r\n", false},
    };
    size_t stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line + "\n" + c.headers);
        // A fresh connection for each case; "Connection: close" lets ReadAll return once the
        // server closes.
        httptest::RawClient client(http.Bindings[0].Port);
        ASSERT_TRUE(client.Ok());
        client.Send(c.line + "\r\n" + c.headers + "Connection: close\r\n\r\n");
        const std::string answer = client.ReadAll();
        // Only the status line is compared.
        const std::string status = answer.substr(0, answer.find("\r\n"));
        if (c.stops) ++stops;
        EXPECT_EQ(status, !c.status.empty() ? c.status : c.stops ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found");
        // Uses the locked accessor because server threads record closes.
        EXPECT_EQ(host.CloseCount(), stops);
    }
    // Stopping the server first means no worker can still append while host.lines is read without
    // the lock.
    http.SetActive(false);
    EXPECT_EQ(std::count_if(host.lines.begin(), host.lines.end(),
                            [](const LogLine& l) { return l.text == "Executing Shutdown API"; }),
              static_cast<long>(stops));

    // IsLoopbackHost accepts localhost, any 127.x.y.z with an optional port, and "[::1]". It
    // rejects an octet above 255, a three-part address, a port with non-digits, other bracketed
    // addresses and empty text.
    EXPECT_TRUE(IsLoopbackHost("localhost"));
    EXPECT_TRUE(IsLoopbackHost("127.255.0.1:8080"));
    EXPECT_TRUE(IsLoopbackHost("[::1]"));
    EXPECT_FALSE(IsLoopbackHost("127.0.0.256"));
    EXPECT_FALSE(IsLoopbackHost("127.0.0"));
    EXPECT_FALSE(IsLoopbackHost("localhost:80x"));
    EXPECT_FALSE(IsLoopbackHost("[::2]"));
    EXPECT_FALSE(IsLoopbackHost(""));
}

}  // namespace
}  // namespace zuvo
