/*
 * Tells from Linux /proc whether another process works on a folder or listens on a TCP port, and
 * counts whatever cannot be read as empty. ProcessUsesFolder matches the paths the process names
 * (its arguments, working folder and program) against the folder both as given and canonical, then
 * checks /proc/locks against the folder's files. ProcessListensOnPort collects the inodes of
 * listening sockets on the port from the IPv4 and IPv6 tables, then looks for them among the
 * descriptors of the process and of its session's members.
 */
#include "platform/ProcessInfo.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "platform/StrUtils.h"

namespace plat {

namespace {

// Parts of the path that do not exist are kept as written, so a folder that is gone still
// compares. Trailing slashes are dropped but "/" stays, so "/srv/a/" and "/srv/a" match.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    std::string c = std::filesystem::weakly_canonical(path, ec).string();
    if (ec || c.empty()) c = path;
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return c;
}

// With folder "/srv/a", the path "/srv/a/x" is inside but "/srv/ab" is not, because the next
// character must be "/". Folder "/" holds every absolute path.
bool Inside(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    if (path == folder) return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

// An unreadable file yields an empty string, which callers take as nothing found.
std::string ReadProcFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ProcLink(const std::string& path) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(path, ec).string();
    return ec ? std::string() : target;
}

// The inodes (device, inode) of the files directly inside `folder`.
std::set<std::pair<uint64_t, uint64_t>> FileIds(const std::string& folder) {
    std::set<std::pair<uint64_t, uint64_t>> ids;
    std::error_code ec;
    // lstat keeps symbolic links out. An unreadable folder gives an empty set, so no lock can
    // match.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        struct stat st{};
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ids.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }
    return ids;
}

// Whether `pid` holds a lock (as /proc/locks lists them) on one of `ids`.
bool HoldsLockOn(int pid, const std::set<std::pair<uint64_t, uint64_t>>& ids) {
    if (ids.empty()) return false;
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; blocked waiters carry "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, id;
        fields >> number >> kind;
        // A blocked waiter carries "->" before the kind, so the kind is read once more to keep the
        // later fields aligned.
        if (kind == "->") fields >> kind;
        fields >> mode >> access >> owner >> id;
        if (owner != std::to_string(pid)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // The id is hex major, hex minor, then decimal inode: "08:01:5678" gives makedev(8, 1) and
        // inode 5678.
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
        if (ids.count({static_cast<uint64_t>(makedev(major, minor)), static_cast<uint64_t>(inode)})) return true;
    }
    return false;
}

}  // namespace

bool ProcessUsesFolder(int pid, const std::string& folder) {
    if (pid <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string given = ExcludeTrailingPathDelimiter(ToNativePath(folder));
    const std::string canon = Canonical(given);
    const std::string cwd = ProcLink(proc + "/cwd");
    // Relative paths are joined to the process's own working folder; without that folder they
    // count as no.
    auto names = [&](std::string path) {
        if (path.empty()) return false;
        if (path[0] != '/') {
            if (cwd.empty()) return false;
            path = cwd + "/" + path;
        }
        return Inside(path, given) || Inside(Canonical(path), canon);
    };
    std::string cmdline = ReadProcFile(proc + "/cmdline");
    for (size_t start = 0; start < cmdline.size();) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        const std::string arg = cmdline.substr(start, end - start);
        start = end + 1;
        if (names(arg)) return true;
        size_t eq = arg.find('=');
        // An argument such as "--root=/srv/a/x" is also checked by its value after the first "=".
        if (arg.rfind("-", 0) == 0 && eq != std::string::npos && names(arg.substr(eq + 1))) return true;
    }
    if (names(cwd) || names(ProcLink(proc + "/exe"))) return true;
    // Reached only when no path matched.
    return HoldsLockOn(pid, FileIds(given));
}

bool ProcessListensOnPort(int pid, int port) {
    if (pid <= 0 || port <= 0 || port > 65535) return false;
    // Listening sockets on the port, by inode.
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A") continue;  // LISTEN
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port follows the last colon, in hex: ":1F90" gives 8080.
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
        }
    }
    if (inodes.empty()) return false;
    // The process itself or one of its session (a server may run behind a wrapper).
    std::vector<int> members{pid};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        int other = 0;
        auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), other);
        // Only names made wholly of digits are processes, and the pid itself is already in the
        // list.
        if (err != std::errc() || end != name.data() + name.size() || other == pid) continue;
        const std::string stat = ReadProcFile(e.path().string() + "/stat");
        // The name in parentheses may hold spaces or ")", so fields are read after the last ")":
        // state, parent, group, then session.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state, ppid, pgrp, session;
        fields >> state >> ppid >> pgrp >> session;
        if (session == std::to_string(pid)) members.push_back(other);
    }
    bool seenAny = false;
    for (int member : members) {
        const std::string fdDir = "/proc/" + std::to_string(member) + "/fd";
        std::filesystem::directory_iterator it(fdDir, ec);
        if (ec) continue;
        // seenAny records that at least one descriptor folder could be opened; members that
        // vanished or hide their descriptors are skipped.
        seenAny = true;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string target = ProcLink(it->path().string());
            // A socket descriptor links to "socket:[inode]", and the inode between the brackets is
            // matched against the listeners.
            if (target.rfind("socket:[", 0) == 0 && target.back() == ']' &&
                inodes.count(target.substr(8, target.size() - 9)))
                return true;
        }
    }
    // A process that hides its descriptors (one that made itself not dumpable)
    // cannot be told from others: a listener on the port is taken as its own.
    return !seenAny;
}

}  // namespace plat
