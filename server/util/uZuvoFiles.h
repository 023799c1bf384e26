#pragma once
// Folder copy and wipe, and fresh temporary file names. Paths may be written
// with "\"; the file system sees "/".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

namespace zuvo {

// Errors of CopyFolder: ECopyFileSourceDir and ECopyFileBuldList end it before
// anything is copied; the others are raised when the copy has gone through
// every entry, for the first entry that failed.
class ECopyFileSourceDir : public plat::Exception {
public:
    using plat::Exception::Exception;
};
class ECopyFileBuldList : public plat::Exception {
public:
    using plat::Exception::Exception;
};
class ECopyFileDestionationDir : public plat::Exception {
public:
    using plat::Exception::Exception;
};
class ECopyFileTo : public plat::Exception {
public:
    using plat::Exception::Exception;
};
class ECopyFileAttributes : public plat::Exception {
public:
    using plat::Exception::Exception;
};

// Progress of a copy: the number of entries to copy and the 1-based number of
// the entry about to be copied. May be empty.
using TCopyProgressEvent = std::function<void(std::int32_t count, std::int32_t position)>;

// How a copy sets the modes of what it makes.
enum class TCopyModes {
    // As the source's (see CopyFolder).
    Keep,
    // Private to the user whatever the source's: folders 0700, files 0600,
    // programs (files that begin as an ELF program or a "#!" script) 0700. For
    // a source whose modes say nothing, one on a file system without modes.
    Private,
};

// Copies the tree under `Source` into `Destination`; `Overwrite` decides whether
// files that exist at the destination are replaced. Every entry of the listing
// (ListAllFilesInPlace with "*": sub-folders depth first, the top folder's own
// entries last, "." and ".." included) is reported to `OnProgress` first, then
// copied: folders are created, files are copied and symbolic links are copied
// as links; then the target is made writable (not read-only), also an existing
// file that was not replaced. With `Overwrite` a read-only file at the target is
// kept as it is. Sockets, pipes and devices are passed over. Hidden sub-folders
// are created but not entered. A target is always written beside and renamed
// into place: a link there is replaced, never written through, and a file is
// never copied onto itself. Nothing is created through a link inside the
// destination tree. The current folder does not change.
//
// Modes (TCopyModes::Keep): a copied file keeps its source's permission bits
// exactly (the umask plays no part), a copied folder gets its source's when
// the copy ends (new folders are private until then), and a destination
// folder that the copy creates gets the source folder's; each made writable
// for the owner, nothing wider than the source otherwise. With
// TCopyModes::Private they get the private modes instead.
//
// Raises ECopyFileSourceDir when the source folder does not exist, or a path is
// empty, a file-system root, relative or the home folder; ECopyFileBuldList when
// the listing fails. A failure on one entry skips that entry and the copy goes
// on; at the end the first failure is raised (ECopyFileDestionationDir,
// ECopyFileTo or ECopyFileAttributes), its message ending with the system's
// reason on a line of its own and, when more entries failed, how many.
void CopyFolder(const std::string& Source, const std::string& Destination, bool Overwrite,
                const TCopyProgressEvent& OnProgress = {}, TCopyModes Modes = TCopyModes::Keep);

// Whether `type`, a file-system type as the mount table gives it, names one
// whose files have no permission bits of their own (each shows the mount's
// one mode): FAT, exFAT and NTFS, also through FUSE ("fuseblk", as exFAT and
// NTFS drivers mount a stick).
bool IsModelessFileSystem(std::string_view type);
// Whether what lies under the existing `folder` has modes of its own to keep:
// false when its file system has none.
bool HasOwnFileModes(const std::string& folder);
// Raises ECopyFileSourceDir, with CopyFolder's message, when CopyFolder would
// refuse these paths.
void CheckCopyFolderPaths(const std::string& Source, const std::string& Destination);

// Deletes what it can of the tree under `Folder`, the folder itself included:
// every file and link (links are removed, never followed), then the sub-folders
// deepest first, then the folder. Read-only files and read-only folders stay,
// hidden sub-folders are not entered, entries owned by another user are
// neither deleted nor entered, and a folder that is not empty stays.
// ".." and "." segments are resolved before the path is checked. Refused: an
// empty or relative path, the file-system root, the home folder, a folder that
// is itself a link, and a folder not owned by the user running the program or
// writable by other users (such as /tmp). Returns why the folder was refused,
// or an empty text when it was cleared (or does not exist).
//
// Every entry left in place is told to `OnLeft` with its path and the reason
// (read-only, owned by another user, a hidden folder, or the system's error
// text); a folder that stays only because such entries stay in it is not told
// again.
using TClearLeftEvent = std::function<void(const std::string& path, const std::string& reason)>;
std::string ClearFolder(const std::string& Folder, const TClearLeftEvent& OnLeft = {});
// Why ClearFolder would refuse `Folder`, without touching it; empty when it
// would clear it.
std::string ClearFolderRefusal(const std::string& Folder);

// Creates a new empty file "Zuv" + hexadecimal digits + ".tmp" in `Folder`
// (mode 0600, never an existing name) and returns its absolute path; an empty
// `Folder` means the user's private temporary folder. Empty when the file
// cannot be made (for example when the folder does not exist).
std::string NewTempFileName(const std::string& Folder);

}  // namespace zuvo
