#pragma once
// The URL mapping of the request dispatch: from the decoded document path of a
// request to a file below the document folder, or to the answer that replaces
// it (trailing-slash redirect, 403, 404, the shutdown URL).
//
// The mapping is a pure computation over a file-system probe, so a table test
// can drive it with a fake file system; the server uses StatProbe.
//
// Paths: "\" counts as a separator (a decoded "%5c" included) and "." and ".."
// segments are resolved lexically, never above "/". A file belongs to the site
// only when its normalised path begins with the normalised document root
// followed by "/", compared case-sensitively as the file system does. Symbolic
// links inside the folder are the site owner's choice and are followed.
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace zuvo {

// What a path names.
enum class TPathKind { None, File, Folder };

class TFileProbe {
public:
    virtual ~TFileProbe() = default;
    // File: a regular file (after symbolic links); Folder: a folder; None: anything else.
    virtual TPathKind Kind(const std::string& path) const = 0;
};

// The probe over the real file system: one stat() per call. A path holding a
// NUL byte names nothing (the system would cut it there).
class TStatProbe : public TFileProbe {
public:
    TPathKind Kind(const std::string& path) const override;
    // What this thread's last call of Kind found when that call was for `path`
    // and found a file; null otherwise. Lets the file sender of the same
    // request use that look instead of a second one.
    static const struct stat* LastFileLook(const std::string& path);
};

enum class TUrlAction {
    Redirect,   // folder named without its trailing "/": status 301 to Location
    File,       // an existing file inside the document folder: MappedPath
    Forbidden,  // an existing file outside the document folder
    NotFound,   // nothing there
    Shutdown    // nothing there and the document is the shutdown URL
};

struct TUrlMapResult {
    TUrlAction Action = TUrlAction::NotFound;
    // The full, normalised file-system path (File, Forbidden, NotFound, Shutdown).
    std::string MappedPath;
    // Redirect: the document followed by "/".
    std::string Location;
    // File: the name of the default document chosen for a folder request.
    std::string DefaultDocument;
    // File: whether the request's DocumentPath is to become DocumentPath below:
    // the URL path of the file that was checked (normalised, "/" separators),
    // which names the default document for a folder request and leaves out the
    // path info.
    bool DocumentPathChanged = false;
    std::string DocumentPath;
    // File: what follows the file's path in the normalised document when the
    // walk-back found the file (such as "/a/b" for /x.php/a/b); "" otherwise.
    std::string PathInfo;
};

// The shutdown URL, compared with regard to case.
inline constexpr std::string_view ShutdownURL = "/Zuvo/Shutdown";

// Lexical full-path form: "\" becomes "/", empty and "." segments go, ".."
// removes the segment before it (never above "/"); the result begins with "/"
// and keeps a trailing "/" when the input ends with a separator.
std::string NormalisePath(std::string_view path);

// The site's mapping; made once, then used from many threads at once.
class TUrlMapping {
public:
    // `documentRoot`: the document folder (normalised here, no trailing "/");
    // `defaultDocuments`: file names tried in order for a folder request.
    TUrlMapping(std::string_view documentRoot, std::vector<std::string> defaultDocuments);

    const std::string& DocumentRoot() const { return root_; }
    const std::vector<std::string>& DefaultDocuments() const { return defaults_; }

    // Maps the decoded document path of a request.
    TUrlMapResult Map(std::string_view document, const TFileProbe& probe) const;

    // Whether a normalised path lies below the root: it begins with the root
    // followed by "/" (and names something there), compared case-sensitively.
    bool Inside(const std::string& path) const;

private:
    std::string root_;
    std::vector<std::string> defaults_;
};

}  // namespace zuvo
