#pragma once
// Answers as a client frames them off a byte stream, for tests that send
// pipelined requests and read everything until the server closes, and a
// runner for tables of such exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/StrUtils.h"
#include "server/http/IdHeaderList.h"
#include "tests/http/HttpTestClient.h"

namespace httptest {

struct Answer {
    std::string statusLine;
    std::vector<std::string> lines;
    std::string body;      // chunks decoded
    bool chunked = false;  // the body came in chunks

    bool HasName(std::string_view name) const {
        for (const std::string& l : lines)
            if (plat::SameText(zuvo::TIdHeaderList::NameOf(l), name)) return true;
        return false;
    }
    bool HasLine(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Splits a byte stream that ended with the connection into answers as a client
// would frame them (see TakeAnswer): no body after HEAD (the first answer only,
// when `firstIsHead`), 1xx, 204 and 304; else chunks, Content-Length bytes, or
// everything to the end.
inline std::vector<Answer> SplitAnswers(std::string data, bool firstIsHead) {
    std::vector<Answer> out;
    while (!data.empty()) {
        if (data.find("\r\n\r\n") == std::string::npos) {
            out.push_back({"<incomplete> " + data, {}, {}});
            break;
        }
        WireAnswer w;
        TakeAnswer(data, w, out.empty() && firstIsHead, true);
        Answer a;
        a.statusLine = w.StatusLine();
        for (size_t at = w.head.find("\r\n"); at + 2 < w.head.size(); at = w.head.find("\r\n", at + 2))
            a.lines.push_back(w.head.substr(at + 2, w.head.find("\r\n", at + 2) - at - 2));
        a.body = std::move(w.body);
        a.chunked = w.chunked;
        out.push_back(std::move(a));
    }
    return out;
}

// Sends `raw` followed by a pipelined GET /page that asks to close, and
// returns the answers read until the server closes.
inline std::vector<Answer> ExchangeWithFollower(int port, const std::string& raw, bool firstIsHead) {
    RawClient c(port);
    EXPECT_TRUE(c.Ok());
    c.Send(raw + "GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    bool timedOut = true;
    std::string all = c.ReadAll(&timedOut);
    EXPECT_FALSE(timedOut) << "the server kept the connection open";
    return SplitAnswers(all, firstIsHead);
}

// One exchange of a table: a request (and the pipelined GET /page after it)
// and what must come back.
struct WireCase {
    const char* name;
    std::string request;
    std::string statusLine;
    std::vector<std::string> lines;   // must be among the header lines
    std::vector<std::string> absent;  // header names that must not be there
    std::string body;
    bool kept;  // the pipelined request was answered on the same connection
    int calls;  // requests that reached the handler, the pipelined one included
};

// Runs each case through `exchange` (raw request, whether it is a HEAD) and
// checks the first answer: status line, lines, body, one Connection line that
// says what the connection did, one Date line in the IMF form; and that the
// pipelined GET /page was answered "page" exactly when the case is kept.
// `calls` counts the requests that reached the handler so far.
inline void RunWireCases(const std::function<std::vector<Answer>(const std::string&, bool)>& exchange,
                         const std::function<int()>& calls, const std::vector<WireCase>& cases,
                         const std::function<void(const WireCase&)>& extra = nullptr) {
    static const std::regex imfDate("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = calls();
        std::vector<Answer> got = exchange(c.request, c.request.rfind("HEAD ", 0) == 0);
        ASSERT_FALSE(got.empty());
        const Answer& a = got[0];
        EXPECT_EQ(a.statusLine, c.statusLine);
        for (const std::string& l : c.lines) EXPECT_TRUE(a.HasLine(l)) << "lacks " << l;
        for (const std::string& n : c.absent) EXPECT_FALSE(a.HasName(n)) << "has " << n;
        int connectionLines = 0, dates = 0;
        for (const std::string& l : a.lines) {
            connectionLines += plat::SameText(zuvo::TIdHeaderList::NameOf(l), "Connection");
            if (plat::SameText(zuvo::TIdHeaderList::NameOf(l), "Date")) {
                ++dates;
                EXPECT_TRUE(std::regex_match(l, imfDate)) << l;
            }
        }
        EXPECT_EQ(connectionLines, 1);
        EXPECT_EQ(dates, 1) << "every answer carries one Date";
        EXPECT_TRUE(a.HasLine(c.kept ? "Connection: keep-alive" : "Connection: close"));
        EXPECT_EQ(a.body, c.body);
        if (c.kept) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1].statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(got[1].body, "page");
        } else {
            EXPECT_EQ(got.size(), 1u);
        }
        EXPECT_EQ(calls() - before, c.calls);
        if (extra) extra(c);
    }
}

}  // namespace httptest
