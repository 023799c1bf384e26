#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "server/http/IdHTTPHeaderInfo.h"
#include "server/http/IdHeaderList.h"
#include "server/http/IdInternetDate.h"

using namespace zuvo;

namespace {

// Runs each test in a fixed zone one hour east of UTC, with no summer time.
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "XXX-1", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

constexpr double kSecond = 1.0 / 86400.0;

}  // namespace

// ---------------------------------------------------------------------------
// header list

TEST(HeaderList, ReadsFirstLineWithContinuationsTrimmed) {
    TIdHeaderList h;
    h.Add("Accept: text/plain");
    h.Add("X-Long:  part one ");
    h.Add("\tpart two");
    h.Add(" part three");
    h.Add("accept: second");
    EXPECT_EQ(h.Values("ACCEPT"), "text/plain");
    EXPECT_EQ(h.Values("x-long"), "part one part two part three");
    EXPECT_EQ(h.Values("Missing"), "");
    std::vector<std::string> all;
    h.Extract("Accept", all);
    EXPECT_EQ(all, (std::vector<std::string>{"text/plain", "second"}));
}

TEST(HeaderList, SetReplacesInPlaceAppendsAndRemoves) {
    TIdHeaderList h(0);
    h.Add("A: 1");
    h.Add("B: 2");
    h.Add(" continued");
    h.Add("C: 3");
    h.SetValue("b", "x");
    h.SetValue("D", "4");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"A: 1", "b: x", "C: 3", "D: 4"}));
    h.SetValue("A", "");
    h.SetValue("Nope", "");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"b: x", "C: 3", "D: 4"}));
}

TEST(HeaderList, FoldsLongValuesOnlyWhenFoldingIsOn) {
    std::string value;
    for (int i = 0; i < 300; ++i) value += "word ";
    value.pop_back();
    TIdHeaderList folded;
    folded.SetValue("X", value);
    EXPECT_GT(folded.Count(), 1u);
    for (const auto& l : folded) EXPECT_LE(l.size(), 1024u);
    EXPECT_EQ(folded.Values("X"), value);

    TIdHeaderList flat(0);
    flat.SetValue("X", value);
    EXPECT_EQ(flat.Count(), 1u);
}

// ---------------------------------------------------------------------------
// dates

TEST_F(FixedZone, WritesBothDateForms) {
    TDateTime t = EncodeDateTime(2027, 1, 3, 9, 5, 7);
    EXPECT_EQ(DateTimeGMTToHttpStr(t), "Sun, 03 Jan 2027 09:05:07 GMT");
    EXPECT_EQ(DateTimeToInternetStr(t), "Sun, 3 Jan 2027 09:05:07 +0100");
    EXPECT_EQ(DateTimeGMTToHttpStr(EncodeDateTime(1994, 12, 1, 16, 0, 0)), "Thu, 01 Dec 1994 16:00:00 GMT");
}

TEST(InternetDate, ReadsTheCommonFormsAsUTC) {
    const TDateTime want = EncodeDateTime(1994, 11, 6, 8, 49, 37);
    struct Case {
        const char* text;
        double expect;  // 0 = no date
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", want},
        {"06 Nov 1994 08:49:37 GMT", want},
        {"Sunday, 06-Nov-94 08:49:37 GMT", want},
        {"Sun Nov  6 08:49:37 1994", want},
        {"Sun, 06 Nov 1994 08:49:37", want},
        {"Sun, 06 Nov 1994 09:49:37 +0100", want},
        {"Sun, 06 Nov 1994 03:49:37 EST", want},
        {"Thu, 01 Jan 05 00:00:00 GMT", EncodeDateTime(2005, 1, 1, 0, 0, 0)},
        {"", 0},
        {"yesterday", 0},
        {"Sun, 31 Feb 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", 0},
        {"Sun, 06 Nov 1994", 0},
    };
    for (const auto& c : cases) {
        auto got = StrInternetToDateTimeUTC(c.text);
        if (c.expect == 0) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_NEAR(*got, c.expect, kSecond / 10) << c.text;
        }
    }
}

// ---------------------------------------------------------------------------
// request parse

TEST_F(FixedZone, RequestParseFillsFieldsFromLines) {
    TIdRequestHeaderInfo r;
    EXPECT_EQ(r.Accept, "text/html, */*");
    EXPECT_EQ(r.UserAgent, "Mozilla/3.0 (compatible; Indy Library)");
    for (const char* l : {"Accept: a/b", "Accept: c/d", "Accept-Charset: utf-8", "Accept-Encoding: gzip",
                          "Accept-Language: de", "Host: h:81", "From: me@x", "Referer: http://r/",
                          "Connection: Keep-Alive", "Content-Version: 2", "Content-Encoding: gzip",
                          "Content-Language: en", "Content-Type: text/plain", "Content-Length:  0 ",
                          "Date: Thu, 01 Dec 1994 16:00:00 GMT", "Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT",
                          "Expires: Thu, 01 Dec 1994 16:00:00 GMT", "Pragma: no-cache", "Range: bytes=100-200"})
        r.HeaderLines.Add(l);
    r.ParseHeaderLines();
    EXPECT_EQ(r.Accept, "a/b");
    EXPECT_EQ(r.AcceptCharSet, "utf-8");
    EXPECT_EQ(r.AcceptEncoding, "gzip");
    EXPECT_EQ(r.AcceptLanguage, "de");
    EXPECT_EQ(r.Host, "h:81");
    EXPECT_EQ(r.From, "me@x");
    EXPECT_EQ(r.Referer, "http://r/");
    EXPECT_EQ(r.UserAgent, "");  // absent: empty, not the reset text
    EXPECT_EQ(r.Connection, "Keep-Alive");
    EXPECT_EQ(r.ContentVersion, "2");
    EXPECT_EQ(r.ContentEncoding, "gzip");
    EXPECT_EQ(r.ContentLanguage, "en");
    EXPECT_EQ(r.ContentType, "text/plain");
    EXPECT_EQ(r.ContentLength(), 0);
    EXPECT_TRUE(r.LengthKnown());
    TDateTime local = EncodeDateTime(1994, 12, 1, 17, 0, 0);
    EXPECT_NEAR(r.Date, local, kSecond / 10);
    EXPECT_NEAR(r.LastModified, local, kSecond / 10);
    EXPECT_NEAR(r.Expires, local, kSecond / 10);
    EXPECT_EQ(r.Pragma, "no-cache");
    EXPECT_EQ(r.ContentRangeStart, 100u);
    EXPECT_EQ(r.ContentRangeEnd, 200u);
}

// Absent or unreadable dates mean "none" east of UTC too: parsed and built
// again they give no date lines (not a date in 1899).
TEST_F(FixedZone, AbsentOrUnreadableDatesStayNone) {
    for (const char* line : {"X-Other: 1", "Date: yesterday", "Last-Modified: ", "Expires: soon"}) {
        TIdEntityHeaderInfo e;
        e.HeaderLines.Add(line);
        e.ParseHeaderLines();
        EXPECT_EQ(e.Date, 0) << line;
        EXPECT_EQ(e.LastModified, 0) << line;
        EXPECT_EQ(e.Expires, 0) << line;
        e.ContentType.clear();
        e.BuildHeaders();
        EXPECT_TRUE(e.HeaderLines.Lines().empty()) << line;
    }
}

TEST(RequestParse, ContentLengthAndRangeValues) {
    struct Case {
        const char* line;
        int64_t length;
        bool known;
    } cases[] = {{"Content-Length: 12", 12, true},
                 {"Content-Length: abc", -1, false},
                 {"X-None: 1", -1, false},
                 {"Content-Length: 0", 0, true},
                 {"Content-Length: 5000000000", 5000000000LL, true}};
    for (const auto& c : cases) {
        TIdRequestHeaderInfo r;
        r.HeaderLines.Add(c.line);
        r.ParseHeaderLines();
        EXPECT_EQ(r.ContentLength(), c.length) << c.line;
        EXPECT_EQ(r.LengthKnown(), c.known) << c.line;
    }

    TIdRequestHeaderInfo r;
    r.HeaderLines.Add("Range: bytes=100-");
    r.ParseHeaderLines();
    EXPECT_EQ(r.ContentRangeStart, 100u);
    EXPECT_EQ(r.ContentRangeEnd, 0u);
    // No Range header leaves both as they were.
    r.HeaderLines.Clear();
    r.ParseHeaderLines();
    EXPECT_EQ(r.ContentRangeStart, 100u);
}

TEST(RequestParse, ExpiresInSecondsCountsFromNow) {
    TIdRequestHeaderInfo r;
    r.HeaderLines.Add("Expires: 90000");
    TDateTime before = NowLocal();
    r.ParseHeaderLines();
    TDateTime after = NowLocal();
    EXPECT_GE(r.Expires, before + 90000 * kSecond - kSecond);
    EXPECT_LE(r.Expires, after + 90000 * kSecond + kSecond);
}

// ---------------------------------------------------------------------------
// build

TEST(EntityBuild, TypeAndLengthGiveExactlyTwoLines) {
    TIdEntityHeaderInfo e;
    e.ContentType = "text/html";
    e.SetContentLength(5);
    e.BuildHeaders();
    EXPECT_EQ(e.HeaderLines.Lines(), (std::vector<std::string>{"Content-Type: text/html", "Content-Length: 5"}));
}

TEST_F(FixedZone, EntityBuildOrderWithCustomLinesLast) {
    TIdEntityHeaderInfo e;
    e.HeaderLines.Add("Stale: 1");  // emptied by the build
    e.Connection = "close";
    e.ContentVersion = "1";
    e.ContentEncoding = "gzip";
    e.ContentLanguage = "en";
    e.ContentType = "text/plain";
    e.SetContentLength(0);
    e.CacheControl = "no-cache";
    e.Date = EncodeDateTime(2027, 1, 3, 9, 5, 7);
    e.Expires = EncodeDateTime(2027, 1, 4, 9, 5, 7);
    e.LastModified = EncodeDateTime(2027, 1, 3, 9, 5, 7);
    e.Pragma = "no-cache";
    e.CustomHeaders.Add("X-A: 1");
    e.BuildHeaders();
    EXPECT_EQ(e.HeaderLines.Lines(),
              (std::vector<std::string>{"Connection: close", "Content-Version: 1", "Content-Encoding: gzip",
                                        "Content-Language: en", "Content-Type: text/plain", "Content-Length: 0",
                                        "Cache-control: no-cache", "Date: Sun, 3 Jan 2027 09:05:07 +0100",
                                        "Expires: Mon, 4 Jan 2027 09:05:07 +0100",
                                        "Last-Modified: Sun, 03 Jan 2027 09:05:07 GMT", "Pragma: no-cache",
                                        "X-A: 1"}));
}

// ---------------------------------------------------------------------------
// reset and assign

TEST(HeaderRecords, ResetKeepsWhatItShouldKeep) {
    TIdResponseHeaderInfo r;
    EXPECT_EQ(r.ContentType, "text/html");
    r.CacheControl = "c";
    r.Pragma = "p";
    r.CustomHeaders.Add("X: 1");
    r.SetContentLength(7);
    r.Location = "/x";
    r.WWWAuthenticate.Add("Basic");
    r.ResetFields();
    EXPECT_EQ(r.CacheControl, "c");
    EXPECT_EQ(r.Pragma, "p");
    EXPECT_EQ(r.CustomHeaders.Count(), 1u);
    EXPECT_EQ(r.ContentLength(), -1);
    EXPECT_TRUE(r.LengthKnown());  // reset writes the length without touching the flag
    EXPECT_EQ(r.Location, "");
    EXPECT_EQ(r.WWWAuthenticate.Count(), 0u);
    EXPECT_EQ(r.ContentType, "text/html");
}

TEST(HeaderRecords, AssignCopiesTheDocumentedFields) {
    TIdRequestHeaderInfo a;
    a.HeaderLines.Add("H: 1");
    a.ContentType = "t";
    a.SetContentLength(3);
    a.Connection = "close";
    a.CustomHeaders.Add("X: 1");
    a.Accept = "acc";
    a.Host = "h";
    a.Username = "u";

    TIdEntityHeaderInfo plain;
    plain.Assign(a);  // request onto an entity record: entity copy
    EXPECT_EQ(plain.ContentType, "t");
    EXPECT_EQ(plain.ContentLength(), 3);
    EXPECT_EQ(plain.HeaderLines.Count(), 1u);
    EXPECT_EQ(plain.Connection, "");
    EXPECT_EQ(plain.CustomHeaders.Count(), 0u);

    TIdRequestHeaderInfo b;
    b.Assign(a);  // request onto request: only the request fields, not Host
    EXPECT_EQ(b.Accept, "acc");
    EXPECT_EQ(b.Username, "u");
    EXPECT_EQ(b.Host, "");
    EXPECT_EQ(b.ContentType, "");
    EXPECT_EQ(b.HeaderLines.Count(), 0u);
}
