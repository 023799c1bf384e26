// The room for spooled answers, against a disk and a clock of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/SpoolBudget.h"

using plat::SpoolBudget;

namespace {

constexpr int64_t MiB = 1LL << 20;
constexpr int64_t GiB = 1LL << 30;

// A disk that the budget looks at, whose spooled bytes the test writes.
struct Disk {
    int64_t free = 0;
    bool readable = true;
    int looks = 0;
    SpoolBudget::Clock::time_point now{};

    SpoolBudget Budget(int64_t total, int64_t reserve) {
        return SpoolBudget(
            total, reserve,
            [this](const std::string&) -> std::optional<int64_t> {
                ++looks;
                if (!readable) return std::nullopt;
                return free;
            },
            [this] { return now; });
    }
    // Takes n bytes and, when they are granted, writes them.
    bool Spool(SpoolBudget& b, int64_t n, const std::string& folder = "/spool") {
        if (!b.Take(folder, n)) return false;
        free -= n;
        return true;
    }
};

}  // namespace

// The server's own spooling stops at the reserve, however the pieces fall:
// nearing it, every take is checked against the disk.
TEST(SpoolBudget, OwnSpoolingNeverCrossesTheReserve) {
    for (int64_t piece : {int64_t{4096}, 1 * MiB, 5 * MiB, 63 * MiB}) {
        SCOPED_TRACE(piece);
        Disk disk;
        disk.free = GiB + 200 * MiB;
        SpoolBudget b = disk.Budget(8 * GiB, GiB);
        int64_t granted = 0;
        while (disk.Spool(b, piece)) granted += piece;
        EXPECT_GE(disk.free, GiB);
        EXPECT_LT(disk.free, GiB + piece);
        EXPECT_EQ(b.Held(), granted);
        // Far from the reserve it was not looked at for every piece.
        if (piece <= MiB) {
            EXPECT_LT(disk.looks, granted / piece);
        }
    }
}

// What other programs write is seen within a second (or 64 MiB); while the
// disk is short, it is looked at no more than once a second.
TEST(SpoolBudget, TheDiskIsLookedAtAgainInTime) {
    Disk disk;
    disk.free = 10 * GiB;
    SpoolBudget b = disk.Budget(8 * GiB, GiB);
    struct Step {
        const char* what;
        int afterMs;         // since the step before
        int64_t othersWrite;  // bytes other programs take from the disk first
        int64_t take;
        bool granted;
        int looks;  // looks so far
    } steps[] = {
        {"the first take looks", 0, 0, MiB, true, 1},
        {"far from the reserve, within the second: no look", 100, 0, MiB, true, 1},
        {"another program fills the disk meanwhile", 100, 9 * GiB, MiB, true, 1},
        {"a second on, it is seen", 1000, 0, MiB, false, 2},
        {"short: no look within the second", 200, 0, MiB, false, 2},
        {"short: still none", 500, -9 * GiB, MiB, false, 2},
        {"a second after the last look, room again", 400, 0, MiB, true, 3},
        {"every 64 MiB", 10, 0, 64 * MiB, true, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        disk.now += std::chrono::milliseconds(s.afterMs);
        disk.free -= s.othersWrite;
        EXPECT_EQ(disk.Spool(b, s.take), s.granted);
        EXPECT_EQ(disk.looks, s.looks);
    }
}

TEST(SpoolBudget, BoundsFolderAndUnknownSpace) {
    Disk disk;
    disk.free = 100 * GiB;
    SpoolBudget b = disk.Budget(10 * MiB, GiB);
    EXPECT_TRUE(disk.Spool(b, 6 * MiB));
    EXPECT_FALSE(disk.Spool(b, 6 * MiB));  // past the bound of all answers
    b.Give(6 * MiB);
    EXPECT_TRUE(disk.Spool(b, 6 * MiB));
    EXPECT_EQ(b.Held(), 6 * MiB);
    const int looks = disk.looks;
    EXPECT_TRUE(disk.Spool(b, MiB, "/elsewhere"));  // another folder is looked at at once
    EXPECT_EQ(disk.looks, looks + 1);
    disk.readable = false;
    EXPECT_FALSE(disk.Spool(b, MiB, "/unreadable"));  // space that cannot be told is none
}
