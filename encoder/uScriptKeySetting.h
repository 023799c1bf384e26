#pragma once
// The script key the encoder writes scripts with: the built-in text, unless the
// encoder's own settings file beside the program names another. The key is never
// logged or shown.
#include <string>

namespace encoder {

// ZuvoEncoder.ini beside the program.
std::string EncoderSettingsFileName();

// The value of [Encoder] ScriptKey in the settings file at `path` when the file
// holds a non-empty one; otherwise the built-in key text. A missing or unreadable
// file gives the built-in key.
std::string LoadScriptKey(const std::string& path);

}  // namespace encoder
