// The server driven over loopback with raw sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "server/http/IdHTTPServer.h"
#include "tests/common/WaitFor.h"

using namespace zuvo;
using httptest::FirstAnswer;
using httptest::RawClient;
using httptest::WithoutDates;
using Clock = std::chrono::steady_clock;

namespace {

// Holds a copy of the request fields the GET callback sees. It is taken under the fixture mutex on
// a server thread, so a test can read it after the connection has closed. The ContentLength of -2
// only shows up in the empty Seen that Last returns when no request has been captured.
struct Seen {
    std::string Method, DocumentPath, QueryString, CombinedParams, FormText, ProtocolVersion, Host, AuthUser,
        AuthPass, RequestLine, ClientAddress, ContentType, UserAgent;
    std::vector<std::string> ParamList;
    std::vector<std::string> Cookies;  // name=value
    std::vector<std::string> HeaderLines;
    // Per AuthorizationOtherThanBasicIsServed, this is true only when Basic credentials were
    // decoded. Any other Authorization value leaves it false.
    bool HasAuthorization = false;
    int64_t ContentLength = -2;
};

// Each test owns one server, bound to a loopback port the system picks. Every GET is captured into
// seen, every fallback command into others, and every exception into errors. The server's
// callbacks run on its own threads while the test thread reads these lists, so all three lists are
// guarded by m.
class ServerTest : public ::testing::Test {
protected:
    // Only the callbacks are installed here. Each test can still change limits, KeepAlive or
    // handler before it calls Start.
    void SetUp() override {
        // Port 0 lets the system choose a free port. Start reads the chosen number back from
        // Bindings once binding has happened.
        server.Bindings = {{"127.0.0.1", 0}};
        // The capture always runs before the test's own handler, so a request is recorded even
        // when that handler throws or blocks.
        server.OnCommandGet = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
            {
                // The lock covers only the copy and is released before handler runs. This matters
                // because a handler that blocks, as in BlockingHandlersDoNotHoldUpOthers, would
                // otherwise hold m and stall every other capture and every Last or Errors call.
                std::lock_guard<std::mutex> lk(m);
                Seen s;
                s.Method = rq.Method;
                s.DocumentPath = rq.DocumentPath;
                s.QueryString = rq.QueryString;
                s.CombinedParams = rq.CombinedParams;
                s.FormText = rq.FormText;
                s.ProtocolVersion = rq.ProtocolVersion;
                s.Host = rq.Host;
                s.AuthUser = rq.AuthUser;
                s.AuthPass = rq.AuthPass;
                s.RequestLine = rq.RequestLine;
                s.ClientAddress = rq.ClientAddress;
                s.ContentType = rq.ContentType;
                s.UserAgent = rq.UserAgent;
                s.ParamList = rq.ParamList();
                // Cookies from every Cookie line, whatever the case of the header name, end up in
                // one flat list in arrival order.
                for (const auto& c : rq.RequestCookies) s.Cookies.push_back(c.Name + "=" + c.Value);
                s.HeaderLines = rq.HeaderLines.Lines();
                s.HasAuthorization = rq.HasAuthorization;
                s.ContentLength = rq.ContentLength();
                seen.push_back(std::move(s));
            }
            // The count rises only after the capture has been pushed. A test that sees gets go up
            // can therefore call Last and get that same request.
            ++gets;
            // When no handler is set, the reply is built from the response defaults alone: a 200
            // text/html head with no body, as BuiltResponsesHaveExactBytes shows.
            if (handler) handler(t, rq, rs);
        };
        // The callback records command, document and version joined by '|'. The tests reach it
        // with unknown methods, and with every request when OnCommandGet has been cleared.
        server.OnCommandOther = [this](TIdPeerThread&, const std::string& c, const std::string& d,
                                       const std::string& v) {
            std::lock_guard<std::mutex> lk(m);
            others.push_back(c + "|" + d + "|" + v);
        };
        // Only the message text is kept. BadRequestsClose looks for one exact text among these
        // entries.
        server.OnException = [this](TIdPeerThread&, const std::exception& e) {
            std::lock_guard<std::mutex> lk(m);
            errors.push_back(e.what());
        };
    }
    // Stops the server after every test. Tests that already stopped it themselves, such as
    // StopAcceptingWaitsForRunningRequests, reach this call a second time.
    void TearDown() override { server.SetActive(false); }

    // Must follow all configuration. The port becomes known only after activation, because the
    // bound socket reports the real number back into Bindings.
    void Start() {
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    // Returns a copy, so the caller can inspect it without holding m. If nothing was captured, it
    // returns a default Seen.
    Seen Last() {
        std::lock_guard<std::mutex> lk(m);
        return seen.empty() ? Seen{} : seen.back();
    }
    std::vector<std::string> Others() {
        std::lock_guard<std::mutex> lk(m);
        return others;
    }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> lk(m);
        return errors;
    }
    // Sends a request on a new connection and returns all the server sends before closing.
    std::string Exchange(const std::string& raw, bool halfClose = false) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in
        // functions returning void. A failed connection still lets the calling loop report the
        // case.
        RawClient c(port);
        EXPECT_TRUE(c.Ok());
        c.Send(raw);
        // Shutting the client's sending side lets the server see end of input at once. Requests
        // with a truncated body or head then end without waiting for a deadline.
        if (halfClose) c.HalfClose();
        bool timedOut = false;
        // Reads until the server closes. The flag is set when the client's read bound passes
        // first, which would mean the server kept the connection open.
        std::string got = c.ReadAll(&timedOut);
        EXPECT_FALSE(timedOut) << "server did not close: " << raw.substr(0, 60);
        return got;
    }

    TIdHTTPServer server;
    int port = 0;
    std::mutex m;
    std::vector<Seen> seen;
    std::vector<std::string> others, errors;
    // The counter is atomic because it is increased on server threads and read on the test thread
    // without m.
    std::atomic<int> gets{0};
    // The test's own behaviour for each GET. It is set before Start, or between exchanges once the
    // previous connection has closed.
    TIdHTTPGetEvent handler;
};

// mkdtemp replaces the six X's in the writable array with a unique suffix and creates that
// directory. Callers remove the directory with remove_all when they are done.
std::string TempDir() {
    char tmpl[] = "/tmp/zuvo-http-XXXXXX";
    return mkdtemp(tmpl);
}

}  // namespace

// ---------------------------------------------------------------------------
// request parsing

TEST_F(ServerTest, RequestsParseToTheirFields) {
    // Each case uses a fresh connection with the default empty handler, so every request should
    // get a 200 and exactly one capture to check.
    Start();
    struct Case {
        const char* name;
        std::string raw;
        bool halfClose;
        std::function<void(const Seen&)> check;
    };
    // The scheme is written in lower case, and the credentials case still expects it decoded. The
    // scheme word is therefore matched regardless of case.
    const std::string basicUser = "Authorization: basic dXNlcjpwYTpzcw==\r\n";  // user:pa:ss
    std::vector<Case> cases = {
        {"query and decoding", "GET /a%20b.html?x=1&y=2 HTTP/1.1\r\nHost: h\r\n\r\n", false,
         [](const Seen& s) {
             EXPECT_EQ(s.Method, "GET");
             // The path is percent-decoded, so %20 becomes a space, while RequestLine below keeps
             // the bytes exactly as sent.
             EXPECT_EQ(s.DocumentPath, "/a b.html");
             EXPECT_EQ(s.QueryString, "x=1&y=2");
             EXPECT_EQ(s.CombinedParams, "x=1&y=2");
             EXPECT_EQ(s.ParamList, (std::vector<std::string>{"x=1", "y=2"}));
             EXPECT_EQ(s.ProtocolVersion, "HTTP/1.1");
             EXPECT_EQ(s.RequestLine, "GET /a%20b.html?x=1&y=2 HTTP/1.1");
             // With no User-Agent line the field stays empty. Host comes from the Host header
             // here.
             EXPECT_EQ(s.ClientAddress, "127.0.0.1");
             EXPECT_EQ(s.Host, "h");
             EXPECT_EQ(s.UserAgent, "");
         }},
        {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false,
         [](const Seen& s) {
             EXPECT_EQ(s.Method, "GET");
             EXPECT_EQ(s.DocumentPath, "/");
             EXPECT_EQ(s.ProtocolVersion, "HTTP/1.0");
         }},
        {"single blank", "GET /x\r\n\r\n", false,
         [](const Seen& s) {
             // "GET /x" has a single blank, so the word after it is taken as the version and the
             // path stays empty. The request is still served with a 200.
             EXPECT_EQ(s.Method, "GET");
             EXPECT_EQ(s.DocumentPath, "");
             EXPECT_EQ(s.ProtocolVersion, "/x");
         }},
        {"form post",
         "POST /f?c=3 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2",
         false,
         [](const Seen& s) {
             // A urlencoded body becomes FormText. CombinedParams puts the body parameters first,
             // then the query, giving a=1&b=2&c=3. In the next case a charset parameter on the
             // type stops the body from being split, so ParamList keeps only c=3.
             EXPECT_EQ(s.FormText, "a=1&b=2");
             EXPECT_EQ(s.CombinedParams, "a=1&b=2&c=3");
             EXPECT_EQ(s.ParamList, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
             EXPECT_EQ(s.ContentLength, 7);
         }},
        {"form post with charset",
         "POST /f?c=3 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
         "Content-Length: 7\r\n\r\na=1&b=2",
         false, [](const Seen& s) { EXPECT_EQ(s.ParamList, (std::vector<std::string>{"c=3"})); }},
        {"post with zero length", "POST /z HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false,
         [](const Seen& s) {
             // A zero length gives an empty body, and no stray '&' is put before the missing
             // query.
             EXPECT_EQ(s.FormText, "");
             EXPECT_EQ(s.CombinedParams, "");
         }},
        {"post without length has no body", "POST /u?q=1 HTTP/1.0\r\n\r\n", false,
         [](const Seen& s) {
             // A POST with neither a length nor chunking carries no body. The query is still
             // parsed into CombinedParams.
             EXPECT_EQ(s.FormText, "");
             EXPECT_EQ(s.CombinedParams, "q=1");
         }},
        {"absolute target", "GET http://user@h:8080/dir/p.php?z=1 HTTP/1.1\r\n\r\n", false,
         [](const Seen& s) {
             // For an absolute-form target, the scheme and the user part are removed. Host and
             // port become Host, and path and query split as usual.
             EXPECT_EQ(s.DocumentPath, "/dir/p.php");
             EXPECT_EQ(s.Host, "h:8080");
             EXPECT_EQ(s.QueryString, "z=1");
         }},
        {"absolute target's host wins over a sent Host", "GET http://h/p HTTP/1.1\r\nHost: other\r\n\r\n", false,
         [](const Seen& s) {
             // The target's host replaces the Host header that was sent. Only the rewritten "Host:
             // h" line remains among the header lines.
             EXPECT_EQ(s.Host, "h");
             EXPECT_EQ(s.HeaderLines, std::vector<std::string>{"Host: h"});
         }},
        {"equals sign in the path", "GET /dir/a=b HTTP/1.1\r\n\r\n", false,
         [](const Seen& s) { EXPECT_EQ(s.DocumentPath, "/dir/a=b"); }},
        {"decoded past an equals sign", "GET /dir/x%3D1=%41 HTTP/1.1\r\n\r\n", false,
         [](const Seen& s) { EXPECT_EQ(s.DocumentPath, "/dir/x=1=A"); }},
        {"backslashes are separators", "GET \\a\\b%2Ec HTTP/1.1\r\n\r\n", false,
         [](const Seen& s) { EXPECT_EQ(s.DocumentPath, "/a/b.c"); }},
        {"asterisk", "GET * HTTP/1.1\r\n\r\n", false, [](const Seen& s) { EXPECT_EQ(s.DocumentPath, "*"); }},
        {"cookies", "GET / HTTP/1.1\r\nCookie: a=1; b=2\r\ncookie: c=3\r\n\r\n", false,
         [](const Seen& s) { EXPECT_EQ(s.Cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"})); }},
        {"basic credentials", "GET / HTTP/1.1\r\n" + basicUser + "\r\n", false,
         [](const Seen& s) {
             // Only the first colon separates user from password, so the password keeps its inner
             // colon.
             EXPECT_TRUE(s.HasAuthorization);
             EXPECT_EQ(s.AuthUser, "user");
             EXPECT_EQ(s.AuthPass, "pa:ss");
         }},
        {"header lines kept, two dots lose one", "GET / HTTP/1.1\r\nX-A: 1\r\n..dots: 2\r\n\r\n", false,
         [](const Seen& s) { EXPECT_EQ(s.HeaderLines, (std::vector<std::string>{"X-A: 1", ".dots: 2"})); }},
        {"bare LF line ends", "GET /lf HTTP/1.1\nHost: lf\n\n", false,
         [](const Seen& s) {
             // Lines ending in a bare LF are parsed like CRLF lines, for both the request line and
             // the headers.
             EXPECT_EQ(s.DocumentPath, "/lf");
             EXPECT_EQ(s.Host, "lf");
         }},
        {"body read for GET with a length", "GET /g HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz", false,
         [](const Seen& s) { EXPECT_EQ(s.FormText, "xyz"); }},
    };
    // Counting handler calls before and after each exchange proves that every case yields exactly
    // one call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = gets;
        std::string got = Exchange(c.raw, c.halfClose);
        // rfind with a start of 0 can only match at position 0, so this is a prefix test on the
        // status line.
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        // ASSERT stops the case before check could read a stale capture left by an earlier case.
        ASSERT_EQ(gets, before + 1);
        c.check(Last());
    }
}

TEST_F(ServerTest, BadRequestsClose) {
    // With a 4096-byte limit, manyHeaders is too big. Its 100 filler lines are 74 or 75 bytes
    // each: 10 one-digit lines give 740 and 90 two-digit lines give 6750. Together with the
    // request line and the final blank line that is 7508 bytes, so the head is refused with 431.
    server.MaxHeaderBytes = 4096;
    Start();
    std::string manyHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
    manyHeaders += "\r\n";
    struct Case {
        const char* name;
        std::string raw;
        bool halfClose;
    } cases[] = {
        {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", false},
        {"request line without blank", "GARBAGE\r\n\r\n", false},
        {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
        {"closed inside the header", "GET / HTTP/1.1\r\nHost: x", true},
    };
    // Each malformed or truncated request ends with the server closing and sending no bytes at
    // all. Half-closing is used where the server would otherwise wait for more input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange(c.raw, c.halfClose), "");
    }
    // Heads that are too large are told so before the connection closes.
    EXPECT_EQ(Exchange("GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n").substr(0, 50),
              "HTTP/1.1 414 Request-URI Too Long. 256 Chars max\r\n");
    // The substr lengths equal the expected texts exactly, 46 here and 50 for the 414 line above,
    // so only the status lines are compared.
    EXPECT_EQ(Exchange(manyHeaders).substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
    // None of the six refused requests reached the GET callback.
    EXPECT_EQ(gets, 0);
    // A failure is reported once its connection has closed, which may be after the client saw the end.
    auto reported = [&](const char* text) {
        return WaitFor([&] {
            auto errs = Errors();
            return std::find(errs.begin(), errs.end(), text) != errs.end();
        });
    };
    // Only the parse failure's text is required. Other failures may add entries of their own.
    EXPECT_TRUE(reported("Error in parsing command."));
}

// Only Basic credentials are decoded; any other Authorization header (another
// scheme, Basic that does not decode) is served all the same and stays among
// the header lines for the handler, without credentials.
TEST_F(ServerTest, AuthorizationOtherThanBasicIsServed) {
    Start();
    struct Case {
        const char* value;
        bool basic;
        const char *user, *pass;
    } cases[] = {
        {"Bearer eyJhbGciOiJIUzI1NiJ9.e30.x", false, "", ""},
        {"Digest username=\"u\", realm=\"r\"", false, "", ""},
        {"Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXag", false, "", ""},
        {"Basic !!!!", false, "", ""},
        {"Basic", false, "", ""},
        {"basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},
        {"Basic dXNlcg==", true, "user", ""},
    };
    // Every value is sent as the only extra header. Whether decoded or not, it must stay among the
    // header lines word for word, and the request must get a 200 either way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        int before = gets;
        std::string got = Exchange(std::string("GET /a HTTP/1.1\r\nAuthorization: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        ASSERT_EQ(gets, before + 1);
        const Seen s = Last();
        // An undecodable Basic value, or a bare "Basic", counts the same as a foreign scheme: no
        // credentials and HasAuthorization false.
        EXPECT_EQ(s.HasAuthorization, c.basic);
        EXPECT_EQ(s.AuthUser, c.user);
        EXPECT_EQ(s.AuthPass, c.pass);
        EXPECT_NE(std::find(s.HeaderLines.begin(), s.HeaderLines.end(), std::string("Authorization: ") + c.value),
                  s.HeaderLines.end());
    }
}

TEST_F(ServerTest, OtherKnownMethodsReachTheHandlerUnknownOnesGet501) {
    // The handler echoes method and body, which shows that PUT's body is read into FormText even
    // without a form Content-Type.
    handler = [](auto&, TIdHTTPRequestInfo& rq, auto& r) { r.BodyText = rq.Method + " " + rq.FormText; };
    Start();
    // The first 15 bytes are exactly the status line "HTTP/1.1 200 OK".
    EXPECT_EQ(WithoutDates(Exchange("DELETE /x?y=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"))
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(FirstAnswer(Exchange("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")).body,
              "PUT abc");
    EXPECT_EQ(Last().Method, "PUT");
    // Known methods never fall through to OnCommandOther.
    EXPECT_EQ(Others(), std::vector<std::string>{});
    // DELETE and PUT both went through the GET callback.
    EXPECT_EQ(gets, 2);
    const std::string page = "<HTML><BODY><B>501 Not Implemented</B></BODY></HTML>";
    // WithoutDates removes the Date line. The expected text therefore fixes every other byte of
    // the 501 reply, including its Connection: close and the length of the built page.
    EXPECT_EQ(WithoutDates(Exchange("BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n")),
              "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nServer: Indy/9.0.14\r\n\r\n" + page);
    EXPECT_EQ(Others(), (std::vector<std::string>{"BREW|/pot|HTTP/1.1"}));
    // The unknown method did not reach the GET callback, so the count stays at 2.
    EXPECT_EQ(gets, 2);
}

TEST_F(ServerTest, WithoutGetHandlerEverythingIsOther) {
    // Clearing the callback that SetUp installed makes the server send no reply and pass even GET
    // to OnCommandOther.
    server.OnCommandGet = nullptr;
    Start();
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(Others(), (std::vector<std::string>{"GET|/|HTTP/1.1"}));
}

// ---------------------------------------------------------------------------
// exact response bytes

TEST_F(ServerTest, BuiltResponsesHaveExactBytes) {
    // Each case installs a handler, sends a plain GET and compares the reply byte for byte once
    // its Date line is removed. The order of the head lines is part of what is checked.
    Start();
    struct Case {
        const char* name;
        TIdHTTPGetEvent handle;
        std::string expect;
    };
    const std::string page401 = "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>";
    // 15 bytes of opening tags, 16 for "401 Unauthorized" and 18 of closing tags make 49. This
    // matches the Content-Length line expected in the realm case.
    ASSERT_EQ(page401.size(), 49u);
    std::vector<Case> cases = {
        {"text body", [](auto&, auto&, auto& r) { r.BodyText = "hello"; },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
         "Server: Indy/9.0.14\r\n\r\nhello"},
        {"nothing set", [](auto&, auto&, auto&) {},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n\r\n"},
        {"unknown status", [](auto&, auto&, auto& r) { r.SetStatus(300); },
         "HTTP/1.1 300 Unknown Response Code\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Server: Indy/9.0.14\r\n\r\n"},
        {"redirect", [](auto&, auto&, auto& r) { r.RedirectTo("/a/"); },
         "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Server: Indy/9.0.14\r\nLocation: /a/\r\n\r\n"},
        {"control characters in Location", [](auto&, auto&, auto& r) { r.RedirectTo("/a\r\nSet-Cookie: x=1\x7f"); },
         "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Server: Indy/9.0.14\r\nLocation: /a%0D%0ASet-Cookie: x=1%7F\r\n\r\n"},
        {"realm", [](auto&, auto&, auto& r) { r.AuthenticationRealm = "site"; },
         "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n"
         "WWW-Authenticate: Basic realm=\"site\"\r\nContent-Length: 49\r\n\r\n" +
             page401},
        // A custom Server line keeps its place but gets the Server value; a custom
        // Content-Type line comes after the built one.
        {"custom lines",
         [](auto&, auto&, auto& r) {
             // The first line stays where it is but gets the configured Server value. The custom
             // Content-Type follows the built one instead of replacing it.
             r.CustomHeaders.Add("Server: mine");
             r.CustomHeaders.Add("Content-Type: text/plain");
             r.BodyText = "x";
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
         "Server: Indy/9.0.14\r\n"
         "Content-Type: text/plain\r\n\r\nx"},
        {"204 body call writes only the header",
         [](auto&, auto&, auto& r) {
             // For 204, SendBody writes nothing after the head.
             r.SetStatus(204);
             r.SendBody();
         },
         "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n\r\n"},
        {"default body page",
         [](auto&, auto&, auto& r) {
             // With no body set, SendBody writes the status page followed by CRLF, and no
             // Content-Length line goes into the head.
             r.SetStatus(403);
             r.SendBody();
         },
         "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n\r\n"
         "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>\r\n"},
        {"exception gives 500", [](auto&, auto&, auto&) -> void { throw std::runtime_error("boom"); },
         "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Content-Length: 4\r\nServer: Indy/9.0.14\r\n\r\nboom"},
        {"second header raises",
         [](auto&, auto&, auto& r) {
             // The second call throws. Because the head is already out, its message follows as
             // bare bytes rather than turning into a 500 page.
             r.SendHeader();
             r.SendHeader();
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n\r\n"
         "Header has already been written."},
        {"stream body",
         [](auto&, auto&, auto& r) { r.SetBodyStream(std::make_unique<TMemoryStream>(std::string("streamed"))); },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 8\r\n"
         "Server: Indy/9.0.14\r\n\r\nstreamed"},
        // Length, coding and Connection lines are found whatever their case,
        // and only by their exact name.
        {"custom lines of the framing names",
         [](auto&, auto&, auto& r) {
             // A lowercase connection line is dropped in favour of the server's own Connection:
             // close. "Content-Length : 5" and "Content-Lengthy" do not match the exact name, so
             // both stay in the head.
             r.CustomHeaders.Add("connection: keep-alive");
             r.CustomHeaders.Add("Content-Length : 5");
             r.CustomHeaders.Add("Content-Lengthy: 6");
             r.BodyText = "x";
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
         "Content-Length : 5\r\nContent-Lengthy: 6\r\nServer: Indy/9.0.14\r\n\r\nx"},
        {"204 drops every length and coding line",
         [](auto&, auto&, auto& r) {
             // Under 204 every exact-name length or coding line goes, whatever its case. The line
             // with a space before its colon is kept.
             r.SetStatus(204);
             r.CustomHeaders.Add("content-length: 0");
             r.CustomHeaders.Add("TRANSFER-ENCODING: chunked");
             r.CustomHeaders.Add("Transfer-Encoding : x");
         },
         "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Type: text/html\r\n"
         "Transfer-Encoding : x\r\nServer: Indy/9.0.14\r\n\r\n"},
        {"a custom line continuing the built length goes",
         [](auto&, auto&, auto& r) {
             // A line starting with a space would continue the header before it, which is the
             // built Content-Length, so it is dropped.
             r.CustomHeaders.Add(" cont");
             r.BodyText = "x";
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
         "Server: Indy/9.0.14\r\n\r\nx"},
        {"cookie",
         [](auto&, auto&, auto& r) {
             // The cookie becomes one Set-Cookie line after Server, with the path in lower case.
             TIdCookie c;
             c.Name = "a";
             c.Value = "b";
             c.Path = "/";
             r.ResponseCookies.Add(c);
         },
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n"
         "Set-Cookie: a=b; path=/\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exchange returns only after the server closed, so the previous handler call has finished
        // when handler is replaced.
        handler = c.handle;
        int dates = 0;
        EXPECT_EQ(WithoutDates(Exchange("GET / HTTP/1.1\r\n\r\n"), &dates), c.expect);
        // Every reply carries exactly one Date line, even the 500 and the raw text after a second
        // header.
        EXPECT_EQ(dates, 1);
    }
}

TEST_F(ServerTest, ServerSoftwareNamesTheServer) {
    // Replaces the default Server value in every reply.
    server.ServerSoftware = "ZuvoPro 1.0";
    handler = [](auto&, auto&, auto& r) { r.BodyText = "x"; };
    Start();
    EXPECT_EQ(WithoutDates(Exchange("GET / HTTP/1.1\r\n\r\n")),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 1\r\n"
              "Server: ZuvoPro 1.0\r\n\r\nx");
}

// ---------------------------------------------------------------------------
// keep-alive

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
    // The server honours a client's keep-alive only when this is set.
    server.KeepAlive = true;
    handler = [](auto&, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
        if (rq.DocumentPath == "/missing") r.SetStatus(404);
        r.BodyText = "doc " + rq.DocumentPath;
    };
    Start();
    RawClient c(port);
    c.Send("GET /one HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    httptest::WireAnswer r1 = c.ReadAnswer();
    // The head answers a keep-alive request in kind, so the same socket is reused for the next
    // request.
    EXPECT_EQ(r1.Header("Connection"), "keep-alive") << r1.wire;
    EXPECT_EQ(r1.body, "doc /one");
    // The token is matched regardless of case: "Keep-Alive" keeps the connection like
    // "keep-alive".
    c.Send("GET /two HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().body, "doc /two");
    // A 404 with its page keeps the connection too.
    c.Send("GET /missing HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    httptest::WireAnswer r3 = c.ReadAnswer();
    EXPECT_EQ(r3.head.rfind("HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\n", 0), 0u) << r3.wire;
    EXPECT_TRUE(r3.whole);
    // The last request asks to close. The server answers it and then ends the connection.
    c.Send("GET /three HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().body, "doc /three");
    EXPECT_TRUE(c.ClosedWithin(httptest::kReadLimitMs));
    // All four requests went over the one connection.
    EXPECT_EQ(gets, 4);
}

TEST_F(ServerTest, KeepAliveFollowsWhatTheClientAsks) {
    server.KeepAlive = true;
    handler = [](auto&, auto&, auto& r) { r.BodyText = "x"; };
    Start();
    struct Case {
        const char* request;
        // How many of the two identical requests the server answers before closing.
        int answered;  // of two pipelined requests
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 1},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 1},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2},
        {"GET / HTTP/1.1\r\n\r\n", 2},  // persistent by default in HTTP/1.1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        int before = gets;
        RawClient client(port);
        // Both copies go out in one write, so the second is already waiting when the first is
        // answered.
        client.Send(std::string(c.request) + c.request);
        if (c.answered == 1) {
            // When only one is answered, reading until close must show a Connection: close head.
            // The second copy is never handled.
            std::string all = client.ReadAll();
            EXPECT_NE(all.find("Connection: close"), std::string::npos);
        } else {
            EXPECT_EQ(client.ReadAnswer().Header("Connection"), "keep-alive");
            EXPECT_TRUE(client.ReadAnswer().whole);
        }
        EXPECT_EQ(gets, before + c.answered);
    }
}

TEST_F(ServerTest, HandlerDecidesAndPipelinedRequestsAreAnswered) {
    // KeepAlive off, as the program runs: the handler's close flag decides.
    handler = [](auto&, auto&, auto& r) {
        // Without server.KeepAlive, clearing the close flag alone keeps the connection, and the
        // pipelined second request is served.
        r.SetCloseFlag(false);
        r.BodyText = "ok";
    };
    Start();
    RawClient c(port);
    c.Send("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(c.ReadAnswer().whole);
    EXPECT_TRUE(c.ReadAnswer().whole);
    // The connection stays open for at least 200 ms after both answers.
    EXPECT_FALSE(c.ClosedWithin(200));
    EXPECT_EQ(gets, 2);
}

// A head counts as complete at the first empty line that follows a request line. Empty lines
// before it are skipped, and CRLF and bare LF both end a line. Bytes after the head, such as a
// short body, do not change the result.
TEST(RequestHead, CompleteAtItsEmptyLine) {
    struct Case {
        const char* bytes;
        bool complete;
    } cases[] = {
        {"", false},
        {"GET / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r", false},
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.0\n\n", true},
        {"GET / HTTP/1.0\nHost: h\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\nGET /next", true},
        {"\r\n", false},  // empty lines before a request line are no head
        {"GARBAGE\r\n", true},  // a first line that cannot start a request: no need to wait
        {"\r\n\r\nGET / HTTP/1.1\r\n", false},
        {"\r\nGET / HTTP/1.1\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RequestHeadComplete(c.bytes), c.complete) << c.bytes;
        // Arriving a byte at a time, looked at only where new: the same end.
        std::string_view all = c.bytes;
        // whole scans all the bytes in one call. pieces is reused across calls on growing
        // prefixes, so its state must carry over between calls.
        TRequestHeadScan whole, pieces;
        const size_t expected = RequestHeadEnd(all, whole);
        size_t got = std::string_view::npos;
        // The loop stops at the first prefix that yields an end. For "GET / HTTP/1.0\n\n" that
        // happens only at n=16. For incomplete bytes both sides stay npos.
        for (size_t n = 1; n <= all.size() && got == std::string_view::npos; ++n)
            got = RequestHeadEnd(all.substr(0, n), pieces);
        EXPECT_EQ(got, expected) << c.bytes;
    }
}

TEST_F(ServerTest, HeadsInPiecesAndPipelinedRequestsAreServedInOrder) {
    server.KeepAlive = true;
    handler = [](auto&, TIdHTTPRequestInfo& rq, auto& r) { r.BodyText = rq.DocumentPath + ";"; };
    Start();
    RawClient c(port);
    // A head in pieces, the second piece some time later.
    c.Send("GET /a HTTP/1.1\r\nHo");
    // The pause makes the two pieces arrive as separate reads, so the server must keep the partial
    // head between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.Send("st: h\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().body, "/a;");
    // Three requests in one send, the last with its head split off.
    c.Send("GET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.0\nConnection: keep-alive\n\nGET /d HTTP/1.1\r\n");
    EXPECT_EQ(c.ReadAnswer().body, "/b;");
    EXPECT_EQ(c.ReadAnswer().body, "/c;");
    // Only now is /d's head complete, so its answer has to wait for this blank line.
    c.Send("\r\n");
    EXPECT_EQ(c.ReadAnswer().body, "/d;");
    EXPECT_EQ(gets, 4);
}

TEST_F(ServerTest, ResponsesWithoutLengthOrSayingCloseEndTheConnection) {
    std::atomic<int> mode{0};
    // The handler always asks to keep the connection. Each mode gives the server a reason to close
    // anyway: 0 has no body and no length, 1 sends its own Connection: close, 2 announces 10 bytes
    // but supplies 5.
    handler = [&](auto&, auto&, TIdHTTPResponseInfo& r) {
        r.SetCloseFlag(false);
        if (mode == 0) return;  // no body, no length
        if (mode == 1) {
            r.BodyText = "x";
            r.CustomHeaders.Add("Connection: close");
        }
        if (mode == 2) {
            r.SetContentLength(10);  // more than is sent
            r.BodyText = "short";
        }
    };
    Start();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        mode = i;
        RawClient c(port);
        c.Send("GET / HTTP/1.1\r\n\r\n");
        // The flag starts true, so a ReadAll that never sets it counts as a time-out.
        bool timedOut = true;
        std::string all = c.ReadAll(&timedOut);
        EXPECT_FALSE(timedOut);
        // The header says so: the handler's keep-alive cannot stand.
        EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << all;
        EXPECT_EQ(all.find("keep-alive"), std::string::npos) << all;
    }
}

TEST_F(ServerTest, UnknownMethodOnAKeptConnectionIsRefusedAndCloses) {
    handler = [](auto&, auto&, auto& r) {
        r.SetCloseFlag(false);
        r.BodyText = "ok";
    };
    Start();
    RawClient c(port);
    c.Send("GET / HTTP/1.1\r\n\r\n");
    // The first GET clears the close flag, so the connection stays open for the PUT that follows.
    EXPECT_TRUE(c.ReadAnswer().whole);
    c.Send("PUT /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(c.ReadAnswer().StatusLine(), "HTTP/1.1 200 OK");
    // Its body is not read: the connection cannot go on after the refusal.
    c.Send("FROB /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    // The unknown method gets a 501 and then the connection ends, since its unread body would
    // otherwise be taken as the next request.
    EXPECT_TRUE(c.ClosedWithin(httptest::kReadLimitMs));
    EXPECT_EQ(c.Pending().substr(0, 28), "HTTP/1.1 501 Not Implemented");
    EXPECT_EQ(Others(), (std::vector<std::string>{"FROB|/p|HTTP/1.1"}));
    // Only GET and PUT reached the handler. FROB went to OnCommandOther.
    EXPECT_EQ(gets, 2);
}

TEST_F(ServerTest, HeadAnswerWithLengthButNoBodyKeepsTheConnection) {
    handler = [](auto&, auto&, TIdHTTPResponseInfo& r) {
        r.SetCloseFlag(false);
        // A HEAD answer announces 1234 bytes but sends none. The connection must stay usable.
        r.SetContentLength(1234);
    };
    Start();
    RawClient c(port);
    c.Send("HEAD / HTTP/1.1\r\n\r\n");
    // The true argument, as elsewhere in this file, is used where only the head is to be read.
    EXPECT_EQ(c.ReadAnswer(true).Header("Content-Length"), "1234");
    c.Send("HEAD / HTTP/1.1\r\n\r\n");
    // The second answer arrives whole, which shows the client was not expected to receive the 1234
    // bytes.
    EXPECT_TRUE(c.ReadAnswer(true).whole);
    EXPECT_EQ(gets, 2);
}

// ---------------------------------------------------------------------------
// limits

TEST_F(ServerTest, OversizedBodiesGet413AndClose) {
    // Bodies above 100 bytes are refused before the handler runs.
    server.MaxBodySize = 100;
    Start();
    const std::string page = "<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>";
    const std::string refused =
        "HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\nContent-Type: text/html\r\n"
        "Content-Length: " + std::to_string(page.size()) + "\r\nServer: Indy/9.0.14\r\n\r\n" + page;
    EXPECT_EQ(WithoutDates(Exchange("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'))),
              refused);
    // Hex 3e8 is 1000, so the chunked body is as large as the one with a declared length, and it
    // gets the same 413 reply.
    EXPECT_EQ(WithoutDates(Exchange("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                                    std::string(1000, 'a') + "\r\n0\r\n\r\n")),
              refused);
    EXPECT_EQ(gets, 0);
    // At the limit the body is taken.
    EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a')).substr(0, 15),
              "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, WaitingClientsMeetDeadlinesNotPerByteTimeOuts) {
    server.KeepAlive = true;
    // Head and body each get a 600 ms deadline, and idle connections get 300 ms. Each deadline is
    // measured as a whole, not per byte received.
    server.HeadTimeOut = 600;
    server.BodyTimeOut = 600;
    server.KeepAliveTimeOut = 300;
    server.IdleTimeOut = 300;
    handler = [](auto&, auto&, auto& r) { r.BodyText = "x"; };
    Start();
    const std::string timeout =
        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 52\r\n"
        "Server: Indy/9.0.14\r\n\r\n<HTML><BODY><B>408 Request Timeout</B></BODY></HTML>";
    // Four stalled clients, each to be closed for a different reason: silent, head cut short, idle
    // after a full answer, and body stopped at 5 of 10 bytes.
    RawClient silent(port), partial(port), kept(port), body(port);
    partial.Send("GET / HTTP/1.1\r\nHost:");
    kept.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(kept.ReadAnswer().whole);
    body.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");  // the rest never comes

    // One byte every 50 ms would have kept a per-byte time-out waiting for ever.
    RawClient trickle(port);
    // The head is 253 bytes long. At one byte per 50 ms it would take more than 12 s, far past the
    // 600 ms head deadline, so the server cuts it off after a few bytes.
    const std::string slow = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + std::string(200, 'a') + "\r\n\r\n";
    bool closed = false;
    for (size_t i = 0; i < slow.size() && !closed; ++i) {
        // The loop ends as soon as a send fails or the server's close is seen.
        closed = !trickle.Send(slow.substr(i, 1)) || trickle.ClosedWithin(50);
    }
    EXPECT_TRUE(closed || trickle.ClosedWithin(httptest::kReadLimitMs));
    // The 408 carries its time like every answer.
    int dates = 0;
    // The 408 has a 52-byte page: 15 bytes of opening tags, 19 for the status text and 18 of
    // closing tags.
    EXPECT_EQ(WithoutDates(trickle.Pending(), &dates), timeout);
    EXPECT_EQ(dates, 1);

    struct Case {
        const char* name;
        RawClient& client;
        std::string rest;  // what the client gets before the close
    } cases[] = {
        {"silent", silent, ""},
        {"partial head", partial, timeout},
        {"idle after a response", kept, ""},
        {"body that stops", body, timeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.client.ClosedWithin(httptest::kReadLimitMs));
        // Silent and idle connections just close. A client that started a head or a body gets the
        // 408 first.
        EXPECT_EQ(WithoutDates(c.client.Pending()), c.rest);
    }
    // Only kept's request reached the handler.
    EXPECT_EQ(gets, 1);
    // Deadlines close connections without raising any exception.
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ServerTest, SlowAndIdleClientsDoNotBlockOthers) {
    handler = [](auto&, auto&, auto& r) { r.BodyText = "fast"; };
    Start();
    std::atomic<bool> stop{false};
    // Sends one byte, then sleeps ten times 100 ms, so the request takes about 22 s. The stop flag
    // cuts both loops short.
    std::thread slow([&] {
        RawClient c(port);
        const std::string req = "GET /slow HTTP/1.1\r\n\r\n";
        for (size_t i = 0; i < req.size() && !stop; ++i) {
            c.Send(req.substr(i, 1));
            for (int k = 0; k < 10 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::vector<std::unique_ptr<RawClient>> idle;
    // 500 connections that never send anything must not keep a fresh client from being answered.
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->Ok());
    }
    RawClient fresh(port);
    fresh.Send("GET /new HTTP/1.1\r\n\r\n");
    bool timedOut = true;
    std::string got = fresh.ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(FirstAnswer(got).body, "fast");

    // Stopping wakes and closes all of them instead of waiting out its bound,
    // which is far beyond the wait here.
    server.StopTimeOut = 5 * 60 * 1000;
    std::atomic<bool> stopped{false};
    // SetActive(false) runs on a thread of its own, so a stop that hangs fails the WaitFor instead
    // of blocking the test.
    std::thread stopper([&] {
        server.SetActive(false);
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_TRUE(idle.front()->ClosedWithin(httptest::kReadLimitMs));
    EXPECT_TRUE(idle.back()->ClosedWithin(httptest::kReadLimitMs));
    // The slow client is released only after the server has stopped, so its connection stays open
    // during the stop.
    stop = true;
    slow.join();
}

TEST_F(ServerTest, AtTheLimitWaitingConnectionsMakeRoom) {
    server.KeepAlive = true;
    // With room for four connections, each new client must push out one waiting connection.
    server.MaxConnections = 4;
    handler = [](auto&, TIdHTTPRequestInfo& rq, auto& r) { r.BodyText = "in " + rq.DocumentPath; };
    Start();
    // In order of age: a kept connection idle after its answer, a silent one, a
    // partial head and another silent one.
    RawClient kept(port);
    kept.Send("GET /k HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(kept.ReadAnswer().whole);
    // Apart in time, as ages are compared between event loops: each is taken
    // in before the next comes.
    auto pause = [&](int waiting) {
        // Waits until the server counts the previous client, then sleeps 20 ms, so the next one is
        // clearly younger.
        WaitFor([&] { return server.WaitingConnectionCount() >= waiting; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    pause(1);
    RawClient silent1(port);
    pause(2);
    RawClient partial(port);
    partial.Send("GET /p HTTP/1.1\r\n");
    pause(3);
    RawClient silent2(port);
    WaitFor([&] { return server.WaitingConnectionCount() >= 4; });
    // All four are waiting and the limit is reached before the new clients come.
    ASSERT_EQ(server.WaitingConnectionCount(), 4);

    struct Case {
        const char* name;
        RawClient& closes;  // the connection that must make room for a new client
    } cases[] = {
        {"first the idle one, kept open with no request in progress", kept},
        {"then the oldest without a head", silent1},
        {"the next without a head", partial},
        {"the last without a head", silent2},
    };
    std::vector<std::unique_ptr<RawClient>> fresh;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        fresh.push_back(std::make_unique<RawClient>(port));
        // Not kept open after its answer, so that it makes no idle one itself.
        fresh.back()->Send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(fresh.back()->ReadAnswer().body, "in /new");
        EXPECT_TRUE(cases[i].closes.ClosedWithin(httptest::kReadLimitMs));
        // Only the expected connection goes in each round. Those later in the order must still be
        // open 20 ms after.
        for (size_t j = i + 1; j < std::size(cases); ++j) EXPECT_FALSE(cases[j].closes.ClosedWithin(20));
    }
    // New clients were answered without the count ever passing the limit.
    EXPECT_LE(server.ConnectionCount(), 4);
}

TEST_F(ServerTest, BlockingHandlersDoNotHoldUpOthers) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> blocked{0};
    handler = [&](auto&, TIdHTTPRequestInfo& rq, auto& r) {
        if (rq.DocumentPath == "/block") {
            ++blocked;
            std::unique_lock<std::mutex> lk(gate);
            // The predicate covers spurious wakeups, and also the case where open was set before
            // this handler began to wait.
            opened.wait(lk, [&] { return open; });
        }
        r.BodyText = "done " + rq.DocumentPath;
    };
    Start();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->Send("GET /block HTTP/1.1\r\n\r\n");
    }
    WaitFor([&] { return blocked >= 40; });
    // All 40 handlers are blocked at once, so each has a worker of its own.
    EXPECT_EQ(blocked, 40);  // all run at once, as CGI runs waiting on children do
    // A request arriving while all 40 are blocked is still answered.
    EXPECT_EQ(FirstAnswer(Exchange("GET /fast HTTP/1.1\r\n\r\n")).body, "done /fast");
    {
        std::lock_guard<std::mutex> lk(gate);
        open = true;
    }
    // Opening the gate lets every blocked handler finish. Each of the 40 must then get its own
    // answer.
    opened.notify_all();
    for (auto& c : slow) EXPECT_EQ(c->ReadAnswer().body, "done /block");
}

// ---------------------------------------------------------------------------
// file sender

TEST_F(ServerTest, SendFileSendsTypeLengthAndBytes) {
    std::string dir = TempDir();
    std::string css = dir + "/style.CSS", raw = dir + "/data.unknownext";
    std::string content;
    // 100000 bytes cycling through a to z, large enough to need more than one write.
    for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(css, std::ios::binary) << content;
    std::ofstream(raw, std::ios::binary) << "xyz";
    std::atomic<int64_t> sent{-1};
    handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
        // Clearing the type lets SendFile choose it from the file name. The upper-case .CSS still
        // gives text/css.
        r.ContentType.clear();
        // Keeping the connection lets all three files go over one socket, so each answer's framing
        // must be exact.
        r.SetCloseFlag(false);
        std::string path = rq.DocumentPath == "/css" ? css : rq.DocumentPath == "/raw" ? raw : dir + "/none";
        // SendFile returns the number of bytes sent, stored for the test thread to check.
        sent = server.SendFile(t, r, path);
    };
    Start();
    RawClient c(port);
    c.Send("GET /css HTTP/1.1\r\n\r\n");
    // The exact bytes, framing included.
    std::string r1 = c.ReadWire();
    EXPECT_EQ(WithoutDates(r1),
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/css\r\nContent-Length: 100000\r\n"
              "Server: Indy/9.0.14\r\n\r\n" + content);
    // The handler stores the count after the bytes have gone out: the client may read them first.
    WaitFor([&] { return sent != -1; });
    EXPECT_EQ(sent, 100000);
    c.Send("GET /raw HTTP/1.1\r\n\r\n");
    httptest::WireAnswer r2 = c.ReadAnswer();
    // An unknown extension gives application/octet-stream, followed by a length of 3.
    EXPECT_NE(r2.head.find("Content-Type: application/octet-stream\r\nContent-Length: 3\r\n"), std::string::npos)
        << r2.head;
    EXPECT_EQ(r2.body, "xyz");
    c.Send("GET /none HTTP/1.1\r\n\r\n");
    httptest::WireAnswer r3 = c.ReadAnswer();
    // A missing file gives a 500 whose body names the full path.
    EXPECT_EQ(r3.StatusLine(), "HTTP/1.1 500 Internal Server Error") << r3.wire;
    EXPECT_NE(r3.body.find("File \"" + dir + "/none\" not found"), std::string::npos) << r3.body;
    std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, SendFileAnnouncesLengthsBeyondFourGigabytes) {
    std::string dir = TempDir();
    std::string big = dir + "/big.bin";
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 5 * 1073741824 + 3 = 5368709123 bytes, beyond what 32 bits can hold.
    const int64_t size = 5LL * 1024 * 1024 * 1024 + 3;
    // ftruncate sets the size without writing any data, so the file takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse
    ::close(fd);
    handler = [&](TIdPeerThread& t, auto&, TIdHTTPResponseInfo& r) { server.SendFile(t, r, big); };
    Start();
    {
        RawClient c(port);
        c.Send("GET / HTTP/1.1\r\n\r\n");
        httptest::WireAnswer head = c.ReadAnswer(true);
        // The full 64-bit size appears in the head. The client reads only the head and leaves.
        EXPECT_EQ(head.Header("Content-Length"), "5368709123") << head.head;
    }  // the client leaves mid-file; the server notices and goes on
    std::filesystem::remove_all(dir);
    // A client leaving mid-file raises no exception.
    EXPECT_TRUE(Errors().empty());
}

// ---------------------------------------------------------------------------
// activation

TEST_F(ServerTest, BusyPortLeavesTheServerInactive) {
    Start();
    TIdHTTPServer second;
    second.Bindings = {{"127.0.0.1", port}};
    // Session state and a time-out are set so that a successful activation would create a session
    // cleaner. The check below shows a failed one creates none.
    second.SetSessionState(true);
    second.SessionTimeOut = 1000;
    try {
        second.SetActive(true);
        FAIL() << "activation succeeded on a busy port";
    } catch (const plat::ESocketError& e) {
        // Binding the port the first server holds throws this exact socket error.
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    // The failed server stays inactive, and the first server still answers below.
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.SessionCleaner(), nullptr);
    // The first server is untouched.
    handler = [](auto&, auto&, auto& r) { r.BodyText = "alive"; };
    EXPECT_EQ(FirstAnswer(Exchange("GET / HTTP/1.1\r\n\r\n")).body, "alive");
}

TEST_F(ServerTest, EmptyBindingsListenOnEveryAddressAtDefaultPort) {
    TIdHTTPServer s;
    // With DefaultPort 0 and no bindings, activation adds one binding with an empty IP, meaning
    // every address, and the port the system chose.
    s.DefaultPort = 0;
    s.OnCommandGet = [](auto&, auto&, auto& r) { r.BodyText = "any"; };
    s.SetActive(true);
    ASSERT_EQ(s.Bindings.size(), 1u);
    EXPECT_EQ(s.Bindings[0].IP, "");
    // The fixture's port is set so that Exchange connects to this server rather than the fixture's
    // own.
    port = s.Bindings[0].Port;
    EXPECT_GT(port, 0);
    EXPECT_EQ(FirstAnswer(Exchange("GET / HTTP/1.1\r\n\r\n")).body, "any");
    s.SetActive(false);
    EXPECT_FALSE(s.Active());
}

TEST_F(ServerTest, ConnectAndDisconnectEventsFireOncePerConnection) {
    std::atomic<int> connects{0}, disconnects{0};
    server.OnConnect = [&](TIdPeerThread& t) {
        // The peer address is already known when the connect event fires.
        EXPECT_EQ(t.Connection().PeerIP(), "127.0.0.1");
        ++connects;
    };
    server.OnDisconnect = [&](TIdPeerThread&) { ++disconnects; };
    Start();
    Exchange("GET / HTTP/1.1\r\n\r\n");
    // A request that fails to parse still fires both events once.
    Exchange("GARBAGE\r\n");
    // Polls every 20 ms, up to kLongWait, until both disconnects have been counted.
    WaitFor([&] { return disconnects >= 2; }, kLongWait, std::chrono::milliseconds(20));
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(disconnects, 2);
}

TEST_F(ServerTest, PostStreamFromTheHandlerReceivesTheBody) {
    server.OnCreatePostStream = [](TIdPeerThread&, std::unique_ptr<TStream>& s) {
        // The stream created here receives the body in place of text.
        s = std::make_unique<TMemoryStream>();
    };
    std::string body;
    handler = [&](auto&, TIdHTTPRequestInfo& rq, auto&) {
        ASSERT_NE(rq.PostedStream, nullptr);
        // The cast holds only because this test's callback created a TMemoryStream.
        body = static_cast<TMemoryStream*>(rq.PostedStream.get())->Data();
        // A body written into a handler's stream leaves FormText empty.
        EXPECT_EQ(rq.FormText, "");  // not a text stream
    };
    Start();
    Exchange("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd");
    EXPECT_EQ(body, "abcd");
}

TEST_F(ServerTest, BodiesStillArrivingCostNoWorker) {
    // Only two workers for 40 incomplete bodies. The fresh request can only be served if waiting
    // bodies hold no worker.
    server.MaxWorkers = 2;
    server.KeepAlive = true;
    handler = [](auto&, TIdHTTPRequestInfo& rq, auto& r) { r.BodyText = "got " + rq.FormText; };
    Start();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        // Odd clients send 5 of 10 bytes with a length. Even ones send one 5-byte chunk and no
        // final chunk.
        slow.back()->Send(i % 2 ? "POST /slow HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"
                                : "POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n");
    }
    // Every slow body is taken in and waits in the event loop (on a busy
    // machine the accepts may come after the fresh client's answer).
    ASSERT_TRUE(WaitFor([&] { return server.WaitingConnectionCount() >= 40; })) << server.WaitingConnectionCount();
    // Answered while every slow body is still open: were the workers held,
    // only the bodies' deadline, which closes those, would free them.
    RawClient fresh(port);
    fresh.Send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool timedOut = true;
    std::string got = fresh.ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(FirstAnswer(got).body, "got ");
    EXPECT_GE(server.ConnectionCount(), 40);
    // No handler ran for an unfinished body. Only the fresh GET did.
    EXPECT_EQ(gets, 1);  // no half body reached a handler
    // Completes each body: the missing 5 bytes, or a second chunk followed by the zero-length last
    // chunk.
    for (size_t i = 0; i < slow.size(); ++i) slow[i]->Send(i % 2 ? "67890" : "5\r\n67890\r\n0\r\n\r\n");
    for (auto& c : slow) EXPECT_EQ(c->ReadAnswer().body, "got 1234567890");
}

TEST_F(ServerTest, LargeBodiesAreHeldOnceInAPrivateFile) {
    const std::string dir = TempDir();
    server.TempFolder = dir;
    // Bodies above 100000 bytes go to a file in TempFolder and reach the handler as PostedStream.
    server.BodyMemoryLimit = 100000;
    server.MaxBodySize = 1 << 20;
    server.KeepAlive = true;
    struct Got {
        bool stream = false;
        std::string streamed, formText, combined;
        bool folderEmpty = false;
    } seenBody;
    handler = [&](auto&, TIdHTTPRequestInfo& rq, auto& r) {
        r.BodyText = "ok";
        // Only /b updates seenBody, so the pipelined /next answered after it cannot overwrite the
        // capture.
        if (rq.DocumentPath != "/b") return;
        std::lock_guard<std::mutex> lk(m);
        seenBody = Got{};
        seenBody.stream = rq.PostedStream != nullptr;
        if (rq.PostedStream) {
            // Rewinds first, since the stream may be positioned at the end after being written.
            rq.PostedStream->Seek(0);
            char buf[8192];
            while (size_t n = rq.PostedStream->Read(buf, sizeof buf)) seenBody.streamed.append(buf, n);
        }
        seenBody.formText = rq.FormText;
        seenBody.combined = rq.CombinedParams;
        // Checked while the body is still held, since this is the moment its file exists.
        seenBody.folderEmpty = std::filesystem::is_empty(dir);
    };
    Start();
    std::string big(300000, '\0');
    // Values i*131 % 251 include NUL and high bytes, for example i=2 gives 11. The body is
    // therefore compared as binary.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    std::string chunkedBig;
    // 300000 bytes give four chunks of 70000 (hex 11170) and one of 20000 (hex 4e20).
    for (size_t i = 0; i < big.size(); i += 70000) {
        std::string piece = big.substr(i, 70000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        chunkedBig += std::string(size) + "\r\n" + piece + "\r\n";
    }
    chunkedBig += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        bool stream;
    } cases[] = {
        {"length", "POST /b?q=1 HTTP/1.1\r\nContent-Length: 300000\r\n\r\n" + big, true},
        {"chunked", "POST /b?q=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBig, true},
        {"small", "POST /b?q=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nsmall", false},
        {"held in a file while it arrived, small enough for text",
         "POST /b?q=1 HTTP/1.1\r\nContent-Length: 80000\r\n\r\n" + big.substr(0, 80000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        // A GET follows in the same write, so the body must be consumed to its exact end for the
        // next request to parse.
        client.Send(c.request + "GET /next HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.ReadAnswer().StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(client.ReadAnswer().StatusLine(), "HTTP/1.1 200 OK");  // the pipelined one
        Got g;
        {
            std::lock_guard<std::mutex> lk(m);
            g = seenBody;
        }
        EXPECT_EQ(g.stream, c.stream);
        if (c.stream) {
            // EXPECT_TRUE is used rather than EXPECT_EQ so that a failure does not print 300000
            // bytes.
            EXPECT_TRUE(g.streamed == big);
            EXPECT_EQ(g.formText, "");
            EXPECT_EQ(g.combined, "q=1");
        } else {
            // The sent body is everything after the first blank line. For the 80000-byte case,
            // those bytes themselves are expected as FormText.
            const std::string sent = c.request.substr(c.request.find("\r\n\r\n") + 4);
            EXPECT_TRUE(g.formText == sent);
            // A body delivered as text comes before the query in CombinedParams.
            EXPECT_TRUE(g.combined == sent + "&q=1");
        }
        EXPECT_TRUE(g.folderEmpty);  // the file has no name anybody could open
    }
    std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredAtOnce) {
    server.MaxBodySize = 100;
    handler = [](auto&, TIdHTTPRequestInfo& rq, auto& r) { r.BodyText = "got " + rq.FormText; };
    Start();
    {
        RawClient c(port);
        // The headers are sent alone. The interim 100 reply must come before any body is sent.
        c.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        // ReadLine splits at LF, so each line keeps its CR.
        EXPECT_EQ(c.ReadLine(), "HTTP/1.1 100 Continue\r");
        EXPECT_EQ(c.ReadLine(), "\r");
        c.Send("hello");
        httptest::WireAnswer answer = c.ReadAnswer();
        EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.body, "got hello");
    }
    struct Case {
        const char* name;
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"too large", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
         "HTTP/1.1 413 Request Entity To Long\r"},
        {"unknown expectation", "POST / HTTP/1.1\r\nExpect: teapot\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        // No body follows, so the server must answer from the head alone: 413 for a length over
        // 100, or 417 for an expectation it does not know.
        client.Send(c.request);  // no body follows: the answer must not wait for it
        EXPECT_EQ(client.ReadLine(), c.statusLine);
    }
    // Only the request that got 100 Continue reached the handler.
    EXPECT_EQ(gets, 1);
}

TEST_F(ServerTest, ClientsThatDoNotReadCostNoWorker) {
    const std::string dir = TempDir();
    const std::string file = dir + "/big.bin";
    // 16 MiB for the file and 4 MiB for the text body, both far above the 1 MiB receive buffer
    // each client sets.
    constexpr size_t kFile = 16 << 20, kText = 4 << 20;
    {
        std::ofstream f(file, std::ios::binary);
        // Seeking to the last byte and writing one 'x' gives a file of exactly kFile bytes. The
        // rest reads as zeros.
        f.seekp(kFile - 1);
        f.put('x');
    }
    server.MaxWorkers = 2;
    server.KeepAlive = true;
    handler = [&](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
        if (rq.DocumentPath == "/big") server.SendFile(t, r, file);
        else if (rq.DocumentPath == "/text") r.BodyText = std::string(kText, 't');
        else r.BodyText = "fast";
    };
    Start();
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 16; ++i) {
        stuck.push_back(std::make_unique<RawClient>(port));
        int window = 1 << 20;  // far less than an answer
        setsockopt(stuck.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        // Odd clients ask for the file on a kept HTTP/1.1 connection. Even ones ask for the text
        // over HTTP/1.0, which closes after its answer.
        stuck.back()->Send(i % 2 ? "GET /big HTTP/1.1\r\n\r\n" : "GET /text HTTP/1.0\r\n\r\n");
    }
    // All 16 handlers have returned even though no client reads, with only two workers.
    WaitFor([&] { return gets >= 16; });
    EXPECT_EQ(gets, 16);
    // Answered while every stuck connection is still open: were the workers
    // held, only the writes' deadline, which closes those, would free them.
    RawClient fresh(port);
    fresh.Send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool timedOut = true;
    std::string got = fresh.ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(FirstAnswer(got).body, "fast");
    EXPECT_GE(server.ConnectionCount(), 16);
    // Those that read at last get every byte, and a kept connection goes on.
    std::string text = stuck[0]->ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(FirstAnswer(text).body, std::string(kText, 't'));
    httptest::WireAnswer big = stuck[1]->ReadAnswer();
    EXPECT_TRUE(big.whole);
    EXPECT_EQ(big.body.size(), kFile);
    EXPECT_EQ(big.body.back(), 'x');
    // stuck[1]'s connection is kept after the 16 MiB file and serves another request.
    stuck[1]->Send("GET /again HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stuck[1]->ReadAnswer().body, "fast");
    std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ABurstOfPartialHeadsAtTheLimitLeavesRoomForNewClients) {
    // 300 partial heads against a limit of 40. The 10-minute head deadline means none of them
    // leaves on its own during the test.
    server.MaxConnections = 40;
    server.HeadTimeOut = 10 * 60 * 1000;
    handler = [](auto&, auto&, auto& r) { r.BodyText = "served"; };
    Start();
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 300; ++i) {
        burst.push_back(std::make_unique<RawClient>(port));
        burst.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n");
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Held out, it would be served only when the heads' deadline passed,
        // far beyond the read's bound.
        RawClient fresh(port);
        fresh.Send("GET /new HTTP/1.1\r\n\r\n");
        // Each of three fresh clients is answered even though partial heads keep arriving at the
        // limit.
        EXPECT_EQ(fresh.ReadAnswer().body, "served");
    }
    EXPECT_LE(server.ConnectionCount(), 40);
    // None of the partial heads ever reached the handler.
    EXPECT_EQ(gets, 3);
}

// Stopping to accept waits for the requests that run and lets them answer in
// full; after it no connection is taken, while the server still counts as active.
TEST_F(ServerTest, StopAcceptingWaitsForRunningRequests) {
    std::atomic<bool> running{false};
    handler = [&](auto&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& r) {
        running = true;
        // The handler is still running when StopAccepting is called, and StopAccepting must wait
        // for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        r.BodyText = "finished";
    };
    Start();
    std::string got;
    std::thread client([&] { got = Exchange("GET /slow HTTP/1.0\r\n\r\n"); });
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    server.StopAccepting();
    // At that point the slow request is the only one that has reached the handler.
    EXPECT_EQ(gets.load(), 1);
    client.join();
    EXPECT_EQ(FirstAnswer(got).body, "finished");
    EXPECT_TRUE(server.Active());
    RawClient late(port, 500);
    // This passes if the connection fails, the send fails, or nothing comes back: no new
    // connection is served after StopAccepting.
    EXPECT_FALSE(late.Ok() && late.Send("GET / HTTP/1.0\r\n\r\n") && !late.ReadAll().empty());
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
}

TEST_F(ServerTest, AnAnswerNobodyTakesEndsAtTheWriteDeadline) {
    // A 400 ms limit, with KeepAlive on, applies to an answer that stops moving.
    server.IdleTimeOut = 400;
    server.KeepAlive = true;
    handler = [](auto&, auto&, auto& r) { r.BodyText = std::string(16 << 20, 'x'); };
    Start();
    RawClient c(port);
    // A 4096-byte receive buffer against a 16 MiB body, so the server's writes stall almost at
    // once.
    int window = 4096;
    setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    c.Send("GET /big HTTP/1.1\r\n\r\n");
    // The handler has returned, and only the write remains pending.
    ASSERT_TRUE(WaitFor([&] { return gets == 1; }));
    // Nothing is read: the answer stops moving and the connection goes.
    EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 0; }));
}
