#include "server/util/uFileList.h"

#include <cerrno>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

std::vector<std::string> SplitMasks(const std::string& masks) {
    std::vector<std::string> out;
    plat::ExtractStrings(";", ",", masks, out);
    return out;
}

// The Windows error number that the class library shows for a failed folder change.
int WindowsIoCode(int err) {
    switch (err) {
        case ENOENT: return 3;  // path not found
        case ENOTDIR: return 3;
        case EACCES:
        case EPERM: return 5;
        default: return err;
    }
}

[[noreturn]] void RaiseIo(int err) {
    throw plat::EInOutError(plat::Format("I/O error %d", {WindowsIoCode(err)}));
}

// The path under which the file system is asked: `shown` itself when absolute,
// else taken from `base` (the current folder when the listing began).
std::string FsPath(const std::string& shown, const std::string& base) {
    if (!shown.empty() && shown[0] == '/') return shown;
    return base.empty() ? shown : plat::IncludeTrailingPathDelimiter(base) + shown;
}

void AppendMatches(const std::string& shownFolder, const std::vector<plat::DirEntry>& entries,
                   const std::vector<std::string>& masks, std::vector<std::string>& list) {
    for (const std::string& mask : masks)
        for (const plat::DirEntry& e : entries)
            if (plat::MatchesMask(e.name, mask)) list.push_back(shownFolder + e.name);
}

// ListSubDirs with the file system asked under `fsFolder`.
int SubDirs(const std::string& shownFolder, const std::string& fsFolder, std::vector<std::string>& list) {
    std::vector<plat::DirEntry> entries;
    if (plat::ReadDirectory(fsFolder, entries, false) != 0) return 0;
    int count = 0;
    for (const plat::DirEntry& e : entries) {
        if (e.type != plat::EntryType::Directory || plat::IsHiddenName(e.name)) continue;
        std::string shown = shownFolder + e.name + "/";
        list.push_back(shown);
        ++count;
        count += SubDirs(shown, plat::IncludeTrailingPathDelimiter(fsFolder) + e.name + "/", list);
    }
    return count;
}

// One folder of a listing. With `enter` the folder becomes the current folder
// first (and an unreadable folder lists nothing); without it an unreadable
// folder raises.
void FilesOf(const std::string& shownFolder, const std::string& fsFolder, const std::vector<std::string>& masks,
             std::vector<std::string>& list, bool enter) {
    if (!plat::DirectoryExists(fsFolder)) return;
    std::vector<plat::DirEntry> entries;
    if (enter) {
        if (chdir(fsFolder.c_str()) != 0) RaiseIo(errno);
        if (plat::ReadDirectory(".", entries, true) != 0) return;
    } else {
        if (int err = plat::ReadDirectory(fsFolder, entries, true)) RaiseIo(err);
    }
    AppendMatches(shownFolder, entries, masks, list);
}

void AllFiles(const std::string& folder, const std::string& masks, std::vector<std::string>& list, bool enter) {
    const std::string top = IncludeBackslash(folder);
    // Every folder is asked for by its absolute path, so that changing into one
    // does not change what a relative top folder means for the next.
    const std::string base = top.empty() || top[0] == '/' ? std::string() : plat::CurrentDir();
    const std::string fsTop = FsPath(top, base);
    std::vector<std::string> folders;
    if (!top.empty()) SubDirs(top, fsTop, folders);
    folders.push_back(top);
    const std::vector<std::string> split = SplitMasks(masks);
    for (const std::string& f : folders) FilesOf(f, FsPath(f, base), split, list, enter);
}

}  // namespace

std::string IncludeBackslash(std::string_view folder) {
    std::string f = plat::ToNativePath(folder);
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
}

std::string AddFileToPath(std::string_view folder, std::string_view name) {
    return IncludeBackslash(folder) + plat::ToNativePath(name);
}

void ListFiles(const std::string& folder, const std::string& masks, std::vector<std::string>& list) {
    const std::string f = IncludeBackslash(folder);
    if (f.empty()) return;
    // The folder stays the current folder: callers see it changed, as they expect.
    FilesOf(f, f, SplitMasks(masks), list, true);
}

int ListSubDirs(const std::string& folder, std::vector<std::string>& list) {
    const std::string f = IncludeBackslash(folder);
    if (f.empty()) return 0;
    return SubDirs(f, f, list);
}

void ListAllFiles(const std::string& folder, const std::string& masks, std::vector<std::string>& list) {
    // Each listed folder becomes the current folder in turn; the top folder,
    // listed last, stays current afterwards.
    AllFiles(folder, masks, list, true);
}

void ListAllFilesInPlace(const std::string& folder, const std::string& masks, std::vector<std::string>& list) {
    AllFiles(folder, masks, list, false);
}

}  // namespace zuvo
