/*
 * Scrambles text for the settings file in two steps. MaskText XORs each byte with a running key,
 * then PackText turns the masked bytes into alphabet characters of 6 bits each.
 */
#include "editor/uEncrypt.h"

namespace editor {

std::string MaskText(std::string_view text, std::uint16_t startKey) {
    std::string out;
    out.reserve(text.size());
    std::uint16_t key = startKey;
    for (char c : text) {
        // The key's high byte masks the byte, and the masked byte, not the input, feeds the next
        // key.
        const auto scrambled = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ (key >> 8));
        out += static_cast<char>(scrambled);
        // Unsigned 32-bit arithmetic: the product would overflow a promoted int.
        key = static_cast<std::uint16_t>((std::uint32_t{key} + scrambled) * zuvo::ScramblerMultiplier +
                                         zuvo::ScramblerAddend);
    }
    return out;
}

std::string PackGroup(std::string_view group) {
    const size_t n = group.size() < 3 ? group.size() : 3;
    if (n == 0) return {};
    std::uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(group[i])} << (8 * i);
    std::string out;
    // n bytes give n + 1 characters. Example: bytes 0x41 0x42 make v = 0x4241, which gives
    // alphabet indexes 1, 9 and 4.
    for (size_t i = 0; i <= n; ++i) out += zuvo::ScramblerAlphabet[(v >> (6 * i)) & 63];
    return out;
}

std::string PackText(std::string_view bytes) {
    std::string out;
    // Upper bound: 4 characters for each started group of 3 bytes.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t pos = 0; pos < bytes.size(); pos += 3) out += PackGroup(bytes.substr(pos, 3));
    return out;
}

std::string EncryptText(std::string_view text, std::uint16_t startKey) { return PackText(MaskText(text, startKey)); }

}  // namespace editor
