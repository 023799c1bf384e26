#include <gtest/gtest.h>

#include <random>
#include <string>

#include "editor/uEncrypt.h"
#include "server/util/uEncrypt.h"

using editor::EncryptText;
using editor::MaskText;
using editor::PackText;

namespace {
std::string RandomBytes(std::mt19937& gen, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(byte(gen));
    return s;
}
}  // namespace

// Worked out by hand from the masking and packing rules: the first byte is
// XORed with the start key's high byte 0x3A, the key then follows the scrambled
// bytes, and each group's lowest 6 bits come first.
TEST(Scrambler, KnownAnswers) {
    EXPECT_EQ(EncryptText(""), "");
    EXPECT_EQ(EncryptText(std::string(1, '\0')), "jf");
    EXPECT_EQ(EncryptText(std::string("\0\0\xFF", 3)), "jfyM");
    EXPECT_EQ(MaskText(std::string("\0\0\xFF", 3)), std::string("\x3A\x70\xB0", 3));
}

TEST(Scrambler, OutputLengthFollowsInputLength) {
    const struct {
        size_t in, out;
    } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {6, 8}, {7, 10}};
    for (const auto& c : cases) EXPECT_EQ(EncryptText(std::string(c.in, 'a')).size(), c.out) << c.in;
}

TEST(Scrambler, RoundTripsThroughTheServersDecoder) {
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> key(0, 65535);
    // Every length up to a few groups, with random bytes (0 and 255 among them) and keys.
    for (size_t n = 0; n < 64; ++n)
        for (int rep = 0; rep < 20; ++rep) {
            const std::string text = RandomBytes(gen, n);
            const auto k = static_cast<std::uint16_t>(key(gen));
            ASSERT_EQ(zuvo::DecryptText(EncryptText(text, k), k), text) << "n=" << n << " key=" << k;
        }
    // Every byte value, and the longest text the byte counter allows.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(zuvo::DecryptText(EncryptText(all)), all);
    const std::string longest = RandomBytes(gen, 65535);
    EXPECT_EQ(zuvo::DecryptText(EncryptText(longest, 0xFFFF), 0xFFFF), longest);
    // The settings model's own pair of calls.
    EXPECT_EQ(zuvo::DecryptText(EncryptText("tarn", zuvo::ScramblerStartKey), zuvo::ScramblerStartKey), "tarn");
}

TEST(Scrambler, OutputUsesOnlyTheAlphabet) {
    std::mt19937 gen(7);
    const std::string out = EncryptText(RandomBytes(gen, 3000));
    for (char c : out) ASSERT_NE(zuvo::ScramblerAlphabet.find(c), std::string_view::npos) << int(c);
}

TEST(Scrambler, ChangedByteChangesItselfAndEverythingAfter) {
    std::mt19937 gen(99);
    const std::string a = RandomBytes(gen, 40);
    std::string b = a;
    b[17] = static_cast<char>(b[17] ^ 0x01);
    const std::string ma = MaskText(a), mb = MaskText(b);
    EXPECT_EQ(ma.substr(0, 17), mb.substr(0, 17));
    // A key collision could leave a later byte alike by chance; with these fixed
    // inputs every byte from the changed one on differs.
    for (size_t i = 17; i < ma.size(); ++i) EXPECT_NE(ma[i], mb[i]) << i;
    EXPECT_EQ(PackText(ma).substr(0, 20), PackText(mb).substr(0, 20));
}
