// Request and response objects on their own: parameters, decoding, status
// texts and the header build.
#include <gtest/gtest.h>

#include "server/http/IdCustomHTTPServer.h"

using namespace zuvo;

// Each piece between '&' is decoded on its own: '+' becomes a blank and escapes become bytes. As
// the cases show, "%zz" vanishes, a lone digit ("%4") still decodes, and an escaped zero byte is
// dropped. "" gives no pieces, while "&&" gives three empty ones.
TEST(RequestInfo, SplitParamsDecodesEachPiece) {
    struct Case {
        const char* text;
        std::vector<std::string> expect;
    } cases[] = {
        {"a=1&b=x+y%21", {"a=1", "b=x y!"}},
        {"c=a%2Bb", {"c=a+b"}},
        {"%zz", {""}},
        {"", {}},
        {"a=1&", {"a=1", ""}},
        {"&&", {"", "", ""}},
        {"p=%4", {"p=\x04"}},
        {"p=%00x", {"p=x"}},
        {"p=%e4%C3", {"p=\xe4\xc3"}},
    };
    for (const auto& c : cases) {
        TIdHTTPRequestInfo r;
        // Splitting "stale" and reading the list first checks that a later SplitParams replaces
        // the list rather than adding to it.
        r.SplitParams("stale");
        r.ParamList();
        r.SplitParams(c.text);
        EXPECT_EQ(r.ParamList(), c.expect) << c.text;
    }
}

TEST(RequestInfo, ParamsAreBoundedInNumber) {
    TIdHTTPRequestInfo r;
    // Five million '&' would make 5,000,001 empty pieces; the list stops at kMaxParams.
    r.SplitParams(std::string(5'000'000, '&'));
    EXPECT_EQ(r.ParamList().size(), TIdHTTPRequestInfo::kMaxParams);
    std::string text;
    for (int i = 0; i < 1500; ++i) text += "k" + std::to_string(i) + "=v&";
    r.SplitParams(text);
    ASSERT_EQ(r.ParamList().size(), TIdHTTPRequestInfo::kMaxParams);
    // The last piece kept is "k999=v", so it is the later pieces, not the earlier ones, that are
    // dropped past the bound.
    EXPECT_EQ(r.ParamList().back(), "k999=v");
}

// Each piece between semicolons becomes a cookie, split at its first '=' ("b=x=y" keeps "x=y" as
// its value). A blank before ';' stays in the value ("1 "). An empty piece between two semicolons
// still makes a cookie, while the blanks after the last ';' make none.
TEST(RequestInfo, CookieLinesSplitAtEverySemicolon) {
    struct Case {
        const char* value;
        std::vector<std::string> expect;  // name|value
    } cases[] = {
        {"a=1; b=2", {"a|1", "b|2"}},
        {"a=1;b=x=y;  c", {"a|1", "b|x=y", "c|"}},
        {"a=1 ; b=2 ;  ", {"a|1 ", "b|2 "}},
        {"a=1;;b=2", {"a|1", "|", "b|2"}},
        {";", {"|"}},
        {"only", {"only|"}},
        {"a=1;\t\x01" "b=2\t", {"a|1", "b|2"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        TIdServerCookies cookies;
        cookies.AddCookieLine(c.value);
        std::vector<std::string> got;
        for (const TIdCookie& k : cookies) got.push_back(k.Name + "|" + k.Value);
        EXPECT_EQ(got, c.expect) << c.value;
    }
}

// A fresh request reports -1 as its length, LengthKnown false, and no linked session.
TEST(RequestInfo, NewRequestHasUnknownLength) {
    TIdHTTPRequestInfo r;
    EXPECT_EQ(r.ContentLength(), -1);
    EXPECT_FALSE(r.LengthKnown());
    EXPECT_EQ(r.LinkedSession, nullptr);
}

// Unlike SplitParams, this keeps '+' as it is. A '%' at the end goes ("100%" gives "100"), and
// "%g1" goes with both characters after the '%'.
TEST(DecodeURLPart, PlusStaysAndBadEscapesVanish) {
    EXPECT_EQ(DecodeURLPart("a+b%20c"), "a+b c");
    EXPECT_EQ(DecodeURLPart("100%"), "100");
    EXPECT_EQ(DecodeURLPart("%g1x"), "x");
}

// The texts are compared exactly as the table has them. Every code in the loop is absent from it
// and gets the same fallback text.
TEST(StatusTable, TextsAreTheSystemsOwn) {
    EXPECT_STREQ(HTTPStatusText(200), "OK");
    EXPECT_STREQ(HTTPStatusText(203), "Non-authoritative Information");
    EXPECT_STREQ(HTTPStatusText(302), "Moved Temporarily");
    EXPECT_STREQ(HTTPStatusText(405), "Method not allowed");
    EXPECT_STREQ(HTTPStatusText(413), "Request Entity To Long");
    EXPECT_STREQ(HTTPStatusText(414), "Request-URI Too Long. 256 Chars max");
    EXPECT_STREQ(HTTPStatusText(504), "Gateway timeout");
    for (int code : {101, 207, 300, 307, 402, 416, 506}) EXPECT_STREQ(HTTPStatusText(code), "Unknown Response Code");
}

// A new response starts at 200 "OK", text/html and an unknown length of -1.
TEST(ResponseInfo, StatusAndCloseFlag) {
    TIdHTTPResponseInfo r(nullptr);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(r.StatusText, "OK");
    EXPECT_EQ(r.Server, "Indy/9.0.14");
    EXPECT_EQ(r.ContentType, "text/html");
    EXPECT_EQ(r.ContentLength(), -1);
    // SetCloseFlag(false) makes the Connection value "keep-alive". Setting a status afterwards,
    // 500 or 404, leaves the close flag off.
    r.SetCloseFlag(false);
    EXPECT_EQ(r.Connection, "keep-alive");
    r.SetStatus(500);
    EXPECT_FALSE(r.CloseFlag());
    // A 404 with a known length keeps the connection like any other answer.
    r.SetStatus(404);
    EXPECT_FALSE(r.CloseFlag());
    EXPECT_EQ(r.Connection, "keep-alive");
    r.RedirectTo("/x");
    EXPECT_EQ(r.StatusCode, 302);
    EXPECT_EQ(r.Location, "/x");
}

// The order is Connection, the entity lines, the custom lines, then Server and Location last,
// after every custom line.
TEST(ResponseInfo, BuildPutsServerLocationAfterCustomLines) {
    TIdHTTPResponseInfo r(nullptr);
    r.SetCloseFlag(true);
    r.SetContentLength(3);
    r.Location = "/l";
    r.CustomHeaders.Add("X-A: 1");
    r.BuildHeaders();
    EXPECT_EQ(r.HeaderLines.Lines(),
              (std::vector<std::string>{"Connection: close", "Content-Type: text/html", "Content-Length: 3", "X-A: 1",
                                        "Server: Indy/9.0.14", "Location: /l"}));
}

// The built Content-Type, Content-Length and Last-Modified lines stay as the
// entity build made them; only a custom line that begins with a blank (and
// so continues the last of them) goes when they are set again.
TEST(ResponseInfo, BuildDropsACustomLineThatContinuesTheBuiltOnes) {
    // The Last-Modified line expected for the moment EncodeDateTime builds below, so that each
    // case compares exact text.
    const std::string date = "Last-Modified: Sun, 03 Jan 2027 09:05:07 GMT";
    struct Case {
        const char* name;
        bool type, length, modified;
        std::vector<std::string> custom;
        std::vector<std::string> expect;
    } cases[] = {
        {"all three", true, true, true, {" cont", "X: 1"},
         {"Connection: close", "Content-Type: text/html", "Content-Length: 3", date, "X: 1", "Server: Indy/9.0.14"}},
        {"length last", true, true, false, {"\tcont"},
         {"Connection: close", "Content-Type: text/html", "Content-Length: 3", "Server: Indy/9.0.14"}},
        {"type last", true, false, false, {" cont", " more", "Y: 2"},
         {"Connection: close", "Content-Type: text/html", "Y: 2", "Server: Indy/9.0.14"}},
        {"continuing the connection line", false, false, false, {" cont"},
         {"Connection: close", " cont", "Server: Indy/9.0.14"}},
        {"a continuation after another custom line", true, true, false, {"X: 1", " cont"},
         {"Connection: close", "Content-Type: text/html", "Content-Length: 3", "X: 1", " cont",
          "Server: Indy/9.0.14"}},
    };
    // A custom line starting with a blank or tab is dropped only when it directly follows the
    // built Content-Type, Content-Length or Last-Modified line. It is kept after "Connection:
    // close" alone or after another custom line.
    for (const auto& c : cases) {
        TIdHTTPResponseInfo r(nullptr);
        r.SetCloseFlag(true);
        if (!c.type) r.ContentType.clear();
        if (c.length) r.SetContentLength(3);
        if (c.modified) r.LastModified = EncodeDateTime(2027, 1, 3, 9, 5, 7);
        for (const auto& l : c.custom) r.CustomHeaders.Add(l);
        r.BuildHeaders();
        EXPECT_EQ(r.HeaderLines.Lines(), c.expect) << c.name;
    }
}

TEST(ResponseInfo, BodyStreamIsFreedOnlyWhenOwned) {
    // The probe records its own destruction in a flag outside it, so the test can see whether the
    // response deleted the stream.
    struct Probe : TMemoryStream {
        explicit Probe(bool* gone) : gone_(gone) {}
        ~Probe() override { *gone_ = true; }
        bool* gone_;
    };
    bool ownedGone = false, keptGone = false;
    // `kept` lives on the stack past the second response, so only a response that does not own it
    // may hold it.
    Probe kept(&keptGone);
    {
        TIdHTTPResponseInfo r(nullptr);
        r.SetBodyStream(std::make_unique<Probe>(&ownedGone));
    }
    EXPECT_TRUE(ownedGone);
    {
        TIdHTTPResponseInfo r(nullptr);
        r.SetOwnsBodyStream(false);
        r.SetBodyStream(&kept);
    }
    EXPECT_FALSE(keptGone);
}

TEST(MimeTable, BuiltInTypesAndRefusedAdditions) {
    TIdMimeTable t;
    // Lookup goes by the extension in any case ("index.HTML", "A.ZUVO"). No extension, or an
    // unknown one, gives application/octet-stream.
    EXPECT_EQ(t.GetFileMIMEType("/site/www/index.HTML"), "text/html");
    EXPECT_EQ(t.GetFileMIMEType("a.png"), "image/png");
    EXPECT_EQ(t.GetFileMIMEType("noext"), "application/octet-stream");
    EXPECT_EQ(t.GetFileMIMEType("a.zuvo"), "application/octet-stream");
    EXPECT_TRUE(t.AddMimeType("zuvo", "application/x-zuvo"));
    EXPECT_EQ(t.GetFileMIMEType("A.ZUVO"), "application/x-zuvo");
    // AddMimeType refuses an extension that is already built in, even when written with a leading
    // dot, and refuses an empty extension or type.
    EXPECT_FALSE(t.AddMimeType(".htm", "text/plain"));  // built-in types stay
    EXPECT_EQ(t.GetFileMIMEType("x.htm"), "text/html");
    EXPECT_FALSE(t.AddMimeType("", "text/plain"));
    EXPECT_FALSE(t.AddMimeType("new", ""));
}
