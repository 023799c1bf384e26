/*
 * Decodes scrambled text in two passes: UnpackText turns groups of four characters into bytes
 * through the Inverse table, then UnmaskText removes the running-key mask. DecryptText chains the
 * two.
 */
#include "server/util/uEncrypt.h"

#include <array>

namespace zuvo {

namespace {

// Inverse of the alphabet: the 6-bit value of every character code, 0 for the rest.
constexpr std::array<std::uint8_t, 256> MakeInverse() {
    std::array<std::uint8_t, 256> inv{};
    for (size_t p = 0; p < ScramblerAlphabet.size(); ++p)
        inv[static_cast<unsigned char>(ScramblerAlphabet[p])] = static_cast<std::uint8_t>(p);
    return inv;
}
constexpr std::array<std::uint8_t, 256> Inverse = MakeInverse();

}  // namespace

std::string UnpackGroup(std::string_view group) {
    const size_t n = group.size() < 4 ? group.size() : 4;
    if (n < 2) return {};
    std::uint32_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value |= static_cast<std::uint32_t>(Inverse[static_cast<unsigned char>(group[i])]) << (6 * i);
    std::string out;
    for (size_t i = 0; i + 1 < n; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string UnpackText(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    for (size_t pos = 0; pos < text.size(); pos += 4) out += UnpackGroup(text.substr(pos, 4));
    return out;
}

std::string UnmaskText(std::string_view bytes, std::uint16_t startKey) {
    std::string out;
    out.reserve(bytes.size());
    std::uint16_t key = startKey;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        // Each byte is XORed with the key's high byte. The key then advances on the scrambled byte
        // b, so a byte's mask depends only on the scrambled bytes before it.
        out += static_cast<char>(b ^ (key >> 8));
        // Unsigned 32-bit arithmetic: the product would overflow a promoted int.
        key = static_cast<std::uint16_t>((std::uint32_t{key} + b) * ScramblerMultiplier + ScramblerAddend);
    }
    return out;
}

std::string DecryptText(std::string_view text, std::uint16_t startKey) {
    return UnmaskText(UnpackText(text), startKey);
}

}  // namespace zuvo
