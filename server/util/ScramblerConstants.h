#pragma once
// Constants of the credential scrambler, shared by the decoder (server and
// editor, when a settings file is read) and the encoder (editor, when it
// saves). Changing any of them makes every scrambled value already written
// unreadable, so they never change.
#include <cstdint>
#include <string_view>

namespace zuvo {

// Character at position p stands for the 6-bit value p. Printable, distinct,
// and free of every character that the settings file treats specially
// (blank, quotes, CR, LF, ";", "#", "[", "]", "=", "|") and of "\".
inline constexpr std::string_view ScramblerAlphabet =
    "faSU4A-yZR2YOkTHz8IgdDePusWqV6bwXoF0KCrlB5vnMQ37cJ_iE1LxtmjN9pGh";

// Running key before the first byte; the settings reader passes it to DecryptText.
inline constexpr std::uint16_t ScramblerStartKey = 0x3A71;
// The key after a byte b is (key + b) * ScramblerMultiplier + ScramblerAddend, modulo 65536.
inline constexpr std::uint16_t ScramblerMultiplier = 0x9E37;
inline constexpr std::uint16_t ScramblerAddend = 0x4C1D;

namespace scrambler_detail {
constexpr bool AlphabetIsValid() {
    if (ScramblerAlphabet.size() != 64) return false;
    constexpr std::string_view forbidden = " \"'\r\n;#[]=|\\";
    for (size_t i = 0; i < ScramblerAlphabet.size(); ++i) {
        char c = ScramblerAlphabet[i];
        if (c <= ' ' || c > '~') return false;
        if (forbidden.find(c) != std::string_view::npos) return false;
        for (size_t j = i + 1; j < ScramblerAlphabet.size(); ++j)
            if (ScramblerAlphabet[j] == c) return false;
    }
    return true;
}
}  // namespace scrambler_detail
static_assert(scrambler_detail::AlphabetIsValid(), "scrambler alphabet must be 64 distinct safe printable characters");

}  // namespace zuvo
