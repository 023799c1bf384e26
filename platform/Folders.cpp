/*
 * Resolves the folders the provider interface names, for Linux, and holds the process-wide
 * provider that callers reach through Folders. SystemFolders takes the program folder from the
 * /proc/self/exe link, the data folder from XDG_DATA_HOME or the home folder, and the temporary
 * folder from ResolvePrivateTempDir, which accepts only a real folder owned by the user and closed
 * to group and others. Folders makes the system provider on first use and SetFolderProvider
 * replaces it. Both work under one mutex, and each caller holds its own shared_ptr, so a provider
 * in use stays alive after a swap.
 */
#include "platform/Folders.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/StrUtils.h"

namespace plat {

namespace {

// Guards g_provider, so the creation on first use and a replacement cannot interleave.
std::mutex g_mutex;
std::shared_ptr<FolderProvider> g_provider;

// A real folder (not a symlink) owned by uid and not writable by group or others.
bool IsPrivateFolder(const std::string& path, unsigned uid) {
    struct stat st;
    // lstat, not stat, so a symlink to a folder fails S_ISDIR and is refused.
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string ProgramFile() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) RaiseOSError(errno, "/proc/self/exe");
    return std::string(buf, static_cast<size_t>(n));
}

std::string SystemFolders::ProgramDir() {
    std::string dir = ExcludeTrailingPathDelimiter(ExtractFilePath(ProgramFile()));
    return dir;
}

std::string SystemFolders::ProgramFilesDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts; an empty or relative one falls through to the home
    // folder.
    if (xdg && *xdg == '/') return ExcludeTrailingPathDelimiter(xdg);
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        // The password database is asked only when HOME is unset or empty.
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) RaiseOSError(ENOENT, "home folder");
    return ExcludeTrailingPathDelimiter(h) + "/.local/share";
}

std::string ResolvePrivateTempDir(const char* tmpdirEnv, const std::vector<std::string>& roots, unsigned uid) {
    // An empty or relative TMPDIR is ignored without any check.
    if (tmpdirEnv && *tmpdirEnv == '/') {
        std::string t = ExcludeTrailingPathDelimiter(tmpdirEnv);
        if (IsPrivateFolder(t, uid)) return t;
    }
    int lastErr = ENOENT;
    for (const std::string& root : roots) {
        std::string dir = ExcludeTrailingPathDelimiter(root) + "/zuvo-" + std::to_string(uid);
        // EEXIST is accepted because an existing folder then goes through the same owner and type
        // checks as a new one.
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            lastErr = errno;
            continue;
        }
        // Accept only what we would have made ourselves: a planted symlink or a
        // folder someone else owns is passed over.
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0) {
            lastErr = errno;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
            lastErr = EACCES;
            continue;
        }
        // Tightens the mode only when group or other bits are set: a folder of mode 0755 owned by
        // uid becomes 0700, while 0700 is left as it is.
        if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
            lastErr = errno;
            continue;
        }
        return dir;
    }
    // lastErr is the errno of the last root that failed, or ENOENT when `roots` is empty.
    RaiseOSError(lastErr, "temporary folder");
}

std::string SystemFolders::TempDir() {
    return ResolvePrivateTempDir(std::getenv("TMPDIR"), {"/tmp", "/var/tmp"}, static_cast<unsigned>(getuid()));
}

std::shared_ptr<FolderProvider> Folders() {
    std::lock_guard lock(g_mutex);
    if (!g_provider) g_provider = std::make_shared<SystemFolders>();
    return g_provider;
}

void SetFolderProvider(std::shared_ptr<FolderProvider> provider) {
    std::lock_guard lock(g_mutex);
    // After a nullptr the next Folders call makes a new SystemFolders.
    g_provider = std::move(provider);
}

}  // namespace plat
