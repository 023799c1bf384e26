#pragma once
// Text encodings of settings values: UTF-8, and Windows-1252 for text that a
// Windows editor wrote in the system's single-byte code page. Every one of
// the 256 bytes of Windows-1252 maps to a character and back, the five bytes
// the code page leaves unassigned to the control characters of the same number.
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view bytes);

// Windows-1252 bytes as UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 text as Windows-1252 bytes; none when the text is not UTF-8 or holds a
// character that Windows-1252 has no byte for.
std::optional<std::string> Utf8ToCp1252(std::string_view text);

}  // namespace plat
