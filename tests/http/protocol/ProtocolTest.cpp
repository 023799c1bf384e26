// What clients, proxies and caches rely on, on the wire: which methods reach
// the handler, the Host rules, answers to heads that are too large, paths
// decoded whole and malformed or NUL escapes in them, error answers that keep
// the connection, Date on every answer, and Last-Modified with conditional
// GETs of files. Each case sends a request and a pipelined GET that asks to
// close, and reads everything until the server closes, so it shows the answer
// and whether the connection stayed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/TcpClient.h"
#include "server/http/IdHTTPRules.h"
#include "server/http/IdHTTPServer.h"
#include "tests/http/HttpAnswers.h"
#include "tests/http/HttpTestClient.h"

using namespace zuvo;

namespace {

// 2026-01-02 03:04:05 GMT, the time of the test file.
constexpr time_t kFileTime = 1767323045;

// Built like the framing fixture, but with Host required and a test file whose times are fixed, so
// Last-Modified and conditional GETs have a known time to compare with.
class Protocol : public ::testing::Test {
public:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("zuvo-protocol-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = (dir / "ten.txt").string();
        std::ofstream(file, std::ios::binary) << "0123456789";
        // Both access and modification time are set; ASSERT ends SetUp if the call fails, since
        // every file case depends on that time.
        const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

        server.Bindings = {{"127.0.0.1", 0}};
        server.KeepAlive = true;  // as the program runs
        // With this set, an HTTP/1.1 request without a Host line is refused with 400, while
        // HTTP/1.0 may leave it out.
        server.RequireHost = true;
        server.OnCommandGet = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
            ++calls;
            const std::string& p = rq.DocumentPath;
            if (p == "/page") r.BodyText = "page";
            else if (p == "/echo") r.BodyText = rq.Method + " " + rq.FormText;
            else if (p == "/host") r.BodyText = rq.Host + " " + rq.ServerName;
            else if (p == "/file") server.SendFile(t, r, file);
            else if (p == "/missing") {
                r.SetStatus(404);
                r.BodyText = "nf";
            } else if (p == "/denied") {
                r.SetStatus(403);
                r.BodyText = "denied";
            } else if (p == "/boom") {
                // An exception from the handler: the error case expects a 500 whose body is the
                // exception's text, with a length, and a kept connection.
                throw std::runtime_error("boom");
            } else {
                // Any other path is echoed as decoded, which lets the path cases see exactly how
                // escapes were turned into bytes.
                r.BodyText = "path " + p;
            }
        };
        // Runs for methods the server does not implement; the method test expects it four times,
        // once for each 501 case, and none of those reach OnCommandGet.
        server.OnCommandOther = [this](TIdPeerThread&, const std::string&, const std::string&, const std::string&) {
            ++others;
        };
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    void TearDown() override {
        server.SetActive(false);
        std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::string file;
    TIdHTTPServer server;
    int port = 0;
    // calls counts OnCommandGet runs and others counts OnCommandOther runs; both are atomic
    // because the handlers run on server threads while the test reads them.
    std::atomic<int> calls{0}, others{0};
};

using Case = httptest::WireCase;

// Same adapter as in the framing test: one exchange with a pipelined follower per case, plus the
// handler's call count.
void RunCases(Protocol& p, const std::vector<Case>& cases) {
    httptest::RunWireCases([&](const std::string& raw,
                               bool head) { return httptest::ExchangeWithFollower(p.port, raw, head); },
                           [&] { return p.calls.load(); }, cases);
}

// Rebuilds the server's default error page, so a case can compare the whole body and, as in the
// 501 case below, its Content-Length.
std::string DefaultPage(int code, const std::string& text) {
    return "<HTML><BODY><B>" + std::to_string(code) + " " + text + "</B></BODY></HTML>";
}

// Methods beyond GET, HEAD and POST, WebDAV ones included, reach OnCommandGet with their bodies
// framed as usual; method names are compared case-sensitively, so lower-case and mixed-case
// spellings get 501 and the connection closes.
TEST_F(Protocol, EveryKnownMethodReachesTheHandlerWithItsBody) {
    const std::string page501 = DefaultPage(501, "Not Implemented");
    RunCases(*this, {
        {"PUT with a body", "PUT /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK",
         {"Content-Length: 7"}, {}, "PUT abc", true, 2},
        {"DELETE with a chunked body", "DELETE /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nid\r\n0\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, "DELETE id", true, 2},
        {"OPTIONS without a body", "OPTIONS /echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "OPTIONS ", true, 2},
        {"a WebDAV method", "PROPFIND /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n<a", "HTTP/1.1 200 OK",
         {}, {}, "PROPFIND <a", true, 2},
        {"a method nobody knows", "BREW /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 501 Not Implemented", {"Content-Length: " + std::to_string(page501.size())}, {}, page501, false,
         0},
        // Methods are case-sensitive: these are not GET and PATCH.
        {"GET in lower case", "get /echo HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 501 Not Implemented", {}, {},
         page501, false, 0},
        {"GET in mixed case", "Get /echo HTTP/1.0\r\n\r\n", "HTTP/1.1 501 Not Implemented", {}, {}, page501, false,
         0},
        {"PATCH in lower case", "patch /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 501 Not Implemented", {}, {}, page501, false, 0},
    });
    // One for each 501 case: BREW, get, Get and patch.
    EXPECT_EQ(others, 4);
}

// A Host line may occur at most once in either version, whatever the case of its name, and may
// hold only a host and an optional numeric port. An absolute target overrides Host but does not
// replace it in HTTP/1.1, its host is held to the same rules, and a user part before it is
// skipped. In the HTTP/1.0 case without Host, the body starts with a blank because Host is empty,
// and ServerName comes from the address the connection arrived on.
TEST_F(Protocol, HostLinesFollowTheRules) {
    const std::string bad = DefaultPage(400, "Bad Request");
    RunCases(*this, {
        {"HTTP/1.1 without Host", "GET /page HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"two Host lines", "GET /page HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"two Host lines in HTTP/1.0", "GET /page HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a blank inside the host", "GET /page HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"a path in the host", "GET /page HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad,
         false, 0},
        {"user information in the host", "GET /page HTTP/1.1\r\nHost: u@a\r\n\r\n", "HTTP/1.1 400 Bad Request", {},
         {}, bad, false, 0},
        {"a port that is no number", "GET /page HTTP/1.1\r\nHost: a:8x\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"HTTP/1.0 without Host", "GET /host HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK", {},
         {}, " 127.0.0.1", true, 2},
        {"an empty Host", "GET /page HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, "page", true, 2},
        {"a name and port", "GET /host HTTP/1.1\r\nHost: www.example:8443\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "www.example:8443 www.example", true, 2},
        {"an IPv6 literal", "GET /host HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "[::1]:8080 [::1]", true, 2},
        {"an absolute target wins over Host", "GET http://a.example:81/host HTTP/1.1\r\nHost: b.example\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "a.example:81 a.example", true, 2},
        {"an absolute target does not stand for Host in HTTP/1.1", "GET http://a.example/host HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"an absolute target without Host in HTTP/1.0",
         "GET http://a.example/host HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "a.example a.example", true, 2},
        // the host of an absolute target stands in for the Host line: the same rules
        {"a blank inside an absolute target's host", "GET http://a b/host HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"markup in an absolute target's host", "GET http://a\"><b>/host HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"an IPv6 literal not closed in a target", "GET http://[::1/host HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a user part before a target's host", "GET http://u@a.example:81/host HTTP/1.1\r\nHost: b\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "a.example:81 a.example", true, 2},
    });
}

// Heads over a limit get 431 (414 for the request line) and close: one huge line, a line just over
// the per-line limit (16384 bytes refused, 16000 accepted), or eighty lines of about 1 KB, each
// short enough alone but together over the limit for the whole head.
TEST_F(Protocol, HeadsThatAreTooLargeGetAnAnswerAndTheConnectionCloses) {
    std::string manyLines = "GET /page HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 80; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    const std::string tooLarge = DefaultPage(431, "Request Header Fields Too Large");
    RunCases(*this, {
        {"a 70 KB Host line", "GET /page HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", {}, {}, tooLarge, false, 0},
        {"a header line just over the line limit",
         "GET /page HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(16384, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", {}, {}, tooLarge, false, 0},
        {"more header bytes than the server takes", manyLines + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large", {}, {}, tooLarge, false, 0},
        {"a request line over the line limit", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 414 Request-URI Too Long. 256 Chars max", {}, {},
         DefaultPage(414, "Request-URI Too Long. 256 Chars max"), false, 0},
        {"a long line within the limit", "GET /page HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(16000, 'x') +
                                             "\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "page", true, 2},
    });
}

// The path part of the target is percent-decoded once and whole, and refused when it holds a NUL,
// raw or escaped, or a "%" not followed by two hexadecimal digits; the query is left to the
// handler. "%2500" becomes the text "%00" and not a NUL, because decoding runs only once.
TEST_F(Protocol, PathsAreDecodedWholeAndMalformedOrNulEscapesRefused) {
    const std::string bad = DefaultPage(400, "Bad Request");
    RunCases(*this, {
        {"a NUL after the script name", "GET /page.php%00 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
         {}, {}, bad, false, 0},
        {"a NUL before an extension", "GET /page.php%00.txt?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a NUL in a folder", "GET /a%00b/page HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad,
         false, 0},
        {"a NUL byte as it is", std::string("GET /a") + '\0' + "b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request",
         {}, {}, bad, false, 0},
        {"a NUL after =", "GET /x=%00 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad, false,
         0},
        // A "%" without two hexadecimal digits is no escape: a rule in front
        // would see one path and the server serve another.
        {"an escape that is no hexadecimal number", "GET /priv%zzate/secret.txt HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a second digit that is no hexadecimal one", "GET /private%G1/secret.txt HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a % at the end", "GET /private/secret.txt% HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", {},
         {}, bad, false, 0},
        {"one digit at the end", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad,
         false, 0},
        {"a malformed escape after =", "GET /a=%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"an escaped percent sign is no NUL", "GET /a%2500 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "path /a%00", true, 2},
        {"%00 and a lone % in the query are the script's business", "GET /page?x=%00&y=% HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "page", true, 2},
        // "=" has no meaning in a path: escapes after it are decoded too.
        {"a name with = and a blank", "GET /names/a=b%20c.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {},
         {}, "path /names/a=b c.txt", true, 2},
        {"a folder with =", "GET /dir=eq/file%20one.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "path /dir=eq/file one.txt", true, 2},
        {"path info with =", "GET /s.php/x%20y=a%20b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "path /s.php/x y=a b", true, 2},
        {"upper and lower case digits", "GET /%4a%4B HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "path /JK", true, 2},
    });
}

// An error answer with a known length keeps the connection, including a 500 built from a handler
// exception; only a client that asks to close ends it.
TEST_F(Protocol, ErrorAnswersWithAKnownLengthKeepTheConnection) {
    RunCases(*this, {
        {"404 with a page", "GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 Not Found",
         {"Content-Length: 2"}, {}, "nf", true, 2},
        {"403 with a page", "GET /denied HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 403 Forbidden",
         {"Content-Length: 6"}, {}, "denied", true, 2},
        {"500 from a handler that fails", "GET /boom HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error", {"Content-Length: 4"}, {}, "boom", true, 2},
        {"404 to a client that closes", "GET /missing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found", {}, {}, "nf", false, 1},
    });
}

// Last-Modified comes from the time set in SetUp. An If-Modified-Since equal to it or later gives
// 304 in each of the three date forms; one second earlier, a date in the future, or a value that
// is no date gives the whole file. If-None-Match makes If-Modified-Since be ignored, and a POST is
// answered in full.
TEST_F(Protocol, FilesCarryLastModifiedAndAnswerConditionalRequests) {
    const std::string modified = "Last-Modified: Fri, 02 Jan 2026 03:04:05 GMT";
    const std::string get = "GET /file HTTP/1.1\r\nHost: h\r\n";
    RunCases(*this, {
        {"plain GET", get + "\r\n", "HTTP/1.1 200 OK", {modified, "Content-Length: 10"}, {}, "0123456789", true, 2},
        {"the same date", get + "If-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n\r\n",
         "HTTP/1.1 304 Not Modified", {modified}, {}, "", true, 2},
        {"a later date", get + "If-Modified-Since: Sat, 03 Jan 2026 00:00:00 GMT\r\n\r\n",
         "HTTP/1.1 304 Not Modified", {}, {}, "", true, 2},
        {"the RFC 850 form", get + "If-Modified-Since: Friday, 02-Jan-26 03:04:05 GMT\r\n\r\n",
         "HTTP/1.1 304 Not Modified", {}, {}, "", true, 2},
        {"the asctime form", get + "If-Modified-Since: Fri Jan  2 03:04:05 2026\r\n\r\n",
         "HTTP/1.1 304 Not Modified", {}, {}, "", true, 2},
        {"HEAD", "HEAD /file HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n\r\n",
         "HTTP/1.1 304 Not Modified", {}, {}, "", true, 2},
        {"one second older", get + "If-Modified-Since: Fri, 02 Jan 2026 03:04:04 GMT\r\n\r\n", "HTTP/1.1 200 OK",
         {modified}, {}, "0123456789", true, 2},
        {"a date in the future", get + "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "0123456789", true, 2},
        {"no date at all", get + "If-Modified-Since: yesterday\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, "0123456789",
         true, 2},
        {"If-None-Match takes precedence",
         get + "If-None-Match: \"x\"\r\nIf-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT\r\n\r\n", "HTTP/1.1 200 OK",
         {}, {}, "0123456789", true, 2},
        {"a POST is never conditional",
         "POST /file HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nIf-Modified-Since: Fri, 02 Jan 2026 03:04:05 GMT"
         "\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "0123456789", true, 2},
    });
}

// HostWithoutPort drops only a trailing port, keeps IPv6 brackets and drops a lone trailing ":".
// TargetPathMalformed looks only before "?", flags a NUL or any "%" without two hexadecimal
// digits, and does not decode twice. TargetHostValid judges only the host of an absolute target:
// in these cases a plain path, or a URL inside the query, counts as valid.
TEST(ProtocolRules, HostWithoutPortAndNulTargets) {
    struct {
        const char* host;
        const char* name;
    } hosts[] = {{"www.example:8443", "www.example"}, {"www.example", "www.example"}, {"[::1]:80", "[::1]"},
                 {"[fe80::1]", "[fe80::1]"},           {"", ""},                       {"h:", "h"}};
    for (const auto& h : hosts) EXPECT_EQ(HostWithoutPort(h.host), h.name) << h.host;
    struct {
        std::string target;
        bool malformed;
    } targets[] = {{"/p.php%00", true},  {"/p.php%0", true},   {"/a%000", true},   {"/%2500", false},
                   {"/p.php?%00", false}, {"/a=%00", true},    {"/a%00=b", true},  {std::string("/a\0", 3), true},
                   {"/a%0g", true},       {"/a%", true},       {"/a%%41", true},   {"/a%41%42", false},
                   {"/a?%zz", false},     {"/a%fF=%20", false}, {"/%C3%A9", false}, {"http://h/a%2", true}};
    for (const auto& t : targets) EXPECT_EQ(TargetPathMalformed(t.target), t.malformed) << t.target;
    struct {
        const char* target;
        bool valid;
    } hostsOfTargets[] = {{"/a b", true},           {"http://a.example/x", true}, {"http://a.example:8080", true},
                          {"http://[::1]:80/x", true}, {"http:///x", true},        {"http://u:p@a/x", true},
                          {"/x?u=http://a b/", true},  {"http://a b/x", false},    {"http://a\"/x", false},
                          {"http://a:8x/x", false},    {"http://[::1/x", false},   {"http:\\\\a<b\\x", false}};
    for (const auto& t : hostsOfTargets) EXPECT_EQ(TargetHostValid(t.target), t.valid) << t.target;
}

// Opens a listener on the IPv6 loopback with port 0 and closes it at once; a socket error means
// this machine has no IPv6 loopback, and the listening test is skipped.
bool HasIPv6Loopback() {
    try {
        int port = 0;
        ::close(plat::OpenTcpListener({"::1", 0}, port));
        return true;
    } catch (const plat::ESocketError&) {
        return false;
    }
}

// The address a client of a server listening on `listenIP` is seen with, when
// it connects to `connectIP`.
std::string SeenFrom(const std::string& listenIP, const std::string& connectIP) {
    // A fresh server per call, bound only to the given address, so each case sees its own binding.
    TIdHTTPServer server;
    server.Bindings = {{listenIP, 0}};
    server.RequireHost = true;
    server.OnCommandGet = [](TIdPeerThread&, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
        r.BodyText = rq.ClientAddress + " " + rq.ServerName;
    };
    server.SetActive(true);
    std::unique_ptr<plat::TcpConnection> c =
        plat::TcpConnect(connectIP, server.Bindings[0].Port, httptest::kReadLimitMs);
    c->SetReadTimeout(httptest::kReadLimitMs);
    // An empty Host satisfies RequireHost, so ServerName comes from the address the client
    // connected to; Connection: close makes the server close after one answer, which ends the read
    // below.
    c->Write("GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n");
    std::string all;
    // Collects everything the server sends until it closes, up to 1 MiB.
    c->ReadUntilClose([&](const char* p, size_t n) { all.append(p, n); }, 1 << 20);
    // The client connection is closed before the server is stopped.
    c.reset();
    server.SetActive(false);
    // The body is the client address, a blank and the server name, as the handler above builds it.
    return httptest::FirstAnswer(all).body;
}

// An empty listen address accepts both stacks; an IPv4 client is then reported in plain IPv4 form,
// not in IPv4-mapped form, and an IPv6 server name comes in brackets whether or not the listen
// address had them.
TEST(Listening, IPv6AddressesAndBothStacks) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    struct {
        const char* listen;
        const char* connect;
        const char* seen;  // client address and server name
    } cases[] = {
        {"::1", "::1", "::1 [::1]"},
        {"[::1]", "::1", "::1 [::1]"},
        {"", "::1", "::1 [::1]"},
        {"", "127.0.0.1", "127.0.0.1 127.0.0.1"},  // not ::ffff:127.0.0.1
        {"127.0.0.1", "127.0.0.1", "127.0.0.1 127.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(SeenFrom(c.listen, c.connect), c.seen) << c.listen << " " << c.connect;
    // An address as given listens on that stack alone.
    int port = 0;
    // Listens on the IPv6 loopback alone, so an IPv4 connection to the same port has to fail.
    const int fd = plat::OpenTcpListener({"::1", 0}, port);
    EXPECT_THROW(plat::TcpConnect("127.0.0.1", port, 2000), plat::ESocketError);
    ::close(fd);
    // A malformed address makes OpenTcpListener throw instead of binding.
    EXPECT_THROW(plat::OpenTcpListener({"::1::2", 0}, port), plat::ESocketError);
}

}  // namespace
