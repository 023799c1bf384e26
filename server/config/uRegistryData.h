#pragma once
// Reader of registry values. This platform has no registry: every read fails
// as a key that cannot be opened does, with plat::EOSError. The folders that a
// registry value gave elsewhere come from the folder provider (uWinDirs.h).
#include <string>
#include <string_view>

namespace zuvo {

enum class TRegistryHive { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

struct TRegistryValue {
    enum class Kind { Text, Integer, Binary };
    Kind kind = Kind::Text;
    std::string text;  // Text: the stored text; Binary: the data bytes
    int integer = 0;   // Integer: the 32-bit number
};

// Always raises plat::EOSError carrying the system's message for "not found".
TRegistryValue ReadRegistryValue(TRegistryHive hive, std::string_view keyPath, std::string_view valueName);

}  // namespace zuvo
