/*
 * Creates an unnamed file with O_TMPFILE, or a named one unlinked at once, and does positioned
 * reads and writes on it. It tracks the size itself, so reads stop at the last byte written and
 * Truncate can cut back what a failed write left.
 */
#include "platform/SpoolFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/Exceptions.h"

namespace plat {

SpoolFile::SpoolFile(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These errno values are how open refuses O_TMPFILE where the kernel or file system lacks it;
    // any other error is raised.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without unnamed files: a named one, unlinked at once.
        std::string name = folder + "/zuvo-body-XXXXXX";
        // mkostemp replaces the six X's in place, which is why the name is built as a mutable
        // string.
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) {
        int err = errno;
        throw EOSError(err, SysErrorMessage(err));
    }
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::WriteAt(int64_t offset, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            throw EOSError(err, SysErrorMessage(err));
        }
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
        // The size grows with each chunk, so after a partial write and then a failure it still
        // covers the bytes already written.
        size_ = std::max(size_, offset);
    }
}

void SpoolFile::Truncate(int64_t size) {
    // Truncate only shrinks: a size at or above the current one does nothing.
    if (size >= size_) return;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        int err = errno;
        throw EOSError(err, SysErrorMessage(err));
    }
    size_ = size;
}

size_t SpoolFile::ReadAt(int64_t offset, char* buf, size_t n) const {
    size_t got = 0;
    while (got < n && offset + static_cast<int64_t>(got) < size_) {
        ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            throw EOSError(err, SysErrorMessage(err));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

}  // namespace plat
