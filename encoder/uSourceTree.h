#pragma once
// The entries of a site's folder tree as the compile run mirrors it. Every
// folder is entered, hidden ones (".well-known") included. A link to a folder
// inside the tree stays a link (the run makes the same link, relative, in the
// destination); a link to a folder outside the tree is entered as if it were
// that folder; a link to a file stands for the file. What cannot be mirrored is
// listed as skipped with the reason: a link that leads nowhere, a link to a
// folder that holds the link itself (entering it would never end), the
// destination folder met inside a linked folder, fifos, sockets and devices.
#include <cstddef>
#include <string>
#include <vector>

namespace encoder {

struct TTreeEntry {
    enum class TKind { Folder, File, FolderLink, Skipped };
    TKind Kind = TKind::File;
    // The top folder (ending with "/") followed by `Relative`; a file is read
    // under this path, links followed.
    std::string Path;
    // The path below the top folder; a folder's ends with "/".
    std::string Relative;
    // File: the file's permission bits (its target's, for a link). Folder: its
    // mode bits with setgid and sticky (its target's, for a link entered as a
    // folder).
    unsigned Mode = 0;
    // FolderLink: the link's text for the destination, relative to the link's
    // own folder.
    std::string LinkText;
    // Skipped: why.
    std::string Reason;
};

// The entries below `top` (which ends with "/"), in this order: the sub-folders
// depth first (each folder before the folders below it), then the top folder
// itself (with an empty relative path); each folder's entry comes right before
// the entries it holds, which come sorted by name. `destination` is never
// entered. A folder that cannot be read raises plat::EInOutError.
std::vector<TTreeEntry> ListSourceTree(const std::string& top, const std::string& destination);

}  // namespace encoder
