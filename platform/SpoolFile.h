#pragma once
// A private temporary file without a name: created in a folder (mode 0600,
// unlinked at once or never linked), it disappears with its descriptor, so no
// other user can open it and nothing is left behind when the process ends.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class SpoolFile {
public:
    // Creates the file in `folder`; raises EOSError when it cannot.
    explicit SpoolFile(const std::string& folder);
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Writes all n bytes at `offset`; raises EOSError (a full disk, ...).
    void WriteAt(int64_t offset, const char* data, size_t n);
    // Reads up to n bytes at `offset`; fewer only at the end of the file.
    size_t ReadAt(int64_t offset, char* buf, size_t n) const;
    // Cuts the file back to `size` bytes (what a failed write left past it).
    void Truncate(int64_t size);
    int64_t Size() const { return size_; }
    int Handle() const { return fd_; }

private:
    int fd_ = -1;
    int64_t size_ = 0;
};

}  // namespace plat
