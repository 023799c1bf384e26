#pragma once
// Base64 with the standard alphabet and "=" fill (RFC 4648), as one unbroken line.
#include <optional>
#include <string>
#include <string_view>

namespace scriptcrypt {

std::string EncodeBase64(std::string_view bytes);

// Strict decoding: the length must be a multiple of 4, every character must be of
// the standard alphabet, and "=" may only close the text (at most two). No blanks
// or line breaks are accepted. Gives no value for any other text.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace scriptcrypt
