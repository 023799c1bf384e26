/*
 * Tests the platform folder helpers. ResolvePrivateTempDir takes the given temp dir when it is
 * private; otherwise it uses a "zuvo-<uid>" folder under the first usable candidate root.
 * SystemFolders reports the program's folder and fixed system paths. Each fixture test works
 * inside its own mkdtemp root, which is removed on teardown.
 */
#include "platform/Folders.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"

namespace fs = std::filesystem;

class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-folders-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
    unsigned uid_ = static_cast<unsigned>(getuid());
};

TEST_F(TempRoot, PrivateTmpdirIsTaken) {
    std::string t = root_ + "/mine";
    mkdir(t.c_str(), 0700);
    // A private directory is taken as given, without its trailing slash.
    EXPECT_EQ(plat::ResolvePrivateTempDir((t + "/").c_str(), {root_}, uid_), t);
}

TEST_F(TempRoot, SharedTmpdirIsPassedOver) {
    std::string t = root_ + "/shared";
    mkdir(t.c_str(), 0777);
    chmod(t.c_str(), 0777);
    std::string got = plat::ResolvePrivateTempDir(t.c_str(), {root_}, uid_);
    // A world-writable directory is passed over, and the fallback is created with mode 0700.
    EXPECT_EQ(got, root_ + "/zuvo-" + std::to_string(uid_));
    struct stat st;
    ASSERT_EQ(lstat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempRoot, PlantedSymlinkIsRejected) {
    std::string a = root_ + "/a", b = root_ + "/b";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    std::string target = root_ + "/elsewhere";
    mkdir(target.c_str(), 0700);
    // The symlink planted at the fallback name under a makes a refused, so b is used instead.
    symlink(target.c_str(), (a + "/zuvo-" + std::to_string(uid_)).c_str());
    EXPECT_EQ(plat::ResolvePrivateTempDir(nullptr, {a, b}, uid_), b + "/zuvo-" + std::to_string(uid_));
}

TEST_F(TempRoot, NothingUsableRaises) {
    // When no candidate root can hold the folder, EOSError is thrown.
    EXPECT_THROW(plat::ResolvePrivateTempDir(nullptr, {root_ + "/missing/deeper"}, uid_), plat::EOSError);
}

TEST(SystemFolders, ProgramDirHasNoTrailingSeparator) {
    plat::SystemFolders f;
    std::string d = f.ProgramDir();
    ASSERT_FALSE(d.empty());
    EXPECT_NE(d.back(), '/');
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(f.WindowsDir(), "/usr");
    EXPECT_EQ(f.SystemDir(), "/usr/bin");
}
