/*
 * Keeps the process-wide project id behind a mutex and expands path macros by replacing them one
 * after another in a fixed order. Each folder is looked up afresh and stripped of one trailing
 * separator, then the result is turned into a native path. The environment helpers wrap getenv,
 * setenv and unsetenv, and the .NET test walks PATH looking for an executable mono or dotnet.
 */
#include "server/config/uZuvoUtily.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/Folders.h"
#include "platform/StrUtils.h"
#include "server/config/uWinDirs.h"

namespace zuvo {

namespace {

// The id starts as the built-in one, and every read and write goes through the mutex, so no thread
// sees a half-written string.
struct ProjectIDSetting {
    std::mutex mutex;
    std::string id{BuiltInProjectID};
};

ProjectIDSetting& ProjectID() {
    // A function-local static is built on first use, so no static initialiser in another file can
    // reach it before it is built.
    static ProjectIDSetting setting;
    return setting;
}

// One final separator removed, as every macro value comes.
std::string WithoutTrailingSeparator(std::string s) {
    // Only one separator goes: "/a//" gives "/a/", and "/" gives "", as the ##ZUVOPATH## example
    // needs.
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

bool IsExecutableFile(const std::filesystem::path& p) {
    std::error_code ec;
    // status follows symlinks. An error, or anything but a regular file, counts as not executable.
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    using std::filesystem::perms;
    // Any one of the three exec bits is enough, whether or not the current user may run the file.
    return (st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

}  // namespace

std::string CurrentProjectID() {
    auto& s = ProjectID();
    std::lock_guard lock(s.mutex);
    return s.id;
}

bool IsUsableProjectID(std::string_view id) {
    if (id.empty() || id == ".") return false;
    // The three-character view holds the NUL as well; a plain literal would end before it.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return id.find("..") == std::string_view::npos;
}

std::string SetCurrentProjectID(std::string_view id) {
    auto& s = ProjectID();
    std::lock_guard lock(s.mutex);
    // An unusable id falls back to the built-in one, not to the id in force before the call.
    s.id = IsUsableProjectID(id) ? std::string(id) : std::string(BuiltInProjectID);
    return s.id;
}

std::string ExpandPathMacros(std::string_view text) {
    // Program Files is looked up once here and serves both its own macro and the project folder.
    const std::string programFiles = WithoutTrailingSeparator(GetProgramFilesDir());
    const std::string temp = WithoutTrailingSeparator(GetTempDir());
    std::string r = plat::ReplaceTextAll(text, "##TEMP##", temp);
    r = plat::ReplaceTextAll(r, "##PROGRAMFILES##", programFiles);
    r = plat::ReplaceTextAll(r, "##WINDOWS##", WithoutTrailingSeparator(GetWindowsDir()));
    r = plat::ReplaceTextAll(r, "##SYSTEM##", WithoutTrailingSeparator(GetSystemDir()));
    r = plat::ReplaceTextAll(r, "##ZUVOPROJECTFOLDER##", programFiles + "/Zuvo/" + CurrentProjectID());
    r = plat::ReplaceTextAll(r, "##ZUVOPATH##", WithoutTrailingSeparator(plat::Folders()->ProgramDir()));
    // The conversion runs after every replacement, so a "\" in the text or in an inserted folder
    // both become "/".
    return plat::ToNativePath(r);
}

std::string ExpandPath(std::string_view text) { return WithoutTrailingSeparator(ExpandPathMacros(text)); }

std::string GetEnvVar(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

int SetEnvVar(std::string_view name, std::string_view value) {
    const std::string n(name);
    // setenv with overwrite 1 replaces an existing value. An empty value removes the variable
    // instead of setting it to an empty string.
    const int rc = value.empty() ? unsetenv(n.c_str()) : setenv(n.c_str(), std::string(value).c_str(), 1);
    return rc == 0 ? 0 : errno;
}

bool IsDotNetInstalled() {
    const std::string path = GetEnvVar("PATH");
    // Using "pos <= size" lets a trailing ":" yield a last empty entry, which is then skipped. For
    // example, "/usr/bin:" checks "/usr/bin", then "".
    for (size_t pos = 0; pos <= path.size();) {
        size_t colon = path.find(':', pos);
        if (colon == std::string::npos) colon = path.size();
        const std::string dir = path.substr(pos, colon - pos);
        pos = colon + 1;
        if (dir.empty() || dir[0] != '/') continue;  // only absolute folders, never the current one
        if (IsExecutableFile(std::filesystem::path(dir) / "mono") ||
            IsExecutableFile(std::filesystem::path(dir) / "dotnet"))
            return true;
    }
    return false;
}

}  // namespace zuvo
