#pragma once
// Decoder of the credential scrambler: the reversible scrambling of the MySQL
// user name and password in the settings file. It hides the values from a
// casual reader and protects nothing beyond that.
//
// A scrambled text is cut into groups of four alphabet characters; each group
// carries up to three bytes, the first character holding the lowest 6 bits.
// The bytes are then unmasked with a 16-bit running key that follows the
// scrambled bytes. Nothing here fails: characters outside the alphabet count
// as 0 and a trailing group of one character gives no byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/util/ScramblerConstants.h"

namespace zuvo {

// UnpackText followed by UnmaskText with `startKey`.
std::string DecryptText(std::string_view text, std::uint16_t startKey = ScramblerStartKey);

// The groups of characters turned into bytes, joined in order.
std::string UnpackText(std::string_view text);

// One group of up to four characters: 2 give one byte, 3 give two, 4 give three,
// 1 gives none (characters past the fourth are ignored).
std::string UnpackGroup(std::string_view group);

// The running-key mask removed from `bytes`.
std::string UnmaskText(std::string_view bytes, std::uint16_t startKey = ScramblerStartKey);

}  // namespace zuvo
