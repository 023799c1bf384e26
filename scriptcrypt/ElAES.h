#pragma once
// AES-128 (FIPS-197) in ECB: key schedule, single blocks and the stream loop
// that the script payload is built with. Table-driven, no state between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

#include "platform/Exceptions.h"

namespace scriptcrypt {

using TAESKey128 = std::array<std::uint8_t, 16>;
using TAESBuffer = std::array<std::uint8_t, 16>;
// 44 round-key words; word i holds bytes 4i..4i+3 of the schedule, first byte highest.
using TAESExpandedKey128 = std::array<std::uint32_t, 44>;

// Raised when a cipher text is not a whole number of blocks.
class EAESError : public plat::Exception {
public:
    using plat::Exception::Exception;
};

inline constexpr const char* SInvalidBufferSize = "Invalid buffer size for decryption";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";

// Block level.
TAESExpandedKey128 AESKeySchedule(const TAESKey128& key);
// Turns an encryption schedule into the equivalent inverse cipher's schedule
// (InvMixColumns on round keys 1 to 9).
void AESInvertSchedule(TAESExpandedKey128& roundKeys);
TAESExpandedKey128 AESDecryptSchedule(const TAESKey128& key);
TAESBuffer AESEncryptBlock(const TAESBuffer& in, const TAESExpandedKey128& roundKeys);
TAESBuffer AESDecryptBlock(const TAESBuffer& in, const TAESExpandedKey128& inverseRoundKeys);
// AESDecryptBlock on `blocks` consecutive blocks from `in` to `out` (which may be
// the same place); with the processor's AES instructions where it has them.
void AESDecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      const TAESExpandedKey128& inverseRoundKeys);

// Stream level: read `count` bytes from `source` and append the result to `dest`.
// A count of 0 means the whole stream (the source is rewound first); any other
// count is cut to what remains after the source's position. Encryption fills a
// last part of 1 to 15 bytes with zero bytes; decryption refuses a count that is
// not a multiple of 16 (EAESError) before reading. Short reads and writes raise
// plat::EFilerError "Stream read error" / "Stream write error".
void AESEncryptStream(std::istream& source, std::int64_t count, const TAESKey128& key, std::ostream& dest);
void AESDecryptStream(std::istream& source, std::int64_t count, const TAESKey128& key, std::ostream& dest);
void AESEncryptStreamScheduled(std::istream& source, std::int64_t count, const TAESExpandedKey128& roundKeys,
                               std::ostream& dest);
void AESDecryptStreamScheduled(std::istream& source, std::int64_t count,
                               const TAESExpandedKey128& inverseRoundKeys, std::ostream& dest);

}  // namespace scriptcrypt
