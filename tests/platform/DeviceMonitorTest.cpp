#include "platform/DeviceMonitor.h"

#include <gtest/gtest.h>

using plat::ParseUevent;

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
    EXPECT_EQ(eject->devName, "sr0");
    EXPECT_TRUE(eject->mediaRemoval);

    auto media = ParseUevent(Dgram({"ACTION=change", "DEVNAME=sdb", "SUBSYSTEM=block", "DISK_MEDIA_CHANGE=1"}));
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->mediaRemoval);

    auto unplug = ParseUevent(Dgram({"remove@/x", "ACTION=remove", "DEVNAME=sdb1", "SUBSYSTEM=block"}));
    ASSERT_TRUE(unplug);
    EXPECT_FALSE(unplug->mediaRemoval);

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
