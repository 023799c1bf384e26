#pragma once
// Facts about a file descriptor that someone else opened (an extension handing
// the server a file to send).
#include <cstdint>
#include <optional>

namespace plat {

struct OpenFilePlace {
    int64_t position = 0;  // the descriptor's current offset
    int64_t size = 0;      // the file's size
};

// Offset and size of the regular file open on `fd`; nothing for a descriptor that
// is not open or not a seekable regular file.
std::optional<OpenFilePlace> DescribeOpenFile(int fd);
// Moves the descriptor's offset; false when it cannot be moved.
bool SetFilePosition(int fd, int64_t position);

}  // namespace plat
