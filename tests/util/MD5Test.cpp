/*
 * Checks zuvo's MD5 functions against fixed digests: the one-call MD5Hex and DigestOfText, and the
 * incremental DigestStart, DigestAdd and DigestFinish. The incremental result must equal the
 * one-call digest however the input is cut, and after DigestFinish the state serves a new
 * computation without another start. DigestToHex writes each byte as two lower-case digits, high
 * half first.
 */
#include "server/util/uMD5.h"

#include <gtest/gtest.h>

namespace {

// Bytes (i*7+3) mod 256: every byte value shows up, zero bytes included.
std::string Pattern(size_t n) {
    std::string s;
    // Because 7 shares no factor with 256, any 256 consecutive bytes hold each value once; for
    // example, i = 36 gives 255 and i = 37 gives 262 mod 256 = 6.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 7 + 3) % 256);
    return s;
}

}  // namespace

TEST(MD5, TestSuiteOfTheStandard) {
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(zuvo::MD5Hex(c.text), c.hex) << '"' << c.text << '"';
}

// MD5 needs at least 9 bytes of padding and length after the data in a 64-byte block, so 55 bytes
// is the longest input that fits one block and 56 needs two; 63, 64 and 65 bracket the block size.
TEST(MD5, PaddingBoundariesAndAllByteValues) {
    struct Case {
        size_t length;
        const char* hex;
    } cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"}, {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {63, "a62f6d59e837867693f042f5b8f5a236"}, {64, "7160b8fb5e9e4023d549c3971fbaeead"},
        {65, "70bd662e7aefbda85a0f7244167b7897"}, {1000, "10046f077f2082ac19676b8079f1cb1a"},
    };
    for (const Case& c : cases) EXPECT_EQ(zuvo::MD5Hex(Pattern(c.length)), c.hex) << c.length << " bytes";
}

TEST(MD5, PiecesGiveTheSameDigestAsTheWhole) {
    const std::string text = Pattern(1000);
    const zuvo::TDigest whole = zuvo::DigestOfText(text);
    // Piece sizes below, at and above the 64-byte block, plus 999, exercise the buffering of
    // partial blocks.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 999u}) {
        zuvo::TDigestState s;
        zuvo::DigestStart(s);
        for (size_t at = 0; at < text.size(); at += piece)
            zuvo::DigestAdd(s, text.data() + at, std::min(piece, text.size() - at));
        EXPECT_EQ(zuvo::DigestFinish(s), whole) << "pieces of " << piece;
    }
}

TEST(MD5, StateStartsAfreshAfterFinish) {
    zuvo::TDigestState s;
    zuvo::DigestStart(s);
    zuvo::DigestAdd(s, "abc", 3);
    EXPECT_EQ(zuvo::DigestToHex(zuvo::DigestFinish(s)), "900150983cd24fb0d6963f7d28e17f72");
    zuvo::DigestAdd(s, "a", 1);  // a new computation, nothing of "abc" left
    EXPECT_EQ(zuvo::DigestToHex(zuvo::DigestFinish(s)), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(MD5, HexIsLowerCaseHighHalfFirst) {
    zuvo::TDigest d{};
    d[0] = 0xAB;
    d[15] = 0x0F;
    // 0xAB becomes "ab" and 0x0F becomes "0f", so every byte takes two digits.
    EXPECT_EQ(zuvo::DigestToHex(d), "ab00000000000000000000000000000f");
}
