/*
 * Implements the byte-string helpers declared in StrUtils.h: ASCII trimming and case mapping,
 * case-blind replacement, a quote-aware list splitter that SplitBarList builds on, integer parsing
 * in decimal and hex forms, slash-based path pieces, base64 decoding and line splitting. Each
 * function reads a string_view and returns new strings, keeping no state between calls.
 * TryStrToInt calls itself once to read "$" text as its "0x" form. DecodeBase64 throws
 * EConvertError on bad text, while TryStrToInt gives no value instead.
 */
#include "platform/StrUtils.h"

#include <cstdint>

#include "platform/Exceptions.h"

#include <climits>

namespace plat {

namespace {
// The unsigned cast keeps bytes above 127, which are negative as char, from counting as blanks,
// matching TrimmedView in the header.
bool IsBlankOrCtl(char c) { return static_cast<unsigned char>(c) <= 0x20; }
// Only 'a' to 'z' move, by the 32 that separates ASCII cases; every other byte, including those
// above 127, passes unchanged.
char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char Low(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string Trim(std::string_view s) { return std::string(TrimmedView(s)); }

std::string TrimLeft(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && IsBlankOrCtl(s[b])) ++b;
    return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && IsBlankOrCtl(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string UpperCase(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Up(c);
    return r;
}

std::string LowerCase(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = Low(c);
    return r;
}

std::string ReplaceTextAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty `from` would match at every position without advancing, so the input comes back as
    // it is.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // Matching runs left to right and never rescans replaced text: "aaa" with `from` "aa" and
        // `to` "b" gives "ba".
        if (i + from.size() <= s.size() && SameText(s.substr(i, from.size()), from)) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

size_t ExtractStrings(std::string_view separators, std::string_view whitespace,
                      std::string_view content, std::vector<std::string>& out) {
    // isSep is only consulted outside quotes, so CR and LF inside a quoted stretch do not end the
    // item.
    auto isSep = [&](char c) { return c == '\r' || c == '\n' || separators.find(c) != std::string_view::npos; };
    auto isWhite = [&](char c) { return c == '\r' || c == '\n' || whitespace.find(c) != std::string_view::npos; };
    size_t added = 0;
    size_t i = 0;
    const size_t n = content.size();
    while (i < n) {
        while (i < n && isWhite(content[i])) ++i;
        size_t head = i;
        // Holds the kind of quote that is open, or 0; an unclosed quote runs to the end of
        // `content`, separators included.
        char quote = 0;
        while (i < n) {
            char c = content[i];
            if (c == '\'' || c == '"') {
                if (quote == c) quote = 0;
                else if (quote == 0) quote = c;
            } else if (quote == 0 && isSep(c)) {
                break;
            }
            ++i;
        }
        // An item that is empty or only whitespace before its separator leaves i at head and is
        // dropped.
        if (i > head) {
            out.emplace_back(content.substr(head, i - head));
            ++added;
        }
        // One separator is skipped per item, so "a||b" gives "a", an empty item that is dropped,
        // then "b".
        if (i < n) ++i;  // skip the separator
    }
    return added;
}

std::vector<std::string> SplitBarList(std::string_view content) {
    std::vector<std::string> out;
    ExtractStrings("|", " ", content, out);
    return out;
}

std::optional<int> TryStrToInt(std::string_view s) {
    // The size test sends a bare "0x" to the decimal path, where the 'x' fails it.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        if (s.empty() || s.size() > 8) return std::nullopt;
        unsigned v = 0;
        for (char c : s) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return std::nullopt;
            v = v * 16 + static_cast<unsigned>(d);
        }
        // The 32-bit pattern becomes an int, so "0xFFFFFFFF" gives -1.
        return static_cast<int>(v);
    }
    // A lone "$" becomes "0x", which has only two characters and so fails on the decimal path.
    if (!s.empty() && s[0] == '$') return TryStrToInt(std::string("0x") + std::string(s.substr(1)));
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    if (i >= s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // Allowing INT_MAX + 1 lets "-2147483648" through before negation; stopping here keeps
        // long digit runs from overflowing long long.
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return std::nullopt;
    return static_cast<int>(v);
}

int StrToIntDef(std::string_view s, int fallback) {
    auto v = TryStrToInt(s);
    return v ? *v : fallback;
}

std::string IncludeTrailingPathDelimiter(std::string_view p) {
    std::string r(p);
    // An empty path becomes "/".
    if (r.empty() || r.back() != PathDelim) r += PathDelim;
    return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view p) {
    std::string r(p);
    // The size test keeps a root "/" from becoming empty.
    if (r.size() > 1 && r.back() == PathDelim) r.pop_back();
    return r;
}

std::string ToNativePath(std::string_view p) {
    std::string r(p);
    for (char& c : r)
        if (c == '\\') c = '/';
    return r;
}

std::string ExtractFilePath(std::string_view p) {
    size_t pos = p.find_last_of('/');
    return pos == std::string_view::npos ? std::string() : std::string(p.substr(0, pos + 1));
}

std::string ExtractFileName(std::string_view p) {
    size_t pos = p.find_last_of('/');
    return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

std::string ExtractFileExt(std::string_view p) {
    const size_t slash = p.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // The dot is looked for only in the name part, so "dir.d/file" gives "" and ".profile" gives
    // ".profile".
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string DecodeBase64(std::string_view s) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    // Once padding is gone, a length of 4k+1 leaves a lone character with only 6 bits, not enough
    // for a byte.
    if (s.size() % 4 == 1) throw EConvertError("Invalid base64 text.");
    std::string out;
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = value(c);
        if (v < 0) throw EConvertError("Invalid base64 text.");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Higher bits in acc were already emitted, so shifting by `bits` and masking takes
            // just the next byte: "TWE" holds 18 bits, gives two bytes and leaves 2 bits unused.
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF counts as one end, so "a\r\nb" gives "a" and "b", while "a\r\rb" gives "a", ""
            // and "b".
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // A final line end has already set start to the size, so no empty last line is added.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

}  // namespace plat
