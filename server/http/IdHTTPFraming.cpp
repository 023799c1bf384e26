#include "server/http/IdHTTPFraming.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/StrUtils.h"

namespace zuvo {

namespace {

// Longest chunk-size line (size and extensions).
constexpr size_t kMaxChunkLine = 4096;
// Decimal digits that always fit a signed 64-bit number.
constexpr size_t kMaxLengthDigits = 18;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A cheap first look: could the name be Content-Length or Transfer-Encoding,
// with or without blanks around it?
bool MayBeFramingName(std::string_view name) {
    const char c = name.front();
    return c == 'c' || c == 'C' || c == 't' || c == 'T' || IsBlank(c) || IsBlank(name.back());
}

// The elements of a comma list, blanks and tabs around each removed.
std::vector<std::string_view> Elements(std::string_view value) {
    std::vector<std::string_view> out;
    size_t b = 0;
    for (;;) {
        size_t e = value.find(',', b);
        std::string_view el = value.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
        while (!el.empty() && IsBlank(el.front())) el.remove_prefix(1);
        while (!el.empty() && IsBlank(el.back())) el.remove_suffix(1);
        out.push_back(el);
        if (e == std::string_view::npos) return out;
        b = e + 1;
    }
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

TRequestFraming Refuse(int status) {
    TRequestFraming f;
    f.Refusal = status;
    f.CloseAfter = true;
    return f;
}

}  // namespace

TRequestFraming RequestFramingOf(const TIdHeaderList& lines, std::string_view, std::string_view version,
                                 int64_t maxBody) {
    // One pass over the lines: most requests have neither header. A framing
    // header whose name or value is not written exactly would be read one way
    // here and another way by a proxy in front.
    std::vector<std::string_view> lengths, codings;
    const std::vector<std::string>& all = lines.Lines();
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        // A CR or NUL inside a line could end it for another reader (a bare LF
        // already ended it here).
        if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos) return Refuse(400);
        std::string_view name = TIdHeaderList::NameOf(line);
        if (name.empty() || !MayBeFramingName(name)) continue;
        if (IsBlank(name.front()) || IsBlank(name.back())) {
            while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
            while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
            if (plat::SameText(name, "Content-Length") || plat::SameText(name, "Transfer-Encoding")) return Refuse(400);
            continue;
        }
        const bool isLength = plat::SameText(name, "Content-Length");
        if (!isLength && !plat::SameText(name, "Transfer-Encoding")) continue;
        // Only blanks and tabs may surround the value; a folded value, or any
        // other control character, is refused rather than stripped.
        if (i + 1 < all.size() && !all[i + 1].empty() && IsBlank(all[i + 1].front())) return Refuse(400);
        std::string_view value = std::string_view(line).substr(name.size() + 1);
        while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
        while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
        for (char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Refuse(400);
        (isLength ? lengths : codings).push_back(value);
    }
    // Neither header: no body, whatever the method.
    if (lengths.empty() && codings.empty()) return TRequestFraming{};

    if (!codings.empty()) {
        if (!lengths.empty()) return Refuse(400);
        std::vector<std::string> list;
        for (std::string_view value : codings)
            for (std::string_view el : Elements(value))
                if (!el.empty()) list.push_back(plat::LowerCase(el));
        if (list.empty()) return Refuse(400);
        if (list.size() != 1 || list[0] != "chunked") return Refuse(501);
        TRequestFraming f;
        f.Kind = TBodyFraming::Chunked;
        f.CloseAfter = version != "HTTP/1.1";
        return f;
    }

    // Content-Length alone: every value the same plain decimal number.
    std::string_view value;  // without leading zeros
    bool first = true;
    for (std::string_view line : lengths) {
        for (std::string_view el : Elements(line)) {
            if (!AllDigits(el)) return Refuse(400);
            while (el.size() > 1 && el.front() == '0') el.remove_prefix(1);
            if (!first && el != value) return Refuse(400);
            value = el;
            first = false;
        }
    }
    if (value.size() > kMaxLengthDigits) return Refuse(413);
    int64_t n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    if (n > maxBody) return Refuse(413);
    TRequestFraming f;
    f.Kind = TBodyFraming::Length;
    f.Length = n;
    return f;
}

bool ClientAsksToClose(std::string_view version, const TIdHeaderList& lines) {
    if (lines.IndexOfName("Connection") < 0) return version != "HTTP/1.1";
    std::vector<std::string> values;
    lines.Extract("Connection", values);
    bool keepAlive = false;
    for (const std::string& value : values) {
        for (std::string_view token : Elements(value)) {
            if (plat::SameText(token, "close")) return true;
            if (plat::SameText(token, "keep-alive")) keepAlive = true;
        }
    }
    return version != "HTTP/1.1" && !keepAlive;
}

bool StatusForbidsBody(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

int64_t ChunkSizeOf(std::string_view line) {
    size_t i = 0;
    size_t significant = 0;
    int64_t size = 0;
    while (i < line.size() && HexDigit(line[i]) >= 0) {
        if (significant > 0 || line[i] != '0') ++significant;
        if (significant <= 15) size = size * 16 + HexDigit(line[i]);
        ++i;
    }
    if (i == 0) return -1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return -1;
    // Extensions hold no control character but the tab: a CR there would end
    // the line for another reader.
    for (; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return -1;
    }
    return significant > 15 ? INT64_MAX : size;
}

size_t TChunkedDecoder::Feed(std::string_view in, const std::function<void(const char*, size_t)>& sink) {
    size_t pos = 0;
    while (pos < in.size() && state_ == State::More) {
        if (step_ == Step::Data) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(in.size() - pos)));
            sink(in.data() + pos, n);
            pos += n;
            left_ -= static_cast<int64_t>(n);
            length_ += static_cast<int64_t>(n);
            if (left_ == 0) step_ = Step::DataEnd;
            continue;
        }
        // The other steps read lines (LF ends one, a CR before it is dropped).
        const size_t nl = in.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? in.size() : nl;
        line_.append(in.substr(pos, end - pos));
        pos = end;
        if (line_.size() > (step_ == Step::Trailer ? trailerLimit_ : kMaxChunkLine) + 1) {
            state_ = State::Malformed;
            break;
        }
        if (nl == std::string_view::npos) break;
        ++pos;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        switch (step_) {
        case Step::Size: {
            const int64_t size = ChunkSizeOf(line_);
            if (size < 0) state_ = State::Malformed;
            else if (size == 0) step_ = Step::Trailer;
            else if (size > limit_ - length_) state_ = State::TooLarge;
            else {
                left_ = size;
                step_ = Step::Data;
            }
            break;
        }
        case Step::DataEnd:
            if (!line_.empty()) state_ = State::Malformed;
            else step_ = Step::Size;
            break;
        case Step::Trailer:
            // Trailer fields: dropped.
            trailerBytes_ += line_.size() + 1;
            if (line_.empty()) state_ = State::Done;
            else if (trailerBytes_ > trailerLimit_) state_ = State::Malformed;
            break;
        case Step::Data:
            break;
        }
        line_.clear();
    }
    return pos;
}

TChunkedResult ReadChunkedBody(plat::TcpConnection& conn, const std::function<void(const char*, size_t)>& sink,
                               int64_t limit, int64_t& length,
                               const std::function<void(int64_t taken)>& beforeWait) {
    TChunkedDecoder decoder(limit);
    int64_t taken = 0;
    for (;;) {
        const size_t n = decoder.Feed(conn.Buffered(), sink);
        conn.DropBuffered(0, n);
        taken += static_cast<int64_t>(n);
        length = decoder.Length();
        switch (decoder.Result()) {
        case TChunkedDecoder::State::More: break;
        case TChunkedDecoder::State::Done: return TChunkedResult::Ok;
        case TChunkedDecoder::State::TooLarge: return TChunkedResult::TooLarge;
        case TChunkedDecoder::State::Malformed: return TChunkedResult::Malformed;
        }
        if (beforeWait) beforeWait(taken);
        conn.ReadMore();
    }
}

}  // namespace zuvo
