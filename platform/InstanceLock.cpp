/*
 * Builds a per-user lock file path, opens or creates that file, and makes one attempt, without
 * waiting, to take an exclusive flock on it. The outcome stays in acquired_ until Release or the
 * destructor closes the descriptor.
 */
#include "platform/InstanceLock.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plat {

std::string InstanceLock::PathFor(const std::string& name) {
    const char* rt = std::getenv("XDG_RUNTIME_DIR");
    if (rt && *rt == '/' && access(rt, W_OK) == 0) return std::string(rt) + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

InstanceLock::InstanceLock(const std::string& name) : path_(PathFor(name)) {
    // O_NOFOLLOW: a symlink planted at the lock path is never followed.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // LOCK_NB makes the call fail at once when another process holds the lock, so a second copy
    // learns this immediately instead of blocking.
    acquired_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    acquired_ = false;
}

}  // namespace plat
