/*
 * Exercises the HTTP header layer on its own, with no sockets: the header line list (lookup, set,
 * fold, add), the two written date forms and the date reader, and the header records that parse
 * fields out of their lines and build lines back from fields. A record keeps its raw lines in
 * HeaderLines; ParseHeaderLines reads each field from the first line of its name, and BuildHeaders
 * empties HeaderLines and writes the fields back in a fixed order. Tests that turn a date into
 * local time, or the other way round, run under FixedZone, so their expected clock times are
 * stable on any machine.
 */
#include <gtest/gtest.h>

#include <cctype>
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
    // The previous TZ is saved before it is overwritten so that TearDown can put it back; tzset
    // must follow setenv, or the C library keeps converting with the zone it read earlier.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "XXX-1", 1);
        tzset();
    }
    // Restoring, or unsetting when there was none, keeps the fixed zone from leaking into later
    // tests in the same process.
    void TearDown() override {
        if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Kept apart from oldTz_ because an unset TZ and a TZ set to an empty string are different
    // zones.
    bool hadTz_ = false;
    std::string oldTz_;
};

// The tests treat TDateTime as a count of days (Expires below adds 90000 * kSecond for 90000
// seconds), so one second is 1/86400; kSecond / 10 is the tenth-of-a-second tolerance used for
// date comparisons.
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
    // A second Accept line in other case: Values returns only the first line's value, while
    // Extract below returns both.
    h.Add("accept: second");
    EXPECT_EQ(h.Values("ACCEPT"), "text/plain");
    // The double blank after the colon and the trailing blank are trimmed, and each continuation
    // is joined with a single blank.
    EXPECT_EQ(h.Values("x-long"), "part one part two part three");
    EXPECT_EQ(h.Values("Missing"), "");
    std::vector<std::string> all;
    h.Extract("Accept", all);
    EXPECT_EQ(all, (std::vector<std::string>{"text/plain", "second"}));
}

TEST(HeaderList, SetReplacesInPlaceAppendsAndRemoves) {
    // A fold width of 0 turns folding off, as the folding test shows, so the lines are checked
    // exactly as written.
    TIdHeaderList h(0);
    h.Add("A: 1");
    h.Add("B: 2");
    h.Add(" continued");
    h.Add("C: 3");
    // An existing name is replaced where it stands, takes the case given here, and loses its
    // continuation line; a new name is appended at the end.
    h.SetValue("b", "x");
    h.SetValue("D", "4");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"A: 1", "b: x", "C: 3", "D: 4"}));
    // An empty value removes the line, and removing a name that is not present changes nothing.
    h.SetValue("A", "");
    h.SetValue("Nope", "");
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"b: x", "C: 3", "D: 4"}));
}

TEST(HeaderList, FoldsLongValuesOnlyWhenFoldingIsOn) {
    std::string value;
    // 300 words of five bytes, less the last blank, make a 1499-byte value, longer than any one
    // line may be when folding is on.
    for (int i = 0; i < 300; ++i) value += "word ";
    value.pop_back();
    TIdHeaderList folded;
    folded.SetValue("X", value);
    EXPECT_GT(folded.Count(), 1u);
    for (const auto& l : folded) EXPECT_LE(l.size(), 1024u);
    EXPECT_EQ(folded.Values("X"), value);

    // With folding off, the same value stays on one line however long.
    TIdHeaderList flat(0);
    flat.SetValue("X", value);
    EXPECT_EQ(flat.Count(), 1u);
}

// Lookups on odd lines against their plain definition: a line's name is its
// text before its first colon (none without a colon), compared without
// regard to ASCII case; a value is the trimmed text after that colon, joined
// by one blank with the trimmed lines that continue it (those beginning with
// a blank or a tab).
TEST(HeaderList, LookupsMatchNamesByTheirTextBeforeTheFirstColon) {
    const std::vector<std::string> odd = {
        "Host",  ":Host: a", "Host:", "host: b", " Host: c", "Host : d", "\tHost: e", "HOST:f", "Hos: g",
        "Hostx: h", "X-A:b:c", "Accept-Encoding: gzip ", "  more", "Accept:\tx\r", "a", ":", "",
        "Conne\xe3tion: 1", "Content-Length: 5", "content-length:6", " continued: Content-Length: 7", "\tmore"};
    const std::vector<std::string> names = {
        "Host", "host", "HOST", "Hos", "Hostx", " Host", "Host ", "\tHost", "X-A", "X-A:b", "", ":", "Accept",
        "Accept-", "Accept-Encoding", "Content-Length", "CONTENT-LENGTH", "Conne\xe3tion", "Conne\xc3tion",
        "CONNE\xe3TION", "a", "A", "continued", " continued", "Missing"};
    // The reference definition: the colon must exist, must not be first, and must sit exactly at
    // the name's length; ASCII letters match in any case, but any byte above 127 must be
    // identical. So "Host : d" matches only the name "Host ", and ":Host: a" matches nothing, not
    // even the empty name.
    auto named = [](std::string_view line, std::string_view name) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon != name.size()) return false;
        for (size_t i = 0; i < colon; ++i)
            if (std::toupper(static_cast<unsigned char>(line[i])) != std::toupper(static_cast<unsigned char>(name[i])) ||
                (static_cast<unsigned char>(line[i]) > 127 && line[i] != name[i]))
                return false;
        return true;
    };
    // Strips every byte up to 0x20 from both ends, tab and carriage return included, so
    // "Accept:\tx\r" yields "x".
    auto trim = [](std::string_view v) {
        while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
        while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
        return std::string(v);
    };
    // The same lines in three orders, so that each odd line also comes first.
    for (size_t shift : {size_t{0}, size_t{7}, size_t{15}}) {
        // A rotation: the lines from `shift` to the end, then the first `shift` lines, so shift 7
        // starts at "HOST:f" and shift 15 starts at ":".
        std::vector<std::string> lines(odd.begin() + static_cast<long>(shift), odd.end());
        lines.insert(lines.end(), odd.begin(), odd.begin() + static_cast<long>(shift));
        TIdHeaderList h;
        for (const auto& l : lines) h.Add(l);
        for (const auto& name : names) {
            SCOPED_TRACE("shift " + std::to_string(shift) + ", name \"" + name + "\"");
            // Stays -1 when no line matches, which is also what IndexOfName must return then.
            int first = -1;
            std::vector<std::string> values;
            for (size_t i = 0; i < lines.size(); ++i) {
                if (!named(lines[i], name)) continue;
                if (first < 0) first = static_cast<int>(i);
                std::string v = trim(std::string_view(lines[i]).substr(lines[i].find(':') + 1));
                // Gathers continuations until an empty line or one that begins with neither blank
                // nor tab; "Accept-Encoding: gzip " followed by "  more" gives "gzip more".
                for (size_t j = i + 1; j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t'); ++j)
                    v += " " + trim(lines[j]);
                values.push_back(v);
            }
            EXPECT_EQ(h.IndexOfName(name), first);
            EXPECT_EQ(h.Values(name), values.empty() ? "" : values[0]);
            std::vector<std::string> extracted;
            h.Extract(name, extracted);
            EXPECT_EQ(extracted, values);
            // The static name test must agree with the reference on every line, including
            // continuation lines and lines with no colon.
            for (const auto& l : lines) EXPECT_EQ(TIdHeaderList::IsNamed(l, name), named(l, name)) << l;
        }
    }
}

// Folding is off, so each line stays exactly as set and the expected lines can be compared
// directly.
TEST(HeaderList, SetKeepsALineThatSaysItAlreadyAndReplacesOneWithContinuations) {
    TIdHeaderList h(0);
    for (const char* l : {"A: 1", "B: 2", " c", "C: 3", "D: 4"}) h.Add(l);
    // Setting a line to what it already says leaves it in place.
    h.SetValue("C", "3");  // already so
    h.SetValue("B", "2");  // its continuation goes
    h.SetValue("d", "4");  // the name's case changes
    EXPECT_EQ(h.Lines(), (std::vector<std::string>{"A: 1", "B: 2", "C: 3", "d: 4"}));

    // A value taken from the list itself, replacing its own line or added
    // while the list grows.
    h.SetValue("A", std::string_view(h[0]).substr(3));
    // Each value is a view into the list's own second line while the list grows by twenty lines;
    // the expected lines require SetValue to use the text as it was when the call began.
    for (int i = 0; i < 20; ++i) h.SetValue("N" + std::to_string(i), std::string_view(h[1]));
    EXPECT_EQ(h[0], "A: 1");
    // A, B, C and d fill indexes 0 to 3, so N0 to N19 land at indexes 4 to 23.
    EXPECT_EQ(h[4], "N0: B: 2");
    EXPECT_EQ(h[23], "N19: B: 2");
    // The view is N0's whole line, "N0: B: 2", which becomes B's value.
    h.SetValue("B", std::string_view(h[4]));
    EXPECT_EQ(h[1], "B: N0: B: 2");
    // The first byte of "C: 3" is "C", so C's own line is replaced by a value taken from that same
    // line.
    h.SetValue("C", std::string_view(h[2]).substr(0, 1));
    EXPECT_EQ(h[2], "C: C");
}

TEST(HeaderList, AddWritesWhatSetWritesForANewName) {
    std::string words;
    for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + (i % 3 ? " " : "\t");
    // Widths 0 (no folding), 12 and 20 (shorter than the long value, and than 40 bytes with no
    // blank to fold at) and 1024; the values include tab separators and an empty string.
    for (int fold : {0, 12, 20, 1024}) {
        for (const std::string& value : {std::string("short"), words, std::string(40, 'x'), std::string()}) {
            TIdHeaderList added(fold), set(fold);
            added.Add("Z: 0");
            set.Add("Z: 0");
            added.AddValue("X-Name", value);
            set.SetValue("X-Name", value);
            EXPECT_EQ(added.Lines(), set.Lines()) << fold << " " << value;
        }
    }
}

// ---------------------------------------------------------------------------
// dates

TEST_F(FixedZone, WritesBothDateForms) {
    // One hour east of UTC, the GMT form shows the value unchanged with a two-digit day, while the
    // Internet form takes it as local time, writes the day without padding and adds +0100.
    TDateTime t = EncodeDateTime(2027, 1, 3, 9, 5, 7);
    EXPECT_EQ(DateTimeGMTToHttpStr(t), "Sun, 03 Jan 2027 09:05:07 GMT");
    EXPECT_EQ(DateTimeToInternetStr(t), "Sun, 3 Jan 2027 09:05:07 +0100");
    EXPECT_EQ(DateTimeGMTToHttpStr(EncodeDateTime(1994, 12, 1, 16, 0, 0)), "Thu, 01 Dec 1994 16:00:00 GMT");
}

TEST(InternetDate, ReadsTheCommonFormsAsUTC) {
    // All forms must give the same UTC instant: 09:49:37 +0100 is 08:49:37 UTC, 03:49:37 EST plus
    // five hours is 08:49:37, a date with no zone is read as GMT, and the two-digit years 94 and
    // 05 become 1994 and 2005.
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
        // 0 serves as the table's "no date" mark; for those cases nothing may be returned at all,
        // not even a zero date.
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
    // The defaults before any parse.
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
    // Of the two Accept lines the first wins, and "Content-Length:  0 " is trimmed to a known
    // length of 0.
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
    // The dates are 16:00 GMT, stored as local time, which in the fixed zone is 17:00.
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
    // One line with no date at all, then an unreadable, an empty and a non-numeric date value.
    for (const char* line : {"X-Other: 1", "Date: yesterday", "Last-Modified: ", "Expires: soon"}) {
        TIdEntityHeaderInfo e;
        e.HeaderLines.Add(line);
        e.ParseHeaderLines();
        EXPECT_EQ(e.Date, 0) << line;
        EXPECT_EQ(e.LastModified, 0) << line;
        EXPECT_EQ(e.Expires, 0) << line;
        // Content-Type is cleared so that the build has no field left to write; an empty result
        // then shows that zero dates produce no date lines.
        e.ContentType.clear();
        e.BuildHeaders();
        EXPECT_TRUE(e.HeaderLines.Lines().empty()) << line;
    }
}

// Every field is the value of the first line of its name, whatever the
// case, with names that are prefixes of others, lines that are no header
// and continuation lines around.
TEST(RequestParse, FieldsAreTheValuesOfTheirNames) {
    // Twenty-nine lines holding same-named lines in other cases, names that are prefixes or
    // extensions of real ones, a line with no colon and continuation lines that look like headers.
    const std::vector<std::string> odd = {
        "accept-encoding: x", "Accept-Encodingx: y", "Accept-Encodin: z", "ACCEPT-LANGUAGE:  de ", " Host: no",
        "Host", "Referer:", "User-Agent: a", " b", "FROM: f", "pragma: p", "Content-Type: t", "Content-type: second",
        "connection: c", "Content-Version: 1", "Content-Encoding: e", "\tcontent-language: no",
        "Content-Language: l", "Accept-Charset: cs", "Accept: */*", "Acceptx: no", "HOST: h:1", "Host: second",
        "Range: bytes=1-2", "Content-Length: 12", "Date: x", "Last-Modified: y", "Expires: z", "Pragm: no"};
    // Shifts 0, 4, ..., 28 give eight rotations, and these change what a line continues: at shift
    // 4, " Host: no" comes first and continues nothing, so ACCEPT-LANGUAGE ends the list with no
    // continuation. Comparing each field with Values keeps every rotation checkable.
    for (size_t shift = 0; shift < odd.size(); shift += 4) {
        TIdRequestHeaderInfo r;
        for (size_t i = 0; i < odd.size(); ++i) r.HeaderLines.Add(odd[(i + shift) % odd.size()]);
        r.ParseHeaderLines();
        const TIdHeaderList& h = r.HeaderLines;
        SCOPED_TRACE(shift);
        EXPECT_EQ(r.Accept, h.Values("Accept"));
        EXPECT_EQ(r.AcceptCharSet, h.Values("Accept-Charset"));
        EXPECT_EQ(r.AcceptEncoding, h.Values("Accept-Encoding"));
        EXPECT_EQ(r.AcceptLanguage, h.Values("Accept-Language"));
        EXPECT_EQ(r.Host, h.Values("Host"));
        EXPECT_EQ(r.From, h.Values("From"));
        EXPECT_EQ(r.Referer, h.Values("Referer"));
        EXPECT_EQ(r.UserAgent, h.Values("User-Agent"));
        EXPECT_EQ(r.Connection, h.Values("Connection"));
        EXPECT_EQ(r.ContentVersion, h.Values("Content-Version"));
        EXPECT_EQ(r.ContentEncoding, h.Values("Content-Encoding"));
        EXPECT_EQ(r.ContentLanguage, h.Values("Content-Language"));
        EXPECT_EQ(r.ContentType, h.Values("Content-Type"));
        EXPECT_EQ(r.Pragma, h.Values("Pragma"));
        // Content-Length and Range appear once each, so their values are the same in every
        // rotation.
        EXPECT_EQ(r.ContentLength(), 12);
        EXPECT_EQ(r.ContentRangeStart, 1u);
        EXPECT_EQ(r.ContentRangeEnd, 2u);
    }
    // Spot checks of the table above.
    TIdRequestHeaderInfo r;
    for (const auto& l : odd) r.HeaderLines.Add(l);
    r.ParseHeaderLines();
    EXPECT_EQ(r.AcceptEncoding, "x");
    // Unrotated, the blank-led " Host: no" continues ACCEPT-LANGUAGE, and the tab-led line
    // continues Content-Encoding.
    EXPECT_EQ(r.AcceptLanguage, "de Host: no");
    EXPECT_EQ(r.ContentEncoding, "e content-language: no");
    EXPECT_EQ(r.UserAgent, "a b");
    EXPECT_EQ(r.Host, "h:1");
    EXPECT_EQ(r.ContentType, "t");
    EXPECT_EQ(r.ContentLanguage, "l");
    EXPECT_EQ(r.Referer, "");
}

TEST(RequestParse, ContentLengthAndRangeValues) {
    struct Case {
        const char* line;
        int64_t length;
        // Five billion does not fit in 32 bits, so the length must be held in 64; an unreadable
        // value reads like an absent one, -1 and unknown.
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
    // An open-ended range leaves its end at 0.
    r.HeaderLines.Add("Range: bytes=100-");
    r.ParseHeaderLines();
    EXPECT_EQ(r.ContentRangeStart, 100u);
    EXPECT_EQ(r.ContentRangeEnd, 0u);
    // No Range header leaves both as they were.
    r.HeaderLines.Clear();
    r.ParseHeaderLines();
    EXPECT_EQ(r.ContentRangeStart, 100u);
}

// A plain number of seconds is counted from the time of parsing: 90000 s is 25 hours, checked
// against clock readings taken before and after the parse with one second of slack.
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
    // Every other field of a fresh entity record is empty, so no other line may appear.
    TIdEntityHeaderInfo e;
    e.ContentType = "text/html";
    e.SetContentLength(5);
    e.BuildHeaders();
    EXPECT_EQ(e.HeaderLines.Lines(), (std::vector<std::string>{"Content-Type: text/html", "Content-Length: 5"}));
}

// Date and Expires are written in the Internet form with the local offset, Last-Modified in the
// GMT form, and custom lines come after all built lines.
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
    // ContentType starts with a default that the reset keeps.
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

// The record type of the target chooses which copy is made.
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
    // Request onto request copies only the request fields, so Host, the entity fields and the
    // header lines stay empty.
    b.Assign(a);  // request onto request: only the request fields, not Host
    EXPECT_EQ(b.Accept, "acc");
    EXPECT_EQ(b.Username, "u");
    EXPECT_EQ(b.Host, "");
    EXPECT_EQ(b.ContentType, "");
    EXPECT_EQ(b.HeaderLines.Count(), 0u);
}
