// Request and response objects, the status-text table and URL decoding.
#include <algorithm>
#include <charconv>

#include "platform/StrUtils.h"
#include "server/http/IdCustomHTTPServer.h"

namespace zuvo {

namespace {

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
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    s.append(buf, p);
}

std::string DefaultPage(int code, const std::string& text) {
    std::string s = "<HTML><BODY><B>";
    AppendNumber(s, code);
    s += ' ';
    s += text;
    s += "</B></BODY></HTML>";
    return s;
}

}  // namespace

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
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway timeout";
        case 505: return "HTTP version not supported";
        default: return "Unknown Response Code";
    }
}

std::string DecodeURLPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '%') {
            out += s[i++];
            continue;
        }
        size_t n = std::min<size_t>(2, s.size() - i - 1);
        int v = n > 0 ? 0 : -1;
        for (size_t k = 0; k < n && v >= 0; ++k) {
            int h = HexValue(s[i + 1 + k]);
            v = h < 0 ? -1 : v * 16 + h;
        }
        if (v >= 1 && v <= 255) out += static_cast<char>(v);
        i += 1 + n;
    }
    return out;
}

// ---------------------------------------------------------------------------
// request

TIdHTTPRequestInfo::TIdHTTPRequestInfo() { SetContentLength(-1); }

void TIdHTTPRequestInfo::SplitParams(std::string_view text) {
    ParamList.clear();
    if (text.empty()) return;
    size_t b = 0;
    for (;;) {
        size_t e = text.find('&', b);
        std::string piece(text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
        std::replace(piece.begin(), piece.end(), '+', ' ');
        ParamList.push_back(DecodeURLPart(piece));
        if (e == std::string_view::npos) break;
        b = e + 1;
    }
}

// ---------------------------------------------------------------------------
// response

TIdHTTPResponseInfo::TIdHTTPResponseInfo(plat::TcpConnection* connection) : PeerConnection(connection) {
    SetContentLength(-1);
    HeaderLines.SetFoldLength(0);
    Server = "Indy/9.0.14";
    ContentType = "text/html";
    SetStatus(200);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() { ReleaseBodyStream(); }

void TIdHTTPResponseInfo::SetBodyStream(std::unique_ptr<TStream> stream) {
    ReleaseBodyStream();
    bodyStream_ = stream.release();
    ownsBodyStream_ = true;
}

void TIdHTTPResponseInfo::ReleaseBodyStream() {
    if (ownsBodyStream_) delete bodyStream_;
    bodyStream_ = nullptr;
}

void TIdHTTPResponseInfo::SetStatus(int code) {
    StatusCode = code;
    StatusText = HTTPStatusText(code);
    if (code == 404) SetCloseFlag(true);
}

void TIdHTTPResponseInfo::SetCloseFlag(bool flag) {
    Connection = flag ? "close" : "keep-alive";
    closeFlag_ = flag;
}

void TIdHTTPResponseInfo::RedirectTo(std::string_view url) {
    SetStatus(302);
    Location = std::string(url);
}

void TIdHTTPResponseInfo::BuildHeaders() {
    EntityBuild();
    TIdHeaderList& h = HeaderLines;
    if (!Server.empty()) h.SetValue("Server", Server);
    if (!ContentType.empty()) h.SetValue("Content-Type", ContentType);
    if (!Location.empty()) h.SetValue("Location", EncodeLocation(Location));
    if (ContentLength() >= 0) h.SetValue("Content-Length", std::to_string(ContentLength()));
    if (LastModified > 0) h.SetValue("Last-Modified", DateTimeGMTToHttpStr(LastModified));
    if (!AuthenticationRealm.empty()) {
        SetStatus(401);
        h.SetValue("WWW-Authenticate", "Basic realm=\"" + AuthenticationRealm + "\"");
        if (ContentLength() == -1) {
            BodyText = DefaultPage(401, HTTPStatusText(401));
            SetContentLength(static_cast<int64_t>(BodyText.size()));
            h.SetValue("Content-Length", std::to_string(ContentLength()));
        }
    }
}

void TIdHTTPResponseInfo::SendHeader() {
    if (headerSent_) throw EIdHTTPHeaderAlreadyWritten();
    if (!PeerConnection) throw plat::ESocketError(ENOTCONN, "Not Connected");
    headerSent_ = true;
    if (ContentLength() == -1) {
        if (!BodyText.empty()) SetContentLength(static_cast<int64_t>(BodyText.size()));
        else if (bodyStream_) SetContentLength(bodyStream_->Size());
    }
    BuildHeaders();

    // Remember how the message is framed: the server keeps the connection only
    // when exactly one length was announced and nothing asked to close.
    sentLength_ = -1;
    sentClose_ = false;
    int lengths = 0;
    bool transferCoding = false;
    std::string block;
    block.reserve(256);
    block += "HTTP/1.1 ";
    AppendNumber(block, StatusCode);
    block += ' ';
    block += StatusText;
    block += "\r\n";
    for (const auto& line : HeaderLines) {
        block += line;
        block += "\r\n";
        std::string_view name = TIdHeaderList::NameOf(line);
        if (name.empty()) continue;
        if (plat::SameText(name, "Content-Length")) {
            ++lengths;
            std::string v = plat::Trim(std::string_view(line).substr(name.size() + 1));
            int64_t n = -1;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            sentLength_ = (ec == std::errc() && p == v.data() + v.size() && n >= 0) ? n : -1;
        } else if (plat::SameText(name, "Connection")) {
            if (plat::LowerCase(line).find("close", name.size() + 1) != std::string::npos) sentClose_ = true;
        } else if (plat::SameText(name, "Transfer-Encoding")) {
            transferCoding = true;
        }
    }
    if (lengths != 1 || transferCoding) sentLength_ = -1;
    for (const auto& cookie : ResponseCookies) {
        block += "Set-Cookie: ";
        block += cookie.CookieText();
        block += "\r\n";
    }
    block += "\r\n";

    plat::TcpConnection& c = *PeerConnection;
    c.OpenWriteBuffer();
    try {
        c.Write(block);
    } catch (...) {
        try {
            c.CloseWriteBuffer();
        } catch (...) {
        }
        throw;
    }
    c.CloseWriteBuffer();
    bodyStart_ = c.BytesQueued();
}

void TIdHTTPResponseInfo::SendBody() {
    if (!PeerConnection) throw plat::ESocketError(ENOTCONN, "Not Connected");
    plat::TcpConnection& c = *PeerConnection;
    // Header and a text body leave together.
    c.OpenWriteBuffer();
    try {
        if (!headerSent_) SendHeader();
        if (bodyStream_) {
            if (auto* mem = dynamic_cast<TMemoryStream*>(bodyStream_)) {
                c.Write(mem->Data());
            } else {
                bodyStream_->Seek(0);
                char chunk[32768];
                while (size_t n = bodyStream_->Read(chunk, sizeof chunk)) c.Write(std::string_view(chunk, n));
            }
        } else if (!BodyText.empty()) {
            c.Write(BodyText);
        } else if (StatusCode != 204) {
            c.Write(DefaultPage(StatusCode, StatusText) + "\r\n");
        }
    } catch (...) {
        try {
            c.CloseWriteBuffer();
        } catch (...) {
        }
        throw;
    }
    c.CloseWriteBuffer();
    BodyText.clear();
    ReleaseBodyStream();
}

}  // namespace zuvo
