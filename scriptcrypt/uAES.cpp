#include "scriptcrypt/uAES.h"

#include <algorithm>
#include <sstream>

namespace scriptcrypt {

TAESKey128 MakeAESKey(std::string_view keyText) {
    TAESKey128 key{};
    std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
    return key;
}

std::uint32_t PayloadPlainLength(std::string_view payload) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(payload.at(static_cast<size_t>(i)));
    return n;
}

std::string AESEncryptString(std::string_view plain, std::string_view keyText) {
    const auto length = static_cast<std::uint32_t>(plain.size());
    std::ostringstream dest;
    for (int i = 0; i < 4; ++i) dest.put(static_cast<char>((length >> (8 * i)) & 0xFF));
    std::istringstream source{std::string(plain)};
    AESEncryptStream(source, 0, MakeAESKey(keyText), dest);
    return std::move(dest).str();
}

std::string AESDecryptString(std::string_view payload, std::string_view keyText) {
    if (payload.size() < 4) throw plat::EFilerError(SReadError);
    if (PayloadPlainLength(payload) == 0) return {};
    // What follows the length, deciphered block by block in one buffer: the same
    // result as the stream loop, which every page's scripts pass through. With no
    // bytes after the length the stream loop would take the whole stream, whose 4
    // bytes are no whole block either.
    const std::string_view cipher = payload.substr(4);
    if (cipher.empty() || cipher.size() % 16 != 0) throw EAESError(SInvalidBufferSize);
    const TAESExpandedKey128 roundKeys = AESDecryptSchedule(MakeAESKey(keyText));
    std::string plain(cipher.size(), '\0');
    AESDecryptBlocks(reinterpret_cast<const std::uint8_t*>(cipher.data()),
                     reinterpret_cast<std::uint8_t*>(plain.data()), cipher.size() / 16, roundKeys);
    return plain;
}

}  // namespace scriptcrypt
