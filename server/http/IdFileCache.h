#pragma once
// Small files served again and again are kept in memory, so that sending one
// costs a stat and a single write instead of open, stat, header, sendfile and
// close. Every look-up checks the file's identity (device, inode, size,
// modification and change times): a changed, replaced or removed file is never
// served from memory. A file changed within the last two seconds is read every
// time, since file times are too coarse to tell two quick changes apart.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

struct stat;

namespace zuvo {

class TSmallFileCache {
public:
    static constexpr int64_t MaxFileSize = 64 * 1024;
    static constexpr size_t MaxEntries = 512;

    // The content of `path` when it is a readable regular file of at most
    // MaxFileSize bytes; null otherwise (the caller then sends it its usual way).
    // `modified` gets the file's modification time (seconds since the Unix epoch).
    // The text stays valid until the calling thread's next call of Get.
    // `known`: what a stat() of `path` found a moment ago, used instead of
    // looking again.
    const std::string* Get(const std::string& path, int64_t* modified = nullptr, const struct stat* known = nullptr);

private:
    struct Identity {
        uint64_t dev = 0, ino = 0;
        int64_t size = 0;
        int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Entry {
        Identity id;
        std::shared_ptr<const std::string> data;
    };

    // What a thread served last: a hit here takes no lock and changes no count
    // that other threads share, so threads serving the same files do not
    // contend. A few files per thread; holds only what was kept in the table.
    struct Recent {
        static constexpr size_t Slots = 4;
        struct Slot {
            std::string path;
            Identity id;
            std::shared_ptr<const std::string> data;
        };
        Slot slot[Slots];
        size_t next = 0;
        std::shared_ptr<const std::string> uncached;  // the last text not kept
        const std::string* Keep(const std::string& path, const Identity& id, std::shared_ptr<const std::string> data);
    };
    static thread_local Recent recent_;

    std::shared_mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zuvo
