/*
 * Turns kernel device events and snapshots of the mount table into DeviceNotice reports for a
 * callback. The free functions parse one uevent datagram, map a path to its block device through
 * sysfs, and pick the mount that holds a path out of mountinfo text. DeviceMonitor combines them:
 * WatchMountOf stores a mount id, the table file, the device name and a recheck interval, which
 * Start copies into a reader thread, so WatchMountOf must come first. The thread polls an eventfd,
 * the netlink socket and the table, and Stop writes to the eventfd to end it before closing the
 * descriptors.
 */
#include "platform/DeviceMonitor.h"

#include <algorithm>
#include <utility>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/StrUtils.h"

namespace plat {

// Fields are cut at each NUL; a later field with the same key overwrites an earlier one. DEVNAME
// is passed through ExtractFileName, and the flags count only with the value exactly "1".
std::optional<DeviceNotice> ParseUevent(std::string_view d) {
    DeviceNotice n;
    bool block = false;
    size_t pos = 0;
    bool first = true;
    while (pos < d.size()) {
        size_t end = d.find('\0', pos);
        // A last field without a closing NUL is still read.
        if (end == std::string_view::npos) end = d.size();
        std::string_view field = d.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
            // The "action@devpath" header is recognised only in first place; any later field is
            // read as KEY=VALUE.
            if (field.find('@') != std::string_view::npos) continue;  // "action@devpath" header
        }
        size_t eq = field.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "ACTION") n.action = value;
        else if (key == "DEVNAME") n.devName = ExtractFileName(value);
        else if (key == "SUBSYSTEM") block = value == "block";
        else if ((key == "DISK_EJECT_REQUEST" || key == "DISK_MEDIA_CHANGE") && value == "1") n.mediaRemoval = true;
    }
    // No notice unless SUBSYSTEM was "block" and DEVNAME gave a non-empty name.
    if (!block || n.devName.empty()) return std::nullopt;
    return n;
}

// Uses st_dev, the device of the file system holding the file, and resolves the
// /sys/dev/block/major:minor link to its sysfs folder. A failed stat or realpath leaves both names
// empty.
BlockDevice BlockDeviceOf(const std::string& path) {
    BlockDevice r;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return r;
    std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char real[PATH_MAX];
    if (!realpath(sys.c_str(), real)) return r;
    std::string dev = real;
    r.device = ExtractFileName(dev);
    struct stat pst;
    // The sysfs folder of a partition holds a "partition" file, and its parent folder is the whole
    // disk; without that file the device itself is the whole disk.
    if (stat((dev + "/partition").c_str(), &pst) == 0)
        r.wholeDisk = ExtractFileName(ExcludeTrailingPathDelimiter(ExtractFilePath(dev)));
    else
        r.wholeDisk = r.device;
    return r;
}

namespace {

// The fields of one mount-table line, blank-separated.
std::vector<std::string_view> Fields(std::string_view line) {
    // Runs of blanks give no empty fields, so "a  b" yields {"a", "b"}.
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        if (end > pos) out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Calls `fn` with the fields of every line of a mount table.
template <typename Fn>
void ForEachMount(std::string_view table, Fn fn) {
    size_t pos = 0;
    while (pos < table.size()) {
        size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        std::vector<std::string_view> f = Fields(table.substr(pos, end - pos));
        // Lines with fewer than five fields, such as the empty piece after a final newline, are
        // skipped, so every callback may index f[0] to f[4].
        if (f.size() >= 5) fn(f);
        pos = end + 1;
    }
}

// A mount point as the table writes it, with its octal escapes (\040 for a blank) undone.
std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit is limited to 0-3 so the value fits a byte, and s[i + 3] must exist;
        // "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Reads in 8 KiB pieces until read returns 0 or fails. A file that cannot be opened gives "",
// which the mount functions treat as a table listing nothing.
std::string ReadWhole(const std::string& file) {
    std::string text;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

}  // namespace

namespace {

// The id and the file-system type of the mount that MountIdFor picks.
std::pair<std::string, std::string> MountFor(std::string_view mountinfo, std::string_view devNumbers,
                                             std::string_view realPath) {
    // In mountinfo, f[0] is the mount id, f[2] "major:minor" and f[4] the mount point. A point
    // holds the path when it is "/", equals it, or is a prefix ending at a '/'. For
    // "/media/usb/dir", "/media/usb" (10 characters) beats "/media", while "/media/usbx" does not
    // hold. The >= lets a later line win a tie.
    std::pair<std::string, std::string> found;
    size_t best = 0;
    ForEachMount(mountinfo, [&](const std::vector<std::string_view>& f) {
        if (f[2] != devNumbers) return;
        const std::string point = Unescape(f[4]);
        const bool holds = point == "/" || realPath == point ||
                           (realPath.size() > point.size() && realPath.substr(0, point.size()) == point &&
                            realPath[point.size()] == '/');
        if (holds && point.size() >= best) {
            best = point.size();
            found.first = std::string(f[0]);
            // The type follows the "-" that ends the optional fields.
            auto dash = std::find(f.begin() + 5, f.end(), std::string_view("-"));
            found.second = dash != f.end() && dash + 1 != f.end() ? std::string(*(dash + 1)) : std::string();
        }
    });
    return found;
}

}  // namespace

std::string MountIdFor(std::string_view mountinfo, std::string_view devNumbers, std::string_view realPath) {
    return MountFor(mountinfo, devNumbers, realPath).first;
}

std::string MountTypeFor(std::string_view mountinfo, std::string_view devNumbers, std::string_view realPath) {
    return MountFor(mountinfo, devNumbers, realPath).second;
}

// realpath removes links, so the prefix test compares against mount points as the table writes
// them; stat or realpath failing gives "".
std::string FileSystemTypeOf(const std::string& path) {
    struct stat st;
    char real[PATH_MAX];
    if (stat(path.c_str(), &st) != 0 || !realpath(path.c_str(), real)) return {};
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    return MountTypeFor(ReadWhole("/proc/self/mountinfo"), dev, real);
}

// Compares the first field of every line; true when any equals `mountId`.
bool MountListed(std::string_view mountinfo, std::string_view mountId) {
    bool found = false;
    ForEachMount(mountinfo, [&](const std::vector<std::string_view>& f) { found = found || f[0] == mountId; });
    return found;
}

void DeviceMonitor::WatchMountOf(const std::string& path, std::string mountinfoFile,
                                 std::chrono::milliseconds recheck) {
    // Cleared first, so a failed stat or realpath leaves no mount watched and Start relies on the
    // socket alone.
    mountId_.clear();
    struct stat st;
    char real[PATH_MAX];
    if (stat(path.c_str(), &st) != 0 || !realpath(path.c_str(), real)) return;
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    mountId_ = MountIdFor(ReadWhole(mountinfoFile), dev, real);
    mountFile_ = std::move(mountinfoFile);
    // The device name put in the unmount notice; empty for a file system without a block device.
    mountDevice_ = BlockDeviceOf(path).device;
    // Clamped to at least 1 ms: poll would return at once with 0 and wait forever with a negative
    // timeout.
    recheck_ = std::max(recheck, std::chrono::milliseconds(1));
}

bool DeviceMonitor::Start(Callback cb) {
    // Stops any running thread first, so a second Start replaces it along with its descriptors.
    Stop();
    sock_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock_ >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        // Multicast group 1 carries the kernel's uevents.
        addr.nl_groups = 1;  // kernel events
        if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(sock_);
            sock_ = -1;
        }
    }
    // Without the socket the thread still runs for a watched mount.
    if (sock_ < 0 && mountId_.empty()) return false;
    wake_ = eventfd(0, EFD_CLOEXEC);
    // The thread reads sock_, wake_, mountFile_, recheck_ and mountDevice_ through `this`, so
    // those must not change until Stop has joined it.
    thread_ = std::thread([this, cb = std::move(cb)] {
        char buf[8192];
        // The mount table signals a change with POLLPRI; a plain file never does,
        // so the table is also read again every `recheck_`.
        std::string mountId = mountId_;
        // A -1 entry is ignored by poll and never reports events.
        int table = mountId.empty() ? -1 : ::open(mountFile_.c_str(), O_RDONLY | O_CLOEXEC);
        for (;;) {
            pollfd fds[3] = {{wake_, POLLIN, 0}, {sock_, POLLIN, 0}, {table, POLLPRI, 0}};
            // With no mount watched, only the socket or the eventfd wake the thread.
            const int timeout = mountId.empty() ? -1 : static_cast<int>(recheck_.count());
            int ready = poll(fds, 3, timeout);
            // A failed poll, such as one interrupted by a signal, simply polls again.
            if (ready < 0) continue;
            // The eventfd is checked before the socket, so a Stop ends the loop even with events
            // pending.
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                ssize_t n = recv(sock_, buf, sizeof buf, 0);
                if (n > 0)
                    if (auto notice = ParseUevent(std::string_view(buf, static_cast<size_t>(n)))) cb(*notice);
            }
            // The table is read again on a poll time-out (ready == 0) or on POLLPRI from the
            // table.
            if (!mountId.empty() && (ready == 0 || fds[2].revents) && !MountListed(ReadWhole(mountFile_), mountId)) {
                mountId.clear();  // reported once
                // The notice carries action "unmount", the stored device name, no media removal,
                // and mountGone set.
                cb(DeviceNotice{"unmount", mountDevice_, false, true});
            }
        }
        if (table >= 0) ::close(table);
    });
    return true;
}

// Writes 1 to the eventfd to wake the thread and joins it. Resetting the descriptors to -1 makes a
// repeated Stop, or the destructor after one, close nothing twice.
void DeviceMonitor::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (sock_ >= 0) close(sock_);
    if (wake_ >= 0) close(wake_);
    sock_ = wake_ = -1;
}

}  // namespace plat
