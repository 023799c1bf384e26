#include "server/util/uZuvoFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/DeviceMonitor.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"
#include "server/util/uFileList.h"

namespace zuvo {

namespace {

std::string RealPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string s(r);
    std::free(r);
    return s;
}

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Paths that a copy or a wipe must never take as a whole tree: empty, relative,
// a root, or the home folder.
bool IsForbiddenTree(const std::string& path) {
    const std::string t = plat::Trim(path);
    if (t.empty() || t.find_first_not_of('/') == std::string::npos) return true;
    if (path[0] != '/') return true;
    const std::string real = RealPath(path);
    if (real == "/") return true;
    std::string home = HomeDir();
    if (!home.empty()) {
        std::string realHome = RealPath(home);
        if (!realHome.empty() && real == realHome) return true;
        if (plat::ExcludeTrailingPathDelimiter(path) == plat::ExcludeTrailingPathDelimiter(home)) return true;
    }
    return false;
}

std::string WithDelimiter(const std::string& path) {
    std::string p = plat::ToNativePath(path);
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// A failed step of a copy: which error class and its message.
struct CopyFailure {
    enum Kind { None, DestinationDir, To, Attributes } kind = None;
    std::string message;
};

// The system's reason for the last failed call, as the copy messages end with it.
std::string Reason(int err) { return "\r\n" + plat::SysErrorMessage(err); }

// The part of the copy that works on one entry. Folders copied are added to
// `folders` with their source's mode, to be given it when the copy ends.
// Whether the file begins as a program does: an ELF image or a "#!" script.
bool LooksLikeProgram(const std::string& path) {
    plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    char head[4] = {};
    if (!fd.Valid()) return false;
    ssize_t n = ::read(fd.Get(), head, sizeof head);
    return (n >= 2 && head[0] == '#' && head[1] == '!') || (n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0);
}

CopyFailure CopyEntry(const std::string& entry, const std::string& target, const std::string& destination,
                      const std::string& prefix, bool overwrite, TCopyModes modes,
                      std::vector<std::pair<std::string, mode_t>>& folders) {
    const std::string name = plat::ExtractFileName(entry);
    if (name == "." || name == "..") return {};
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) return {};  // gone since the listing
    // New folders stay private until they get their source's mode at the end.
    if (S_ISDIR(st.st_mode)) {
        if (!plat::ForceDirectories(target, destination, 0700))
            return {CopyFailure::DestinationDir, prefix + "Unable to create the " + target + " directory." + Reason(errno)};
        folders.emplace_back(target, modes == TCopyModes::Private ? S_IRWXU : st.st_mode);
    } else {
        const std::string folder = plat::ExtractFilePath(target);
        if (!plat::ForceDirectories(folder, destination, 0700))
            return {CopyFailure::DestinationDir, prefix + "Unable to create the " + folder + " directory." + Reason(errno)};
        // Sockets, pipes and devices hold no data to copy.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
        struct stat existing;
        const bool exists = lstat(target.c_str(), &existing) == 0;
        // A copy onto itself has nothing to do (and never truncates its source).
        if (exists && existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) return {};
        // A read-only file at the target is kept as it is, as its owner asked.
        if (exists && overwrite && S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0) return {};
        if (overwrite || !exists) {
            bool ok = S_ISLNK(st.st_mode) ? plat::CopySymlink(entry, target, false)
                                          : plat::CopyFile(entry, target, false, true);
            if (!ok)
                return {CopyFailure::To, prefix + "Unable to copy " + entry + ") file to " + target + " ." + Reason(errno)};
            // Still inside a private folder of the copy, so never seen with the source's mode.
            if (modes == TCopyModes::Private && S_ISREG(st.st_mode) &&
                !plat::SetPermissions(target, LooksLikeProgram(target) ? S_IRWXU : S_IRUSR | S_IWUSR))
                return {CopyFailure::Attributes,
                        prefix + "Unable to set normal attributes to " + target + " file." + Reason(errno)};
        }
    }
    if (!plat::SetReadOnly(target, false))
        return {CopyFailure::Attributes, prefix + "Unable to set normal attributes to " + target + " file." + Reason(errno)};
    return {};
}

// Gives a copied folder its source's mode, made writable (never through a link).
bool SetFolderMode(const std::string& folder, mode_t mode) {
    plat::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.Valid() && fchmod(fd.Get(), (mode & 0777) | S_IWUSR) == 0;
}

// Tells `onLeft` about an entry left in place; counts it.
struct TLeftReport {
    const TClearLeftEvent& onLeft;
    size_t count = 0;
    void operator()(const std::string& path, const std::string& reason) {
        ++count;
        if (!onLeft) return;
        try {
            onLeft(path, reason);
        } catch (...) {
            // A report that fails never stops the clear.
        }
    }
};

constexpr const char* kReadOnly = "it is read-only";

// Whether a folder that could not be removed needs a report of its own: not
// when it stays only because entries reported already stay in it.
bool FolderNeedsReport(int err, size_t reportedInside) {
    if (err == ENOENT) return false;
    return !((err == ENOTEMPTY || err == EEXIST) && reportedInside > 0);
}

// Wipes the folder open on `dirFd`, whose path is `path` (with a trailing
// "/"): files and links first, then each real, not hidden sub-folder (opened
// without following links) and, when it has become empty, the sub-folder
// itself. Every entry left in place is reported with the reason.
void WipeFolder(int dirFd, const std::string& path, TLeftReport& report) {
    int listFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        report(path, plat::SysErrorMessage(errno));
        return;
    }
    DIR* dir = fdopendir(listFd);
    if (!dir) {
        report(path, plat::SysErrorMessage(errno));
        ::close(listFd);
        return;
    }
    struct Item {
        std::string name;
        mode_t mode;
    };
    std::vector<Item> items;
    while (dirent* d = readdir(dir)) {
        std::string n = d->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        // What another user owns is neither deleted nor entered.
        if (st.st_uid != geteuid()) {
            report(path + n, "it is owned by another user");
            continue;
        }
        items.push_back({n, st.st_mode});
    }
    closedir(dir);
    for (const Item& it : items) {
        if (S_ISDIR(it.mode)) continue;
        if (!S_ISLNK(it.mode) && (it.mode & S_IWUSR) == 0) {
            report(path + it.name, kReadOnly);
            continue;
        }
        if (unlinkat(dirFd, it.name.c_str(), 0) != 0 && errno != ENOENT)
            report(path + it.name, plat::SysErrorMessage(errno));
    }
    for (const Item& it : items) {
        if (!S_ISDIR(it.mode)) continue;
        const std::string sub = path + it.name;
        if (plat::IsHiddenName(it.name)) {
            report(sub, "hidden folders are not cleared");
            continue;
        }
        plat::UniqueFd fd(openat(dirFd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.Valid()) {
            if (errno != ENOENT) report(sub, plat::SysErrorMessage(errno));
            continue;
        }
        const size_t before = report.count;
        WipeFolder(fd.Get(), sub + "/", report);
        fd.Reset();
        if ((it.mode & S_IWUSR) == 0) {
            report(sub, kReadOnly);
            continue;
        }
        if (unlinkat(dirFd, it.name.c_str(), AT_REMOVEDIR) != 0 && FolderNeedsReport(errno, report.count - before))
            report(sub, plat::SysErrorMessage(errno));
    }
}

}  // namespace

void CheckCopyFolderPaths(const std::string& Source, const std::string& Destination) {
    const std::string source = WithDelimiter(Source);
    const std::string destination = WithDelimiter(Destination);
    if (IsForbiddenTree(source) || IsForbiddenTree(destination) || !plat::DirectoryExists(source))
        throw ECopyFileSourceDir("Error copying files to " + destination + " directory!\r\nSource directory (" + source +
                                 ") doesn't exist!");
}

void CopyFolder(const std::string& Source, const std::string& Destination, bool Overwrite,
                const TCopyProgressEvent& OnProgress, TCopyModes Modes) {
    const std::string source = WithDelimiter(Source);
    const std::string destination = WithDelimiter(Destination);
    const std::string prefix = "Error copying files to " + destination + " directory!\r\n";

    CheckCopyFolderPaths(Source, Destination);

    std::vector<std::string> entries;
    try {
        ListAllFilesInPlace(source, "*", entries);
    } catch (const plat::Exception&) {
        throw ECopyFileBuldList(prefix + "Unable to create the " + source + " file list");
    }

    struct stat sourceSt;
    const bool sourceStat = stat(source.c_str(), &sourceSt) == 0;
    const bool newDestination = !plat::PathExists(plat::ExcludeTrailingPathDelimiter(destination));

    const auto count = static_cast<std::int32_t>(std::min<size_t>(entries.size(), INT32_MAX));
    std::vector<std::pair<std::string, mode_t>> folders;
    CopyFailure first;
    size_t failures = 0;
    bool parentMade = false;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (OnProgress) OnProgress(count, static_cast<std::int32_t>(std::min<size_t>(i + 1, INT32_MAX)));
        const std::string& entry = entries[i];
        const std::string target = destination + entry.substr(source.size());
        // Folders above the destination are made as usual; those of the copy stay private until its end.
        const std::string name = plat::ExtractFileName(entry);
        if (newDestination && !parentMade && name != "." && name != "..") {
            plat::ForceDirectories(plat::ExtractFilePath(plat::ExcludeTrailingPathDelimiter(destination)));
            parentMade = true;
        }
        // A failed entry is skipped and the copy goes on; the first failure is raised at the end.
        CopyFailure f = CopyEntry(entry, target, destination, prefix, Overwrite, Modes, folders);
        if (f.kind != CopyFailure::None && failures++ == 0) first = std::move(f);
    }
    // The folders' own modes last, once nothing more is written into them.
    for (const auto& [folder, mode] : folders) {
        if (SetFolderMode(folder, mode)) continue;
        if (failures++ == 0)
            first = {CopyFailure::Attributes, prefix + "Unable to set normal attributes to " + folder + " file." + Reason(errno)};
    }
    if (newDestination && sourceStat && plat::IsRealDirectory(destination))
        SetFolderMode(destination, Modes == TCopyModes::Private ? S_IRWXU : sourceSt.st_mode);

    if (failures == 0) return;
    std::string message = first.message;
    if (failures > 1) message += plat::Format("\r\n%d more entries could not be copied.", {static_cast<int>(failures - 1)});
    switch (first.kind) {
        case CopyFailure::DestinationDir: throw ECopyFileDestionationDir(message);
        case CopyFailure::To: throw ECopyFileTo(message);
        default: throw ECopyFileAttributes(message);
    }
}

bool IsModelessFileSystem(std::string_view type) {
    static constexpr std::string_view kModeless[] = {
        "vfat", "msdos", "exfat", "ntfs", "ntfs3",
        // FUSE on a block device: how exfat-fuse and ntfs-3g mount a stick.
        "fuseblk", "fuse.fusefat", "fuse.exfat", "fuse.ntfs-3g"};
    return std::find(std::begin(kModeless), std::end(kModeless), type) != std::end(kModeless);
}

bool HasOwnFileModes(const std::string& folder) {
    return !IsModelessFileSystem(plat::FileSystemTypeOf(plat::ToNativePath(folder)));
}

namespace {

// The folder that a clear of `Folder` works on: the path with "." and ".."
// segments resolved and no trailing separator; empty for an empty or relative path.
std::string ClearTarget(const std::string& Folder) {
    const std::string native = plat::ToNativePath(Folder);
    if (plat::Trim(native).empty() || native[0] != '/') return {};
    return plat::ExcludeTrailingPathDelimiter(std::filesystem::path(native).lexically_normal().string());
}

// Why a folder whose status is `st` is not ours to clear; empty when it is.
std::string OwnerRefusal(const struct stat& st) {
    // A folder shared with others (such as /tmp) holds files that are not ours to delete.
    if (st.st_uid != geteuid()) return "it is owned by another user";
    if (st.st_mode & S_IWOTH) return "it is writable by other users";
    return {};
}

}  // namespace

std::string ClearFolderRefusal(const std::string& Folder) {
    const std::string native = plat::ToNativePath(Folder);
    if (plat::Trim(native).empty()) return "the path is empty";
    if (native[0] != '/') return "the path is relative";
    const std::string folder = ClearTarget(Folder);
    if (folder.empty() || folder == "/") return "it is the file-system root";
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return {};  // nothing there to clear
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (IsForbiddenTree(folder)) return RealPath(folder) == "/" ? "it is the file-system root" : "it is the home folder";
    return OwnerRefusal(st);
}

std::string ClearFolder(const std::string& Folder, const TClearLeftEvent& OnLeft) {
    if (std::string refusal = ClearFolderRefusal(Folder); !refusal.empty()) return refusal;
    const std::string folder = ClearTarget(Folder);
    plat::UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!top.Valid() || fstat(top.Get(), &st) != 0) return {};
    // The folder opened is the one that was checked.
    if (std::string refusal = OwnerRefusal(st); !refusal.empty()) return refusal;
    TLeftReport report{OnLeft};
    WipeFolder(top.Get(), folder + "/", report);
    top.Reset();
    if (!plat::RemoveDirectory(folder)) {
        const int err = errno;
        if ((st.st_mode & S_IWUSR) == 0) report(folder, kReadOnly);
        else if (FolderNeedsReport(err, report.count)) report(folder, plat::SysErrorMessage(err));
    }
    return {};
}

std::string NewTempFileName(const std::string& Folder) {
    std::string folder = plat::ToNativePath(Folder);
    if (folder.empty()) {
        try {
            folder = plat::Folders()->TempDir();
        } catch (const plat::Exception&) {
            return {};
        }
    }
    if (folder[0] != '/') {
        std::string cwd = plat::CurrentDir();
        if (cwd.empty()) return {};
        folder = plat::IncludeTrailingPathDelimiter(cwd) + folder;
    }
    folder = plat::IncludeTrailingPathDelimiter(folder);
    static thread_local std::mt19937 gen{std::random_device{}()};
    for (int tries = 0; tries < 1000; ++tries) {
        std::string path = folder + plat::Format("Zuv%.8x.tmp", {static_cast<unsigned>(gen())});
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace zuvo
