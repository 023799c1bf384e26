#include "scriptcrypt/uBase64.h"

#include <array>
#include <cstdint>

namespace scriptcrypt {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr auto DecodeTable = MakeDecodeTable();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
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
    size_t fill = 0;
    while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
    const std::string_view body = text.substr(0, text.size() - fill);
    char* o = out;
    const auto value = [](char c) { return DecodeTable[static_cast<unsigned char>(c)]; };
    // Whole groups of four characters, then the last two or three.
    size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
        const int a = value(body[i]), b = value(body[i + 1]), c = value(body[i + 2]), d = value(body[i + 3]);
        if ((a | b | c | d) < 0) return std::nullopt;  // also a "=" that does not close the text
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        *o++ = static_cast<char>(v >> 16);
        *o++ = static_cast<char>(v >> 8);
        *o++ = static_cast<char>(v);
    }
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
