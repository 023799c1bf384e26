#include "platform/DeviceMonitor.h"

#include <climits>
#include <cstdlib>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/StrUtils.h"

namespace plat {

std::optional<DeviceNotice> ParseUevent(std::string_view d) {
    DeviceNotice n;
    bool block = false;
    size_t pos = 0;
    bool first = true;
    while (pos < d.size()) {
        size_t end = d.find('\0', pos);
        if (end == std::string_view::npos) end = d.size();
        std::string_view field = d.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            first = false;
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
    if (!block || n.devName.empty()) return std::nullopt;
    return n;
}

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
    if (stat((dev + "/partition").c_str(), &pst) == 0)
        r.wholeDisk = ExtractFileName(ExcludeTrailingPathDelimiter(ExtractFilePath(dev)));
    else
        r.wholeDisk = r.device;
    return r;
}

bool DeviceMonitor::Start(Callback cb) {
    Stop();
    sock_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock_ < 0) return false;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // kernel events
    if (bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(sock_);
        sock_ = -1;
        return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, cb = std::move(cb)] {
        char buf[8192];
        for (;;) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            if (auto notice = ParseUevent(std::string_view(buf, static_cast<size_t>(n)))) cb(*notice);
        }
    });
    return true;
}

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
