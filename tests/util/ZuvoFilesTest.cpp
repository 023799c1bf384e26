/*
 * Exercises the file helpers against real temporary folders: CopyFolder with its progress
 * callback, overwrite flag, mode rules and error messages; IsModelessFileSystem and
 * HasOwnFileModes; ClearFolder and ClearFolderRefusal; and NewTempFileName. The TempDir,
 * WriteFile, ReadFile and ModeOf helpers set up trees and read them back. CopyFolder failures come
 * as distinct exception classes whose Message() text is compared in full. Several tests branch on
 * or skip for the root user, since root bypasses the permission bits that the non-root cases rely
 * on.
 */
#include "server/util/uZuvoFiles.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>
#include <set>
#include <thread>

#include "platform/Files.h"
#include "platform/Folders.h"
#include "TestSupport.h"

using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// Three empty temporary folders per test; outside_ is a folder that neither source nor destination
// contains.
class CopyFolderTest : public ::testing::Test {
protected:
    // With a trailing slash, as folder paths appear in CopyFolder's messages.
    std::string Src() const { return src_.path() + "/"; }
    std::string Dst() const { return dst_.path() + "/"; }
    TempDir src_, dst_, outside_;
};

// Returns the refusal text, or "(no error)" when the copy succeeds; any other exception class
// escapes and fails the test.
std::string CopyError(const std::string& source, const std::string& destination) {
    try {
        zuvo::CopyFolder(source, destination, true);
    } catch (const zuvo::ECopyFileSourceDir& e) {
        return e.Message();
    }
    return "(no error)";
}

}  // namespace

TEST_F(CopyFolderTest, CopiesTheTreeAndReportsEveryEntry) {
    WriteFile(src_ / "index.php", "<?php echo 1;");
    WriteFile(src_ / ".htaccess", "deny");
    WriteFile(src_ / "bin/server", "#!/bin/sh\n", 0755);
    WriteFile(src_ / "data/ro.db", "rows", 0444);
    WriteFile(src_ / "data/deep/x.txt", "x");
    WriteFile(src_ / ".git/HEAD", "ref");  // hidden folder: created, not entered
    // A relative link: the copy stays a link, and read through the destination it reaches the
    // copied index.php.
    symlink("index.php", (src_ / "alias.php").c_str());

    std::vector<std::pair<int, int>> calls;
    zuvo::CopyFolder(src_.path(), dst_.path(), false, [&](std::int32_t n, std::int32_t i) { calls.push_back({n, i}); });

    // bin/ (3), data/ (4), data/deep/ (3), top (8): every entry, "." and ".." included.
    ASSERT_EQ(calls.size(), 18u);
    // Every call carries the full total, 18, known before the first entry, and a position counting
    // up from 1 with no gaps.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], std::make_pair(18, static_cast<int>(i + 1)));

    EXPECT_EQ(ReadFile(dst_ / "index.php"), "<?php echo 1;");
    EXPECT_EQ(ReadFile(dst_ / ".htaccess"), "deny");
    EXPECT_EQ(ModeOf(dst_ / "bin/server") & 0111, 0111u);  // programs keep their exec bits
    EXPECT_EQ(ReadFile(dst_ / "data/ro.db"), "rows");
    EXPECT_FALSE(plat::IsReadOnly(dst_ / "data/ro.db"));    // arrives writable
    EXPECT_EQ(ReadFile(dst_ / "data/deep/x.txt"), "x");
    EXPECT_TRUE(plat::IsRealDirectory(dst_ / ".git"));
    EXPECT_FALSE(plat::PathExists(dst_ / ".git/HEAD"));
    EXPECT_TRUE(plat::IsSymlink(dst_ / "alias.php"));
    EXPECT_EQ(ReadFile(dst_ / "alias.php"), "<?php echo 1;");
}

// With overwrite off, existing files keep their content; with it on, writable targets are replaced
// and a read-only one is skipped without an error.
TEST_F(CopyFolderTest, OverwriteDecidesAboutExistingFiles) {
    WriteFile(src_ / "a.txt", "source a");
    WriteFile(src_ / "b.txt", "source b");
    WriteFile(dst_ / "a.txt", "newer a", 0444);
    WriteFile(dst_ / "b.txt", "newer b", 0644);

    zuvo::CopyFolder(src_.path(), dst_.path(), false);
    EXPECT_EQ(ReadFile(dst_ / "a.txt"), "newer a");
    EXPECT_FALSE(plat::IsReadOnly(dst_ / "a.txt"));  // left, but made writable
    EXPECT_EQ(ReadFile(dst_ / "b.txt"), "newer b");

    // Made read-only again, since the first copy cleared the bit.
    chmod((dst_ / "a.txt").c_str(), 0444);
    EXPECT_NO_THROW(zuvo::CopyFolder(src_.path(), dst_.path(), true));
    EXPECT_EQ(ReadFile(dst_ / "a.txt"), "newer a");  // a read-only target is not replaced
    EXPECT_TRUE(plat::IsReadOnly(dst_ / "a.txt"));
    EXPECT_EQ(ReadFile(dst_ / "b.txt"), "source b");
}

// The destination holds a link to a file outside it and a link to a folder outside it in place of
// "sub".
TEST_F(CopyFolderTest, NothingIsWrittenThroughLinksAtTheDestination) {
    WriteFile(outside_ / "victim.txt", "precious", 0644);
    WriteFile(src_ / "victim.txt", "payload");
    WriteFile(src_ / "sub/inner.txt", "payload");
    symlink((outside_ / "victim.txt").c_str(), (dst_ / "victim.txt").c_str());
    symlink(outside_.path().c_str(), (dst_ / "sub").c_str());

    // The folder that a link holds the place of cannot be made: the copy says so.
    EXPECT_THROW(zuvo::CopyFolder(src_.path(), dst_.path(), true), zuvo::ECopyFileDestionationDir);
    EXPECT_EQ(ReadFile(outside_ / "victim.txt"), "precious");
    // The file link was replaced by a real file holding the source content, while the file it
    // pointed to kept "precious".
    EXPECT_EQ(ReadFile(dst_ / "victim.txt"), "payload");
    EXPECT_FALSE(plat::PathExists(outside_ / "inner.txt"));
    EXPECT_TRUE(plat::IsSymlink(dst_ / "sub"));
}

// Copying a folder onto itself must neither lose content nor add entries.
TEST_F(CopyFolderTest, CopyOntoItselfKeepsTheSource) {
    WriteFile(src_ / "a.txt", "content");
    WriteFile(src_ / "d/b.txt", "more");
    zuvo::CopyFolder(src_.path(), src_.path(), true);
    EXPECT_EQ(ReadFile(src_ / "a.txt"), "content");
    EXPECT_EQ(ReadFile(src_ / "d/b.txt"), "more");
    std::vector<std::string> names;
    for (auto& e : plat::ListDirectory(src_.path(), false)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "d"}));
}

TEST_F(CopyFolderTest, EmptySourceCopiesNothingAndKeepsTheCurrentFolder) {
    auto cwd = fs::current_path();
    std::vector<int> positions;
    // The destination and its parent "new" do not exist yet.
    zuvo::CopyFolder(src_.path(), dst_ / "new/deeper", true, [&](std::int32_t, std::int32_t i) { positions.push_back(i); });
    EXPECT_EQ(positions, (std::vector<int>{1, 2}));  // only "." and ".." of the source
    // Nothing to copy, so the missing destination folders are not made either.
    EXPECT_FALSE(plat::PathExists(dst_ / "new"));
    EXPECT_EQ(fs::current_path(), cwd);
}

// Every refused path is reported as ECopyFileSourceDir; each path is printed with a trailing "/",
// an empty one becomes "/", and backslashes become "/".
TEST_F(CopyFolderTest, RefusedPathsAndTheirMessages) {
    TempDir home;
    // HOME points at a temporary folder, so the home-folder case is checked without touching the
    // real one.
    testsupport::ScopedEnv homeEnv("HOME", home.path());
    const std::string missing = src_ / "missing";
    struct Case {
        std::string source, destination, message;
    } cases[] = {
        {missing, Dst(),
         "Error copying files to " + Dst() + " directory!\r\nSource directory (" + missing + "/) doesn't exist!"},
        {src_.path(), "",
         "Error copying files to / directory!\r\nSource directory (" + Src() + ") doesn't exist!"},
        {"", Dst(), "Error copying files to " + Dst() + " directory!\r\nSource directory (/) doesn't exist!"},
        {src_.path(), "/", "Error copying files to / directory!\r\nSource directory (" + Src() + ") doesn't exist!"},
        {"/", Dst(), "Error copying files to " + Dst() + " directory!\r\nSource directory (/) doesn't exist!"},
        {src_.path(), "relative/dir",
         "Error copying files to relative/dir/ directory!\r\nSource directory (" + Src() + ") doesn't exist!"},
        {src_.path(), home.path(),
         "Error copying files to " + home.path() + "/ directory!\r\nSource directory (" + Src() + ") doesn't exist!"},
        {src_.path(), "  \\  ",
         "Error copying files to   /  / directory!\r\nSource directory (" + Src() + ") doesn't exist!"},
    };
    for (const Case& c : cases) EXPECT_EQ(CopyError(c.source, c.destination), c.message);
    // Windows separators are taken as "/".
    WriteFile(src_ / "f.txt", "x");
    std::string winDst = dst_.path();
    for (char& ch : winDst)
        if (ch == '/') ch = '\\';
    // Backslashes are read as separators, so this resolves to the real destination folder.
    zuvo::CopyFolder(src_.path(), winDst, true);
    EXPECT_EQ(ReadFile(dst_ / "f.txt"), "x");
}

TEST_F(CopyFolderTest, UnreadableSourceFolderFailsTheList) {
    // Mode 0 stops only a non-root user from listing the folder.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    WriteFile(src_ / "closed/f.txt", "x");
    chmod((src_ / "closed").c_str(), 0);
    try {
        zuvo::CopyFolder(src_.path(), dst_.path(), true);
        FAIL() << "no error";
    } catch (const zuvo::ECopyFileBuldList& e) {
        EXPECT_EQ(e.Message(), "Error copying files to " + Dst() + " directory!\r\nUnable to create the " + Src() +
                                   " file list");
    }
}

// A failed entry does not stop the copy, but the copy reports it when it ends:
// the first failure with the system's reason, and how many more there were.
TEST_F(CopyFolderTest, FailedEntriesAreReportedWhenTheCopyEnds) {
    WriteFile(src_ / "a.txt", "a");
    WriteFile(src_ / "b.txt", "b");
    WriteFile(src_ / "c.txt", "c");
    WriteFile(src_ / "d/e.txt", "e");
    // A folder where a file must go: fails for every user, root included.
    fs::create_directories(dst_ / "b.txt");
    fs::create_directories(dst_ / "c.txt");
    try {
        zuvo::CopyFolder(src_.path(), dst_.path(), true);
        FAIL() << "no error";
    } catch (const zuvo::ECopyFileTo& e) {
        EXPECT_EQ(e.Message(), "Error copying files to " + Dst() + " directory!\r\nUnable to copy " + Src() +
                                   "b.txt) file to " + Dst() + "b.txt .\r\nIs a directory\r\n"
                                   "1 more entries could not be copied.");
    }
    // The failures did not stop the entries before and after them.
    EXPECT_EQ(ReadFile(dst_ / "a.txt"), "a");  // the copy went on
    EXPECT_EQ(ReadFile(dst_ / "d/e.txt"), "e");

    if (geteuid() == 0) return;  // root reads every file
    TempDir dst2;
    // Only e.txt is unreadable; as the sole failure its message has no "more entries" line.
    chmod((src_ / "d/e.txt").c_str(), 0);
    try {
        zuvo::CopyFolder(src_.path(), dst2.path(), true);
        FAIL() << "no error";
    } catch (const zuvo::ECopyFileTo& e) {
        EXPECT_EQ(e.Message(), "Error copying files to " + dst2.path() + "/ directory!\r\nUnable to copy " + Src() +
                                   "d/e.txt) file to " + dst2.path() + "/d/e.txt .\r\nPermission denied");
    }
    // A failed file leaves nothing at its destination.
    EXPECT_FALSE(plat::PathExists(dst2 / "d/e.txt"));
    EXPECT_EQ(ReadFile(dst2 / "c.txt"), "c");
}

// Files and folders keep their modes whatever the umask, made writable for
// their owner and never wider than the source; a destination folder that the
// copy makes gets the source folder's mode.
TEST_F(CopyFolderTest, ModesAreKept) {
    struct Case {
        const char* path;
        mode_t mode;      // in the source
        mode_t expected;  // in the copy
    } files[] = {
        {"private.db", 0600, 0600}, {"group.db", 0660, 0660}, {"read.db", 0640, 0640},
        {"ro.db", 0444, 0644},      {"prog", 0755, 0755},     {"closed/x.db", 0600, 0600},
        {"shared/y.db", 0664, 0664},
    }, folders[] = {{"closed", 0700, 0700}, {"shared", 0770, 0770}, {"ro", 0550, 0750}};
    for (const Case& c : files) WriteFile(src_ / c.path, "x", c.mode);
    for (const Case& c : folders) {
        fs::create_directories(src_ / c.path);
        chmod((src_ / c.path).c_str(), c.mode);
    }
    chmod(src_.path().c_str(), 0710);
    // umask 022 would strip group write from 0660 and 0664; the expected modes show the copy sets
    // modes itself.
    const mode_t before = umask(022);
    zuvo::CopyFolder(src_.path(), dst_ / "new", false);
    umask(before);
    for (const Case& c : files) EXPECT_EQ(ModeOf(dst_ / ("new/" + std::string(c.path))) & 0777, c.expected) << c.path;
    for (const Case& c : folders) EXPECT_EQ(ModeOf(dst_ / ("new/" + std::string(c.path))) & 0777, c.expected) << c.path;
    // The destination root "new" was made by the copy, so it takes the source root's 0710.
    EXPECT_EQ(ModeOf(dst_ / "new") & 0777, 0710u);
    // Gives the narrowed source folders their owner write and search back.
    chmod(src_.path().c_str(), 0700);
    chmod((src_ / "ro").c_str(), 0750);
}

// From a source whose modes say nothing (a FAT or exFAT stick shows every
// entry as 0777 or 0755), the private copy is the user's alone: folders 0700,
// files 0600, and programs, known by their first bytes, 0700.
TEST_F(CopyFolderTest, PrivateModesWhateverTheSourceSays) {
    struct Case {
        const char* path;
        std::string content;
        mode_t expected;
    } files[] = {
        {"ibdata1", "rows", 0600},
        {"mysql/global_priv.MAD", "secret", 0600},
        {"security3.fdb", "users", 0600},
        {"bin/firebird", std::string("\x7f" "ELF\x02\x01", 6), 0700},
        {"bin/start", "#!/bin/sh\n", 0700},
        {"short", "#", 0600},
        {"empty", "", 0600},
    };
    for (const Case& c : files) WriteFile(src_ / c.path, c.content, 0777);
    // Every source entry says 0777, so any narrower mode in the copy comes from the Private rule,
    // not from the source.
    for (const char* folder : {"mysql", "bin"}) chmod((src_ / folder).c_str(), 0777);
    chmod(src_.path().c_str(), 0777);
    symlink("ibdata1", (src_ / "link").c_str());

    // Empty callback: no progress reports wanted.
    zuvo::CopyFolder(src_.path(), dst_ / "new", false, {}, zuvo::TCopyModes::Private);
    chmod(src_.path().c_str(), 0700);
    for (const Case& c : files) {
        EXPECT_EQ(ModeOf(dst_ / ("new/" + std::string(c.path))) & 07777, c.expected) << c.path;
        EXPECT_EQ(ReadFile(dst_ / ("new/" + std::string(c.path))), c.content) << c.path;
    }
    for (const char* folder : {"new", "new/mysql", "new/bin"}) EXPECT_EQ(ModeOf(dst_ / folder) & 07777, 0700u) << folder;
    // The link stays a link; its mode is not checked.
    EXPECT_TRUE(plat::IsSymlink(dst_ / "new/link"));
}

TEST(ModelessFileSystems, Types) {
    struct Case {
        const char* type;
        bool modeless;
    } cases[] = {
        {"vfat", true},      {"msdos", true},         {"exfat", true},         {"ntfs", true},
        {"ntfs3", true},     {"fuseblk", true},       {"fuse.fusefat", true},  {"fuse.exfat", true},
        {"ext4", false},     {"tmpfs", false},        {"btrfs", false},        {"iso9660", false},
        {"fuse.sshfs", false}, {"overlay", false},    {"", false},
    };
    // Only FAT, exFAT and NTFS kinds, directly or through FUSE, count as modeless; sshfs, overlay
    // and the empty name do not.
    for (const Case& c : cases) EXPECT_EQ(zuvo::IsModelessFileSystem(c.type), c.modeless) << c.type;
    TempDir here;
    EXPECT_TRUE(zuvo::HasOwnFileModes(here.path()));  // the tests' own temporary folder
}

// --- ClearFolder ---------------------------------------------------------------

TEST(ClearFolder, ReadOnlyFileKeepsItsFolders) {
    // One read-only file keeps its folder chain, so top itself must stay.
    TempDir root;
    std::string top = root / "top";
    WriteFile(top + "/a/b/c/file.txt", "x");
    WriteFile(top + "/a/b/ro.txt", "keep", 0444);
    WriteFile(top + "/a/other.txt", "x");
    WriteFile(top + "/.hidden-file", "x");
    zuvo::ClearFolder(top);
    EXPECT_FALSE(plat::PathExists(top + "/a/b/c"));
    EXPECT_FALSE(plat::PathExists(top + "/a/other.txt"));
    // A hidden file is removed; only hidden folders are left alone.
    EXPECT_FALSE(plat::PathExists(top + "/.hidden-file"));
    EXPECT_EQ(ReadFile(top + "/a/b/ro.txt"), "keep");
    EXPECT_TRUE(plat::IsRealDirectory(top));

    chmod((top + "/a/b/ro.txt").c_str(), 0644);
    // The trailing slash names the same folder.
    zuvo::ClearFolder(top + "/");
    EXPECT_FALSE(plat::PathExists(top));  // everything deletable: the folder goes too
}

TEST(ClearFolder, LinksAreRemovedNeverFollowed) {
    TempDir root, outside;
    std::string top = root / "top";
    WriteFile(outside / "keep/data.txt", "precious");
    WriteFile(outside / "file.txt", "precious");
    WriteFile(top + "/x.txt", "x");
    fs::create_directories(top + "/sub");
    symlink(outside.path().c_str(), (top + "/sub/dirlink").c_str());
    symlink((outside / "file.txt").c_str(), (top + "/filelink").c_str());
    // Even a link to "/" is only unlinked.
    symlink("/", (top + "/rootlink").c_str());
    zuvo::ClearFolder(top);
    EXPECT_FALSE(plat::PathExists(top));
    EXPECT_EQ(ReadFile(outside / "keep/data.txt"), "precious");
    EXPECT_EQ(ReadFile(outside / "file.txt"), "precious");
}

TEST(ClearFolder, HiddenSubFoldersAreNotEntered) {
    TempDir root;
    std::string top = root / "top";
    // The hidden folder stays with its content, so top stays too.
    WriteFile(top + "/.cache/item", "x");
    WriteFile(top + "/plain/item", "x");
    zuvo::ClearFolder(top);
    EXPECT_EQ(ReadFile(top + "/.cache/item"), "x");
    EXPECT_FALSE(plat::PathExists(top + "/plain"));
    EXPECT_TRUE(plat::IsRealDirectory(top));
}

// What stays is named with its reason, once: a folder that stays only because
// of what stays in it is not named again. A read-only folder stays also for
// root (the read-only rule holds for everyone); the files in it go only for root.
TEST(ClearFolder, NamesWhatStaysAndWhy) {
    TempDir root;
    const std::string top = root / "top";
    WriteFile(top + "/a/b/ro.txt", "keep", 0444);
    WriteFile(top + "/a/b/gone.txt", "x");
    WriteFile(top + "/rodir/inside.txt", "x");
    // For a non-root user the files inside rodir cannot be removed; root can remove them, but
    // rodir itself still stays.
    chmod((top + "/rodir").c_str(), 0555);
    WriteFile(top + "/.hid/item", "x");
    WriteFile(top + "/plain/item", "x");
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        WriteFile(top + "/theirs.txt", "x");
        // 65534 is given as the user "nobody".
        ASSERT_EQ(chown((top + "/theirs.txt").c_str(), 65534, 65534), 0);  // nobody
    }
    std::set<std::string> named;
    auto clear = [&] {
        named.clear();
        return zuvo::ClearFolder(top, [&](const std::string& path, const std::string& reason) {
            // insert fails on a second naming of the same path and reason, so duplicates are
            // caught.
            EXPECT_TRUE(named.insert(path.substr(top.size()) + ": " + reason).second) << path;
        });
    };
    // The empty return means the folder was not refused; kept entries are only reported through
    // the callback.
    EXPECT_EQ(clear(), "");
    // a and a/b are not named: they stay only because ro.txt stays in them.
    std::set<std::string> want = {"/a/b/ro.txt: it is read-only", "/rodir: it is read-only",
                                  "/.hid: hidden folders are not cleared"};
    if (asRoot) want.insert("/theirs.txt: it is owned by another user");
    else want.insert("/rodir/inside.txt: " + plat::SysErrorMessage(EACCES));
    EXPECT_EQ(named, want);
    EXPECT_FALSE(plat::PathExists(top + "/plain"));
    EXPECT_FALSE(plat::PathExists(top + "/a/b/gone.txt"));

    // Once all of it can go, nothing is named and the folder is gone.
    chmod((top + "/a/b/ro.txt").c_str(), 0644);
    chmod((top + "/rodir").c_str(), 0755);
    fs::remove_all(top + "/.hid");
    if (asRoot) fs::remove(top + "/theirs.txt");
    EXPECT_EQ(clear(), "");
    EXPECT_TRUE(named.empty());
    EXPECT_FALSE(plat::PathExists(top));
}

TEST(ClearFolder, RefusesDangerousFolders) {
    TempDir home, root;
    WriteFile(home / "mine.txt", "x");
    WriteFile(root / "real/keep.txt", "x");
    symlink((root / "real").c_str(), (root / "link").c_str());
    WriteFile(root / "shared/keep.txt", "x");
    chmod((root / "shared").c_str(), 0777);
    WriteFile(root / "theirs/keep.txt", "x");
    const bool asRoot = geteuid() == 0;
    // Without root the chown is skipped, so theirs stays the user's own and its expected reason is
    // "".
    if (asRoot) chown((root / "theirs").c_str(), 65534, 65534);  // nobody
    // ".." segments that lead from the test folder up to /tmp.
    std::string up = root.path();
    // One "/.." per slash in the temp path, climbing to "/"; with "/tmp" appended (below) it names
    // /tmp by a roundabout path.
    for (auto n = std::count(root.path().begin(), root.path().end(), '/'); n > 0; --n) up += "/..";
    testsupport::ScopedEnv homeEnv("HOME", home.path());
    auto cwd = fs::current_path();
    // Relative cases are resolved from inside the test's folder, so they can only name its
    // content; the old folder is restored afterwards.
    fs::current_path(root.path());
    struct Case {
        std::string path;
        const char* why;
    } cases[] = {
        {"", "the path is empty"},
        {"   ", "the path is empty"},
        {"real", "the path is relative"},
        {"./real", "the path is relative"},
        {"/", "it is the file-system root"},
        {root / "real/../../../../../../../..", "it is the file-system root"},
        {home.path(), "it is the home folder"},
        {home.path() + "/", "it is the home folder"},
        {root / "real/../../" + fs::path(home.path()).filename().string(), "it is the home folder"},
        {root / "link", "it is a symbolic link"},
        {root / "link/", "it is a symbolic link"},
        {up + "/tmp", "it is writable by other users"},
        {"/tmp/", "it is writable by other users"},
        {root / "shared", "it is writable by other users"},
        {root / "real/../shared", "it is writable by other users"},
        {root / "theirs", asRoot ? "it is owned by another user" : ""},
    };
    // Folders outside the test's own are only ever asked about, never cleared.
    for (const auto& c : cases) EXPECT_EQ(zuvo::ClearFolderRefusal(c.path), c.why) << '"' << c.path << '"';
    // ClearFolder returns the same reason that ClearFolderRefusal gives, and clears nothing.
    for (const char* inside : {"link", "shared", "real/../shared", "theirs"})
        EXPECT_EQ(zuvo::ClearFolder(root / inside), zuvo::ClearFolderRefusal(root / inside)) << inside;
    fs::current_path(cwd);
    EXPECT_EQ(ReadFile(home / "mine.txt"), "x");
    EXPECT_EQ(ReadFile(root / "real/keep.txt"), "x");
    EXPECT_EQ(ReadFile(root / "shared/keep.txt"), "x");
    if (asRoot) {
        EXPECT_EQ(ReadFile(root / "theirs/keep.txt"), "x");
    }
    // A missing folder is neither refused nor an error.
    EXPECT_EQ(zuvo::ClearFolder(root / "missing"), "");  // nothing to do, nothing refused
}

// Only what the user running the program owns goes: another user's file or
// folder stays, with everything in it.
TEST(ClearFolder, EntriesOfAnotherUserStay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir root;
    std::string top = root / "top";
    WriteFile(top + "/mine.txt", "x");
    WriteFile(top + "/sub/mine.txt", "x");
    WriteFile(top + "/sub/theirs.txt", "keep");
    WriteFile(top + "/their dir/mine.txt", "keep");
    chown((top + "/sub/theirs.txt").c_str(), 65534, 65534);
    chown((top + "/their dir").c_str(), 65534, 65534);
    // Entries left for another owner are not reported as a refusal.
    EXPECT_EQ(zuvo::ClearFolder(top), "");
    EXPECT_FALSE(plat::PathExists(top + "/mine.txt"));
    EXPECT_FALSE(plat::PathExists(top + "/sub/mine.txt"));
    EXPECT_EQ(ReadFile(top + "/sub/theirs.txt"), "keep");
    // my own file in their folder stays, since the folder is not entered.
    EXPECT_EQ(ReadFile(top + "/their dir/mine.txt"), "keep");
}

// --- NewTempFileName -------------------------------------------------------------

TEST(NewTempFileName, CreatesPrivateEmptyFiles) {
    TempDir dir;
    std::string name = zuvo::NewTempFileName(dir.path());
    ASSERT_FALSE(name.empty());
    // The name is in the given folder, starts with "Zuv" and ends with ".tmp".
    EXPECT_EQ(name.rfind(dir.path() + "/Zuv", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    // The file itself is made, empty and readable only by its owner.
    EXPECT_EQ(ModeOf(name) & 0777, 0600u);
    EXPECT_EQ(fs::file_size(name), 0u);
    // A missing folder or a path to a file gives an empty name.
    EXPECT_EQ(zuvo::NewTempFileName(dir / "missing"), "");
    EXPECT_EQ(zuvo::NewTempFileName(name), "");  // a file is no folder
}

TEST(NewTempFileName, NoCapAndUniqueAcrossThreads) {
    TempDir dir;
    // More names than four hexadecimal digits could hold, from several threads.
    constexpr int kThreads = 4, kEach = 16500;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own vector, so the vectors need no lock.
            for (int i = 0; i < kEach; ++i) names[t].push_back(zuvo::NewTempFileName(dir.path()));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> unique;
    for (auto& v : names)
        for (auto& n : v) {
            EXPECT_FALSE(n.empty());
            unique.insert(n);
        }
    // No empty names and no repeats across all threads.
    EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NewTempFileName, EmptyFolderMeansThePrivateTempFolder) {
    TempDir dir;
    struct Provider : plat::SystemFolders {
        std::string temp;
        // Provider answers TempDir with the test's folder, so where the file lands shows which
        // folder was used.
        std::string TempDir() override { return temp; }
    };
    auto p = std::make_shared<Provider>();
    p->temp = dir.path();
    plat::SetFolderProvider(p);
    std::string name = zuvo::NewTempFileName("");
    // The provider is cleared before the checks, while the name is already taken.
    plat::SetFolderProvider(nullptr);
    EXPECT_EQ(name.rfind(dir.path() + "/Zuv", 0), 0u);
}
