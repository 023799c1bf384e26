#pragma once
// Lists of folder entries that match file masks, of the sub-folders of a tree,
// and of both for a whole tree. Results are appended to the caller's list,
// which is never cleared first. Paths may be written with "\"; results use "/".
// Folder paths in results end with "/"; file paths are the folder path and the
// entry's name. Entries of one folder come sorted by name (without regard to
// ASCII case), "." and ".." first.
//
// Masks: one text of one or more Windows file masks such as "*.php;*.php3",
// split by the list rule with ";" (items also end at CR or LF; "," and line
// ends before an item are skipped; quotes group). Each mask matches as Windows
// matches file masks, without regard to ASCII case ("*.*" matches every name).
//
// Symbolic links are listed as entries but never entered. Hidden sub-folders
// (names starting with ".") are listed as entries of their parent but not
// entered.
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

// The folder with a "/" appended when it does not end with one; an empty text
// stays empty.
std::string IncludeBackslash(std::string_view folder);
// IncludeBackslash(folder) + name; an empty folder gives the name alone.
std::string AddFileToPath(std::string_view folder, std::string_view name);

// Appends the entries of one folder (no recursion) that match the masks, once
// per matching mask, "." and ".." and hidden entries included. The folder
// becomes the process's current folder and stays so (callers rely on that);
// when it cannot be entered, EInOutError "I/O error %d" is raised. A folder that
// does not exist gives nothing.
void ListFiles(const std::string& folder, const std::string& masks, std::vector<std::string>& list);
// Appends every folder below the folder, depth first (each folder before the
// folders below it), and returns how many it appended.
int ListSubDirs(const std::string& folder, std::vector<std::string>& list);
// ListFiles for every folder of ListSubDirs, then for the folder itself; the
// current folder is the top folder afterwards.
void ListAllFiles(const std::string& folder, const std::string& masks, std::vector<std::string>& list);

// ListAllFiles without touching the process's current folder, for callers whose
// result does not depend on it. A folder of the tree that cannot be read raises
// EInOutError.
void ListAllFilesInPlace(const std::string& folder, const std::string& masks, std::vector<std::string>& list);

}  // namespace zuvo
