/*
 * Walks a source folder tree recursively and returns one flat list of entries for the compile run
 * to mirror. TreeWalk keeps one Listing per folder in the order the folders are entered, adding
 * each child to the listing of the folder that holds it; Run then flattens the listings with the
 * top folder moved last. ancestors_ holds the canonical paths of the folders on the current
 * descent, which stops a link from re-entering a folder that contains it, and the destination's
 * canonical path keeps the run's own output out of the walk.
 */
#include "encoder/uSourceTree.h"

#include <algorithm>
#include <filesystem>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace encoder {
namespace {

namespace fs = std::filesystem;

constexpr const char* SLeadsNowhere = "a link that leads nowhere";
constexpr const char* SHoldsItself = "a link to a folder that holds it";
constexpr const char* SDestination = "the destination folder";
constexpr const char* SNotAFile = "not a file, folder or link";

// Resolves as much of the path as exists and keeps the rest lexically; a trailing slash leaves an
// empty file name, dropped so that "/a/b/" compares equal to "/a/b". A failure yields an empty
// path, which disables the destination check.
fs::path Canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return {};
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

class TreeWalk {
public:
    TreeWalk(const std::string& top, const std::string& destination)
        : top_(top), root_(Canonical(top)), destination_(Canonical(destination)) {}

    std::vector<TTreeEntry> Run() {
        ancestors_.push_back(root_);
        Walk("", root_, FolderMode(top_));
        // Sub-folders first, depth first; the top folder last.
        std::vector<TTreeEntry> out;
        // Listing 0 is the top folder; taking n % size for n = 1..size visits listings 1 to size-1
        // in entry order and then listing 0. With listings top, a, a/b the output order is a, a/b,
        // top.
        for (size_t n = 1; n <= folders_.size(); ++n) {
            Listing& listing = folders_[n % folders_.size()];
            out.push_back(std::move(listing.folder));
            std::move(listing.entries.begin(), listing.entries.end(), std::back_inserter(out));
        }
        return out;
    }

private:
    struct Listing {
        TTreeEntry folder;
        std::vector<TTreeEntry> entries;
    };

    // A folder's mode bits, links followed; private when they cannot be read.
    static unsigned FolderMode(const std::string& path) {
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        // The 07777 mask keeps setuid, setgid and sticky bits beside the permission bits.
        return ec ? 0700 : static_cast<unsigned>(status.permissions()) & 07777;
    }

    void Walk(const std::string& relative, const fs::path& canonical, unsigned mode) {
        const size_t index = folders_.size();
        // The listing is addressed by index, not by reference, because nested Walk calls append to
        // folders_ and can move its elements.
        folders_.emplace_back();
        folders_[index].folder.Kind = TTreeEntry::TKind::Folder;
        folders_[index].folder.Path = top_ + relative;
        folders_[index].folder.Relative = relative;
        folders_[index].folder.Mode = mode & 07777;
        std::vector<plat::DirEntry> entries;
        if (int err = plat::ReadDirectory(top_ + relative, entries, false)) {
            throw plat::EInOutError(
                plat::Format("Cannot read folder \"%s\". %s", {top_ + relative, plat::SysErrorMessage(err)}));
        }
        for (const plat::DirEntry& e : entries) {
            const std::string rel = relative + e.name;
            switch (e.type) {
                // The child's canonical path is the parent's plus the name, since a directory
                // entry here is not a link.
                case plat::EntryType::Directory: Folder(index, rel, canonical / e.name, e.mode); break;
                case plat::EntryType::File: Add(index, File(rel, e.mode)); break;
                case plat::EntryType::Symlink: Link(index, rel); break;
                case plat::EntryType::Other: Add(index, Skipped(rel, SNotAFile)); break;
            }
        }
    }

    void Folder(size_t parent, const std::string& rel, const fs::path& canonical, unsigned mode) {
        // A folder already on the descent path could only be reached again through a link and
        // would be entered forever.
        if (std::find(ancestors_.begin(), ancestors_.end(), canonical) != ancestors_.end()) {
            Add(parent, Skipped(rel, SHoldsItself));
            return;
        }
        // The destination may lie inside the tree, directly or through a linked folder; skipping
        // it keeps the run from reading its own output.
        if (!destination_.empty() && canonical == destination_) {
            Add(parent, Skipped(rel, SDestination));
            return;
        }
        ancestors_.push_back(canonical);
        Walk(rel + "/", canonical, mode);
        ancestors_.pop_back();
    }

    void Link(size_t parent, const std::string& rel) {
        const std::string path = top_ + rel;
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status)) {
            Add(parent, Skipped(rel, SLeadsNowhere));
            return;
        }
        if (fs::is_regular_file(status)) {
            // A link to a file becomes a plain file entry with its target's permission bits,
            // masked to 0777.
            Add(parent, File(rel, static_cast<unsigned>(status.permissions()) & 0777));
            return;
        }
        if (!fs::is_directory(status)) {
            Add(parent, Skipped(rel, SNotAFile));
            return;
        }
        const fs::path target = fs::canonical(path, ec);
        if (ec) {
            Add(parent, Skipped(rel, SLeadsNowhere));
            return;
        }
        // A target at or below root_ gives a relative path not starting with ".."; root /s and
        // target /s/lib give "lib". A target outside is walked as an ordinary folder under the
        // link's name, still under the ancestor check.
        const fs::path inTree = target.lexically_relative(root_);
        const bool inside = !inTree.empty() && *inTree.begin() != "..";
        if (!inside) {
            Folder(parent, rel, target, FolderMode(path));
            return;
        }
        // The same link in the destination, relative, so that it leads to the
        // mirrored folder, wherever the destination lies.
        fs::path text = (inTree == "." ? fs::path() : inTree).lexically_relative(fs::path(rel).parent_path());
        if (text.empty()) text = ".";
        TTreeEntry link;
        link.Kind = TTreeEntry::TKind::FolderLink;
        link.Path = path;
        link.Relative = rel;
        link.LinkText = text.string();
        Add(parent, std::move(link));
    }

    TTreeEntry File(const std::string& rel, unsigned mode) const {
        TTreeEntry e;
        e.Kind = TTreeEntry::TKind::File;
        e.Path = top_ + rel;
        e.Relative = rel;
        e.Mode = mode & 0777;
        return e;
    }

    TTreeEntry Skipped(const std::string& rel, const char* reason) const {
        TTreeEntry e;
        e.Kind = TTreeEntry::TKind::Skipped;
        e.Path = top_ + rel;
        e.Relative = rel;
        e.Reason = reason;
        return e;
    }

    void Add(size_t folder, TTreeEntry entry) { folders_[folder].entries.push_back(std::move(entry)); }

    const std::string top_;
    const fs::path root_;
    const fs::path destination_;
    std::vector<fs::path> ancestors_;
    std::vector<Listing> folders_;
};

}  // namespace

std::vector<TTreeEntry> ListSourceTree(const std::string& top, const std::string& destination) {
    return TreeWalk(top, destination).Run();
}

}  // namespace encoder
