/*
 * Converts between UTF-8 and a single-byte code page, and checks whether bytes are well-formed
 * UTF-8. In that code page, bytes 0x80 to 0x9F map through the High table and every other byte
 * maps to the code point of the same number. NextUtf8 is the one decoder behind both IsUtf8 and
 * Utf8ToCp1252, and AppendUtf8 does the encoding for Cp1252ToUtf8. The byte-to-UTF-8 direction
 * cannot fail. The reverse gives nothing when the text is malformed or holds a character with no
 * byte.
 */
#include "platform/CodePage.h"

#include <cstdint>

namespace plat {

namespace {

// Characters of the bytes 0x80 to 0x9F; the others are the bytes' own numbers.
constexpr char32_t High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Encodes only one to three bytes, which covers every value it is given here: all table entries
// and byte values lie below 0x10000. For example, 0xE9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character at `i`, advancing it; none for a malformed sequence.
std::optional<char32_t> NextUtf8(std::string_view s, size_t& i) {
    // The caller must keep `i` below `s.size()`, because the lead byte is read unchecked.
    const auto b = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = b(i);
    size_t len;
    char32_t c;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b(i + k) & 0x3F);
    }
    static constexpr char32_t Least[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, values above 0x10FFFF and surrogate halves. For example, E0 80 80
    // decodes to 0, which is below 0x800, so it is rejected. `i` advances only when the character
    // is accepted.
    if (c < Least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += len;
    return c;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();)
        if (!NextUtf8(bytes, i)) return false;
    return true;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto b = static_cast<std::uint8_t>(ch);
        // 0x41 stays "A", and 0xA0 to 0xFF become the same code point in two UTF-8 bytes. Only
        // 0x80 to 0x9F go through the table.
        AppendUtf8(out, b >= 0x80 && b < 0xA0 ? High[b - 0x80] : char32_t{b});
    }
    return out;
}

std::optional<std::string> Utf8ToCp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const std::optional<char32_t> c = NextUtf8(text, i);
        if (!c) return std::nullopt;
        if (*c < 0x80 || (*c >= 0xA0 && *c <= 0xFF)) {
            out += static_cast<char>(*c);
            continue;
        }
        // Searches all 32 table entries in order; a character found in none of them fails the
        // whole conversion.
        size_t k = 0;
        while (k < 32 && High[k] != *c) ++k;
        if (k == 32) return std::nullopt;
        out += static_cast<char>(0x80 + k);
    }
    return out;
}

}  // namespace plat
