#include "server/app/uLogFolder.h"

#include <system_error>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/StrUtils.h"
#include "server/config/uWinDirs.h"
#include "server/config/uZuvoUtily.h"

namespace zuvo {

std::string PrivateLogFolder() {
    std::string temp;
    try {
        temp = GetTempDir();
    } catch (const plat::Exception&) {
        return {};
    }
    if (temp.empty()) return {};
    // The temporary folder is the user's alone, so what is made in it is too.
    const std::string folder = plat::ExcludeTrailingPathDelimiter(temp) + "/Zuvo/" + CurrentProjectID() + "/logs";
    if (!plat::ForceDirectories(folder, temp, 0700) || !plat::IsRealDirectory(folder)) return {};
    return folder;
}

std::string WritableLogFile(const std::string& folder, std::string_view fileName) {
    const std::string dir = plat::ExcludeTrailingPathDelimiter(plat::ToNativePath(folder));
    const std::string path = dir + "/" + std::string(fileName);
    // Asked of the system, so that a read-only medium counts for root too.
    const bool writable = access(path.c_str(), F_OK) == 0 ? access(path.c_str(), W_OK) == 0
                                                           : access(dir.c_str(), W_OK | X_OK) == 0;
    if (writable) return path;
    const std::string own = PrivateLogFolder();
    return own.empty() ? path : own + "/" + std::string(fileName);
}

}  // namespace zuvo
