// The ISAPI extension host and its server callbacks, with test extensions
// written in C behind a real server.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>

#include "server/http/IdStreams.h"
#include "server/http/idISAPIRunner.h"
#include "tests/http/runners/RunnerTestServer.h"
#include "tests/common/LoadedHere.h"
#include "tests/common/WaitFor.h"

using namespace zuvo;
using runnertest::Parse;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kDir = ISAPI_TEST_DIR;

std::string Ext(const std::string& name) { return kDir + "/" + name + ".so"; }


// How many calls run inside the extension at `path` now (0 when it is not loaded);
// the object is not kept loaded by asking.
int CallsInside(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;
    auto inside = reinterpret_cast<int (*)()>(dlsym(h, "echo_calls_inside"));
    int n = inside ? inside() : 0;
    dlclose(h);
    return n;
}

// As the dispatch does: the script ends at ".dll"; what follows is the path
// info, which the request's DocumentPath loses.
std::string SplitPathInfo(TIdHTTPRequestInfo& rq) {
    const size_t dll = rq.DocumentPath.find(".dll/");
    if (dll == std::string::npos) return {};
    std::string info = rq.DocumentPath.substr(dll + 4);
    rq.DocumentPath.resize(dll + 4);
    return info;
}

// A function of a test extension, from a handle of the test's own (which keeps
// the object loaded for the rest of the test).
template <typename Fn>
Fn ExtFunction(const std::string& path, const char* name) {
    void* h = dlopen(path.c_str(), RTLD_NOW);
    EXPECT_NE(h, nullptr) << dlerror();
    return h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
}

class ISAPIRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.SetServer(&srv.server);
        host.ServerAdmin = "admin@site";
        host.BeforeExecute = [this](TidISAPIRunner&) { ++before; };
        host.AfterExecute = [this](TidISAPIRunner&) { ++after; };
        host.OnModuleNotFound = [this](TidISAPIRunner&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { ++notFound; };
        host.OnISAPIStructureError = [this](TidISAPIRunner&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
            ++structureError;
        };
        host.OnVersionInfoError = [this](TidISAPIRunner&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) {
            ++versionError;
        };
        host.OnModuleLoad = [this](TidISAPIRunner&, const std::string& name) {
            std::lock_guard lock(m);
            loads.push_back(name);
        };
        host.OnModuleUnload = [this](TidISAPIRunner&, const std::string& name) {
            std::lock_guard lock(m);
            unloads.push_back(name);
        };
        Route(Ext("echo"));
    }

    // Every request runs the extension `path`.
    void Route(const std::string& path) {
        srv.handler = [this, path](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            const std::string pathInfo = SplitPathInfo(rq);
            host.RunExtension(path, &t, &rq, &rs, "/site/www", false, pathInfo);
        };
    }

    runnertest::TestServer srv;
    TidISAPIRunner host;
    std::atomic<int> before{0}, after{0}, notFound{0}, structureError{0}, versionError{0};
    std::mutex m;
    std::vector<std::string> loads, unloads;
};

TEST_F(ISAPIRunnerTest, ControlBlockOfAGetAndAPost) {
    auto r = Parse(srv.Exchange("GET /dir/ext.dll/p/q?a=1 HTTP/1.1\r\nContent-Type: text/x\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body,
              "name=echo\ncbSize=192\nversion=20000\nconn=set\nlog=DEFAULT LOG DATA\nmethod=GET\nquery=a=1\n"
              "pathinfo=/dir/ext.dll/p/q\ntranslated=/site/www/dir/ext.dll\ncontenttype=text/x\ntotal=0\navail=0\n"
              "data=(null)\n");

    r = Parse(srv.Exchange("POST /dir/ext.dll?a=1 HTTP/1.1\r\nContent-Length: 3\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n\r\nb=2"));
    EXPECT_EQ(r.body,
              "name=echo\ncbSize=192\nversion=20000\nconn=set\nlog=DEFAULT LOG DATA\nmethod=POST\nquery=a=1\n"
              "pathinfo=/dir/ext.dll\ntranslated=/site/www/dir/ext.dll\n"
              "contenttype=application/x-www-form-urlencoded\ntotal=3\navail=3\ndata=b=2\nterminated=yes\n");
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 2);
    EXPECT_EQ(loads, std::vector<std::string>{Ext("echo")});  // loaded once, kept
}

TEST_F(ISAPIRunnerTest, BodyCopyNeverReadsPastTheBody) {
    // A handler that keeps less of the body than Content-Length announced, in
    // the stream or (without one) in FormText: the block holds what there is.
    struct Case {
        bool stream;
    } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        srv.handler = [this, c](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            rq.PostedStream = c.stream ? std::make_unique<TMemoryStream>("b=") : nullptr;
            rq.FormText = c.stream ? "b=2345" : "b=";
            host.RunExtension(Ext("echo"), &t, &rq, &rs, "/site/www", false, rq.DocumentPath);
        };
        auto r = Parse(srv.Exchange("POST /e HTTP/1.1\r\nContent-Length: 6\r\n\r\nb=2345"));
        EXPECT_NE(r.body.find("total=2\navail=2\ndata=b=\nterminated=yes\n"), std::string::npos) << r.body;
    }
}

// A body larger than the control block holds: the block has its first MiB,
// ReadClient hands out the rest before anything the client sends after it.
TEST_F(ISAPIRunnerTest, ReadClientHandsOutTheRestOfALargeBody) {
    const size_t block = 1 << 20;
    std::string body(block, 'a');
    body += "0123456789";
    auto r = Parse(srv.Exchange("POST /x?read=10 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("total=" + std::to_string(body.size()) + "\navail=" + std::to_string(block) + "\n"),
              std::string::npos);
    EXPECT_NE(r.body.find("readclient=1/10:0123456789\n"), std::string::npos) << r.body.substr(r.body.size() - 100);
}

// FNV-1a 64 of some bytes, in hexadecimal, as the script extension reports it.
std::string Fnv(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// An extension mapped to a file type runs the file that lpszPathTranslated
// names, and takes the whole body of any method (a GET's included) from the
// control block and ReadClient; the query is the URL's alone.
TEST_F(ISAPIRunnerTest, ExtensionMappedToAFileTypeRunsTheFileAndTakesTheWholeBody) {
    char tmpl[] = "/tmp/zuvo-isapi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    ASSERT_EQ(std::system(("mkdir -p '" + root + "/app'").c_str()), 0);
    std::ofstream(root + "/app/page.xyz") << "script text";
    srv.handler = [this, root](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        // as the dispatch does: the script's path, and what followed it
        const size_t end = rq.DocumentPath.find(".xyz") + 4;
        const std::string pathInfo = rq.DocumentPath.substr(end);
        rq.DocumentPath.resize(end);
        host.RunExtension(Ext("script"), &t, &rq, &rs, root, false, pathInfo);
    };
    const std::string big(3 * 1024 * 1024 + 11, 'b');
    struct Case {
        std::string method, target, body, pathInfo, query;
    } cases[] = {
        {"GET", "/app/page.xyz?q=1", "", "/app/page.xyz", "q=1"},
        {"GET", "/app/page.xyz/more/info?q=1", "z=9&y=8", "/app/page.xyz/more/info", "q=1"},
        {"GET", "/app/page.xyz?q=1", big, "/app/page.xyz", "q=1"},
        {"POST", "/app/page.xyz?q=1", big, "/app/page.xyz", "q=1"},
        {"PUT", "/app/page.xyz", "user=admin", "/app/page.xyz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " with " + std::to_string(c.body.size()) + " bytes");
        const std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                 (c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n");
        auto r = Parse(srv.Exchange(head + "\r\n" + c.body));
        ASSERT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        std::string expected = "file=script text\npathinfo=" + c.pathInfo + "\nquery=" + c.query + "\nbody=" +
                               std::to_string(c.body.size()) + " of " + std::to_string(c.body.size()) +
                               " fnv=" + Fnv(c.body) + "\n";
        if (c.body.size() <= 64) expected += "bodytext=" + c.body + "\n";
        EXPECT_EQ(r.body, expected);
    }
    ASSERT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

TEST_F(ISAPIRunnerTest, MissingModule) {
    std::string path = kDir + "/missing.so";
    Route(path);
    auto r = Parse(srv.Exchange("GET /x.dll HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 404 <H1>" + path + " not found</H1>");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(notFound, 1);
}

TEST_F(ISAPIRunnerTest, CacheIsKeyedByFileName) {
    Route(kDir + "/a/same.so");
    EXPECT_NE(Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n")).body.find("name=a\n"), std::string::npos);
    Route(kDir + "/b/same.so");
    EXPECT_NE(Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n")).body.find("name=a\n"), std::string::npos);
    EXPECT_TRUE(host.IsModuleCached("SAME.SO"));
}

TEST_F(ISAPIRunnerTest, StructureAndVersionErrors) {
    struct Case {
        std::string module, body;
    } cases[] = {
        {"noversion", "Internal server error. GetExtensionVersion procedure not assigned"},
        {"noexports", "Internal server error. GetExtensionVersion procedure not assigned"},
        {"procless", "Internal server error. HttpExtensionProc procedure not assigned"},
    };
    for (const Case& c : cases) {
        Route(Ext(c.module));
        auto r = Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error") << c.module;
        EXPECT_EQ(r.body, c.body) << c.module;
    }
    EXPECT_EQ(structureError, 3);
    EXPECT_EQ(after, 3);

    auto setVersion = ExtFunction<void (*)(int)>(Ext("echo"), "echo_set_version_result");
    ASSERT_NE(setVersion, nullptr);
    setVersion(0);
    Route(Ext("echo"));
    auto r = Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(versionError, 1);
    setVersion(1);
}

TEST_F(ISAPIRunnerTest, VersionIsAskedOnEveryRequest) {
    auto calls = ExtFunction<int (*)()>(Ext("echo"), "echo_version_calls");
    ASSERT_NE(calls, nullptr);
    int start = calls();
    for (int i = 0; i < 3; ++i) srv.Exchange("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(calls() - start, 3);
}

TEST_F(ISAPIRunnerTest, PendingCallIsAnsweredAfterDoneWithSession) {
    auto doneResult = ExtFunction<int (*)()>(Ext("pending"), "pending_done_result");
    ASSERT_NE(doneResult, nullptr);
    Route(Ext("pending"));
    auto start = Clock::now();
    auto r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
    auto took = Clock::now() - start;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "late output");
    EXPECT_GE(took, std::chrono::milliseconds(150 + 75));
    EXPECT_EQ(doneResult(), 0);  // DONE_WITH_SESSION answers FALSE
}

// An extension that answers later and never says it is done: the request is
// answered 500 after the time-out; what the extension does with the control
// block afterwards harms nothing, and the server goes on.
TEST_F(ISAPIRunnerTest, PendingCallThatNeverFinishesIsAnswered500AfterTheTimeOut) {
    auto doneResult = ExtFunction<int (*)()>(Ext("pending"), "pending_done_result");
    auto setDelay = ExtFunction<void (*)(int)>(Ext("pending"), "pending_set_delay");
    ASSERT_NE(setDelay, nullptr);
    Route(Ext("pending"));
    host.PendingTimeOut = 200;
    setDelay(3000);
    auto start = Clock::now();
    auto r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body.find("late output"), std::string::npos);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));  // the time-out's, not the extension's
    // The extension writes and says done on the given-up block: both fail.
    EXPECT_TRUE(WaitFor([&] { return doneResult() != -1; }));
    EXPECT_EQ(doneResult(), 0);
    setDelay(150);
    r = Parse(srv.Exchange("GET /p HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "late output");
}

TEST_F(ISAPIRunnerTest, ReleaseModule) {
    std::string slow = Ext("slow");
    Route(slow);
    srv.Exchange("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(testsupport::LoadedHere(slow));
    EXPECT_TRUE(host.ReleaseModule(slow, false));
    EXPECT_FALSE(host.IsModuleCached("slow.so"));
    EXPECT_FALSE(testsupport::LoadedHere(slow));

    EXPECT_FALSE(host.ReleaseModule("/nowhere/never.so", false));
    EXPECT_EQ(unloads, (std::vector<std::string>{slow, "/nowhere/never.so"}));
}

TEST_F(ISAPIRunnerTest, TerminateExtensionCanRefuse) {
    auto setTerminate = ExtFunction<void (*)(int)>(Ext("echo"), "echo_set_terminate_result");
    auto flags = ExtFunction<unsigned (*)()>(Ext("echo"), "echo_terminate_flags");
    auto calls = ExtFunction<int (*)()>(Ext("echo"), "echo_terminate_calls");
    srv.Exchange("GET /x HTTP/1.1\r\n\r\n");
    setTerminate(0);
    EXPECT_FALSE(host.ReleaseModule(Ext("echo"), true));
    EXPECT_TRUE(host.IsModuleCached("echo.so"));
    EXPECT_EQ(flags(), static_cast<unsigned>(HSE_TERM_MUST_UNLOAD));
    setTerminate(1);
    EXPECT_TRUE(host.ReleaseModule("echo.so", true));
    EXPECT_FALSE(host.IsModuleCached("echo.so"));
    int before = calls();
    // Without the terminate flag the extension is not asked.
    srv.Exchange("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(host.ReleaseModule("echo.so", false));
    EXPECT_EQ(calls(), before);
}

TEST_F(ISAPIRunnerTest, ReleaseDuringASlowCallWaitsForTheCall) {
    std::string slow = Ext("slow");
    Route(slow);
    std::string answer;
    std::thread client([&] { answer = srv.Exchange("GET /x?sleep=2000 HTTP/1.1\r\n\r\n"); });
    // Until the call is inside the extension (it then stays there for its sleep).
    WaitFor([&] { return CallsInside(slow) != 0; }, kLongWait, std::chrono::milliseconds(5));
    ASSERT_EQ(CallsInside(slow), 1);
    EXPECT_TRUE(host.ReleaseModule(slow, false));
    EXPECT_FALSE(host.IsModuleCached("slow.so"));
    EXPECT_TRUE(testsupport::LoadedHere(slow));  // the call still runs in it
    client.join();
    auto r = Parse(answer);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(r.body.find("name=slow\n"), std::string::npos);
    EXPECT_NE(r.body.find("data=(null)\n"), std::string::npos);
    EXPECT_FALSE(testsupport::LoadedHere(slow));  // the last call let go of it
}

TEST_F(ISAPIRunnerTest, KeepOutOfCache) {
    std::string slow = Ext("slow");
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        host.RunExtension(slow, &t, &rq, &rs, "/site/www", true, rq.DocumentPath);
    };
    auto r = Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_NE(r.body.find("name=slow\n"), std::string::npos);
    EXPECT_FALSE(host.IsModuleCached("slow.so"));
    EXPECT_FALSE(testsupport::LoadedHere(slow));
    EXPECT_TRUE(loads.empty());
}

TEST_F(ISAPIRunnerTest, DestructionUnloadsCachedModules) {
    std::string slow = Ext("slow");
    {
        TidISAPIRunner other;
        srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            other.RunExtension(slow, &t, &rq, &rs, "/site/www", false, rq.DocumentPath);
        };
        srv.Exchange("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(testsupport::LoadedHere(slow));
        srv.handler = nullptr;
    }
    EXPECT_FALSE(testsupport::LoadedHere(slow));
}

TEST_F(ISAPIRunnerTest, MissingArgumentsDoNothing) {
    srv.handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        host.RunExtension(Ext("echo"), nullptr, &rq, &rs, "/site/www", false, "");
        host.RunExtension(Ext("echo"), &t, nullptr, &rs, "/site/www", false, "");
        host.RunExtension(Ext("echo"), &t, &rq, nullptr, "/site/www", false, "");
    };
    auto r = Parse(srv.Exchange("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(before, 0);
    EXPECT_FALSE(host.IsModuleCached("echo.so"));
}

TEST_F(ISAPIRunnerTest, ReadClientReadsWhatFollowsTheBodyWithinABoundedTime) {
    httptest::RawClient c(srv.port);
    c.Send("POST /x?read=3 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Send("XYZ");
    auto r = Parse(c.ReadAll());
    EXPECT_NE(r.body.find("readclient=1/3:XYZ\n"), std::string::npos) << r.body;

    host.ReadClientTimeOut = 300;
    auto start = Clock::now();
    r = Parse(srv.Exchange("GET /x?read=5 HTTP/1.1\r\n\r\n"));
    EXPECT_NE(r.body.find("readclient=0/0:\n"), std::string::npos) << r.body;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

// --- faults inside an extension ---------------------------------------------

TEST_F(ISAPIRunnerTest, FaultInsideAnEntryPointAnswers500AndRetiresTheModule) {
    std::vector<std::tuple<std::string, int>> faults;
    host.OnModuleFault = [&](TidISAPIRunner&, TIdHTTPRequestInfo* rq, const std::string& name, int sig,
                             TModuleStep step) {
        std::lock_guard lock(m);
        EXPECT_EQ(step, TModuleStep::Running);
        faults.emplace_back(name + (rq ? " " + rq->DocumentPath : std::string(" -")), sig);
    };
    // After a fault no module is loaded any more: every module used below is
    // loaded first (the one that faults in GetExtensionVersion faults first).
    for (const char* name : {"fault_null", "fault_stack", "fault_fpe", "echo", "bystander"}) {
        Route(Ext(name));
        EXPECT_EQ(Parse(srv.Exchange("GET /f.dll?calm=1 HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 200 OK") << name;
    }
    struct Case {
        std::string module;
        int signal;
        std::string body;  // what the extension wrote before its fault
    } cases[] = {
        {"fault_version", SIGSEGV, ""},
        {"fault_null", SIGSEGV, "before\n"},
        {"fault_stack", SIGSEGV, "before\n"},
        {"fault_fpe", SIGFPE, "before\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string path = Ext(c.module);
        auto calls = ExtFunction<int (*)()>(path, "fault_calls");
        ASSERT_NE(calls, nullptr);
        const int callsBefore = calls();
        faults.clear();
        Route(path);
        auto r = Parse(srv.Exchange("GET /f.dll HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r.body, c.body);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0], std::make_tuple(path + " /f.dll", c.signal));

        // Retired: never called again, not even with a request it would
        // answer, and not unloaded.
        const int callsAfterFault = calls();
        r = Parse(srv.Exchange("GET /f.dll?calm=1 HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(calls(), callsAfterFault);
        EXPECT_EQ(callsAfterFault - callsBefore, c.module == "fault_version" ? 0 : 1);
        EXPECT_FALSE(host.ReleaseModule(path, true));
        EXPECT_TRUE(host.IsModuleCached(path));
        EXPECT_EQ(faults.size(), 1u);

        // The thread and the host go on: a healthy extension answers.
        Route(Ext("echo"));
        r = Parse(srv.Exchange("GET /e.dll HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body.rfind("name=echo\n", 0), 0u);
    }

    // After a fault the loader may be stuck: a healthy module loaded before
    // still answers and leaves the cache when released, but is never unloaded;
    // one not loaded yet is refused at once and never loaded.
    const std::string bystander = Ext("bystander");
    Route(bystander);
    EXPECT_EQ(Parse(srv.Exchange("GET /b.dll HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(host.ReleaseModule(bystander, false));
    EXPECT_FALSE(host.IsModuleCached(bystander));
    EXPECT_TRUE(testsupport::LoadedHere(bystander));

    std::vector<std::string> refused;
    host.OnModuleRefused = [&](TidISAPIRunner&, TIdHTTPRequestInfo& rq, const std::string& name) {
        std::lock_guard lock(m);
        refused.push_back(name + " " + rq.DocumentPath);
    };
    const int loadsBefore = static_cast<int>(loads.size());
    const int afterBefore = after;
    for (const std::string& path : {Ext("slow"), bystander}) {
        SCOPED_TRACE(path);
        Route(path);
        auto r = Parse(srv.Exchange("GET /s.dll HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(host.IsModuleCached(path));
    }
    EXPECT_FALSE(testsupport::LoadedHere(Ext("slow")));
    EXPECT_EQ(refused, (std::vector<std::string>{Ext("slow") + " /s.dll", bystander + " /s.dll"}));
    EXPECT_EQ(static_cast<int>(loads.size()), loadsBefore);
    EXPECT_EQ(after, afterBefore);
    // and the modules in the cache still answer
    Route(Ext("echo"));
    EXPECT_EQ(Parse(srv.Exchange("GET /e.dll HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 200 OK");
}

// An extension whose start-up code faults is never loaded: its requests get
// 500 at once and the fault is reported once, as one while loading. The
// loader is untouched, so every other extension goes on, also one that was
// not loaded yet.
TEST_F(ISAPIRunnerTest, FaultWhileLoadingRetiresOnlyThatModule) {
    std::vector<std::tuple<std::string, int, TModuleStep>> faults;
    host.OnModuleFault = [&](TidISAPIRunner&, TIdHTTPRequestInfo* rq, const std::string& name, int sig,
                             TModuleStep step) {
        std::lock_guard lock(m);
        faults.emplace_back(name + (rq ? " " + rq->DocumentPath : std::string(" -")), sig, step);
    };
    int refused = 0;
    host.OnModuleRefused = [&](TidISAPIRunner&, TIdHTTPRequestInfo&, const std::string&) { ++refused; };
    const std::string path = Ext("start_fault");
    Route(path);
    for (int i = 0; i < 3; ++i) {
        auto r = Parse(srv.Exchange("GET /f.dll HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(faults, (std::vector<std::tuple<std::string, int, TModuleStep>>{
                          {path + " /f.dll", SIGSEGV, TModuleStep::Loading}}));
    EXPECT_FALSE(testsupport::LoadedHere(path));
    EXPECT_TRUE(host.IsModuleCached(path));  // retired
    EXPECT_FALSE(host.ReleaseModule(path, false));
    EXPECT_TRUE(loads.empty());

    const std::string bystander = Ext("bystander");
    Route(bystander);
    auto r = Parse(srv.Exchange("GET /b.dll HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body.rfind("name=bystander\n", 0), 0u) << r.body;
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(host.ReleaseModule(bystander, false));
    EXPECT_FALSE(testsupport::LoadedHere(bystander));
}

TEST_F(ISAPIRunnerTest, FaultOnEveryConnectionThreadAtOnce) {
    // Several calls fault at the same time on their own threads: each gets its
    // 500, and the module is reported retired once per faulting call.
    std::atomic<int> faults{0};
    host.OnModuleFault = [&](TidISAPIRunner&, TIdHTTPRequestInfo*, const std::string&, int, TModuleStep) { ++faults; };
    const std::string path = Ext("fault_stack");
    srv.handler = [this, path](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        host.RunExtension(rq.DocumentPath == "/echo" ? Ext("echo") : path, &t, &rq, &rs, "/site/www", false, "");
    };
    // loaded before the faults: after them no module is loaded
    EXPECT_EQ(Parse(srv.Exchange("GET /echo HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 200 OK");
    constexpr int kClients = 6;
    std::vector<std::string> lines(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { lines[i] = Parse(srv.Exchange("GET /f HTTP/1.1\r\n\r\n")).statusLine; });
    for (auto& t : threads) t.join();
    for (const std::string& l : lines) EXPECT_EQ(l, "HTTP/1.1 500 Internal Server Error");
    EXPECT_GE(faults, 1);
    EXPECT_EQ(Parse(srv.Exchange("GET /echo HTTP/1.1\r\n\r\n")).statusLine, "HTTP/1.1 200 OK");
}

// --- server variables ---------------------------------------------------------

class ServerVariableTest : public ISAPIRunnerTest {
protected:
    void SetUp() override {
        ISAPIRunnerTest::SetUp();
        setScript = ExtFunction<void (*)(const char*)>(Ext("probe"), "probe_set_script");
        ASSERT_NE(setScript, nullptr);
        Route(Ext("probe"));
    }
    // The probe's report, one line per variable: name|result|size|error|buffer.
    std::string Ask(const std::string& script, const std::string& request) {
        setScript(script.c_str());
        return Parse(srv.Exchange(request)).body;
    }
    void (*setScript)(const char*) = nullptr;
};

TEST_F(ServerVariableTest, Table) {
    host.SetCustomEnvValue("ZUVO_DOCUMENTROOT", "/site/www");
    host.SetCustomEnvValue("ZUVO_NOTHING", "");
    const std::string port = std::to_string(srv.port);
    struct Case {
        std::string ask, answer;
    } cases[] = {
        {"auth_type 64", "auth_type|1|6|0|Basic"},
        {"AUTH_NAME 64", "AUTH_NAME|1|4|0|joe"},
        {"REMOTE_USER 64", "REMOTE_USER|1|4|0|joe"},
        {"AUTH_PASS 64", "AUTH_PASS|1|6|0|pa:ss"},
        {"QUERY_STRING 8", "QUERY_STRING|1|8|0|a=1&b=2"},
        {"SERVER_ADDR 64", "SERVER_ADDR|1|10|0|127.0.0.1"},
        {"PATH_INFO 64", "PATH_INFO|1|6|0|/more"},
        {"PATH_TRANSLATED 64", "PATH_TRANSLATED|1|15|0|/site/www/more"},
        {"SCRIPT_NAME 64", "SCRIPT_NAME|1|13|0|/dir/ext.dll"},
        {"URL 64", "URL|1|13|0|/dir/ext.dll"},
        {"SERVER_NAME 64", "SERVER_NAME|1|5|0|site"},
        {"SERVER_PORT 64", "SERVER_PORT|1|" + std::to_string(port.size() + 1) + "|0|" + port},
        {"SERVER_SOFTWARE 64", "SERVER_SOFTWARE|1|13|0|ZuvoTest/1.0"},
        {"SERVER_ADMIN 64", "SERVER_ADMIN|1|11|0|admin@site"},
        {"DOCUMENT_ROOT 64", "DOCUMENT_ROOT|1|10|0|/site/www"},
        {"GATEWAY_INTERFACE 64", "GATEWAY_INTERFACE|1|6|0|ISAPI"},
        {"REQUEST_METHOD 64", "REQUEST_METHOD|1|4|0|GET"},
        {"HTTP_CACHE_CONTROL 64", "HTTP_CACHE_CONTROL|1|9|0|no-cache"},
        {"HTTP_X_FORWARDED_FOR 64", "HTTP_X_FORWARDED_FOR|1|9|0|10.0.0.9"},
        {"x-forwarded-for 64", "x-forwarded-for|1|9|0|10.0.0.9"},
        {"ZUVO_DOCUMENTROOT 64", "ZUVO_DOCUMENTROOT|1|10|0|/site/www"},
        {"REDIRECT_STATUS 64", "REDIRECT_STATUS|1|4|0|200"},
        // a row of the table with nothing to say is still an answer
        {"HTTP_IDSESSION 64", "HTTP_IDSESSION|1|1|0|"},
        // a header row stands only for a header that was sent (sent empty too)
        {"HTTP_COOKIE 64", "HTTP_COOKIE|0|0|0|"},
        {"HTTP_REFERER 64", "HTTP_REFERER|0|0|0|"},
        {"HTTP_USER_AGENT 64", "HTTP_USER_AGENT|1|1|0|"},
        {"HTTP_AUTHORIZATION 64", "HTTP_AUTHORIZATION|1|19|0|Basic am9lOnBhOnNz"},
        // found nowhere: an empty text, size 0
        {"NOT_THERE 64", "NOT_THERE|0|0|0|"},
        {"ZUVO_NOTHING 64", "ZUVO_NOTHING|0|0|0|"},
        {"HTTP_EMPTY_ONE 64", "HTTP_EMPTY_ONE|0|0|0|"},
        // too small: needed size, insufficient-buffer error, buffer untouched
        {"SERVER_PROTOCOL 8", "SERVER_PROTOCOL|0|9|122|########"},
        {"QUERY_STRING 7", "QUERY_STRING|0|8|122|#######"},
        {"AUTH_TYPE nullbuf", "AUTH_TYPE|0|6|122|"},
        {"AUTH_TYPE nullsize", "AUTH_TYPE|0|0|122|"},
    };
    std::string script, expected;
    for (const Case& c : cases) {
        script += c.ask + "\n";
        expected += c.answer + "\n";
    }
    std::string got = Ask(script, "GET /dir/ext.dll/more?a=1&b=2 HTTP/1.1\r\nHost: site:" + port +
                                      "\r\nAuthorization: Basic am9lOnBhOnNz\r\nCache-Control: no-cache\r\n"
                                      "X-Forwarded-For: 10.0.0.9\r\nEmpty-One: \r\nUser-Agent: \r\n"
                                      "Proxy: http://evil\r\nX_Real_Ip: 6.6.6.6\r\nX-Wp-Nonce: n1\r\n"
                                      "X-Wp-Nonce: n2\r\n\r\n");
    EXPECT_EQ(got, expected);

    // Headers answer from the same set programs get: never Proxy, never a
    // name with "_" in it; ALL_HTTP lists them all.
    const std::string all = "HTTP_HOST:site:" + port +
                            "\nHTTP_AUTHORIZATION:Basic am9lOnBhOnNz\nHTTP_CACHE_CONTROL:no-cache\n"
                            "HTTP_X_FORWARDED_FOR:10.0.0.9\nHTTP_EMPTY_ONE:\nHTTP_USER_AGENT:\nHTTP_X_WP_NONCE:n1, n2\n";
    got = Ask("HTTP_PROXY 64\nPROXY 64\nHTTP_X_REAL_IP 64\nX_Real_Ip 64\nHTTP_X_WP_NONCE 64\nALL_HTTP 512\n"
              "REMOTE_PORT 64\n",
              "GET /dir/ext.dll?a=1 HTTP/1.1\r\nHost: site:" + port +
                  "\r\nAuthorization: Basic am9lOnBhOnNz\r\nCache-Control: no-cache\r\n"
                  "X-Forwarded-For: 10.0.0.9\r\nEmpty-One: \r\nUser-Agent: \r\n"
                  "Proxy: http://evil\r\nX_Real_Ip: 6.6.6.6\r\nX-Wp-Nonce: n1\r\nX-Wp-Nonce: n2\r\n\r\n");
    const std::string head = "HTTP_PROXY|0|0|0|\nPROXY|0|0|0|\nHTTP_X_REAL_IP|0|0|0|\nX_Real_Ip|0|0|0|\n"
                             "HTTP_X_WP_NONCE|1|7|0|n1, n2\nALL_HTTP|1|" +
                             std::to_string(all.size() + 1) + "|0|" + all + "\nREMOTE_PORT|1|";
    EXPECT_EQ(got.substr(0, head.size()), head);
    const std::string remotePort = got.substr(head.size());
    EXPECT_GT(std::atoi(remotePort.substr(remotePort.find('|', remotePort.find('|') + 1) + 1).c_str()), 0) << got;

    // Without path info there is no PATH_INFO nor PATH_TRANSLATED.
    got = Ask("PATH_INFO 64\nPATH_TRANSLATED 64\nSCRIPT_NAME 64\n", "GET /dir/ext.dll?a=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got, "PATH_INFO|0|0|0|\nPATH_TRANSLATED|0|0|0|\nSCRIPT_NAME|1|13|0|/dir/ext.dll\n");
}

// SERVER_ADDR is the server's own address, QUERY_STRING the URL's query alone
// whatever the method, AUTH_TYPE empty without Basic credentials.
TEST_F(ServerVariableTest, AddressQueryAndAuthTypeOfOtherRequests) {
    srv.handler = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        rq.ClientAddress = "192.0.2.7";  // as a client elsewhere would have it
        host.RunExtension(Ext("probe"), &t, &rq, &rs, "/site/www", false, "");
    };
    struct Case {
        std::string request, answers;
    } cases[] = {
        {"POST /e.dll?a=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nb=2",
         "SERVER_ADDR|1|10|0|127.0.0.1\nREMOTE_ADDR|1|10|0|192.0.2.7\nQUERY_STRING|1|4|0|a=1\nAUTH_TYPE|1|1|0|\n"},
        {"POST /e.dll HTTP/1.1\r\nContent-Length: 3\r\nAuthorization: Bearer abc\r\n\r\nb=2",
         "SERVER_ADDR|1|10|0|127.0.0.1\nREMOTE_ADDR|1|10|0|192.0.2.7\nQUERY_STRING|1|1|0|\nAUTH_TYPE|1|1|0|\n"},
        {"GET /e.dll?q=2 HTTP/1.1\r\nAuthorization: Basic am9lOng=\r\n\r\n",
         "SERVER_ADDR|1|10|0|127.0.0.1\nREMOTE_ADDR|1|10|0|192.0.2.7\nQUERY_STRING|1|4|0|q=2\nAUTH_TYPE|1|6|0|Basic\n"},
        // a GET's body is no part of its query
        {"GET /e.dll?q=1 HTTP/1.1\r\nContent-Length: 7\r\n\r\nz=9&y=8",
         "SERVER_ADDR|1|10|0|127.0.0.1\nREMOTE_ADDR|1|10|0|192.0.2.7\nQUERY_STRING|1|4|0|q=1\nAUTH_TYPE|1|1|0|\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask("SERVER_ADDR 64\nREMOTE_ADDR 64\nQUERY_STRING 64\nAUTH_TYPE 64\n", c.request), c.answers)
            << c.request;
}

TEST_F(ServerVariableTest, RemoteHostNeverFails) {
    std::string got = Ask("REMOTE_HOST 256\n", "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.rfind("REMOTE_HOST|1|", 0), 0u) << got;
}

TEST_F(ServerVariableTest, CustomEnvListIsSharedAndAnnounced) {
    int changing = 0, change = 0;
    std::string seenBefore = "?", seenAfter = "?";
    host.OnCustomEnvListChanging = [&](TEnvList& l) {
        ++changing;
        seenBefore = l.Values("ZUVO_TEMP");
    };
    host.OnCustomEnvListChange = [&](TEnvList& l) {
        ++change;
        seenAfter = l.Values("ZUVO_TEMP");
    };
    host.SetCustomEnvValue("ZUVO_TEMP", "/t");
    EXPECT_EQ(changing, 1);
    EXPECT_EQ(change, 1);
    EXPECT_EQ(seenBefore, "");
    EXPECT_EQ(seenAfter, "/t");
    EXPECT_EQ(SharedCustomEnvList().Values("ZUVO_TEMP"), "/t");
    TEnvList l;
    l.Add("A=1");
    host.SetCustomEnvList(l);
    EXPECT_EQ(SharedCustomEnvList(), l);
    EXPECT_EQ(host.CustomEnvList(), l);
    EXPECT_EQ(Ask("A 16\nZUVO_TEMP 16\n", "GET /x HTTP/1.1\r\n\r\n"), "A|1|2|0|1\nZUVO_TEMP|0|0|0|\n");
}

// --- server support requests -----------------------------------------------------

class ServerSupportTest : public ISAPIRunnerTest {
protected:
    void SetUp() override {
        ISAPIRunnerTest::SetUp();
        results = ExtFunction<const char* (*)()>(Ext("header"), "header_results");
        ASSERT_NE(results, nullptr);
        Route(Ext("header"));
        char tmpl[] = "/tmp/zuvo-tf-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        file = tmpl;
        ASSERT_EQ(write(fd, "0123456789", 10), 10);
        close(fd);
    }
    void TearDown() override {
        if (!file.empty()) unlink(file.c_str());
        ISAPIRunnerTest::TearDown();
    }
    // The request that runs the records (joined by "\n--\n") as its body.
    static std::string Request(const std::vector<std::string>& records, const std::string& method = "POST") {
        std::string body;
        for (const std::string& r : records) body += (body.empty() ? "" : "\n--\n") + r;
        return method + " /h HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Runs the records and returns the raw answer.
    std::string Run(const std::vector<std::string>& records, const std::string& method = "POST") {
        return srv.Exchange(Request(records, method));
    }
    const char* (*results)() = nullptr;
    std::string file;  // ten bytes, "0123456789", for the extension to hand over
};

TEST_F(ServerSupportTest, ResponseHeader) {
    auto r = Parse(Run({"3\n404 Not Found\nContent-type: image/png\r\nX-Powered-By: something\r\n\r\n",
                        "write\npng-bytes\n"}));
    EXPECT_EQ(std::string(results()), "11");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_FALSE(r.HasHeader("X-Powered-By"));
    EXPECT_EQ(r.body, "png-bytes");

    r = Parse(Run({"3\n\nDate: Sun, 03 Jan 2027 09:05:07 GMT\r\nLocation: /next\r\nPragma: no-cache\r\n"
                   "Set-Cookie: a=1; path=/\r\n\r\n"}));
    EXPECT_EQ(std::string(results()), "1");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(r.Header("Location"), "/next");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_NE(r.Header("Date").find("2027"), std::string::npos);
    EXPECT_TRUE(r.HasLine("Set-Cookie: a=1; path=/"));

    // With a Location, a status the extension gave is kept; 302 only without one.
    for (const char* status : {"301 Moved Permanently", "303 See Other", "307 Temporary Redirect", "201 Created"}) {
        r = Parse(Run({std::string("3\n") + status + "\nLocation: /there\r\n\r\n"}));
        EXPECT_EQ(r.statusLine.substr(0, 12), std::string("HTTP/1.1 ") + std::string(status).substr(0, 3)) << status;
        EXPECT_EQ(r.Header("Location"), "/there") << status;
    }

    // An unreadable date fails the request; what came before it stays.
    r = Parse(Run({"3\n\nContent-type: text/plain\r\nDate: not a date\r\n\r\n"}));
    EXPECT_EQ(std::string(results()), "0");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
}

TEST_F(ServerSupportTest, OtherRequests) {
    std::vector<std::string> logged;
    host.OnLogServerMessage = [&](TidISAPIRunner&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string& s) {
        logged.push_back(s);
    };
    auto r = Parse(Run({"1003\nnote this\n", "1008\n\n", "1020\nk=v\n", "4\n\n", "9999\n\n", "writenull\n\n",
                        "write\nbody\n", "1\n/elsewhere\n"}));
    EXPECT_EQ(std::string(results()), "11100111");
    EXPECT_EQ(logged, std::vector<std::string>{"note this"});
    EXPECT_EQ(r.statusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(r.Header("Location"), "/elsewhere");
    EXPECT_EQ(r.body, "body");
}

TEST_F(ServerSupportTest, TransmitFileFollowsTheHeaderItAskedFor) {
    auto raw = Run({"3\n\nContent-type: application/x-test\r\n\r\n", "write\nhead:\n", "1006\n" + file + " 0 2\n"});
    EXPECT_EQ(std::string(results()), "111");
    auto r = Parse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-test");
    // The extension may write after the file, so the answer ends with the
    // connection rather than at a length guessed when the file went out.
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.body, "head:23456789");

    // A byte count, and output after the file goes after it, as a client reads it.
    r = Parse(Run({"1006\n" + file + " 4 0\n", "write\n-tail\n"}));
    EXPECT_EQ(r.body, "0123-tail");

    // HEAD: the header the file would have, and not a byte after it.
    raw = Run({"write\nhead:\n", "1006\n" + file + " 0 2\n", "write\n-tail\n"}, "HEAD");
    EXPECT_EQ(std::string(results()), "111");
    r = Parse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_FALSE(r.HasHeader("Content-Length"));
    EXPECT_EQ(r.body, "") << raw;
}

TEST_F(ServerSupportTest, FaultAfterTheHeaderWentCutsTheAnswer) {
    // A file handed over sends the header and an answer that runs to the
    // close; a fault after it must not end that answer in order, or the
    // client takes the part that went for the whole page. (A fault before
    // any header went is a plain 500, as the test of faults in entry points shows.)
    httptest::RawClient client(srv.port);
    ASSERT_TRUE(client.Ok());
    client.Send(Request({"write\nhead:\n", "1006\n" + file + " 0 0\n", "fault\n"}));
    bool timedOut = false;
    auto r = Parse(client.ReadAll(&timedOut));
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "head:0123456789");
    EXPECT_TRUE(client.EndedByReset());
}

}  // namespace
