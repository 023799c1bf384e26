// The framing rules the tests' clients read answers by: every test that looks
// at a body relies on them, so a slip here would pass or fail tests for the
// wrong reason.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "HttpTestClient.h"

namespace {

struct Case {
    const char* name;
    std::string data;
    bool headOnly, closed;
    bool taken;  // an answer came off the front
    std::string body;
    bool chunked, whole;
    std::string rest;  // what stays for the next answer
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"length, then the next answer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1", false, false, true,
         "abc", false, true, "HTTP/1.1"},
        {"length not there yet", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, false, false, "", false,
         false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc"},
        {"length cut short by the close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, true, true, "abc",
         false, false, ""},
        {"chunks with an extension and a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nslept\r\na;x=1\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\nnext", false, false, true, "slept0123456789", true,
         true, "next"},
        {"chunks, any case, and a length that they override",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false,
         true, "abc", true, true, ""},
        {"chunks not ended yet", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nslept\r\n", false, false,
         false, "", false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nslept\r\n"},
        {"chunks broken off by the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nslept\r\n2\r\nx",
         false, true, true, "sleptx", true, false, ""},
        {"a chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", false,
         false, true, "", true, false, ""},
        {"no length: to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", false, true, true,
         "all of it", false, true, ""},
        {"no length, connection still open", "HTTP/1.1 200 OK\r\n\r\npart", false, false, false, "", false, false,
         "HTTP/1.1 200 OK\r\n\r\npart"},
        {"HEAD: no body whatever the length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1 204", true, false,
         true, "", false, true, "HTTP/1.1 204"},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\nnext", false, false, true, "", false,
         true, "next"},
        {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", false, false, true, "",
         false, true, "HTTP/1.1 200 OK"},
        {"a head not whole yet", "HTTP/1.1 200 OK\r\nContent-", false, false, false, "", false, false,
         "HTTP/1.1 200 OK\r\nContent-"},
        {"chunk data, then no line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n",
         false, false, true, "abc", true, false, ""},
        {"chunks with bare line ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\nnext", false,
         false, true, "abc", true, true, "next"},
        {"no length, closed, nothing after the head", "HTTP/1.1 200 OK\r\n\r\n", false, true, true, "", false, true,
         ""},
    };
    return cases;
}

// Each case works on a copy of its bytes, because TakeAnswer erases what it takes from the front
// of `data` and the case must stay intact for the piecewise test below.
TEST(TakeAnswer, FramesAnswersAsAClientDoes) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::string data = c.data;
        httptest::WireAnswer a;
        // An ASSERT inside the loop ends the whole test at the first case that takes or leaves
        // wrongly, with that case named by SCOPED_TRACE; a case that takes nothing has only its
        // leftover bytes checked.
        ASSERT_EQ(httptest::TakeAnswer(data, a, c.headOnly, c.closed), c.taken);
        EXPECT_EQ(data, c.rest);
        if (!c.taken) continue;
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.chunked, c.chunked);
        EXPECT_EQ(a.whole, c.whole);
        // The answer's own bytes followed by what stays must give back the input exactly. For
        // "length, then the next answer", wire is the head plus "abc" and "HTTP/1.1" stays. For "a
        // chunk size that is no number", the malformed body takes everything, so nothing stays.
        EXPECT_EQ(a.wire + data, c.data);  // the bytes as they came, nothing lost
    }
}

// Bytes that come a few at a time (down to one) are framed as when they come
// at once, and the body comes out of the reader as it arrives.
TEST(AnswerReader, FramesBytesInPiecesAsWhenTheyComeAtOnce) {
    for (const Case& c : Cases()) {
        // Pieces of 1 byte split even the blank line "\r\n\r\n" across calls, which the reader's
        // search for it must bridge by starting up to three bytes back. Pieces of 7 put boundaries
        // inside chunk-size lines and line ends.
        for (size_t piece : {1, 2, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            std::string body;
            httptest::AnswerReader reader([&](std::string_view p) { body.append(p); }, c.headOnly);
            size_t used = 0;
            // Feeding stops once the reader is over, so bytes of the next answer are never
            // offered. `used` adds up what each call says belongs to this answer.
            for (size_t at = 0; at < c.data.size() && !reader.Over(); at += piece)
                used += reader.Feed(std::string_view(c.data).substr(at, piece));
            // This mirrors TakeAnswer: End is called only when the connection has closed and bytes
            // came. So "no length, connection still open" stays not over, just as TakeAnswer gives
            // false.
            if (!reader.Over() && c.closed && !c.data.empty()) reader.End();
            ASSERT_EQ(reader.Over(), c.taken);
            if (!c.taken) continue;
            EXPECT_EQ(body, c.body);
            EXPECT_EQ(reader.Answer().chunked, c.chunked);
            EXPECT_EQ(reader.Answer().whole, c.whole);
            // Leftover bytes are compared only for whole answers. When a chunked body is
            // malformed, the reader counts the whole piece it was in as taken and stops, so what
            // remains depends on the piece size.
            if (c.whole) {
                EXPECT_EQ(c.data.substr(used), c.rest);  // after a malformed one, nothing is whole
            }
        }
    }
}

TEST(TakeAnswer, HeadLinesAreFoundByName) {
    // The head has a lowercase name with blanks around its value and a line with an empty value.
    // Its Content-Length of 0 lets TakeAnswer finish without a close.
    std::string data = "HTTP/1.1 302 Found\r\nlocation:  /next \r\nX-Empty:\r\nContent-Length: 0\r\n\r\n";
    httptest::WireAnswer a;
    ASSERT_TRUE(httptest::TakeAnswer(data, a));
    EXPECT_EQ(a.Status(), 302);
    EXPECT_EQ(a.StatusLine(), "HTTP/1.1 302 Found");
    // The name matches in any case, and blanks around the value are trimmed: "  /next " gives
    // "/next".
    EXPECT_EQ(a.Header("Location"), "/next");
    // "X-Empty:" is there with an empty value. HasHeader tells it apart from an absent line, which
    // Header cannot, since both give "".
    EXPECT_TRUE(a.HasHeader("x-empty"));
    EXPECT_EQ(a.Header("X-Empty"), "");
    // "Content" is only a prefix of "Content-Length", and a match needs ':' right after the name.
    EXPECT_FALSE(a.HasHeader("Content"));
}

}  // namespace
