/*
 * Reports a foreign descriptor's offset and file size through fstat and a zero-distance lseek,
 * only for regular files, and moves that offset with an absolute lseek.
 */
#include "platform/FileHandle.h"

#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::optional<OpenFilePlace> DescribeOpenFile(int fd) {
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) return std::nullopt;
    return OpenFilePlace{static_cast<int64_t>(pos), static_cast<int64_t>(st.st_size)};
}

bool SetFilePosition(int fd, int64_t position) {
    return fd >= 0 && lseek(fd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

}  // namespace plat
