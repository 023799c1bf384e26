/*
 * Converts between bytes and base64 text. EncodeBase64 maps each three bytes to four alphabet
 * characters and closes a short last group with "=". DecodeBase64Into checks a text and decodes it
 * into a caller's buffer: first with the SSSE3 routine, sixteen characters per step, where the
 * processor has it; then four characters at a time; then the last two or three. DecodeBase64 sizes
 * a string with DecodedBase64Capacity, decodes into it and cuts it to the bytes written.
 */
#include "scriptcrypt/uBase64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Set only on x86 builds; whether the running processor has SSSE3 is still checked at run time
// before DecodeSSSE3 is called.
#define ZUVO_BASE64_SSSE3 1
#endif

namespace scriptcrypt {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each character to its value and every byte outside the alphabet, "=" included, to -1, so
// that one sign test catches any invalid character.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto DecodeTable = MakeDecodeTable();

#ifdef ZUVO_BASE64_SSSE3
// Sixteen characters to twelve bytes at a time (every page decodes each script it
// includes): the character's high nibble selects its valid range and the offset to
// its value. Writes 16 bytes per step; stops 8 characters before the end of
// `body`, so the 4 extra bytes stay inside the room the whole text decodes to.
// Gives the characters used, or npos at an invalid character.
__attribute__((target("ssse3"))) size_t DecodeSSSE3(std::string_view body, char*& o) {
    const __m128i lowerBound = _mm_setr_epi8(1, 1, 0x2b, 0x30, 0x41, 0x50, 0x61, 0x70, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i upperBound = _mm_setr_epi8(0, 0, 0x2b, 0x39, 0x4f, 0x5a, 0x6f, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i shifts = _mm_setr_epi8(0, 0, 0x13, 0x04, -0x41, -0x41, -0x47, -0x47, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i slash = _mm_set1_epi8(0x2f);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    // With 40 characters the loop runs at 0 and 16 (16 + 24 = 40), stops at 32 and leaves the last
    // 8 characters to the scalar loops.
    for (; i + 24 <= body.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body.data() + i));
        const __m128i nibble = _mm_and_si128(_mm_srli_epi32(v, 4), _mm_set1_epi8(0x0f));
        const __m128i isSlash = _mm_cmpeq_epi8(v, slash);
        const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_shuffle_epi8(lowerBound, nibble)),
                                             _mm_cmpgt_epi8(v, _mm_shuffle_epi8(upperBound, nibble)));
        // Any lane outside its range, the slash apart, makes the whole text invalid.
        if (_mm_movemask_epi8(_mm_andnot_si128(isSlash, outside)) != 0) return std::string_view::npos;
        // "/" shares its nibble with "+" and is three below what that offset gives.
        const __m128i values = _mm_add_epi8(_mm_add_epi8(v, _mm_shuffle_epi8(shifts, nibble)),
                                            _mm_and_si128(isSlash, _mm_set1_epi8(-3)));
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        // Sixteen bytes are stored but only twelve count; the next step or the scalar loops write
        // over the other four.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(words, order));
        o += 12;
    }
    return i;
}
#endif

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += Alphabet[(v >> 6) & 63];
        out += Alphabet[v & 63];
    }
    // A short last group: "Ma" gives "TWE=", and a single byte gives two characters and "==".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out += Alphabet[(v >> 18) & 63];
        out += Alphabet[(v >> 12) & 63];
        out += rest == 2 ? Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::size_t> DecodeBase64Into(std::string_view text, char* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two closing "=" are taken off. A third one, or one inside the text, stays in the
    // body and fails there as an invalid character.
    size_t fill = 0;
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
    const std::string_view body = text.substr(0, text.size() - fill);
    char* o = out;
    const auto value = [](char c) { return DecodeTable[static_cast<unsigned char>(c)]; };
    // Whole groups of four characters, then the last two or three.
    size_t i = 0;
#ifdef ZUVO_BASE64_SSSE3
    // Asked once, at the first call; the static is initialised only once even across threads.
    static const bool hasSSSE3 = __builtin_cpu_supports("ssse3");
    if (hasSSSE3) {
        i = DecodeSSSE3(body, o);
        if (i == std::string_view::npos) return std::nullopt;
    }
#endif
    for (; i + 4 <= body.size(); i += 4) {
        const int a = value(body[i]), b = value(body[i + 1]), c = value(body[i + 2]), d = value(body[i + 3]);
        if ((a | b | c | d) < 0) return std::nullopt;  // also a "=" that does not close the text
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
    // Handles the last two or three characters: "TWE" writes 'M' once 12 bits are in and 'a' at 18
    // bits; the 2 bits left over are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    for (; i < body.size(); ++i) {
        const int v = value(body[i]);
        if (v < 0) return std::nullopt;
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The count written can be less than the room: "TWE=" writes 2 of its 3 bytes.
    return static_cast<size_t>(o - out);
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string out(DecodedBase64Capacity(text.size()), '\0');
    const auto n = DecodeBase64Into(text, out.data());
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

}  // namespace scriptcrypt
