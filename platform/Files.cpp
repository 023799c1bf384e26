/*
 * Provides case-insensitive Windows-style wildcard matching, sorted directory listings and file
 * operations that report failure as false with errno set. CopyFile, WriteFileReplacing and
 * MakeSymlink share one pattern. TargetReplaceable vets the target first, a hidden temporary is
 * made beside it under a random name, and RenameInto moves the finished entry over the target.
 * Until that rename, the target keeps its old content. Only ListDirectory throws; the other
 * functions leave the error in errno or in their return value.
 */
#include "platform/Files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Process.h"

namespace plat {

namespace {

// ASCII-only upper-casing; bytes outside a to z, UTF-8 included, compare exactly.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Mask tokens: plain bytes 0..255, and the Windows pattern classes above them.
constexpr int kStar = 256;     // any run of characters
constexpr int kDosStar = 257;  // any run that does not take the name's last dot
constexpr int kDosQm = 258;    // one character, or none at a dot or the end
constexpr int kDosDot = 259;   // a dot, or the end of the name

// Turns a mask into tokens with letters already folded: "*.txt" becomes kDosStar '.' 'T' 'X' 'T',
// and "a.*" becomes 'A' kDosDot kStar.
std::vector<int> CompileMask(std::string_view mask) {
    std::vector<int> out;
    for (size_t i = 0; i < mask.size(); ++i) {
        char c = mask[i];
        char next = i + 1 < mask.size() ? mask[i + 1] : '\0';
        bool atEnd = i + 1 == mask.size();
        if (c == '?') out.push_back(kDosQm);
        else if (c == '*') out.push_back(next == '.' ? kDosStar : kStar);
        else if (c == '.' && (atEnd || next == '?' || next == '*')) out.push_back(kDosDot);
        else out.push_back(static_cast<unsigned char>(Fold(c)));
    }
    return out;
}

class MaskMatcher {
public:
    MaskMatcher(std::string_view name, std::vector<int> pat)
        : name_(name), pat_(std::move(pat)), memo_((pat_.size() + 1) * (name_.size() + 1), -1) {
        size_t d = name_.find_last_of('.');
        // Without a dot, the position is N+1, which n (at most N) never reaches, so kDosStar
        // behaves like kStar.
        lastDot_ = d == std::string_view::npos ? name_.size() + 1 : d;
    }
    bool Run() { return Match(0, 0); }

private:
    bool Match(size_t p, size_t n) {
        int8_t& m = memo_[p * (name_.size() + 1) + n];
        if (m < 0) m = Compute(p, n) ? 1 : 0;
        return m == 1;
    }
    bool Compute(size_t p, size_t n) {
        const size_t N = name_.size();
        if (p == pat_.size()) return n == N;
        switch (int t = pat_[p]) {
            // A star either ends here or takes one more character and stays on the same token.
            case kStar: return Match(p + 1, n) || (n < N && Match(p, n + 1));
            // The last dot cannot be taken: with "*.txt" and "a.txt.bak" (last dot at 5), the star
            // must stop at 5, so ".bak" is left to compare with ".TXT" and the name fails.
            case kDosStar: return Match(p + 1, n) || (n < N && n != lastDot_ && Match(p, n + 1));
            case kDosQm:
                if (n == N || name_[n] == '.') return Match(p + 1, n);
                return Match(p + 1, n + 1);
            case kDosDot:
                // A trailing dot matches a name without one: "a." matches both "a" and "a.".
                if (n == N) return Match(p + 1, n);
                return name_[n] == '.' && Match(p + 1, n + 1);
            default:
                // The pattern side was folded when compiled, so only the name needs folding here.
                return n < N && static_cast<unsigned char>(Fold(name_[n])) == t && Match(p + 1, n + 1);
        }
    }

    std::string_view name_;
    std::vector<int> pat_;
    std::vector<int8_t> memo_;
    size_t lastDot_;
};

EntryType TypeOf(mode_t m) {
    if (S_ISLNK(m)) return EntryType::Symlink;
    if (S_ISDIR(m)) return EntryType::Directory;
    if (S_ISREG(m)) return EntryType::File;
    return EntryType::Other;
}

// Keeps the false-plus-errno convention when a check, not a system call, refuses.
bool Fail(int err) {
    errno = err;
    return false;
}

// "a" gives ".", "/a" gives "/", and "x/y/z" gives "x/y".
std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
    // One generator per thread, seeded once, so threads need no lock.
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 10; ++i) s += digits[gen() % 36];
    return s;
}

// Name of a new entry beside `target`, hidden, for the write-then-rename steps.
std::string TempNameBeside(const std::string& target) {
    // "/d/f.txt" becomes "/d/.f.txt.zuvo-" followed by ten random characters. The leading dot
    // hides the temporary, and keeping it in the target's folder lets the final rename stay on one
    // file system.
    return FolderOf(target) + "/." + NameOf(target) + ".zuvo-" + RandomSuffix();
}

// What may be replaced at `target`: nothing, a link, or a writable file.
bool TargetReplaceable(const std::string& target, bool failIfExists, const struct stat* source) {
    struct stat st;
    // A missing target may be created; any other lstat failure keeps its errno.
    if (lstat(target.c_str(), &st) != 0) return errno == ENOENT ? true : false;
    if (failIfExists) return Fail(EEXIST);
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    // A link is replaced as a link, whatever the mode of what it points to.
    if (S_ISLNK(st.st_mode)) return true;
    if ((st.st_mode & S_IWUSR) == 0) return Fail(EACCES);
    // Copying a file onto itself is refused.
    if (source && st.st_dev == source->st_dev && st.st_ino == source->st_ino) return Fail(EINVAL);
    return true;
}

// Puts the finished temporary entry in place of `target`.
bool RenameInto(const std::string& temp, const std::string& target, bool failIfExists) {
    // RENAME_NOREPLACE makes the existence test and the rename one step, failing with EEXIST.
    int rc = failIfExists ? renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                          : rename(temp.c_str(), target.c_str());
    if (rc != 0 && failIfExists && errno == EINVAL) {
        // The file system lacks the no-replace rename: test, then rename.
        if (PathExists(target)) return Fail(EEXIST);
        rc = rename(temp.c_str(), target.c_str());
    }
    return rc == 0;
}

// Loops over short writes and EINTR; on failure errno is write's.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool IsHiddenName(std::string_view name) { return !name.empty() && name[0] == '.'; }

// Both common masks are answered without building a matcher.
bool MatchesMask(std::string_view name, std::string_view mask) {
    if (mask == "*" || mask == "*.*") return true;
    return MaskMatcher(name, CompileMask(mask)).Run();
}

int ReadDirectory(const std::string& folder, std::vector<DirEntry>& out, bool withDots) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Returns an errno value rather than throwing, and 0 on success.
    if (!fd.Valid()) return errno;
    DIR* dir = fdopendir(fd.Get());
    if (!dir) return errno;
    fd.Release();  // owned by dir now
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on error, so only errno tells the two apart.
    errno = 0;
    while (dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        bool dot = name == "." || name == "..";
        if (dot && !withDots) continue;
        struct stat st;
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        // The lstat-style mode is used, so a link is listed as Symlink.
        entries.push_back({std::move(name), TypeOf(st.st_mode), st.st_mode});
    }
    int err = errno;
    closedir(dir);
    // On error, out is left untouched, because entries are only appended after a full read.
    if (err != 0) return err;
    // "." comes first and ".." second; the rest are ordered by folded bytes, shorter first when
    // one is a folded prefix, and finally by exact bytes. So "A", "a", "b" and "B10" sort in that
    // order.
    auto rank = [](const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; };
    std::sort(entries.begin(), entries.end(), [&](const DirEntry& a, const DirEntry& b) {
        int ra = rank(a.name), rb = rank(b.name);
        if (ra != rb) return ra < rb;
        size_t n = std::min(a.name.size(), b.name.size());
        for (size_t i = 0; i < n; ++i) {
            char x = Fold(a.name[i]), y = Fold(b.name[i]);
            if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    });
    for (DirEntry& e : entries) out.push_back(std::move(e));
    return 0;
}

std::vector<DirEntry> ListDirectory(const std::string& folder, bool withDots) {
    std::vector<DirEntry> out;
    if (int err = ReadDirectory(folder, out, withDots)) RaiseOSError(err, folder);
    return out;
}

// A dangling link exists here, because lstat does not follow it.
bool PathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links, unlike IsRealDirectory.
bool DirectoryExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Only the owner's write bit decides; a link is never read-only.
bool IsReadOnly(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

bool SetReadOnly(const std::string& path, bool readOnly) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    mode_t m = st.st_mode & 07777;
    // Making a file read-only clears all three write bits, while undoing it restores only the
    // owner's: 0664 becomes 0444, and then 0644.
    mode_t want = readOnly ? (m & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (m | S_IWUSR);
    if (want == m) return true;
    return fchmodat(AT_FDCWD, path.c_str(), want, 0) == 0;
}

bool DeleteFile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
    // Mirrors the read-only attribute: no owner write bit means no delete, though the directory
    // itself would allow it.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return Fail(EACCES);
    return ::unlink(path.c_str()) == 0;
}

bool RemoveDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
    if ((st.st_mode & S_IWUSR) == 0) return Fail(EACCES);
    return ::rmdir(path.c_str()) == 0;
}

bool ForceDirectories(const std::string& path, const std::string& realBelow, mode_t mode) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return Fail(ENOENT);
    std::string base = realBelow;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Parts of the path strictly below realBelow are checked with lstat, so a link there gives
    // ELOOP. Parts at or above it are followed. With "/srv/w/a/b" below "/srv/w", "/srv" and
    // "/srv/w" may be links, but "/srv/w/a" may not.
    bool haveBase = !base.empty() && p.size() > base.size() && p.compare(0, base.size(), base) == 0 &&
                    (p[base.size()] == '/' || base == "/");
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = p.find('/', pos + 1);
        std::string prefix = p.substr(0, pos);
        if (prefix.empty()) continue;
        bool strict = haveBase && prefix.size() > base.size();
        struct stat st;
        int rc = strict ? lstat(prefix.c_str(), &st) : stat(prefix.c_str(), &st);
        if (rc == 0) {
            if (S_ISLNK(st.st_mode)) return Fail(ELOOP);
            if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
            continue;
        }
        if (errno != ENOENT) return false;
        // EEXIST means something appeared meanwhile; the check after it decides whether that will
        // do.
        if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
        // made by someone else meanwhile: check what it is
        if ((strict ? lstat(prefix.c_str(), &st) : stat(prefix.c_str(), &st)) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return Fail(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
    }
    return true;
}

bool CopyFile(const std::string& source, const std::string& target, bool failIfExists, bool exactMode) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or device; fstat then refuses anything that
    // is not a regular file.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!in.Valid()) return false;
    struct stat st;
    if (fstat(in.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return Fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    fcntl(in.Get(), F_SETFL, 0);  // blocking reads for the data
    if (!TargetReplaceable(target, failIfExists, &st)) return false;

    std::string temp;
    UniqueFd out;
    for (int tries = 0; tries < 100 && !out.Valid(); ++tries) {
        temp = TempNameBeside(target);
        // O_EXCL with up to 100 random names; only EEXIST moves on to another name.
        out.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
        if (!out.Valid() && errno != EEXIST) return false;
    }
    if (!out.Valid()) return false;

    // Removes the half-written temporary while keeping the failing call's errno, which close and
    // unlink would otherwise change.
    auto cleanup = [&](int err) {
        out.Reset();
        ::unlink(temp.c_str());
        errno = err;
        return false;
    };
    std::vector<char> buf(128 * 1024);
    while (true) {
        ssize_t r = ::read(in.Get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return cleanup(errno);
        if (r == 0) break;
        if (!WriteAll(out.Get(), buf.data(), static_cast<size_t>(r))) return cleanup(errno);
    }
    // Access and modification times follow the source; a failure here does not stop the copy.
    timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out.Get(), times);
    // The open mode is reduced by the umask, so exactMode sets the source's bits explicitly.
    if (exactMode && fchmod(out.Get(), st.st_mode & 0777) != 0) return cleanup(errno);
    // A close error can report a delayed write failure, so it is checked before the rename.
    if (::close(out.Release()) != 0) return cleanup(errno);
    if (!RenameInto(temp, target, failIfExists)) return cleanup(errno);
    return true;
}

bool WriteFileReplacing(const std::string& target, std::string_view content, mode_t newFileMode) {
    if (!TargetReplaceable(target, false, nullptr)) return false;
    struct stat st;
    mode_t mode = newFileMode & 07777;
    // An existing regular file keeps its own mode; only a new file takes newFileMode.
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;

    std::string temp;
    UniqueFd out;
    for (int tries = 0; tries < 100 && !out.Valid(); ++tries) {
        temp = TempNameBeside(target);
        out.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out.Valid() && errno != EEXIST) return false;
    }
    if (!out.Valid()) return false;
    auto cleanup = [&](int err) {
        out.Reset();
        ::unlink(temp.c_str());
        errno = err;
        return false;
    };
    if (!WriteAll(out.Get(), content.data(), content.size())) return cleanup(errno);
    if (fchmod(out.Get(), mode) != 0) return cleanup(errno);
    // Forces the data to disk before the name points at it.
    if (fsync(out.Get()) != 0) return cleanup(errno);
    if (::close(out.Release()) != 0) return cleanup(errno);
    if (!RenameInto(temp, target, false)) return cleanup(errno);
    return true;
}

bool CopySymlink(const std::string& source, const std::string& target, bool failIfExists) {
    std::string text(4096, '\0');
    while (true) {
        ssize_t n = readlink(source.c_str(), text.data(), text.size());
        if (n < 0) return false;
        // A result that fills the buffer may have been cut short, so the buffer doubles (4096,
        // then 8192) and readlink runs again.
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            break;
        }
        text.resize(text.size() * 2);
    }
    return MakeSymlink(text, target, failIfExists);
}

bool MakeSymlink(const std::string& text, const std::string& target, bool failIfExists) {
    if (!TargetReplaceable(target, failIfExists, nullptr)) return false;
    std::string temp;
    bool made = false;
    for (int tries = 0; tries < 100 && !made; ++tries) {
        temp = TempNameBeside(target);
        // A link is made under the temporary name and then renamed over the target, like files.
        made = ::symlink(text.c_str(), temp.c_str()) == 0;
        if (!made && errno != EEXIST) return false;
    }
    if (!made) return false;
    if (!RenameInto(temp, target, failIfExists)) {
        int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return true;
}

bool SetPermissions(const std::string& path, mode_t mode) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    // A link is left alone and reported as done, since chmod through the path would change its
    // target.
    if (S_ISLNK(st.st_mode)) return true;
    return fchmodat(AT_FDCWD, path.c_str(), mode & 07777, 0) == 0;
}

std::string CurrentDir() {
    std::string buf(4096, '\0');
    // ERANGE means the buffer is too small, so it doubles; any other error gives an empty string.
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    // Cuts the string at the first NUL, dropping the unused part of the buffer.
    return std::string(buf.c_str());
}

}  // namespace plat
