#pragma once
// File attributes, listings and copies with the Windows meaning that the
// product code expects, on native paths ("/"; callers turn "\" into "/").
//
// - Read-only: a file whose owner-write bit is clear. Deleting or replacing it
//   fails with EACCES, also for root; a folder whose owner-write bit is clear
//   cannot be removed.
// - Hidden: a name that starts with ".".
// - Listings use lstat: a symbolic link is reported as a link, never followed.
// - Wildcards match as Windows matches file masks, without regard to ASCII case.
//
// Functions that return bool leave errno set when they fail.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class EntryType { File, Directory, Symlink, Other };

struct DirEntry {
    std::string name;
    EntryType type = EntryType::Other;
    mode_t mode = 0;
};

// A name that starts with "." (the "." and ".." entries included).
bool IsHiddenName(std::string_view name);

// Windows mask matching: "*" any run of characters, "?" one character (or none
// at a "." or at the end of the name), a "*" before a "." stops at the name's
// last dot, and a "." before "*", "?" or at the end of the mask also matches the
// end of a name without a dot; "*.*" thus matches every name. Letters compare
// without regard to ASCII case.
bool MatchesMask(std::string_view name, std::string_view mask);

// The entries of one folder, without following links: "." and ".." first (when
// `withDots`), then by name without regard to ASCII case, ties by bytes.
// Returns 0, or the errno value when the folder cannot be read.
int ReadDirectory(const std::string& folder, std::vector<DirEntry>& out, bool withDots = true);
// The same; a failure raises EOSError.
std::vector<DirEntry> ListDirectory(const std::string& folder, bool withDots = true);

// Something exists under that name (a dangling link included).
bool PathExists(const std::string& path);
// A folder, or a link to one.
bool DirectoryExists(const std::string& path);
// A folder that is not a link.
bool IsRealDirectory(const std::string& path);
// A link (not followed).
bool IsSymlink(const std::string& path);
// Both names reach the same file (links followed).
bool SameFile(const std::string& a, const std::string& b);

// Whether the entry is read-only; a link never is.
bool IsReadOnly(const std::string& path);
// Clears every write bit, or sets the owner-write bit. A link is left alone.
bool SetReadOnly(const std::string& path, bool readOnly);

// Deletes a file or a link (never what it points to). Fails with EISDIR for a
// folder and EACCES for a read-only file.
bool DeleteFile(const std::string& path);
// Removes an empty folder; not a link, not a read-only folder.
bool RemoveDirectory(const std::string& path);
// Creates the folder with every missing parent. Below `realBelow` (when given
// and a prefix of `path`) every existing component must be a real folder, not a
// link (ELOOP otherwise), so nothing is created through a link there. New
// folders get `mode` (less the umask).
bool ForceDirectories(const std::string& path, const std::string& realBelow = {}, mode_t mode = 0777);

// Copies a regular file. The copy is written to a new file beside `target` and
// renamed over it, so a link at `target` is replaced, never written through, and
// a reader never sees half a file. The copy keeps the source's permission bits
// (less the umask; exactly, with `exactMode`) and its modification time. Fails
// with EEXIST when `failIfExists` and something exists at `target`, EISDIR for a
// folder there, EACCES for a read-only file there, EINVAL when both name the
// same file (the source is never truncated), and with the errno of any failing step.
bool CopyFile(const std::string& source, const std::string& target, bool failIfExists, bool exactMode = false);
// Makes `content` the whole content of the file `target`: it is written to a new
// file beside `target`, flushed to disk and renamed over it, so that a reader sees
// the old file or the new one, never half of one. An existing file keeps its
// permission bits; a new one gets exactly `newFileMode`. A link at `target` is
// replaced, never written through. Fails with EISDIR for a folder and EACCES for
// a read-only file at `target`, and with the errno of any failing step; the old
// file is then untouched and no temporary file is left.
bool WriteFileReplacing(const std::string& target, std::string_view content, mode_t newFileMode);
// Copies a symbolic link as a link (its text unchanged), with the same rules for
// what may be at `target`.
bool CopySymlink(const std::string& source, const std::string& target, bool failIfExists);
// Makes `target` a symbolic link holding `text`, with the same rules for what may
// be at `target` (an existing link is replaced).
bool MakeSymlink(const std::string& text, const std::string& target, bool failIfExists);
// Sets the permission bits (07777 of `mode`) of a file or folder; a link is left
// alone.
bool SetPermissions(const std::string& path, mode_t mode);

// The process's current folder; empty when it cannot be read.
std::string CurrentDir();

}  // namespace plat
