#include "server/app/uUrlMapping.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace zuvo {

namespace {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Normalises `s` in place; `s` must begin with a separator. The written part
// never overtakes the read part, since every segment read is preceded by at
// least one separator.
void NormaliseInPlace(std::string& s) {
    const size_t n = s.size();
    const bool trailing = n > 1 && IsSeparator(s[n - 1]);
    s[0] = '/';
    size_t w = 1;
    size_t r = 0;
    while (r < n) {
        while (r < n && IsSeparator(s[r])) ++r;
        const size_t start = r;
        while (r < n && !IsSeparator(s[r])) ++r;
        const size_t len = r - start;
        if (len == 0 || (len == 1 && s[start] == '.')) continue;
        if (len == 2 && s[start] == '.' && s[start + 1] == '.') {
            if (w > 1) {
                size_t p = w - 1;
                while (s[p] != '/') --p;
                w = p == 0 ? 1 : p;
            }
            continue;
        }
        if (w > 1) s[w++] = '/';
        std::memmove(&s[w], &s[start], len);
        w += len;
    }
    if (trailing && w > 1) s[w++] = '/';
    s.resize(w);
}

// The last character of `s` after trimming blanks and control characters; 0 when none is left.
char LastNonBlank(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i)
        if (static_cast<unsigned char>(s[i - 1]) > ' ') return s[i - 1];
    return 0;
}

}  // namespace

namespace {
struct FileLook {
    std::string path;
    struct stat st;
    bool file = false;
};
thread_local FileLook lastLook;
}  // namespace

TPathKind TStatProbe::Kind(const std::string& path) const {
    lastLook.file = false;
    if (path.empty() || path.find('\0') != std::string::npos) return TPathKind::None;
    struct stat& st = lastLook.st;
    if (::stat(path.c_str(), &st) != 0) return TPathKind::None;
    if (S_ISREG(st.st_mode)) {
        lastLook.path = path;
        lastLook.file = true;
        return TPathKind::File;
    }
    if (S_ISDIR(st.st_mode)) return TPathKind::Folder;
    return TPathKind::None;
}

const struct stat* TStatProbe::LastFileLook(const std::string& path) {
    return lastLook.file && lastLook.path == path ? &lastLook.st : nullptr;
}

std::string NormalisePath(std::string_view path) {
    std::string s;
    s.reserve(path.size() + 1);
    if (path.empty() || !IsSeparator(path[0])) s.push_back('/');
    s.append(path);
    NormaliseInPlace(s);
    return s;
}

TUrlMapping::TUrlMapping(std::string_view documentRoot, std::vector<std::string> defaultDocuments)
    : root_(NormalisePath(documentRoot)), defaults_(std::move(defaultDocuments)) {
    if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool TUrlMapping::Inside(const std::string& path) const {
    return path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/';
}

TUrlMapResult TUrlMapping::Map(std::string_view document, const TFileProbe& probe) const {
    TUrlMapResult result;
    std::string& mapped = result.MappedPath;
    mapped.reserve(root_.size() + document.size() + 1);
    mapped.append(root_).append(document);
    NormaliseInPlace(mapped);

    TPathKind kind = probe.Kind(mapped);
    if (kind == TPathKind::Folder) {
        if (LastNonBlank(document) != '/') {
            result.Action = TUrlAction::Redirect;
            result.Location.reserve(document.size() + 1);
            result.Location.append(document).push_back('/');
            return result;
        }
        if (mapped.back() != '/') mapped.push_back('/');
        for (const std::string& name : defaults_) {
            std::string candidate = mapped + name;
            NormaliseInPlace(candidate);
            if (probe.Kind(candidate) == TPathKind::File) {
                mapped = std::move(candidate);
                result.DefaultDocument = name;
                kind = TPathKind::File;
                break;
            }
        }
    } else if (kind == TPathKind::None) {
        // Path-info walk-back: the longest leading part that is a file names
        // the script; the rest is path info.
        std::string candidate = mapped;
        while (candidate.find('/') != std::string::npos && candidate.size() >= root_.size()) {
            candidate.resize(candidate.rfind('/'));
            if (probe.Kind(candidate) == TPathKind::File) {
                result.PathInfo.assign(mapped, candidate.size());
                mapped = std::move(candidate);
                kind = TPathKind::File;
                break;
            }
        }
    }

    if (kind != TPathKind::File) {
        result.Action = document == ShutdownURL ? TUrlAction::Shutdown : TUrlAction::NotFound;
        return result;
    }
    if (!Inside(mapped)) {
        result.Action = TUrlAction::Forbidden;
        result.PathInfo.clear();
        return result;
    }
    result.Action = TUrlAction::File;
    // The runners see the path that was checked, never the document as
    // written: "." and ".." segments and "\" would let a program resolve it
    // to another file (through a symbolic link, for one).
    if (std::string_view(mapped).substr(root_.size()) != document) {
        result.DocumentPathChanged = true;
        result.DocumentPath.assign(mapped, root_.size());
    }
    return result;
}

}  // namespace zuvo
