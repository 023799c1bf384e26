#include "server/http/IdFileCache.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Process.h"

namespace zuvo {

namespace {

bool IdentityOf(const struct stat& st, auto& id) {
    if (!S_ISREG(st.st_mode)) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    id.ctimeSec = st.st_ctim.tv_sec;
    id.ctimeNsec = st.st_ctim.tv_nsec;
    return true;
}

}  // namespace

thread_local TSmallFileCache::Recent TSmallFileCache::recent_;

const std::string* TSmallFileCache::Recent::Keep(const std::string& path, const Identity& id,
                                                 std::shared_ptr<const std::string> data) {
    Slot& slot = this->slot[next];
    next = (next + 1) % Slots;
    slot.path = path;
    slot.id = id;
    slot.data = std::move(data);
    return slot.data.get();
}

const std::string* TSmallFileCache::Get(const std::string& path, int64_t* modified, const struct stat* known) {
    struct stat st;
    if (known) st = *known;
    else if (stat(path.c_str(), &st) != 0) return nullptr;
    Identity id;
    if (!IdentityOf(st, id) || id.size > MaxFileSize) return nullptr;
    if (modified) *modified = id.mtimeSec;
    // Only texts that were kept in the table are remembered per thread, so the
    // same rules decide what may be served from memory.
    for (const Recent::Slot& slot : recent_.slot)
        if (slot.data && slot.id == id && slot.path == path) return slot.data.get();
    {
        std::shared_ptr<const std::string> kept;
        {
            std::shared_lock read(lock_);
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second.id == id) kept = it->second.data;
        }
        if (kept) return recent_.Keep(path, id, std::move(kept));
    }
    // Read it afresh; the open file must be the one just looked at.
    plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return nullptr;
    struct stat fst;
    Identity fid;
    if (fstat(fd.Get(), &fst) != 0 || !IdentityOf(fst, fid) || !(fid == id)) return nullptr;
    auto data = std::make_shared<std::string>(static_cast<size_t>(id.size), '\0');
    size_t done = 0;
    while (done < data->size()) {
        ssize_t n = read(fd.Get(), data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // shorter than it said: not served from memory
        done += static_cast<size_t>(n);
    }
    // File times are coarse (a few milliseconds): a file changed in the last
    // second could change again without its times moving, so it is not kept.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - id.ctimeSec < 2) {
        recent_.uncached = std::move(data);
        return recent_.uncached.get();
    }
    {
        std::unique_lock write(lock_);
        if (entries_.size() >= MaxEntries) entries_.clear();
        entries_[path] = Entry{id, data};
    }
    return recent_.Keep(path, id, std::move(data));
}

}  // namespace zuvo
