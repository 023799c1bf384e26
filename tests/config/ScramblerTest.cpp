/*
 * Checks the text unscrambler against known pairs and against ScrambleForTest, an encoder built
 * here from the shared constants. Scrambled text is made of groups of four alphabet characters,
 * and each group carries three bytes, lowest 6 bits first. A shorter final group of n+1 characters
 * carries n bytes. Each byte is then unmasked with the high byte of a 16-bit running key that
 * advances from the scrambled byte, so damage in one group garbles every later byte too.
 */
#include <gtest/gtest.h>

#include <random>

#include "server/util/ScramblerConstants.h"
#include "server/util/uEncrypt.h"

using namespace zuvo;

namespace {

// The inverse of the decoder, as the editor's encoder works: mask each byte
// with the running key (updated from the scrambled byte), then pack groups of
// three bytes into four alphabet characters, first character lowest 6 bits.
std::string ScrambleForTest(std::string_view plain, std::uint16_t key = ScramblerStartKey) {
    std::string masked;
    for (char c : plain) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ (key >> 8));
        masked += static_cast<char>(b);
        // The key advances from the masked byte b, as the decoder does. The 32-bit arithmetic is
        // cut back to 16 bits, so the key wraps modulo 65536.
        key = static_cast<std::uint16_t>((std::uint32_t{key} + b) * ScramblerMultiplier + ScramblerAddend);
    }
    std::string out;
    for (size_t i = 0; i < masked.size(); i += 3) {
        const size_t n = std::min<size_t>(3, masked.size() - i);
        std::uint32_t v = 0;
        for (size_t j = 0; j < n; ++j) v |= std::uint32_t{static_cast<std::uint8_t>(masked[i + j])} << (8 * j);
        // A group of n bytes writes n+1 characters: 3 bytes give 4 characters, and 1 byte gives 2,
        // as "qa" does for "a".
        for (size_t j = 0; j <= n; ++j) out += ScramblerAlphabet[(v >> (6 * j)) & 63];
    }
    return out;
}

}  // namespace

TEST(Scrambler, KnownVectorsDecode) {
    // Computed independently of this code from the scheme and the shared constants.
    struct Case {
        std::string scrambled;
        std::string plain;
    };
    const Case cases[] = {
        {"", ""},
        {"qa", "a"},
        {"TJvdGf", "tarn"},
        {"ZoPO5a", "root"},
        {"RkkjYjQJ-t0g", "secret pw"},
        {"ghxAmca", std::string("\xE9\x80\xFF\x00\x7F", 5)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecryptText(c.scrambled, ScramblerStartKey), c.plain) << c.scrambled;
        EXPECT_EQ(ScrambleForTest(c.plain), c.scrambled) << c.scrambled;
    }
}

TEST(Scrambler, GroupBitOrderIsLowestFirst) {
    // 'f' is the alphabet's value 0, 'a' its value 1.
    EXPECT_EQ(UnpackGroup("af"), std::string(1, '\x01'));
    EXPECT_EQ(UnpackGroup("fa"), std::string(1, '\x40'));
    EXPECT_EQ(UnpackGroup("ffa"), std::string("\x00\x10", 2));
    EXPECT_EQ(UnpackGroup("fffa"), std::string("\x00\x00\x04", 3));
    // A single character holds only 6 bits, so it yields no whole byte.
    EXPECT_EQ(UnpackGroup("a"), "");
    EXPECT_EQ(UnpackGroup(""), "");
}

TEST(Scrambler, TextLengthGivesPlainLength) {
    const std::string s = "RkkjYjQJ-t0g";
    // Each full group of 4 characters gives 3 bytes, and a final group of k characters gives k-1
    // bytes. So 6 characters give 4 bytes, and 5 characters give 3 because the lone fifth
    // character is dropped.
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 5}, {8, 6}};
    for (auto [chars, bytes] : cases) {
        EXPECT_EQ(DecryptText(s.substr(0, chars)).size(), bytes) << chars;
        EXPECT_EQ(UnpackText(s.substr(0, chars)).size(), bytes) << chars;
    }
    // The dropped fifth character leaves the first three plain bytes intact.
    EXPECT_EQ(DecryptText("TJvdG"), "tar");
}

TEST(Scrambler, CharactersOutsideTheAlphabetCountAsZero) {
    // Characters that are not in the alphabet unpack as value 0, just like 'f'.
    EXPECT_EQ(UnpackText("!~ \xC3"), UnpackText("ffff"));
    EXPECT_EQ(DecryptText("\"\"\"\"\"\""), DecryptText("ffffff"));
}

TEST(Scrambler, KeyFollowsScrambledBytes) {
    const std::string plain = "password1234";
    std::string s = ScrambleForTest(plain);
    // A changed character in the first group alters its scrambled bytes, and through the running
    // key it also alters every byte after them.
    s[1] = s[1] == 'a' ? 'S' : 'a';  // damage the first group
    const std::string damaged = DecryptText(s);
    ASSERT_EQ(damaged.size(), plain.size());
    EXPECT_NE(damaged.substr(0, 3), plain.substr(0, 3));
    EXPECT_NE(damaged.substr(3), plain.substr(3));
}

TEST(Scrambler, RoundTripsEveryLengthAndByte) {
    // The fixed seed makes the random bytes the same on every run. Lengths 0 to 300 cover every
    // size of final group, and the keys 0 and 0xFFFF test the edges of the key range.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t len = 0; len <= 300; ++len) {
        std::string plain;
        for (size_t i = 0; i < len; ++i) plain += static_cast<char>(byte(rng));
        for (std::uint16_t key : {ScramblerStartKey, std::uint16_t{0}, std::uint16_t{0xFFFF}}) {
            const std::string s = ScrambleForTest(plain, key);
            for (char c : s) ASSERT_NE(ScramblerAlphabet.find(c), std::string_view::npos);
            ASSERT_EQ(DecryptText(s, key), plain) << "length " << len;
        }
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(DecryptText(ScrambleForTest(all)), all);
}
