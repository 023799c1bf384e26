#pragma once
// Cross-process single-instance marker: an exclusive flock on a per-user lock
// file, held for the life of the process (the kernel drops it when the process
// ends, however it ends).
#include <string>

namespace plat {

class InstanceLock {
public:
    // `name` becomes "<runtime dir>/<name>.lock", where the runtime dir is
    // $XDG_RUNTIME_DIR when set, else "/tmp" with the user id in the name.
    explicit InstanceLock(const std::string& name);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process holds the lock (no other copy had it).
    bool Acquired() const { return acquired_; }
    const std::string& Path() const { return path_; }
    // Gives the lock up early (a second copy closes its handle before it ends).
    void Release();

    static std::string PathFor(const std::string& name);

private:
    std::string path_;
    int fd_ = -1;
    bool acquired_ = false;
};

}  // namespace plat
