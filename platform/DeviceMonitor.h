#pragma once
// Watches the kernel's device events (netlink uevents) for media removal, the
// stand-in for the device-change broadcast of the original platform.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace plat {

struct DeviceNotice {
    std::string action;       // "change", "remove", ...
    std::string devName;      // kernel name of the block device, e.g. "sr0", "sdb1"
    bool mediaRemoval = false;  // DISK_EJECT_REQUEST=1 or DISK_MEDIA_CHANGE=1
};

// Parses one uevent datagram ("action@devpath\0KEY=VALUE\0..."); only block
// devices give a notice.
std::optional<DeviceNotice> ParseUevent(std::string_view datagram);

// The block device that holds `path` and the whole disk it belongs to
// (equal for an unpartitioned device). Empty names when the file lies on a
// file system without a block device (tmpfs, overlay, network).
struct BlockDevice {
    std::string device;
    std::string wholeDisk;
};
BlockDevice BlockDeviceOf(const std::string& path);

class DeviceMonitor {
public:
    using Callback = std::function<void(const DeviceNotice&)>;
    DeviceMonitor() = default;
    ~DeviceMonitor() { Stop(); }
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Starts the reader thread; the callback runs on that thread.
    // Returns false when the kernel's event socket cannot be opened.
    bool Start(Callback cb);
    void Stop();
    // Whether the reader thread runs.
    bool Running() const { return thread_.joinable(); }

private:
    int sock_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace plat
