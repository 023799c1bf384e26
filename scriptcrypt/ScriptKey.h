#pragma once
// The script key text built into the encoder and the decoder extension. Both must
// be built with the same text to work together; it is set at configure time
// (cache variable ZUVO_SCRIPT_KEY) and is never logged or shown.
#include <string_view>

namespace scriptcrypt {

std::string_view DefaultScriptKey() noexcept;

}  // namespace scriptcrypt
