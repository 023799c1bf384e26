/*
 * Turns one message's header lines into typed fields and back again. A parse scans the lines once
 * with FindParsedNames, which records for each known name the first line that carries it; Take and
 * FillEntity then copy those values into the fields. The request parse reads its own names from
 * that same scan before it fills the entity fields. A build clears HeaderLines, writes one line
 * for each field that is set, and then appends CustomHeaders. Reset and assign come in pairs: an
 * Entity helper handles the shared fields, and each virtual override adds its own class's fields.
 */
#include "server/http/IdHTTPHeaderInfo.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>

#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// A decimal integer with an optional sign, nothing else.
bool ParseDecimal(std::string_view s, int64_t& out) {
    // from_chars takes no '+' sign, so it is stripped here: "+12" parses as 12, and a lone "+"
    // becomes empty and fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // ec rejects input with no digits and values beyond int64_t; the end-pointer test rejects
    // trailing text such as "12abc" or "12 ".
    return ec == std::errc() && p == s.data() + s.size();
}

// Empty, unparsable and negative text all give 0; for example, both "" and "-5" give 0.
uint64_t DecimalOrZero(std::string_view s) {
    int64_t v = 0;
    return ParseDecimal(s, v) && v >= 0 ? static_cast<uint64_t>(v) : 0;
}

// Text before the first `delim` (all of it when none); `s` keeps what follows.
std::string_view Fetch(std::string_view& s, char delim) {
    // With no delimiter, substr(0, npos) returns everything and `s` becomes empty, so further
    // calls give empty pieces. For example, "bytes=10-20" with '=' gives "bytes" and leaves
    // "10-20".
    size_t i = s.find(delim);
    std::string_view head = s.substr(0, i);
    s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
    return head;
}

}  // namespace

// ---------------------------------------------------------------------------
// entity

TIdEntityHeaderInfo::TIdEntityHeaderInfo() { EntityReset(); }

void TIdEntityHeaderInfo::SetContentLength(int64_t value) {
    // An unknown length (-1) sets lengthKnown_ false, and 0 sets it true.
    contentLength_ = value;
    lengthKnown_ = value >= 0;
}

void TIdEntityHeaderInfo::EntityReset() {
    HeaderLines.Clear();
    Connection.clear();
    ContentEncoding.clear();
    ContentLanguage.clear();
    contentLength_ = -1;
    ContentRangeEnd = 0;
    ContentRangeStart = 0;
    ContentType.clear();
    ContentVersion.clear();
    Date = 0;
    Expires = 0;
    LastModified = 0;
}

void TIdEntityHeaderInfo::ResetFields() { EntityReset(); }

namespace {

// The names the entity parse reads, and after them those of the request
// parse; one pass over the lines finds all of them.
constexpr std::string_view kParsedNames[] = {
    "Connection", "Content-Version", "Content-Encoding", "Content-Language", "Content-Type", "Content-Length",
    "Date", "Last-Modified", "Expires", "Pragma",
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Host", "From", "Referer", "User-Agent",
    "Range"};
// The enum below indexes kParsedNames, so both must list the names in the same order.
constexpr size_t kAllNames = std::size(kParsedNames);
enum : int {
    kConnection, kContentVersion, kContentEncoding, kContentLanguage, kContentType, kContentLength, kDate,
    kLastModified, kExpires, kPragma,
    kAccept, kAcceptCharset, kAcceptEncoding, kAcceptLanguage, kHost, kFrom, kReferer, kUserAgent, kRange};

// Which of kParsedNames a line is named, -1 for none. The name ends at the
// line's first colon, so its length picks the few names to compare.
int ParsedNameOf(std::string_view line) {
    // The longest name ("Content-Encoding") has 16 characters, so its colon sits at offset 16 at
    // most. A line whose colon comes later, or whose name has blanks before the colon, matches
    // none of the names.
    const size_t colon = line.substr(0, 17).find(':');
    if (colon == std::string_view::npos) return -1;
    const std::string_view name = line.substr(0, colon);
    auto among = [name](std::initializer_list<int> candidates) {
        for (int k : candidates)
            if (plat::SameText(name, kParsedNames[k])) return k;
        return -1;
    };
    // The colon's offset is the name's length. For example, "Host: x" has its colon at 4, so only
    // Host, From and Date are compared.
    switch (colon) {
    case 4: return among({kHost, kFrom, kDate});
    case 5: return among({kRange});
    case 6: return among({kAccept, kPragma});
    case 7: return among({kReferer, kExpires});
    case 10: return among({kConnection, kUserAgent});
    case 12: return among({kContentType});
    case 13: return among({kLastModified});
    case 14: return among({kAcceptCharset, kContentLength});
    case 15: return among({kAcceptEncoding, kAcceptLanguage, kContentVersion});
    case 16: return among({kContentEncoding, kContentLanguage});
    default: return -1;
    }
}

// For each of kParsedNames the index of the first line so named, -1 for none:
// what IndexOfName gives for each.
void FindParsedNames(const TIdHeaderList& h, int (&at)[kAllNames]) {
    std::fill(std::begin(at), std::end(at), -1);
    for (size_t i = 0; i < h.Count(); ++i) {
        const int k = ParsedNameOf(h[i]);
        // Only the first line of each name counts; later lines with the same name are ignored.
        if (k >= 0 && at[k] < 0) at[k] = static_cast<int>(i);
    }
}

// A field := the value of line at[k], or "" when there is none.
void Take(const TIdHeaderList& h, const int (&at)[kAllNames], int k, std::string& field) {
    // An absent header clears the field, so a value from an earlier parse does not remain.
    if (at[k] < 0) field.clear();
    else field = h.ValueAt(at[k]);
}

// The entity fields from the lines found for them.
void FillEntity(TIdEntityHeaderInfo& e, const int (&at)[kAllNames]) {
    const TIdHeaderList& h = e.HeaderLines;
    Take(h, at, kConnection, e.Connection);
    Take(h, at, kContentVersion, e.ContentVersion);
    Take(h, at, kContentEncoding, e.ContentEncoding);
    Take(h, at, kContentLanguage, e.ContentLanguage);
    Take(h, at, kContentType, e.ContentType);
    int64_t len = -1;
    // The value is trimmed and must be a whole decimal number, with "+" allowed. Anything else
    // stores -1, and a negative number such as "-3" also leaves LengthKnown false.
    if (at[kContentLength] < 0 || !ParseDecimal(plat::TrimmedView(h.ValueAt(at[kContentLength])), len)) len = -1;
    e.SetContentLength(len);
    // An absent header gives 0, which EntityBuild treats as no Date line.
    e.Date = at[kDate] < 0 ? 0 : GMTToLocalDateTime(h.ValueAt(at[kDate]));
    e.LastModified = at[kLastModified] < 0 ? 0 : GMTToLocalDateTime(h.ValueAt(at[kLastModified]));
    const std::string expires = h.ValueAt(at[kExpires]);
    int64_t secs = 0;
    // An integer other than -1 counts seconds from now: "3600" gives NowLocal() plus 3600/86400,
    // one hour ahead. Any other text, "-1" included, is read as a GMT date.
    if (ParseDecimal(expires, secs) && secs != -1) e.Expires = NowLocal() + static_cast<double>(secs) / 86400.0;
    else e.Expires = GMTToLocalDateTime(expires);
    Take(h, at, kPragma, e.Pragma);
}

}  // namespace

void TIdEntityHeaderInfo::EntityParse() {
    int at[kAllNames];
    FindParsedNames(HeaderLines, at);
    FillEntity(*this, at);
}

void TIdEntityHeaderInfo::ParseHeaderLines() { EntityParse(); }

void TIdEntityHeaderInfo::EntityBuild() {
    TIdHeaderList& h = HeaderLines;
    h.Clear();
    // Room for the fields, the custom lines and what the response adds. The
    // names differ from each other, so each field adds its line.
    h.Lines().reserve(16 + CustomHeaders.Count());
    if (!Connection.empty()) h.AddValue("Connection", Connection);
    if (!ContentVersion.empty()) h.AddValue("Content-Version", ContentVersion);
    if (!ContentEncoding.empty()) h.AddValue("Content-Encoding", ContentEncoding);
    if (!ContentLanguage.empty()) h.AddValue("Content-Language", ContentLanguage);
    if (!ContentType.empty()) h.AddValue("Content-Type", ContentType);
    // At -1 no Content-Length line is written, while 0 writes "Content-Length: 0".
    if (contentLength_ >= 0) h.AddValue("Content-Length", std::to_string(contentLength_));
    if (!CacheControl.empty()) h.AddValue("Cache-control", CacheControl);
    // Only positive times are written. Date and Expires use the internet format, and Last-Modified
    // uses the HTTP GMT format.
    if (Date > 0) h.AddValue("Date", DateTimeToInternetStr(Date));
    if (Expires > 0) h.AddValue("Expires", DateTimeToInternetStr(Expires));
    if (LastModified > 0) h.AddValue("Last-Modified", DateTimeGMTToHttpStr(LastModified));
    if (!Pragma.empty()) h.AddValue("Pragma", Pragma);
    // The custom lines follow the field lines, in their own order.
    for (const auto& line : CustomHeaders) h.Add(line);
}

void TIdEntityHeaderInfo::BuildHeaders() { EntityBuild(); }

void TIdEntityHeaderInfo::EntityAssignTo(TIdEntityHeaderInfo& d) const {
    d.HeaderLines.AssignLines(HeaderLines);
    d.ContentEncoding = ContentEncoding;
    d.ContentLanguage = ContentLanguage;
    d.contentLength_ = contentLength_;
    d.ContentRangeEnd = ContentRangeEnd;
    d.ContentRangeStart = ContentRangeStart;
    d.ContentType = ContentType;
    d.ContentVersion = ContentVersion;
    d.Date = Date;
    d.Expires = Expires;
    d.LastModified = LastModified;
}

// Assign calls source.AssignTo(*this), so the source's dynamic type decides which fields are
// copied.
void TIdEntityHeaderInfo::AssignTo(TIdEntityHeaderInfo& dest) const { EntityAssignTo(dest); }

// ---------------------------------------------------------------------------
// request

TIdRequestHeaderInfo::TIdRequestHeaderInfo() { RequestReset(); }

void TIdRequestHeaderInfo::RequestReset() {
    // These defaults hold only until a parse, because Take clears Accept, AcceptCharset and
    // UserAgent when their headers are absent.
    Accept = "text/html, */*";
    AcceptCharSet.clear();
    UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
    BasicAuthentication = false;
}

void TIdRequestHeaderInfo::ResetFields() {
    RequestReset();
    EntityReset();
}

// One scan serves both the request names and the entity names, so EntityParse is not called and
// the lines are scanned only once.
void TIdRequestHeaderInfo::ParseHeaderLines() {
    const TIdHeaderList& h = HeaderLines;
    int at[kAllNames];
    FindParsedNames(h, at);
    Take(h, at, kAccept, Accept);
    Take(h, at, kAcceptCharset, AcceptCharSet);
    Take(h, at, kAcceptEncoding, AcceptEncoding);
    Take(h, at, kAcceptLanguage, AcceptLanguage);
    Take(h, at, kHost, Host);
    Take(h, at, kFrom, From);
    Take(h, at, kReferer, Referer);
    Take(h, at, kUserAgent, UserAgent);
    const std::string range = h.ValueAt(at[kRange]);
    // Only a non-empty Range changes the bounds; otherwise they keep their values. For example,
    // "bytes=100-199" gives start 100 and end 199, and "bytes=500-" gives end 0.
    if (!range.empty()) {
        std::string_view rest = range;
        Fetch(rest, '=');
        ContentRangeStart = DecimalOrZero(Fetch(rest, '-'));
        ContentRangeEnd = DecimalOrZero(Fetch(rest, ' '));
    }
    FillEntity(*this, at);
}

void TIdRequestHeaderInfo::AssignTo(TIdEntityHeaderInfo& dest) const {
    auto* d = dynamic_cast<TIdRequestHeaderInfo*>(&dest);
    // A destination that is not a request record receives the entity fields. A request record
    // receives only the request's own fields, which are listed below.
    if (!d) {
        EntityAssignTo(dest);
        return;
    }
    d->Accept = Accept;
    d->AcceptCharSet = AcceptCharSet;
    d->AcceptEncoding = AcceptEncoding;
    d->AcceptLanguage = AcceptLanguage;
    d->From = From;
    d->Password = Password;
    d->Referer = Referer;
    d->UserAgent = UserAgent;
    d->Username = Username;
    d->BasicAuthentication = BasicAuthentication;
}

// ---------------------------------------------------------------------------
// response

TIdResponseHeaderInfo::TIdResponseHeaderInfo() : ProxyAuthenticate(1024), WWWAuthenticate(1024) { ResponseReset(); }

void TIdResponseHeaderInfo::ResponseReset() {
    Location.clear();
    Server.clear();
    ProxyAuthenticate.Clear();
    WWWAuthenticate.Clear();
    ContentType = "text/html";
}

// The order matters here: EntityReset clears ContentType, and ResponseReset then sets it to
// "text/html". In the reverse order ContentType would end up empty.
void TIdResponseHeaderInfo::ResetFields() {
    EntityReset();
    ResponseReset();
}

}  // namespace zuvo
