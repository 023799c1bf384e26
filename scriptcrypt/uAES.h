#pragma once
// String level of the script cipher: the payload is the plain length (4 bytes,
// little-endian) followed by the plain bytes in AES-128 ECB blocks, the last one
// filled up with zero bytes.
#include <string>
#include <string_view>

#include "scriptcrypt/ElAES.h"

namespace scriptcrypt {

// The AES-128 key of a key text: its first 16 bytes, zero bytes where it is shorter.
TAESKey128 MakeAESKey(std::string_view keyText);

// Payload of `plain`.
std::string AESEncryptString(std::string_view plain, std::string_view keyText);

// Every deciphered byte of a payload, the zero fill of the last block included;
// the empty text when the plain length is 0. A payload shorter than 4 bytes raises
// plat::EFilerError "Stream read error"; a cipher part that is not a whole, non-empty
// number of blocks raises EAESError "Invalid buffer size for decryption".
std::string AESDecryptString(std::string_view payload, std::string_view keyText);

// The plain length field of a payload (at least 4 bytes long).
std::uint32_t PayloadPlainLength(std::string_view payload);

}  // namespace scriptcrypt
