/*
 * Tests the platform device monitor. ParseUevent turns a NUL-separated kernel uevent datagram into
 * a notice, but only for block devices. BlockDeviceOf maps a file to its block device. MountIdFor,
 * MountTypeFor and MountListed read a mountinfo-style table given as text. The last test points a
 * monitor at a table file of its own, polled every 20 ms. It checks that the watched mount
 * dropping out of that table is reported once through the callback passed to Start.
 */
#include "platform/DeviceMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using plat::ParseUevent;

// Puts a NUL after every field, the last one included, which is how a uevent datagram lays them
// out; for example {"A=1","B"} gives "A=1\0B\0".
static std::string Dgram(std::initializer_list<const char*> fields) {
    std::string s;
    for (const char* f : fields) {
        s += f;
        s += '\0';
    }
    return s;
}

TEST(DeviceMonitor, ParsesBlockMediaEvents) {
    auto eject = ParseUevent(Dgram({"change@/devices/x/block/sr0", "ACTION=change", "DEVNAME=/dev/sr0",
                                    "SUBSYSTEM=block", "DISK_EJECT_REQUEST=1"}));
    ASSERT_TRUE(eject);
    // DEVNAME is reduced to the bare name, so "/dev/sr0" gives "sr0".
    EXPECT_EQ(eject->devName, "sr0");
    EXPECT_TRUE(eject->mediaRemoval);

    // A media change counts as removal just as an eject request does, and the datagram needs no
    // leading "action@path" line.
    auto media = ParseUevent(Dgram({"ACTION=change", "DEVNAME=sdb", "SUBSYSTEM=block", "DISK_MEDIA_CHANGE=1"}));
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->mediaRemoval);

    auto unplug = ParseUevent(Dgram({"remove@/x", "ACTION=remove", "DEVNAME=sdb1", "SUBSYSTEM=block"}));
    ASSERT_TRUE(unplug);
    EXPECT_FALSE(unplug->mediaRemoval);

    // A non-block subsystem gives no notice, and neither does an empty datagram or one holding
    // only empty fields and a bare "=".
    EXPECT_FALSE(ParseUevent(Dgram({"ACTION=add", "DEVNAME=ttyUSB0", "SUBSYSTEM=tty"})));
    EXPECT_FALSE(ParseUevent(""));
    EXPECT_FALSE(ParseUevent(std::string("\0\0=\0", 4)));
}

TEST(DeviceMonitor, FileOnNoBlockDeviceHasNoName) {
    auto none = plat::BlockDeviceOf("/proc/self/status");
    EXPECT_TRUE(none.device.empty());
    auto missing = plat::BlockDeviceOf("/nonexistent/file");
    EXPECT_TRUE(missing.device.empty());
}

TEST(DeviceMonitor, MountOfAPath) {
    // Each line holds: mount id, parent id, major:minor, root, mount point, options, optional
    // fields up to "-", type, source and super options; blanks in a mount point are written as
    // \040.
    const std::string table =
        "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
        "31 22 8:33 / /media/my\\040stick rw - vfat /dev/sdc1 rw\n"
        "32 30 8:17 /sub /media/usb/bound rw shared:7 master:2 - fuseblk /dev/sdb1 rw\n"
        "33 22 0:45 / /tmp rw - tmpfs tmpfs rw\n";
    struct Case {
        const char* dev;
        const char* path;
        const char* id;
        const char* type;
    } cases[] = {
        {"8:17", "/media/usb/site", "30", "vfat"},
        {"8:17", "/media/usb", "30", "vfat"},
        {"8:17", "/media/usb/bound/x", "32", "fuseblk"},  // the longer mount point wins; optional fields skipped
        {"8:17", "/media/usbx/site", "", ""},             // a name that only starts alike
        {"8:33", "/media/my stick/site", "31", "vfat"},   // escaped blank
        {"8:1", "/opt/site", "22", "ext4"},
        {"0:45", "/tmp/site", "33", "tmpfs"},
        {"8:99", "/media/usb/site", "", ""},              // device not in the table
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::MountIdFor(table, c.dev, c.path), c.id) << c.path;
        EXPECT_EQ(plat::MountTypeFor(table, c.dev, c.path), c.type) << c.path;
    }
    // Ids are compared whole, so "3" matches neither "30" nor "33".
    EXPECT_TRUE(plat::MountListed(table, "30"));
    EXPECT_FALSE(plat::MountListed(table, "3"));
    EXPECT_FALSE(plat::MountListed("", "30"));
}

// A lazily unmounted file system sends no device event: the monitor sees the
// watched mount leave the mount table and reports it once.
TEST(DeviceMonitor, ReportsTheWatchedMountGoneOnce) {
    char tmpl[] = "/tmp/zuvo-mount-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const std::string table = dir + "/mountinfo";
    const std::string others = "1 0 250:1 / / rw - ext4 /dev/x rw\n";
    std::ofstream(table) << others << "77 1 " << dev << " / " << dir << " rw - ext4 /dev/stick rw\n";

    plat::DeviceMonitor monitor;
    monitor.WatchMountOf(dir, table, std::chrono::milliseconds(20));
    std::atomic<int> gone{0};
    ASSERT_TRUE(monitor.Start([&](const plat::DeviceNotice& n) {
        if (n.mountGone) ++gone;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gone.load(), 0);  // still mounted
    std::ofstream(table, std::ios::trunc) << others;
    // Waits up to 60 s for the first report; the extra 100 ms afterwards gives further polls a
    // chance to report it again, which the count of 1 rules out.
    for (int i = 0; i < 6000 && gone.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gone.load(), 1);
    monitor.Stop();
    unlink(table.c_str());
    rmdir(dir.c_str());
}
