/*
 * Implements the log file as a POSIX descriptor guarded by one timed mutex. Each public method
 * takes the mutex and then calls a *Locked helper, which assumes it is held. AddLine and
 * AddLineWithin open a closed log before writing, and WriteLocked rotates the file before any
 * write that would pass MaxSize. size_ counts the bytes in the open file: OpenLocked sets it from
 * fstat and WriteLocked adds each written chunk, so the rotation check needs no stat per line.
 */
#include "server/util/uHTTPLogFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/StrUtils.h"

namespace zuvo {

THTTPLogFile::~THTTPLogFile() { CloseLog(); }

void THTTPLogFile::OpenLog() {
    std::lock_guard lock(mutex_);
    OpenLocked();
}

void THTTPLogFile::OpenLocked() {
    // The old descriptor, and with it its flock, goes first; otherwise reopening the same file
    // would find its own lock and fail with EWOULDBLOCK.
    fd_.Reset();
    const std::string path = plat::ToNativePath(FileName);
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;
    lastOpenError_.clear();
    auto failed = [&](const char* text, int err) {
        // EWOULDBLOCK can only come from the non-blocking flock below, so it is reported as a
        // second writer rather than in the system's words.
        lastOpenError_ = err == EWOULDBLOCK ? std::string("another program is writing to it") : plat::SysErrorMessage(err);
        return plat::EFilerError(plat::Format(text, {FileName}));
    };
    // An empty path never reaches open: it takes the create branch below and fails there with
    // ENOENT.
    plat::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), flags));
    if (!fd.Valid()) {
        // Trying without O_CREAT first tells a missing file apart, so the error names a failed
        // create rather than a failed open.
        if (path.empty() || errno == ENOENT) {
            // Private to the user: lines hold client addresses and session ids.
            fd.Reset(path.empty() ? -1 : ::open(path.c_str(), flags | O_CREAT, 0600));
            if (!fd.Valid()) throw failed("Cannot create file %s", path.empty() ? ENOENT : errno);
        } else {
            throw failed("Cannot open file %s", errno);
        }
    }
    // Others may read while we write; a second writer is refused.
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) throw failed("Cannot open file %s", errno);
    struct stat st {};
    // When fstat fails, size_ starts at zero, so the file can grow past MaxSize by its existing
    // length before the first rotation.
    size_ = fstat(fd.Get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // fd_ is set only after the lock is held; on any throw above, the local fd closes and fd_
    // stays reset.
    fd_ = std::move(fd);
}

void THTTPLogFile::RotateLocked() {
    const std::string path = plat::ToNativePath(FileName);
    fd_.Reset();
    auto aside = [&](int n) { return path + "." + std::to_string(n); };
    const int keep = std::max(0, KeepFiles);
    if (keep == 0) {
        ::unlink(path.c_str());
    } else {
        // With KeepFiles 3 this renames ".2" to ".3" and then ".1" to ".2", each rename replacing
        // the older file; the line below then moves the live file to ".1".
        for (int n = keep - 1; n >= 1; --n) ::rename(aside(n).c_str(), aside(n + 1).c_str());
        // Lines of the past stay as private as the new ones.
        ::chmod(path.c_str(), 0600);
        ::rename(path.c_str(), aside(1).c_str());
    }
    // The name is now free, so OpenLocked creates a new, empty file and size_ restarts at zero.
    OpenLocked();
}

void THTTPLogFile::AddLine(std::string_view format, std::initializer_list<plat::FormatArg> args) {
    // Formatting and cleaning happen before locking, so the mutex is held only for the write.
    std::string text = CleanText(plat::Format(format, args));
    std::lock_guard lock(mutex_);
    // A log whose last open failed is tried again on every line; if that open throws, the line is
    // lost.
    if (!fd_.Valid()) OpenLocked();
    WriteLocked(TimeStampNow() + " " + text + "\r\n");
}

bool THTTPLogFile::AddLineWithin(std::chrono::milliseconds wait, std::string_view format,
                                 std::initializer_list<plat::FormatArg> args) {
    std::string text = CleanText(plat::Format(format, args));
    std::unique_lock lock(mutex_, std::defer_lock);
    // When the wait runs out, nothing is touched and the caller learns the line was dropped.
    if (!lock.try_lock_for(wait)) return false;
    if (!fd_.Valid()) OpenLocked();
    WriteLocked(TimeStampNow() + " " + text + "\r\n");
    return true;
}

void THTTPLogFile::WriteRaw(std::string_view text) {
    std::lock_guard lock(mutex_);
    WriteLocked(text);
}

void THTTPLogFile::WriteLocked(std::string_view text) {
    if (text.empty() || !fd_.Valid()) return;
    // The size_ > 0 test stops an empty file from rotating forever on a line longer than MaxSize.
    // Example: MaxSize 100, size_ 90, a 20-byte line: the file rotates, then the line goes into
    // the new file.
    if (MaxSize > 0 && size_ > 0 && size_ + static_cast<int64_t>(text.size()) > MaxSize) RotateLocked();
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t w = ::write(fd_.Get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        // A zero-byte write is treated as a failure so the loop cannot spin forever.
        if (w <= 0) throw plat::EFilerError("Stream write error");
        p += w;
        left -= static_cast<size_t>(w);
        size_ += w;
    }
}

void THTTPLogFile::CloseLog() {
    std::lock_guard lock(mutex_);
    fd_.Reset();
}

bool THTTPLogFile::IsOpen() {
    std::lock_guard lock(mutex_);
    return fd_.Valid();
}

std::string THTTPLogFile::LastOpenError() {
    std::lock_guard lock(mutex_);
    return lastOpenError_;
}

std::string THTTPLogFile::FormatTimeStamp(const std::tm& t, int ms) {
    std::string date = plat::Format("%.2d/%.2d/%.4d", {t.tm_mday, t.tm_mon + 1, t.tm_year + 1900});
    // Only exactly 00:00:00.000 drops the time part; one millisecond later the time is shown.
    if (t.tm_hour == 0 && t.tm_min == 0 && t.tm_sec == 0 && ms == 0) return date;
    return date + plat::Format(" %.2d:%.2d:%.2d", {t.tm_hour, t.tm_min, t.tm_sec});
}

std::string THTTPLogFile::TimeStampNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The remainder is negative for times before the epoch, which the line below corrects by
    // adding 1000.
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&secs, &local);
    return FormatTimeStamp(local, ms < 0 ? ms + 1000 : ms);
}

std::string THTTPLogFile::CleanText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 128 upwards are kept, so multi-byte UTF-8 text passes through unchanged.
        if (u < 32 || u == 127) c = ' ';
    }
    return out;
}

}  // namespace zuvo
