#pragma once
// Base64 with the standard alphabet and "=" fill (RFC 4648), as one unbroken line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scriptcrypt {

std::string EncodeBase64(std::string_view bytes);

// Strict decoding: the length must be a multiple of 4, every character must be of
// the standard alphabet, and "=" may only close the text (at most two). No blanks
// or line breaks are accepted. Gives no value for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

// Room that decoding a text of `textLength` characters needs at most.
inline std::size_t DecodedBase64Capacity(std::size_t textLength) { return textLength / 4 * 3; }

// DecodeBase64 into `out`, which holds at least DecodedBase64Capacity(text's
// length) bytes; gives the number of bytes written.
std::optional<std::size_t> DecodeBase64Into(std::string_view text, char* out);

}  // namespace scriptcrypt
