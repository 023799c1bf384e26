#pragma once
// Watches the kernel's device events (netlink uevents) for media removal, so
// that the program can tell when the medium it runs from goes away.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace plat {

struct DeviceNotice {
    std::string action;       // "change", "remove", ...; "unmount" for a watched mount gone
    std::string devName;      // kernel name of the block device, e.g. "sr0", "sdb1"
    bool mediaRemoval = false;  // DISK_EJECT_REQUEST=1 or DISK_MEDIA_CHANGE=1
    bool mountGone = false;     // the mount watched with WatchMountOf has left the mount table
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

// The mount that holds the folder `realPath` (no links in it) on the device
// `devNumbers` ("major:minor"), as the mount table `mountinfo` (the format of
// /proc/self/mountinfo) lists it: the id of the last-listed mount of that
// device whose mount point is the longest leading part of the path. Empty when
// the table lists none.
std::string MountIdFor(std::string_view mountinfo, std::string_view devNumbers, std::string_view realPath);
// The file-system type that the table gives for that same mount ("ext4",
// "vfat", "fuseblk", "fuse.sshfs", ...); empty when the table lists none.
std::string MountTypeFor(std::string_view mountinfo, std::string_view devNumbers, std::string_view realPath);
// The same for the mount that holds the existing `path`, from /proc/self/mountinfo.
std::string FileSystemTypeOf(const std::string& path);
// Whether the mount table lists a mount with that id.
bool MountListed(std::string_view mountinfo, std::string_view mountId);

class DeviceMonitor {
public:
    using Callback = std::function<void(const DeviceNotice&)>;
    DeviceMonitor() = default;
    ~DeviceMonitor() { Stop(); }
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Also report (once) when the mount that holds `path` leaves the mount
    // table `mountinfoFile`: a lazily unmounted file system sends no device
    // event. The table is read again when the kernel reports a change of it,
    // and at least every `recheck`. Call before Start.
    void WatchMountOf(const std::string& path, std::string mountinfoFile = "/proc/self/mountinfo",
                      std::chrono::milliseconds recheck = std::chrono::milliseconds(2000));

    // Starts the reader thread; the callback runs on that thread.
    // Returns false when neither the kernel's event socket can be opened nor a
    // mount is watched.
    bool Start(Callback cb);
    void Stop();
    // Whether the reader thread runs.
    bool Running() const { return thread_.joinable(); }

private:
    int sock_ = -1;
    int wake_ = -1;
    std::string mountFile_;
    std::string mountId_;
    std::string mountDevice_;
    std::chrono::milliseconds recheck_{2000};
    std::thread thread_;
};

}  // namespace plat
