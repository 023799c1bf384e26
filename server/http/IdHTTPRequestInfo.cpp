// Request and response objects, the status-text table and URL decoding.
#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/StrUtils.h"
#include "server/http/IdCustomHTTPServer.h"
#include "server/http/IdHTTPFraming.h"

namespace zuvo {

namespace {

// Returns -1 for a character that is not a hex digit, which ends an escape in DecodeURLPart.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Control characters in a Location value would split or end the header line.
std::string EncodeLocation(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        auto c = static_cast<unsigned char>(ch);
        // Only bytes below 0x20 and 0x7F are escaped; for example, CR becomes "%0D". '%' and bytes
        // of 0x80 and above pass unchanged, and each escaped byte adds two characters to the
        // reserved size.
        if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

void AppendNumber(std::string& s, int64_t v) {
    // Three-digit values take a direct path: 404 becomes '4','0','4'. Other values go through
    // to_chars, and the 24-byte buffer holds any int64_t with its sign.
    if (v >= 100 && v <= 999) {  // a status code
        const char digits[3] = {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                                static_cast<char>('0' + v % 10)};
        s.append(digits, 3);
        return;
    }
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    s.append(buf, p);
}

// A case-insensitive search for `word` at every offset of `text`, without regard to token
// boundaries.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (plat::SameText(text.substr(i, word.size()), word)) return true;
    return false;
}

// For example, 404 with "Not Found" gives "<HTML><BODY><B>404 Not Found</B></BODY></HTML>".
std::string DefaultPage(int code, const std::string& text) {
    std::string s = "<HTML><BODY><B>";
    AppendNumber(s, code);
    s += ' ';
    s += text;
    s += "</B></BODY></HTML>";
    return s;
}

}  // namespace

// Codes outside the table get a fixed fallback text, so the result is never null.
const char* HTTPStatusText(int code) {
    switch (code) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Moved Temporarily";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method not allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity To Long";
        case 414: return "Request-URI Too Long. 256 Chars max";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway timeout";
        case 505: return "HTTP version not supported";
        default: return "Unknown Response Code";
    }
}

// Decodes %XX escapes only; '+' is left as it is, and ParamList turns it into a blank.
std::string DecodeURLPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '%') {
            out += s[i++];
            continue;
        }
        // Reads up to two digits after '%'. A '%' at the very end has none, so v stays -1 and only
        // the '%' is skipped.
        size_t n = std::min<size_t>(2, s.size() - i - 1);
        int v = n > 0 ? 0 : -1;
        for (size_t k = 0; k < n && v >= 0; ++k) {
            int h = HexValue(s[i + 1 + k]);
            v = h < 0 ? -1 : v * 16 + h;
        }
        // An escape containing a non-hex digit is dropped whole: "%G1" skips three characters.
        // "%00" is dropped as well, "%41" gives 'A', and a final "%4" gives the byte 4.
        if (v >= 1 && v <= 255) out += static_cast<char>(v);
        i += 1 + n;
    }
    return out;
}

// ---------------------------------------------------------------------------
// request

TIdHTTPRequestInfo::TIdHTTPRequestInfo() { SetContentLength(-1); }

void TIdHTTPRequestInfo::SplitParams(std::string_view text) {
    // Stores the text only; the splitting waits until ParamList is called.
    paramText_.assign(text);
    params_.clear();
    paramsSplit_ = false;
}

// The first call splits the text and caches the result, and later calls return the cache. For
// example, "a=1&b=x+y%21" gives "a=1" and "b=x y!". "a&&b" gives three pieces, one of them empty.
// Pieces beyond kMaxParams are dropped.
const std::vector<std::string>& TIdHTTPRequestInfo::ParamList() {
    if (paramsSplit_) return params_;
    paramsSplit_ = true;
    std::string_view text = paramText_;
    if (text.empty()) return params_;
    size_t b = 0;
    while (params_.size() < kMaxParams) {
        size_t e = text.find('&', b);
        std::string piece(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        // '+' is replaced before decoding, so "%2B" still decodes to a literal '+'.
        std::replace(piece.begin(), piece.end(), '+', ' ');
        params_.push_back(DecodeURLPart(piece));
        if (e == std::string_view::npos) break;
        b = e + 1;
    }
    // Swapping with an empty string releases the text's memory. Only a new SplitParams call gives
    // ParamList new text to split.
    std::string().swap(paramText_);
    return params_;
}

// ---------------------------------------------------------------------------
// response

// The records start with an unknown length, ContentType "text/html" and the
// status 200 "OK" already.
TIdHTTPResponseInfo::TIdHTTPResponseInfo(plat::TcpConnection* connection) : PeerConnection(connection) {
    HeaderLines.SetFoldLength(0);
    Server = "Indy/9.0.14";
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() { ReleaseBodyStream(); }

void TIdHTTPResponseInfo::SetBodyStream(std::unique_ptr<TStream> stream) {
    // Any earlier stream is released first; the new one is then owned and deleted in its turn.
    ReleaseBodyStream();
    bodyStream_ = stream.release();
    ownsBodyStream_ = true;
}

void TIdHTTPResponseInfo::ReleaseBodyStream() {
    // The stream is deleted only when owned, but the pointer is always cleared.
    if (ownsBodyStream_) delete bodyStream_;
    bodyStream_ = nullptr;
}

void TIdHTTPResponseInfo::SetStatus(int code) {
    StatusCode = code;
    StatusText = HTTPStatusText(code);
}

void TIdHTTPResponseInfo::SetCloseFlag(bool flag) {
    // The Connection field follows the flag, so EntityBuild writes a matching line.
    Connection = flag ? "close" : "keep-alive";
    closeFlag_ = flag;
}

void TIdHTTPResponseInfo::RedirectTo(std::string_view url) {
    SetStatus(302);
    Location = std::string(url);
}

void TIdHTTPResponseInfo::SetFileDate(int64_t modified) {
    LastModified = UnixSecondsToDateTime(modified);
    // The answer becomes 304 only when the status is still 200, If-Modified-Since is present, the
    // file is no newer than it, and that time is not in the future. For example, modified 1000,
    // since 1500 and now 2000 gives 304; since 3000 with now 2000 stays 200.
    if (StatusCode == 200 && ifModifiedSince_ && modified <= *ifModifiedSince_ && *ifModifiedSince_ <= std::time(nullptr))
        SetStatus(304);
}

void TIdHTTPResponseInfo::BuildHeaders() {
    EntityBuild();
    TIdHeaderList& h = HeaderLines;
    // The entity build wrote Content-Type, Content-Length and Last-Modified
    // from these same fields, ahead of the custom lines. Setting them again
    // changes something only when the first custom line is a continuation
    // line: it then continues the last of them, and setting that one drops it.
    const bool setAgain = !CustomHeaders.Empty() && !CustomHeaders[0].empty() &&
                          (CustomHeaders[0][0] == ' ' || CustomHeaders[0][0] == '\t');
    if (!Server.empty()) h.SetValue("Server", Server);
    if (setAgain && !ContentType.empty()) h.SetValue("Content-Type", ContentType);
    // Escaping keeps control bytes in the URL from ending or splitting the Location line.
    if (!Location.empty()) h.SetValue("Location", EncodeLocation(Location));
    if (setAgain && ContentLength() >= 0) h.SetValue("Content-Length", std::to_string(ContentLength()));
    if (setAgain && LastModified > 0) h.SetValue("Last-Modified", DateTimeGMTToHttpStr(LastModified));
    if (!AuthenticationRealm.empty()) {
        SetStatus(401);
        h.SetValue("WWW-Authenticate", "Basic realm=\"" + AuthenticationRealm + "\"");
        // A body the handler already sized keeps its length; only an unknown length gets the
        // default 401 page.
        if (ContentLength() == -1) {
            BodyText = DefaultPage(401, HTTPStatusText(401));
            SetContentLength(static_cast<int64_t>(BodyText.size()));
            h.SetValue("Content-Length", std::to_string(ContentLength()));
        }
    }
}

bool TIdHTTPResponseInfo::BodyAllowed() const { return !headRequest_ && !StatusForbidsBody(StatusCode); }

void TIdHTTPResponseInfo::SendHeader() { WriteHeader(-1); }

void TIdHTTPResponseInfo::WriteHeader(int64_t bodyBytes) {
    // Throws on a second call. headerSent_ is set only after the connection check passes.
    if (headerSent_) throw EIdHTTPHeaderAlreadyWritten();
    if (!PeerConnection) throw plat::ESocketError(ENOTCONN, "Not Connected");
    headerSent_ = true;
    // A 304 is framed without a body, so a text it happens to hold says nothing
    // about its length; 1xx and 204 answers have no length at all.
    if (ContentLength() == -1 && !StatusForbidsBody(StatusCode)) {
        // When both are set, BodyText takes precedence over the stream.
        if (!BodyText.empty()) SetContentLength(static_cast<int64_t>(BodyText.size()));
        else if (bodyStream_) SetContentLength(bodyStream_->Size());
    }
    // BuildHeaders runs after the length is settled, so the Content-Length line shows the final
    // value.
    BuildHeaders();
    // Every answer carries the time it was made, unless a handler gave one.
    if (HeaderLines.IndexOfName("Date") < 0) {
        const std::string now = HttpDateNow();
        std::string date;
        date.reserve(6 + now.size());
        date.append("Date: ").append(now);
        HeaderLines.Add(std::move(date));
    }

    // Settle how the message is framed and make the one Connection line say
    // what the connection does next: keep it only when the client can tell
    // where this answer ends and nobody asked to close.
    const bool noBody = !BodyAllowed();
    // 1xx and 204 answers lose every Content-Length and Transfer-Encoding line. A 304 has no body
    // but keeps its length lines.
    const bool noLength = (StatusCode >= 100 && StatusCode < 200) || StatusCode == 204;
    std::vector<std::string>& lines = HeaderLines.Lines();
    // A HEAD request or a status that forbids a body turns chunking off. Length and coding lines
    // set by a handler are removed in either case.
    if (chunked_) {
        // The chunks frame the body; no length may contradict them.
        chunked_ = !noBody;
        std::erase_if(lines, [](const std::string& l) {
            return TIdHeaderList::IsNamed(l, "Content-Length") || TIdHeaderList::IsNamed(l, "Transfer-Encoding");
        });
        if (chunked_) lines.push_back("Transfer-Encoding: chunked");
    }
    int lengths = 0;
    int64_t declared = -1;
    bool transferCoding = false;
    bool saysClose = false;
    int connectionLines = 0;
    size_t connectionAt = 0;
    // `i` does not advance when a line is erased, because the next line has moved into its place.
    for (size_t i = 0; i < lines.size();) {
        const std::string_view l = lines[i];
        const bool isLength = TIdHeaderList::IsNamed(l, "Content-Length");
        const bool isCoding = !isLength && TIdHeaderList::IsNamed(l, "Transfer-Encoding");
        if (noLength && (isLength || isCoding)) {
            lines.erase(lines.begin() + static_cast<long>(i));
            continue;
        }
        if (isLength) {
            ++lengths;
            // sizeof "Content-Length" is 15, the name plus its terminating NUL, so the substring
            // starts just past the colon. Likewise sizeof "Connection" is 11.
            std::string_view v = plat::TrimmedView(l.substr(sizeof "Content-Length"));
            int64_t n = -1;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            // A value that is not a whole non-negative number, such as "12x", gives -1. With
            // several length lines, the last one parsed decides.
            declared = (ec == std::errc() && p == v.data() + v.size() && n >= 0) ? n : -1;
        } else if (isCoding) {
            transferCoding = true;
        } else if (TIdHeaderList::IsNamed(l, "Connection")) {
            if (ContainsNoCase(l.substr(sizeof "Connection"), "close")) saysClose = true;
            if (connectionLines++ == 0) connectionAt = i;
        }
        ++i;
    }
    // A single valid Content-Length of 10 is framed when bodyBytes is -1 or 10. A body of 12
    // bytes, two length lines, or an added Transfer-Encoding leaves the answer unframed, which
    // forces close.
    const bool framed = noBody || chunked_ ||
                        (lengths == 1 && declared >= 0 && !transferCoding && (bodyBytes < 0 || bodyBytes == declared));
    // An interim answer with nothing after it would leave the client waiting.
    const bool interim = StatusCode >= 100 && StatusCode < 200;
    const bool close = closeFlag_ || closeRequired_ || saysClose || !framed || interim;
    const std::string_view line = close ? "Connection: close" : "Connection: keep-alive";
    if (connectionLines == 1 && lines[connectionAt] == line) {
        // The usual case: the one line built from the close flag already says it.
    } else if (close || !Connection.empty() || connectionLines > 0) {
        // One line, where the first one was (or first of all), saying the outcome.
        std::erase_if(lines, [](const std::string& l) { return TIdHeaderList::IsNamed(l, "Connection"); });
        lines.insert(lines.begin() + static_cast<long>(connectionLines > 0 ? connectionAt : 0), std::string(line));
    }
    // The flag and the Connection field are updated so that later code sees the close.
    if (close && !closeFlag_) SetCloseFlag(true);
    // A declared length is recorded only when it is the only length line and no coding accompanies
    // it; otherwise -1.
    sentLength_ = (lengths == 1 && !transferCoding) ? declared : -1;
    sentClose_ = close;

    // The 32 bytes cover "HTTP/1.1 ", the code, the blank and the CRLFs of the status line and the
    // end of the header; each line adds 2 bytes for its CRLF.
    size_t size = 32 + StatusText.size();
    for (const auto& l : lines) size += l.size() + 2;
    std::string block;
    block.reserve(size);
    // The status line always says HTTP/1.1, whatever version the request used.
    block += "HTTP/1.1 ";
    AppendNumber(block, StatusCode);
    block += ' ';
    block += StatusText;
    block += "\r\n";
    for (const auto& l : lines) {
        block += l;
        block += "\r\n";
    }
    // The Set-Cookie lines are not part of HeaderLines, so the framing scan above never sees them.
    for (const auto& cookie : ResponseCookies) {
        block += "Set-Cookie: ";
        block += cookie.CookieText();
        block += "\r\n";
    }
    block += "\r\n";

    plat::TcpConnection& c = *PeerConnection;
    c.Buffered([&] { c.Write(block); });
    // bodyStart_ marks the queued byte count at which the body begins.
    bodyStart_ = c.BytesQueued();
}

void TIdHTTPResponseInfo::SendChunkedHeader() {
    // With the length at -1 no Content-Length line is built, and WriteHeader adds
    // "Transfer-Encoding: chunked".
    SetContentLength(-1);
    chunked_ = true;
    WriteHeader(-1);
}

void TIdHTTPResponseInfo::WriteChunk(std::string_view data) {
    // Empty data is skipped because a chunk of size zero would mark the end of the body.
    if (!chunked_ || data.empty()) return;
    plat::TcpConnection& c = *PeerConnection;
    char size[20];
    // The size is written in hex, for example 300 bytes as "12c". The last two bytes of the buffer
    // are kept for the CRLF.
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    (void)ec;
    *end++ = '\r';
    *end++ = '\n';
    c.Buffered([&] {
        c.Write(std::string_view(size, static_cast<size_t>(end - size)));
        c.Write(data);
        c.Write("\r\n");
    });
}

void TIdHTTPResponseInfo::EndChunks() {
    // A cut answer never gets its last chunk.
    if (!chunked_ || chunksEnded_ || cut_ || PeerConnection->Aborted()) return;
    // The zero-size chunk followed by an empty trailer ends the body. chunksEnded_ makes repeated
    // calls harmless.
    PeerConnection->Write("0\r\n\r\n");
    chunksEnded_ = true;
}

void TIdHTTPResponseInfo::CutAnswer() {
    // A cut answer gets no last chunk from EndChunks, and the close flag ends the connection after
    // it.
    cut_ = true;
    SetCloseFlag(true);
}

void TIdHTTPResponseInfo::SendBody() {
    if (!PeerConnection) throw plat::ESocketError(ENOTCONN, "Not Connected");
    plat::TcpConnection& c = *PeerConnection;
    // Header and a text body leave together.
    c.Buffered([&] {
        if (!headerSent_) {
            // The real byte count lets WriteHeader compare it with a declared Content-Length; if
            // they differ, the connection closes.
            int64_t bytes = -1;
            if (bodyStream_) bytes = bodyStream_->Size();
            else if (!BodyText.empty()) bytes = static_cast<int64_t>(BodyText.size());
            WriteHeader(bytes);
        }
        if (!BodyAllowed()) {
            // Nothing may follow the header of such an answer.
        } else if (bodyStream_) {
            // A memory stream is written straight from its data. Any other stream is rewound and
            // copied in 32 KiB pieces.
            if (auto* mem = dynamic_cast<TMemoryStream*>(bodyStream_)) {
                c.Write(mem->Data());
            } else {
                bodyStream_->Seek(0);
                char chunk[32768];
                while (size_t n = bodyStream_->Read(chunk, sizeof chunk)) c.Write(std::string_view(chunk, n));
            }
        } else if (!BodyText.empty()) {
            c.WriteOwned(std::move(BodyText));
        } else {
            // When no length was declared, WriteHeader found the answer unframed and chose close,
            // so the client reads this page up to the end of the connection.
            c.Write(DefaultPage(StatusCode, StatusText) + "\r\n");
        }
    });
    // Both body sources are released once written, leaving BodyText empty after the move.
    BodyText.clear();
    ReleaseBodyStream();
}

}  // namespace zuvo
