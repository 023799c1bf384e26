#pragma once
// Encoder of the credential scrambler: the exact inverse of zuvo::DecryptText,
// used when the editor saves the MySQL user name and password. It keeps the
// values from standing in the settings file as readable text and protects
// nothing beyond that. The constants are the decoder's (ScramblerConstants.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "server/util/ScramblerConstants.h"

namespace editor {

// PackText applied to MaskText(text, startKey). Texts are at most 65,535 bytes.
std::string EncryptText(std::string_view text, std::uint16_t startKey = zuvo::ScramblerStartKey);

// XOR of each byte with the high byte of a running key that starts at `startKey`
// and is advanced from each scrambled byte: key = (key + b) * multiplier + addend.
std::string MaskText(std::string_view text, std::uint16_t startKey = zuvo::ScramblerStartKey);

// Groups of 3 bytes into 4 alphabet characters, lowest 6 bits first; a last
// group of 1 or 2 bytes gives 2 or 3 characters. No fill characters.
std::string PackText(std::string_view bytes);

// One group of 1 to 3 bytes (bytes past the third are ignored; none gives nothing).
std::string PackGroup(std::string_view group);

}  // namespace editor
