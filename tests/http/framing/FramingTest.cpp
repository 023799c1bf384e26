// Where one message ends and the next begins, on the wire: request bodies
// (lengths, chunked coding, ambiguous framing), whether the connection stays
// open, and answers that carry no body. Each case sends a request followed by a
// pipelined second one and reads everything until the server closes, so it
// shows both the answer and what the connection did after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/StrUtils.h"
#include "server/http/IdHTTPFraming.h"
#include "server/http/IdHTTPServer.h"
#include "tests/http/HttpAnswers.h"
#include "tests/http/HttpTestClient.h"

using namespace zuvo;
using namespace std::string_literals;

namespace {

// Fixture that starts one keep-alive server per test on a port the system chooses, with a handler
// whose answer depends only on the request path, so each wire case picks its behaviour by the path
// it sends.
class Framing : public ::testing::Test {
public:
    void SetUp() override {
        // Keyed by process id so that test processes running at once on one machine neither share
        // nor remove each other's folder.
        dir = std::filesystem::temp_directory_path() / ("zuvo-framing-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        file = (dir / "ten.txt").string();
        // Ten bytes, so the file cases expect Content-Length: 10 whether the body is sent (GET) or
        // only announced (HEAD).
        std::ofstream(file, std::ios::binary) << "0123456789";

        // Port 0 lets the system pick a free port, which is read back once the server is active.
        server.Bindings = {{"127.0.0.1", 0}};
        server.KeepAlive = true;  // as the program runs
        // Cap on request bodies: two 64-byte chunks (128 bytes) exceed it and get 413, while the
        // few-byte bodies of the other cases pass.
        server.MaxBodySize = 100;
        server.OnCommandGet = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
            const std::string& p = rq.DocumentPath;
            {
                // The handler runs on a server peer thread, while the test body reads seenLength
                // and seenLines after Exchange returns, so both sides take this lock.
                std::lock_guard lock(m);
                // Counted for every path, including the pipelined follower, so a case can tell how
                // many of its two requests reached the handler.
                ++calls;
                if (p == "/echo") {
                    // Records what the handler saw after the body was decoded, so the chunked test
                    // can check that the coding became a plain length.
                    seenLength = rq.ContentLength();
                    seenLines = rq.HeaderLines.Lines();
                }
            }
            if (p == "/page") r.BodyText = "page";
            else if (p == "/keep") {
                // Asks to keep the connection; the case that sends Connection: close shows that
                // the client's wish to close still wins.
                r.SetCloseFlag(false);
                r.BodyText = "kept";
            } else if (p == "/lie") {
                // Announces ten bytes but supplies five; the matching case expects the header as
                // set and the connection closed afterwards, so the follower is never served.
                r.SetContentLength(10);
                r.BodyText = "short";
            } else if (p == "/304") {
                // A 304 given a text: the case expects neither that text nor a Content-Length on
                // the wire, and the connection kept.
                r.SetStatus(304);
                r.BodyText = "<p>not for the client</p>";
            } else if (p == "/304page") {
                r.SetStatus(304);
                // SendBody with no BodyText set; the case checks that no default page and no
                // length go out for 304, and the 204 branch below is checked the same way.
                r.SendBody();
            } else if (p == "/204") {
                r.SetStatus(204);
                r.SendBody();
            } else if (p == "/100") {
                // A 1xx used as the final answer; the case expects the server to close after it,
                // so the handler runs once.
                r.SetStatus(100);
            } else if (p == "/file") {
                // Goes through the server's file sender instead of BodyText, so HEAD and GET of it
                // take a different path than /page.
                server.SendFile(t, r, file);
            } else if (p == "/missing") {
                r.SetStatus(404);
                r.BodyText = "nf";
            } else if (p == "/echo") {
                // Echoes the decoded request body, so the body-framing cases compare what the
                // handler got with what was sent.
                r.BodyText = rq.FormText;
            }
            // "/nolen": nothing at all
        };
        server.SetActive(true);
        // Read only after SetActive, which binds the listener and leaves the chosen port in the
        // binding.
        port = server.Bindings[0].Port;
    }
    void TearDown() override {
        server.SetActive(false);
        std::filesystem::remove_all(dir);
    }

    // Sends `raw` and a pipelined GET /page that asks to close, and returns the
    // answers read until the server closes.
    std::vector<httptest::Answer> Exchange(const std::string& raw, bool head) {
        // Every request is followed by a pipelined GET /page that asks to close, so the read ends
        // when the server closes; when the first answer keeps the connection, the follower's
        // answer appears too, which is how the cases observe keep-alive.
        return httptest::ExchangeWithFollower(port, raw, head);
    }

    std::filesystem::path dir;
    std::string file;
    TIdHTTPServer server;
    int port = 0;
    std::mutex m;  // guards what the handler saw
    std::atomic<int> calls{0};
    // Stays at its initial value until an /echo request reaches the handler.
    int64_t seenLength = -2;
    std::vector<std::string> seenLines;
};

using Case = httptest::WireCase;

// Adapts the fixture to the shared wire-case runner: the first lambda performs one exchange and
// the second reports the handler's call count, which each case compares with its own expected
// count.
void RunCases(Framing& f, const std::vector<Case>& cases,
              const std::function<void(const Case&)>& extra = nullptr) {
    httptest::RunWireCases([&](const std::string& raw, bool head) { return f.Exchange(raw, head); },
                           [&] { return f.calls.load(); }, cases, extra);
}

// In each case the last two values are whether the connection outlived the first answer and how
// many times the handler ran: true with 2 means the follower was served as well, false with 1
// means only the first request was. "TE, Close" shows close found among other tokens, in any case.
TEST_F(Framing, ConnectionStaysOpenOnlyWhenNobodyWantsItClosed) {
    RunCases(*this, {
        {"HTTP/1.1 keeps by default", "GET /page HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {"Content-Length: 4"}, {},
         "page", true, 2},
        {"HTTP/1.1 close", "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         {"Content-Length: 4"}, {}, "page", false, 1},
        {"close among other tokens", "GET /page HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", "HTTP/1.1 200 OK", {},
         {}, "page", false, 1},
        {"HTTP/1.0 closes by default", "GET /page HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, "page", false, 1},
        {"HTTP/1.0 keep-alive", "GET /page HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "HTTP/1.1 200 OK", {}, {},
         "page", true, 2},
        {"a handler cannot keep what the client closes", "GET /keep HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK", {}, {}, "kept", false, 1},
        {"no length: the end of the connection ends the answer", "GET /nolen HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
         {}, {"Content-Length"}, "", false, 1},
        {"a length that the body does not match", "GET /lie HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
         {"Content-Length: 10"}, {}, "short", false, 1},
        {"a 404 with its page keeps", "GET /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
         {"Content-Length: 2"}, {}, "nf", true, 2},
    });
}

// Answers to HEAD keep the Content-Length of the body they would carry (4 for "page", 10 for the
// file, 2 for "nf") but send none of its bytes; the 304 and 204 cases send neither body nor length
// and still keep the connection.
TEST_F(Framing, AnswersThatCarryNoBody) {
    RunCases(*this, {
        {"304 with a text", "GET /304 HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified", {}, {"Content-Length"}, "",
         true, 2},
        {"304 through SendBody: no default page", "GET /304page HTTP/1.1\r\n\r\n", "HTTP/1.1 304 Not Modified", {},
         {"Content-Length"}, "", true, 2},
        {"204", "GET /204 HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", {}, {"Content-Length"}, "", true, 2},
        {"HEAD: the length of the text, not the text", "HEAD /page HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
         {"Content-Length: 4"}, {}, "", true, 2},
        {"HEAD of a file sent by the file sender", "HEAD /file HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
         {"Content-Length: 10"}, {}, "", true, 2},
        {"GET of the same file", "GET /file HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {"Content-Length: 10"}, {},
         "0123456789", true, 2},
        {"HEAD of a 404 page", "HEAD /missing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", {"Content-Length: 2"}, {},
         "", true, 2},
        {"a final 1xx answer is alone on its connection", "GET /100 HTTP/1.1\r\n\r\n", "HTTP/1.1 100 Continue", {},
         {"Content-Length"}, "", false, 1},
    });
}

TEST_F(Framing, RequestBodiesAreFramedUnambiguously) {
    const std::string post = "POST /echo HTTP/1.1\r\n";
    // The server's own 400 page; each refused case expects it, a closed connection and 0 handler
    // calls, because the request is turned away before the handler runs.
    const std::string bad = "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>";
    // Two chunks of 3 and 4 bytes, the second with an extension, decode to "abcdefg", so an
    // accepting case answers with Content-Length: 7; the trailer after the last chunk is consumed
    // and is not part of the body.
    const std::string chunked =
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;name=v\r\ndefg\r\n0\r\nX-Trail: 1\r\n\r\n";
    // Any header that could let two parties disagree on where the body ends (both framings,
    // conflicting lengths, signs, hexadecimal, odd whitespace, control bytes, folding) gets 400,
    // and a coding other than chunked gets 501. Lengths that agree, such as 3 and 003 or "3, 3",
    // are accepted, as are blanks and tabs around the digits; a chunked body from HTTP/1.0 is
    // read, but the connection then closes even with keep-alive.
    RunCases(*this, {
        {"length and chunked together", post + "Content-Length: 3\r\n" + chunked, "HTTP/1.1 400 Bad Request", {},
         {}, bad, false, 0},
        {"chunked and then a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a list of different lengths", post + "Content-Length: 3, 4\r\n\r\nabcd", "HTTP/1.1 400 Bad Request", {},
         {}, bad, false, 0},
        {"a signed length", post + "Content-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {}, {}, bad, false,
         0},
        {"a negative length", post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a hexadecimal length", post + "Content-Length: 0x3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {}, {}, bad,
         false, 0},
        {"an empty length", post + "Content-Length:\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a blank before the colon", post + "Content-Length : 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {}, {}, bad,
         false, 0},
        {"a blank before the colon of the coding", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"an unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented", {}, {},
         "<HTML><BODY><B>501 Not Implemented</B></BODY></HTML>", false, 0},
        {"chunked under another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", {}, {}, "<HTML><BODY><B>501 Not Implemented</B></BODY></HTML>", false, 0},
        {"a length too large to hold", post + "Content-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.1 413 Request Entity To Long", {}, {}, "<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>",
         false, 0},
        {"a vertical tab after the length", post + "Content-Length: 3\x0b\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
         {}, {}, bad, false, 0},
        {"a form feed before the length", post + "Content-Length:\x0c3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {},
         {}, bad, false, 0},
        {"a CR inside the length", post + "Content-Length: 3\r\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"a NUL after the coding", post + "Transfer-Encoding: chunked\0\r\n\r\n0\r\n\r\n"s,
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a folded length", post + "Content-Length: 3\r\n 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"a CR inside another header", post + "X-Note: a\rb\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a NUL inside another header", "GET /page HTTP/1.1\r\n" + "X-Note: a\0b\r\n\r\n"s,
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"tabs and blanks around the length", post + "Content-Length:\t 3 \t\r\n\r\nabc", "HTTP/1.1 200 OK",
         {}, {}, "abc", true, 2},
        {"a POST with neither header has no body", "POST /page HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", {}, {}, "page",
         true, 2},
        {"the same length twice", post + "Content-Length: 3\r\nContent-Length: 003\r\n\r\nabc", "HTTP/1.1 200 OK",
         {"Content-Length: 3"}, {}, "abc", true, 2},
        {"a list of one length", post + "Content-Length: 3, 3\r\n\r\nabc", "HTTP/1.1 200 OK", {}, {}, "abc", true,
         2},
        {"chunked", post + chunked, "HTTP/1.1 200 OK", {"Content-Length: 7"}, {}, "abcdefg", true, 2},
        {"chunked, any case, bare LF line ends",
         post + "Transfer-Encoding: Chunked\r\n\r\n3\nabc\n0\n\n", "HTTP/1.1 200 OK", {}, {}, "abc", true, 2},
        {"chunked from HTTP/1.0 is read, then the connection closes",
         "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked, "HTTP/1.1 200 OK", {}, {}, "abcdefg", false,
         1},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", {}, {}, bad, false, 0},
        {"a bare CR inside a chunk extension",
         post + "Transfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, {},
         bad, false, 0},
        {"chunks beyond the body cap",
         post + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') + "\r\n40\r\n" +
             std::string(64, 'b') + "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Request Entity To Long", {}, {}, "<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>",
         false, 0},
    });
}

TEST_F(Framing, ChunkedBodyReachesTheHandlerAsAPlainOne) {
    // Chunks of 5 and 1 bytes, so the handler should see a length of 6.
    Exchange("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
             false);
    std::lock_guard lock(m);
    EXPECT_EQ(seenLength, 6);
    // The Transfer-Encoding line is gone and a Content-Length line for the decoded size follows
    // the other header lines.
    EXPECT_EQ(seenLines, (std::vector<std::string>{"Host: h", "Content-Length: 6"}));
}

// Each case is fed once whole and once a byte at a time, and both must end in the same state with
// the same body, so the decoder has to carry partial size lines and chunk data across calls. In
// the first case, used is 3+5+7+6+3+6+2 = 32 bytes, ending just before "NEXT", which is left for
// the next message.
TEST(FramingRules, ChunkedBodiesDecodeAlikeWholeOrByteByByte) {
    struct Case {
        const char* name;
        std::string bytes;  // a body, then what follows it
        TChunkedDecoder::State state;
        std::string body;
        size_t used;  // bytes of `bytes` that belong to the body
    } cases[] = {
        {"two chunks, extensions, a trailer", "3\r\nabc\r\n4;x=y\r\ndefg\r\n0\r\nT: 1\r\n\r\nNEXT",
         TChunkedDecoder::State::Done, "abcdefg", 32},
        {"bare LF line ends", "3\nabc\n0\n\nNEXT", TChunkedDecoder::State::Done, "abc", 9},
        {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", TChunkedDecoder::State::Done, "0123456789", 20},
        {"not yet ended", "3\r\nabc\r\n", TChunkedDecoder::State::More, "abc", 8},
        {"a size that is no number", "zz\r\nabc\r\n0\r\n\r\n", TChunkedDecoder::State::Malformed, "", 4},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", TChunkedDecoder::State::Malformed, "abc", 9},
        {"beyond the limit", "9\r\n123456789\r\n2\r\n12\r\n0\r\n\r\n", TChunkedDecoder::State::TooLarge,
         "123456789", 19},
        {"an endless size line", "1" + std::string(5000, '0'), TChunkedDecoder::State::Malformed, "", 4098},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool pieces : {false, true}) {
            // A limit of 10 body bytes: in "beyond the limit" the 9-byte chunk fits, but the
            // 2-byte one after it would make 11, so the state turns TooLarge with only the first
            // chunk delivered.
            TChunkedDecoder d(10);
            std::string body;
            auto sink = [&](const char* p, size_t n) { body.append(p, n); };
            size_t used = 0;
            if (!pieces) {
                used = d.Feed(c.bytes, sink);
            } else {
                // Stops as soon as the state leaves More, so bytes past the end, such as "NEXT",
                // are never fed, and used then matches the whole-feed count.
                for (size_t i = 0; i < c.bytes.size() && d.Result() == TChunkedDecoder::State::More; ++i)
                    used += d.Feed(std::string_view(c.bytes).substr(i, 1), sink);
            }
            EXPECT_EQ(d.Result(), c.state) << pieces;
            EXPECT_EQ(body, c.body) << pieces;
            // used is compared only for Done and More; after an error the number of bytes consumed
            // is not part of the expected result.
            if (c.state == TChunkedDecoder::State::Done || c.state == TChunkedDecoder::State::More) {
                EXPECT_EQ(used, c.used) << pieces;
            }
            // Length counts the bytes handed to the sink, also when decoding stopped with an
            // error.
            EXPECT_EQ(d.Length(), static_cast<int64_t>(c.body.size()));
        }
    }
}

// ChunkSizeOf returns the hexadecimal size in front of any extension, or -1 when the line is not
// one: "1a" gives 26 and "ff \t; x" gives 255 because blanks and tabs may follow the digits, while
// a leading blank, a sign, a "0x" prefix or text after the digits without ";" give -1. The largest
// signed 64-bit value is still accepted, and in an extension a tab is the only control character
// allowed.
TEST(FramingRules, ChunkSizeLines) {
    struct Case {
        std::string line;
        int64_t size;
    } cases[] = {
        {"0", 0},          {"1a", 26},       {"A;name=value", 10}, {"ff \t; x", 255},
        {"0000000000000000001", 1},          {"7fffffffffffffff", INT64_MAX},
        {"100000000000000", 0x100000000000000}, {"", -1}, {" 1", -1}, {"1 x", -1}, {"-1", -1}, {"0x1", -1},
        {"+1", -1}, {"g", -1},
        // control characters in an extension: only the tab may stand there
        {"5;a\rb", -1}, {"5;a\r", -1}, {"5;a=\"x\0y\""s, -1}, {"5;a\x01", -1}, {"5;a\x7f", -1}, {"5 ;\x1b", -1},
        {"5;a=\"x\ty\"", 5}, {"5;a=\xC3\xA9", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(ChunkSizeOf(c.line), c.size) << c.line;
}

// Close tokens match whole words in any case ("closed" does not count), close wins over keep-alive
// even within one line, HTTP/1.0 closes unless keep-alive is asked for, and a version the server
// does not recognise closes.
TEST(FramingRules, ClientWishToClose) {
    struct Case {
        const char* version;
        std::vector<std::string> lines;
        bool closes;
    } cases[] = {
        {"HTTP/1.1", {}, false},
        {"HTTP/1.1", {"Connection: close"}, true},
        {"HTTP/1.1", {"Connection: keep-alive", "Connection: Close"}, true},
        {"HTTP/1.1", {"Connection: closed"}, false},
        {"HTTP/1.0", {}, true},
        {"HTTP/1.0", {"Connection: upgrade, KEEP-ALIVE"}, false},
        {"HTTP/1.0", {"Connection: keep-alive, close"}, true},
        {"HTTP/0.9", {}, true},
        {"/x", {}, true},
    };
    for (const Case& c : cases) {
        TIdHeaderList lines;
        for (const std::string& l : c.lines) lines.Add(l);
        EXPECT_EQ(ClientAsksToClose(c.version, lines), c.closes)
            << c.version << " " << ::testing::PrintToString(c.lines);
    }
}

}  // namespace
