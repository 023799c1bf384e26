/*
 * Tests for the folder listing helpers. They cover path joining that turns backslashes into '/',
 * case-blind mask matching, the order of results, and the current folder that a listing leaves
 * behind. They also cover recursion that skips hidden folders and symbolic links, relative top
 * folders, and the error thrown for a folder that cannot be entered. The fixture saves the current
 * folder before each test and restores it afterwards, because several listings change it.
 */
#include "server/util/uFileList.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "TestSupport.h"

using testsupport::TempDir;
using testsupport::WriteFile;
using Names = std::vector<std::string>;

namespace {

// Keeps the test's current folder: the listings change it on purpose.
class FileListTest : public ::testing::Test {
protected:
    // Restoring in TearDown keeps a changed current folder from leaking into later tests that use
    // relative paths.
    void SetUp() override { saved_ = std::filesystem::current_path(); }
    void TearDown() override { std::filesystem::current_path(saved_); }
    std::filesystem::path saved_;
    TempDir dir_;
    // Expected names are the temporary folder plus "/" plus the name.
    std::string Top() const { return dir_.path() + "/"; }
};

}  // namespace

TEST(PathHelpers, BackslashAndJoin) {
    struct Case {
        const char* folder;
        const char* included;
    } cases[] = {{"/a", "/a/"}, {"/a/", "/a/"}, {"C:\\a", "C:/a/"}, {"\\a\\", "/a/"}, {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(zuvo::IncludeBackslash(c.folder), c.included) << c.folder;
    EXPECT_EQ(zuvo::AddFileToPath("/a", "b.txt"), "/a/b.txt");
    EXPECT_EQ(zuvo::AddFileToPath("/a/", "b.txt"), "/a/b.txt");
    EXPECT_EQ(zuvo::AddFileToPath("\\a", "sub\\b.txt"), "/a/sub/b.txt");
    // An empty folder gives the bare file name, with no leading '/'.
    EXPECT_EQ(zuvo::AddFileToPath("", "b.txt"), "b.txt");
}

TEST_F(FileListTest, MasksMatchWithoutRegardToCase) {
    WriteFile(dir_ / "a.php", "");
    WriteFile(dir_ / "b.PHP", "");
    WriteFile(dir_ / "c.txt", "");
    WriteFile(dir_ / "d.php3", "");
    struct Case {
        const char* masks;
        Names names;
    } cases[] = {
        {"*.php;*.php3", {"a.php", "b.PHP", "d.php3"}},
        {"*.php3;*.php", {"d.php3", "a.php", "b.PHP"}},  // mask order, then name order
        {",*.txt;\r\n*.txt", {"c.txt", "c.txt"}},        // once per matching mask
        {"*.txt; *.php", {"c.txt"}},                      // a blank before a mask stays part of it
        {"*.none", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        Names got;
        zuvo::ListFiles(dir_.path(), c.masks, got);
        Names want;
        for (auto& n : c.names) want.push_back(Top() + n);
        EXPECT_EQ(got, want) << c.masks;
    }
}

TEST_F(FileListTest, StarListsEverythingAndTheFolderBecomesCurrent) {
    WriteFile(dir_ / "sub/f.txt", "");
    WriteFile(dir_ / "sub/.hidden", "");
    std::filesystem::create_directory(dir_ / "sub/inner");
    // ListFiles appends to got without clearing it, so "kept" stays first.
    Names got = {"kept"};  // the list is appended to, never cleared
    zuvo::ListFiles(dir_ / "sub", "*", got);
    std::string sub = dir_ / "sub/";
    // "*" takes ".", "..", hidden files and subfolders, sorted by byte value, with the folder
    // prefix on each name.
    EXPECT_EQ(got, (Names{"kept", sub + ".", sub + "..", sub + ".hidden", sub + "f.txt", sub + "inner"}));
    // The listed folder becomes the current one.
    EXPECT_EQ(std::filesystem::current_path(), dir_ / "sub");

    Names none;
    zuvo::ListFiles(dir_ / "missing", "*", none);
    // A missing folder and a plain file add nothing and throw nothing.
    zuvo::ListFiles(dir_ / "sub/f.txt", "*", none);
    EXPECT_TRUE(none.empty());
}

TEST_F(FileListTest, TreeOrderHiddenFoldersAndLinks) {
    TempDir outside;
    WriteFile(outside / "escape.txt", "");
    WriteFile(dir_ / "x/y/deep.txt", "");
    WriteFile(dir_ / "x/mid.txt", "");
    WriteFile(dir_ / "top.txt", "");
    WriteFile(dir_ / ".git/config", "");
    symlink(outside.path().c_str(), (dir_ / "x/link").c_str());
    symlink(dir_.path().c_str(), (dir_ / "x/y/loop").c_str());

    Names dirs;
    // Returns the count, 2. The hidden ".git" is not entered, and the links "link" and "loop" are
    // not followed, so the loop back to the top never recurses.
    EXPECT_EQ(zuvo::ListSubDirs(dir_.path(), dirs), 2);
    EXPECT_EQ(dirs, (Names{Top() + "x/", Top() + "x/y/"}));

    Names all;
    zuvo::ListAllFiles(dir_.path(), "*.*", all);
    std::string x = Top() + "x/", y = Top() + "x/y/";
    // Each subfolder is listed in ListSubDirs order, then the top folder last. "*.*" also takes
    // names without a dot, such as "x" and "link", and links appear only as entries.
    EXPECT_EQ(all, (Names{x + ".", x + "..", x + "link", x + "mid.txt", x + "y",                   //
                          y + ".", y + "..", y + "deep.txt", y + "loop",                             //
                          Top() + ".", Top() + "..", Top() + ".git", Top() + "top.txt", Top() + "x"}));
    EXPECT_EQ(std::filesystem::current_path(), dir_.path());  // the top folder, listed last

    Names dirsOfMissing;
    EXPECT_EQ(zuvo::ListSubDirs(dir_ / "missing", dirsOfMissing), 0);
}

TEST_F(FileListTest, RelativeTopFolder) {
    WriteFile(dir_ / "site/a/one.php", "");
    WriteFile(dir_ / "site/two.php", "");
    std::filesystem::current_path(dir_.path());
    Names all;
    zuvo::ListAllFiles("site", "*.php", all);
    // A relative top folder keeps results relative ("site/..."), even though the listing changes
    // the current folder as it goes.
    EXPECT_EQ(all, (Names{"site/a/one.php", "site/two.php"}));
}

TEST_F(FileListTest, InPlaceListingKeepsTheCurrentFolder) {
    WriteFile(dir_ / "x/a.txt", "");
    WriteFile(dir_ / "b.txt", "");
    Names inPlace, entering;
    // The in-place form leaves the current folder unchanged, yet must list the same names in the
    // same order as the form that enters folders.
    zuvo::ListAllFilesInPlace(dir_.path(), "*.txt", inPlace);
    EXPECT_EQ(std::filesystem::current_path(), saved_);
    zuvo::ListAllFiles(dir_.path(), "*.txt", entering);
    EXPECT_EQ(inPlace, entering);
    EXPECT_EQ(inPlace, (Names{Top() + "x/a.txt", Top() + "b.txt"}));
}

TEST_F(FileListTest, FolderThatCannotBeEnteredIsAnIoError) {
    // Root ignores mode 0, so the folder would open and the throw would never happen.
    if (geteuid() == 0) GTEST_SKIP() << "root enters every folder";
    std::filesystem::create_directory(dir_ / "closed");
    chmod((dir_ / "closed").c_str(), 0);
    Names got;
    // Both the entering and the in-place listing throw plat::EInOutError for a folder they cannot
    // enter, while a missing folder is silently empty.
    EXPECT_THROW(zuvo::ListFiles(dir_ / "closed", "*", got), plat::EInOutError);
    EXPECT_THROW(zuvo::ListAllFilesInPlace(dir_ / "closed", "*", got), plat::EInOutError);
}
