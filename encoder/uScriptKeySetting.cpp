/*
 * Locates the encoder's settings file beside the program and reads the script key from it, falling
 * back to the built-in key when no non-empty value is stored.
 */
#include "encoder/uScriptKeySetting.h"

#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "scriptcrypt/ScriptKey.h"

namespace encoder {

std::string EncoderSettingsFileName() { return plat::Folders()->ProgramDir() + "/ZuvoEncoder.ini"; }

std::string LoadScriptKey(const std::string& path) {
    const plat::IniFile ini(path);
    std::string key = ini.ReadString("Encoder", "ScriptKey", "");
    if (key.empty()) key = std::string(scriptcrypt::DefaultScriptKey());
    return key;
}

}  // namespace encoder
