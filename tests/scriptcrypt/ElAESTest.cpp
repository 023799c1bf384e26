// The cipher against FIPS-197's vectors and against OpenSSL on random buffers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <sstream>

#include "scriptcrypt/ElAES.h"
#include "scriptcrypt/uAES.h"

using namespace scriptcrypt;

namespace {

// Reads N bytes from the first 2N hex digits, two at a time.
template <size_t N>
std::array<std::uint8_t, N> FromHex(const char* hex) {
    std::array<std::uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

// Reference AES-128-ECB from OpenSSL with padding switched off, so the output is as long as the
// input for whole blocks. The extra 16 bytes are room for the Final call, and the string is then
// cut to n1 + n2.
std::string OpenSSLEcb(const std::string& data, const TAESKey128& key, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    // One byte per draw, the low 8 bits. The fixed seeds make every run use the same data.
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

}  // namespace

TEST(ElAES, Fips197Vectors) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        // Appendix C.1
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // Appendix B
        {"2b3f4c92420bce57e3989dce43c2c7c5", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& c : cases) {
        const auto key = FromHex<16>(c.key);
        const auto plain = FromHex<16>(c.plain);
        const auto cipher = FromHex<16>(c.cipher);
        // Known-answer check: the forward schedule encrypts, and the separate decryption schedule
        // must bring the block back.
        EXPECT_EQ(AESEncryptBlock(plain, AESKeySchedule(key)), cipher) << c.key;
        EXPECT_EQ(AESDecryptBlock(cipher, AESDecryptSchedule(key)), plain) << c.key;
    }
}

TEST(ElAES, KeyExpansionMatchesAppendixA1) {
    // For a 128-bit key the schedule has 44 words, four per round key for rounds 0 to 10. rk[4] is
    // the first word of round key 1, and rk[43] is the last word of round key 10.
    const auto rk = AESKeySchedule(FromHex<16>("2b3f4c92420bce57e3989dce43c2c7c5"));
    EXPECT_EQ(rk[0], 0x2b7e1516u);
    EXPECT_EQ(rk[4], 0xa0fafe17u);
    EXPECT_EQ(rk[23], 0x11f915bcu);
    EXPECT_EQ(rk[43], 0xb6630ca6u);

    // The inverse schedule keeps the first and last round keys as they are.
    auto inv = rk;
    AESInvertSchedule(inv);
    EXPECT_EQ(inv[3], rk[3]);
    EXPECT_EQ(inv[40], rk[40]);
    // A middle round key differs after inversion, so AESInvertSchedule transforms those words and
    // does not merely reorder them.
    EXPECT_NE(inv[4], rk[4]);
}

TEST(ElAES, RandomBlocksAgreeWithOpenSSL) {
    std::mt19937 rng(1234);
    // 200 trials, each with a random key and 1 to 8 whole blocks. A count of 0 takes the whole
    // stream, the output must equal OpenSSL's unpadded ECB, and decrypting must give the data
    // back.
    for (int i = 0; i < 200; ++i) {
        TAESKey128 key;
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        const std::string data = RandomBytes(rng, 16 * (1 + rng() % 8));
        std::istringstream src(data);
        std::ostringstream enc;
        AESEncryptStream(src, 0, key, enc);
        ASSERT_EQ(enc.str(), OpenSSLEcb(data, key, true));
        std::istringstream back(enc.str());
        std::ostringstream dec;
        AESDecryptStream(back, 0, key, dec);
        ASSERT_EQ(dec.str(), data);
    }
}

TEST(ElAES, PayloadAgreesWithOpenSSLForEveryTailLength) {
    std::mt19937 rng(99);
    const std::string keyText = "Random buffer key text, longer than sixteen bytes";
    const TAESKey128 key = MakeAESKey(keyText);
    // n runs from 0 to 70, so every remainder mod 16 is seen at least four times. For example, n =
    // 17 gives 2 blocks and a 36-byte payload: a 4-byte length, then two cipher blocks.
    for (size_t n = 0; n <= 70; ++n) {
        const std::string plain = RandomBytes(rng, n);
        const std::string payload = AESEncryptString(plain, keyText);
        const size_t blocks = (n + 15) / 16;
        ASSERT_EQ(payload.size(), 4 + 16 * blocks) << n;
        EXPECT_EQ(PayloadPlainLength(payload), n);
        std::string padded = plain;
        // The cipher part is ECB over the plain text filled with zero bytes up to whole blocks.
        padded.resize(16 * blocks, '\0');
        EXPECT_EQ(payload.substr(4), OpenSSLEcb(padded, key, true)) << n;
        // Deciphering gives every byte, the zero fill included.
        EXPECT_EQ(AESDecryptString(payload, keyText), padded) << n;
    }
}

TEST(ElAES, PayloadSizesAndLengthField) {
    // Empty text gives only the 4-byte length field holding zero, with no cipher block.
    EXPECT_EQ(AESEncryptString("", "k"), std::string(4, '\0'));
    EXPECT_EQ(AESDecryptString(std::string(4, '\0'), "k"), "");
    EXPECT_EQ(AESEncryptString(std::string(16, 'a'), "k").size(), 20u);
    const std::string p17 = AESEncryptString(std::string(17, 'a'), "k");
    ASSERT_EQ(p17.size(), 36u);
    // The length field is little-endian: 17 is 0x11 00 00 00, and 0x10203 is stored as 03 02 01
    // 00.
    EXPECT_EQ(p17.substr(0, 4), std::string("\x11\0\0\0", 4));
    const std::string big = AESEncryptString(std::string(0x10203, 'x'), "k");
    EXPECT_EQ(big.substr(0, 4), std::string("\x03\x02\x01\0", 4));
}

// A payload shorter than its 4-byte length field fails with plat::EFilerError and SReadError. A
// complete field followed by a cipher part that is not a positive multiple of 16 fails with
// EAESError and SInvalidBufferSize. The aes flag says which type each row expects.
TEST(ElAES, DecryptFailures) {
    const std::string block(16, 'b');
    struct Case {
        std::string payload;
        const char* message;
        bool aes;
    } cases[] = {
        {"", SReadError, false},
        {std::string("\x01\0\0", 3), SReadError, false},
        {std::string("\x01\0\0\0", 4), SInvalidBufferSize, true},  // length without blocks
        {std::string("\x01\0\0\0", 4) + std::string(15, 'c'), SInvalidBufferSize, true},
        {std::string("\x01\0\0\0", 4) + std::string(17, 'c'), SInvalidBufferSize, true},
    };
    for (const auto& c : cases) {
        try {
            AESDecryptString(c.payload, "key");
            ADD_FAILURE() << "no error for " << c.payload.size() << " bytes";
        } catch (const EAESError& e) {
            EXPECT_TRUE(c.aes);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const plat::EFilerError& e) {
            EXPECT_FALSE(c.aes);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A zero length ends the reading before the cipher part is looked at.
    EXPECT_EQ(AESDecryptString(std::string(4, '\0') + std::string(5, 'x'), "key"), "");
}

TEST(ElAES, KeyTextTakesItsFirstSixteenBytes) {
    // The key takes at most the first 16 bytes of the text and fills the rest with zeros. That is
    // why "ab" and "ab\0\0" give the same cipher.
    EXPECT_EQ(MakeAESKey("abc"), (TAESKey128{'a', 'b', 'c'}));
    EXPECT_EQ(MakeAESKey("0123456789abcdefIGNORED"), MakeAESKey("0123456789abcdef"));
    const std::string plain = "same cipher for both key texts";
    EXPECT_EQ(AESEncryptString(plain, "0123456789abcdefXYZ"), AESEncryptString(plain, "0123456789abcdef"));
    EXPECT_NE(AESEncryptString(plain, "0123456789abcdeX"), AESEncryptString(plain, "0123456789abcdef"));
    EXPECT_EQ(AESEncryptString(plain, "ab"), AESEncryptString(plain, std::string("ab\0\0", 4)));
}

TEST(ElAES, StreamCountIsCutToWhatRemains) {
    const TAESKey128 key = MakeAESKey("stream key");
    const std::string data(48, 'z');
    // From position 16 a count of 100 covers the last two blocks only.
    std::istringstream src(data);
    src.seekg(16);
    std::ostringstream out;
    AESEncryptStream(src, 100, key, out);
    EXPECT_EQ(out.str(), OpenSSLEcb(data.substr(16), key, true));
    // A count of 0 rewinds and takes the whole stream.
    std::istringstream all(data);
    all.seekg(40);
    std::ostringstream whole;
    AESEncryptStream(all, 0, key, whole);
    EXPECT_EQ(whole.str(), OpenSSLEcb(data, key, true));
    // Decryption refuses a count that is no multiple of 16 before reading anything.
    std::istringstream odd(data);
    std::ostringstream none;
    EXPECT_THROW(AESDecryptStream(odd, 20, key, none), EAESError);
    // The read position stays at 0 and nothing is written, so the count is checked before any
    // read.
    EXPECT_EQ(odd.tellg(), 0);
    EXPECT_TRUE(none.str().empty());
}
