/*
 * Implements AES-128 with compile-time tables: the S-box, its inverse and four combined
 * substitute-and-mix tables each way are built by constexpr code. A block is held as four
 * big-endian column words. Encryption runs a key addition, nine table rounds and an S-box-only
 * last round. Decryption runs the equivalent inverse cipher on a schedule passed through
 * AESInvertSchedule. The stream functions size the input with EffectiveCount, then read, transform
 * and write one 16-byte block at a time.
 */
#include "scriptcrypt/ElAES.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZUVO_AES_NI 1
#endif

namespace scriptcrypt {
namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// Multiplies by x in GF(2^8), reducing by the AES polynomial when the top bit shifts out:
// XTime(0x57) is 0xAE, XTime(0x80) is 0x1B.
constexpr u8 XTime(u8 x) { return static_cast<u8>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiply: for each set bit of b, from the lowest, it xors in the current multiple
// of a, then doubles a; GMul(0x57, 0x83) gives 0xC1.
constexpr u8 GMul(u8 a, u8 b) {
    u8 r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

constexpr u8 Rotl8(u8 x, int n) { return static_cast<u8>((x << n) | (x >> (8 - n))); }
// n must lie in 1..31, because a shift by 32 is undefined; the table builders skip Ror32 for
// rotation 0.
constexpr u32 Ror32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }

// The S-box from the multiplicative inverse and the affine map, walking the
// field with generator 3 (p) and its inverse (q) in step.
constexpr std::array<u8, 256> MakeSBox() {
    std::array<u8, 256> s{};
    u8 p = 1, q = 1;
    do {
        // p ^ XTime(p) multiplies p by 3, so p visits all 255 nonzero bytes before it returns to
        // 1.
        p = static_cast<u8>(p ^ XTime(p));
        q = static_cast<u8>(q ^ (q << 1));
        q = static_cast<u8>(q ^ (q << 2));
        q = static_cast<u8>(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        // The affine map: q xor its left rotations by 1 to 4, followed by the xor with 0x63 on the
        // next line.
        const u8 x = static_cast<u8>(q ^ Rotl8(q, 1) ^ Rotl8(q, 2) ^ Rotl8(q, 3) ^ Rotl8(q, 4));
        s[p] = static_cast<u8>(x ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and p never reaches it; the affine map of 0 is 0x63.
    s[0] = 0x63;
    return s;
}

constexpr std::array<u8, 256> MakeInvSBox(const std::array<u8, 256>& s) {
    std::array<u8, 256> inv{};
    // Valid only because SBox is a permutation, so each of the 256 indices is written exactly
    // once.
    for (int i = 0; i < 256; ++i) inv[s[i]] = static_cast<u8>(i);
    return inv;
}

constexpr u32 Word(u8 a, u8 b, u8 c, u8 d) {
    return (u32{a} << 24) | (u32{b} << 16) | (u32{c} << 8) | u32{d};
}

constexpr auto SBox = MakeSBox();
constexpr auto InvSBox = MakeInvSBox(SBox);

// Tables combining the substitution with the column mixing, one per byte rotation.
using Table = std::array<u32, 256>;

constexpr std::array<Table, 4> MakeEncTables() {
    std::array<Table, 4> t{};
    for (int i = 0; i < 256; ++i) {
        const u8 s = SBox[i];
        // The column (2s, s, s, 3s) is what MixColumns makes of a substituted byte in row 0; Te[r]
        // holds it rotated right by r bytes for row r.
        const u32 w = Word(GMul(s, 2), s, s, GMul(s, 3));
        for (int r = 0; r < 4; ++r) t[r][i] = r ? Ror32(w, 8 * r) : w;
    }
    return t;
}

constexpr std::array<Table, 4> MakeDecTables() {
    std::array<Table, 4> t{};
    for (int i = 0; i < 256; ++i) {
        const u8 s = InvSBox[i];
        // The InvMixColumns coefficients 14, 9, 13 and 11, applied to the inverse-substituted
        // byte.
        const u32 w = Word(GMul(s, 14), GMul(s, 9), GMul(s, 13), GMul(s, 11));
        for (int r = 0; r < 4; ++r) t[r][i] = r ? Ror32(w, 8 * r) : w;
    }
    return t;
}

constexpr auto Te = MakeEncTables();
constexpr auto Td = MakeDecTables();

static_assert(SBox[0x00] == 0x63 && SBox[0x01] == 0x7C && SBox[0x53] == 0xED && SBox[0xFF] == 0x16);
static_assert(InvSBox[0x63] == 0x00 && InvSBox[0x16] == 0xFF);

constexpr u32 B0(u32 w) { return w >> 24; }
constexpr u32 B1(u32 w) { return (w >> 16) & 0xFF; }
constexpr u32 B2(u32 w) { return (w >> 8) & 0xFF; }
constexpr u32 B3(u32 w) { return w & 0xFF; }

inline u32 Load(const u8* p) { return Word(p[0], p[1], p[2], p[3]); }

inline void Store(u32 w, u8* p) {
    p[0] = static_cast<u8>(w >> 24);
    p[1] = static_cast<u8>(w >> 16);
    p[2] = static_cast<u8>(w >> 8);
    p[3] = static_cast<u8>(w);
}

struct State {
    u32 c0, c1, c2, c3;
};

inline State EncRound(const State& s, const u32* rk) {
    // ShiftRows is folded into the byte picks: output column j takes row r from input column j+r
    // (mod 4), so column 0 takes row 1 from c1 and row 3 from c3.
    return {Te[0][B0(s.c0)] ^ Te[1][B1(s.c1)] ^ Te[2][B2(s.c2)] ^ Te[3][B3(s.c3)] ^ rk[0],
            Te[0][B0(s.c1)] ^ Te[1][B1(s.c2)] ^ Te[2][B2(s.c3)] ^ Te[3][B3(s.c0)] ^ rk[1],
            Te[0][B0(s.c2)] ^ Te[1][B1(s.c3)] ^ Te[2][B2(s.c0)] ^ Te[3][B3(s.c1)] ^ rk[2],
            Te[0][B0(s.c3)] ^ Te[1][B1(s.c0)] ^ Te[2][B2(s.c1)] ^ Te[3][B3(s.c2)] ^ rk[3]};
}

inline u32 EncLast(u32 a, u32 b, u32 c, u32 d, u32 k) {
    // The last round has no MixColumns, so it uses the bare S-box with the same shifted picks.
    return Word(SBox[B0(a)], SBox[B1(b)], SBox[B2(c)], SBox[B3(d)]) ^ k;
}

inline State DecRound(const State& s, const u32* rk) {
    // Inverse shift: output column j takes row r from column j−r, so column 0 takes row 1 from c3.
    return {Td[0][B0(s.c0)] ^ Td[1][B1(s.c3)] ^ Td[2][B2(s.c2)] ^ Td[3][B3(s.c1)] ^ rk[0],
            Td[0][B0(s.c1)] ^ Td[1][B1(s.c0)] ^ Td[2][B2(s.c3)] ^ Td[3][B3(s.c2)] ^ rk[1],
            Td[0][B0(s.c2)] ^ Td[1][B1(s.c1)] ^ Td[2][B2(s.c0)] ^ Td[3][B3(s.c3)] ^ rk[2],
            Td[0][B0(s.c3)] ^ Td[1][B1(s.c2)] ^ Td[2][B2(s.c1)] ^ Td[3][B3(s.c0)] ^ rk[3]};
}

inline u32 DecLast(u32 a, u32 b, u32 c, u32 d, u32 k) {
    return Word(InvSBox[B0(a)], InvSBox[B1(b)], InvSBox[B2(c)], InvSBox[B3(d)]) ^ k;
}

inline u32 InvMixColumnWord(u32 w) {
    // Td holds InvMixColumns of InvSBox[x]; feeding SBox[x] leaves InvMixColumns of x.
    return Td[0][SBox[B0(w)]] ^ Td[1][SBox[B1(w)]] ^ Td[2][SBox[B2(w)]] ^ Td[3][SBox[B3(w)]];
}

// Size of what remains between the stream's position and its end, or the whole
// stream (after rewinding) for a count of 0.
std::int64_t EffectiveCount(std::istream& source, std::int64_t count) {
    // Rewinding first makes remaining the whole stream. For a 40-byte stream at position 10, a
    // count of 100 gives 30 and a count of 0 gives 40.
    if (count == 0) source.seekg(0, std::ios::beg);
    const std::istream::pos_type pos = source.tellg();
    source.seekg(0, std::ios::end);
    const std::istream::pos_type end = source.tellg();
    source.seekg(pos, std::ios::beg);
    // A failed seek or tell yields -1 or a failed stream, and both are reported as a read error.
    if (pos == std::istream::pos_type(-1) || end == std::istream::pos_type(-1) || !source)
        throw plat::EFilerError(SReadError);
    const std::int64_t remaining = static_cast<std::int64_t>(end - pos);
    return count == 0 ? remaining : std::min(count, remaining);
}

void ReadBlock(std::istream& source, TAESBuffer& block, std::streamsize n) {
    source.read(reinterpret_cast<char*>(block.data()), n);
    // Any short read, including an early end of stream, throws rather than letting partial data
    // through.
    if (source.gcount() != n) throw plat::EFilerError(SReadError);
}

void WriteBlock(std::ostream& dest, const TAESBuffer& block) {
    dest.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (!dest) throw plat::EFilerError(SWriteError);
}

}  // namespace

TAESExpandedKey128 AESKeySchedule(const TAESKey128& key) {
    static constexpr u8 Rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    TAESExpandedKey128 w{};
    for (int i = 0; i < 4; ++i) w[i] = Load(key.data() + 4 * i);
    for (int i = 4; i < 44; ++i) {
        u32 t = w[i - 1];
        if (i % 4 == 0) {
            // Every fourth word is rotated left one byte, each byte is substituted, and the round
            // constant goes into the top byte; i = 4 uses Rcon[0] = 0x01 and i = 40 uses Rcon[9] =
            // 0x36.
            t = Word(SBox[B1(t)], SBox[B2(t)], SBox[B3(t)], SBox[B0(t)]) ^ (u32{Rcon[i / 4 - 1]} << 24);
        }
        w[i] = w[i - 4] ^ t;
    }
    return w;
}

void AESInvertSchedule(TAESExpandedKey128& roundKeys) {
    // Words 0..3 and 40..43 stay as they are, because the first and last key additions have no
    // InvMixColumns beside them. Applying this twice gives a wrong schedule, so call it once, on
    // an encryption schedule.
    for (int i = 4; i < 40; ++i) roundKeys[i] = InvMixColumnWord(roundKeys[i]);
}

TAESExpandedKey128 AESDecryptSchedule(const TAESKey128& key) {
    TAESExpandedKey128 rk = AESKeySchedule(key);
    AESInvertSchedule(rk);
    return rk;
}

TAESBuffer AESEncryptBlock(const TAESBuffer& in, const TAESExpandedKey128& roundKeys) {
    const u32* rk = roundKeys.data();
    // Initial key addition uses round key 0 (words 0..3); round r uses words 4r..4r+3.
    State s{Load(&in[0]) ^ rk[0], Load(&in[4]) ^ rk[1], Load(&in[8]) ^ rk[2], Load(&in[12]) ^ rk[3]};
    s = EncRound(s, rk + 4);
    s = EncRound(s, rk + 8);
    s = EncRound(s, rk + 12);
    s = EncRound(s, rk + 16);
    s = EncRound(s, rk + 20);
    s = EncRound(s, rk + 24);
    s = EncRound(s, rk + 28);
    s = EncRound(s, rk + 32);
    s = EncRound(s, rk + 36);
    TAESBuffer out;
    Store(EncLast(s.c0, s.c1, s.c2, s.c3, rk[40]), &out[0]);
    Store(EncLast(s.c1, s.c2, s.c3, s.c0, rk[41]), &out[4]);
    Store(EncLast(s.c2, s.c3, s.c0, s.c1, rk[42]), &out[8]);
    Store(EncLast(s.c3, s.c0, s.c1, s.c2, rk[43]), &out[12]);
    return out;
}

TAESBuffer AESDecryptBlock(const TAESBuffer& in, const TAESExpandedKey128& inverseRoundKeys) {
    const u32* rk = inverseRoundKeys.data();
    // Starts from round key 10 and walks back. The keys must come from AESDecryptSchedule, since
    // the middle rounds need InvMixColumns applied to them.
    State s{Load(&in[0]) ^ rk[40], Load(&in[4]) ^ rk[41], Load(&in[8]) ^ rk[42], Load(&in[12]) ^ rk[43]};
    s = DecRound(s, rk + 36);
    s = DecRound(s, rk + 32);
    s = DecRound(s, rk + 28);
    s = DecRound(s, rk + 24);
    s = DecRound(s, rk + 20);
    s = DecRound(s, rk + 16);
    s = DecRound(s, rk + 12);
    s = DecRound(s, rk + 8);
    s = DecRound(s, rk + 4);
    TAESBuffer out;
    Store(DecLast(s.c0, s.c3, s.c2, s.c1, rk[0]), &out[0]);
    Store(DecLast(s.c1, s.c0, s.c3, s.c2, rk[1]), &out[4]);
    Store(DecLast(s.c2, s.c1, s.c0, s.c3, rk[2]), &out[8]);
    Store(DecLast(s.c3, s.c2, s.c1, s.c0, rk[3]), &out[12]);
    return out;
}

#ifdef ZUVO_AES_NI
namespace {

// The processor's AES instructions run the same equivalent inverse cipher with the
// same round keys, many times faster; pages decipher every script they include.
__attribute__((target("aes,sse2"))) void DecryptBlocksNI(const std::uint8_t* in, std::uint8_t* out, size_t blocks,
                                                         const TAESExpandedKey128& rk) {
    __m128i keys[11];
    for (int r = 0; r < 11; ++r) {
        alignas(16) std::uint8_t bytes[16];
        // Stores each word big-endian so the register holds the round key in the block's byte
        // order.
        for (int i = 0; i < 4; ++i) Store(rk[static_cast<size_t>(4 * r + i)], bytes + 4 * i);
        keys[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
    for (size_t b = 0; b < blocks; ++b) {
        // Each block is loaded before its result is stored, so in and out may be the same buffer.
        __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
        s = _mm_xor_si128(s, keys[10]);
        for (int r = 9; r >= 1; --r) s = _mm_aesdec_si128(s, keys[r]);
        s = _mm_aesdeclast_si128(s, keys[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), s);
    }
}

}  // namespace
#endif

void AESDecryptBlocks(const std::uint8_t* in, std::uint8_t* out, size_t blocks,
                      const TAESExpandedKey128& inverseRoundKeys) {
#ifdef ZUVO_AES_NI
    // Function-local static: the CPU check runs only once, on the first call.
    static const bool hasAesNi = __builtin_cpu_supports("aes");
    if (hasAesNi) {
        DecryptBlocksNI(in, out, blocks, inverseRoundKeys);
        return;
    }
#endif
    TAESBuffer block;
    for (size_t b = 0; b < blocks; ++b) {
        std::memcpy(block.data(), in + 16 * b, 16);
        block = AESDecryptBlock(block, inverseRoundKeys);
        std::memcpy(out + 16 * b, block.data(), 16);
    }
}

void AESEncryptStreamScheduled(std::istream& source, std::int64_t count, const TAESExpandedKey128& roundKeys,
                               std::ostream& dest) {
    count = EffectiveCount(source, count);
    TAESBuffer block;
    while (count >= 16) {
        ReadBlock(source, block, 16);
        WriteBlock(dest, AESEncryptBlock(block, roundKeys));
        count -= 16;
    }
    if (count > 0) {
        // Zeroes the bytes left over from the previous block. A count of 20 gives one full block,
        // then 4 bytes plus 12 zeros, 32 bytes out in all.
        block.fill(0);
        ReadBlock(source, block, static_cast<std::streamsize>(count));
        WriteBlock(dest, AESEncryptBlock(block, roundKeys));
    }
}

void AESDecryptStreamScheduled(std::istream& source, std::int64_t count,
                               const TAESExpandedKey128& inverseRoundKeys, std::ostream& dest) {
    count = EffectiveCount(source, count);
    // Checked before any read, so a bad count writes nothing to dest.
    if (count % 16 != 0) throw EAESError(SInvalidBufferSize);
    TAESBuffer block;
    while (count >= 16) {
        ReadBlock(source, block, 16);
        WriteBlock(dest, AESDecryptBlock(block, inverseRoundKeys));
        count -= 16;
    }
}

void AESEncryptStream(std::istream& source, std::int64_t count, const TAESKey128& key, std::ostream& dest) {
    // Builds the schedule on every call; the Scheduled variants let a caller reuse one schedule.
    AESEncryptStreamScheduled(source, count, AESKeySchedule(key), dest);
}

void AESDecryptStream(std::istream& source, std::int64_t count, const TAESKey128& key, std::ostream& dest) {
    AESDecryptStreamScheduled(source, count, AESDecryptSchedule(key), dest);
}

}  // namespace scriptcrypt
