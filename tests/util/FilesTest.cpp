/*
 * Exercises the plat file helpers against real files in temporary folders. It covers name-mask
 * matching, sorted directory listings whose entry types are taken without following links,
 * read-only bits, directory creation bounded by a base folder, and copying of files and links.
 * Each test builds its own tree with the TestSupport helpers, calls the helper under test, then
 * checks results, errno values and what is left on disk. Helpers report failure in different ways,
 * and the tests check each one's way: DeleteFile returns false and sets errno, ReadDirectory
 * returns the errno value, and ListDirectory throws plat::EOSError.
 */
#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Exceptions.h"
#include "TestSupport.h"

using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each row gives a name, a mask and the expected verdict. Together they pin the Windows-style
// rules: "*.*" and "*." accept names with no dot, and "?" may match nothing just before a dot.
TEST(MatchesMask, WindowsMaskRules) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"a.php", "*.php", true},
        {"B.PHP", "*.php", true},          // without regard to case
        {"c.txt", "*.php", false},
        {"x.tar.php", "*.php", true},
        {"a.php.txt", "*.php", false},
        {"a.php3", "*.php", false},
        {"README", "*.*", true},           // "*.*" takes names without a dot too
        {".hidden", "*.*", true},
        {".", "*", true},
        {"..", "*.*", true},
        {"README", "*.", true},            // "*." takes names without an extension
        {"a.txt", "*.", false},
        {"a", "a.*", true},
        {"a.b", "a.*", true},
        {"ab", "a.*", false},
        {"file1.txt", "file?.txt", true},
        {"file.txt", "file?.txt", true},   // "?" takes nothing before a dot
        {"file12.txt", "file?.txt", false},
        {"a.c", "*.???", true},
        {"a.html", "*.???", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"Data", "data", true},
        {"data1", "data", false},
        {"ünï.PHP", "ünï.php", true},
        {"ÜNÏ.php", "ünï.php", false},     // only ASCII letters fold
        {"a*b", "a*b", true},
        {"", "*", true},
    };
    // The name and mask go into the failure message so a failing row can be told from the others.
    for (const Case& c : cases)
        EXPECT_EQ(plat::MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

// The folder holds names differing only in case, a hidden name, a punctuation-led name, a
// subfolder, a link to it and a dangling link.
TEST(ReadDirectory, SortedLstatListing) {
    TempDir dir;
    WriteFile(dir / "b.txt", "");
    WriteFile(dir / "A.txt", "");
    WriteFile(dir / "a.txt", "");
    WriteFile(dir / ".hidden", "");
    WriteFile(dir / "!bang", "");
    std::filesystem::create_directory(dir / "sub");
    symlink("sub", (dir / "link").c_str());
    symlink("missing", (dir / "dangling").c_str());
    // "." and ".." come first, and the rest follow in byte order, so "!bang" (0x21) precedes
    // ".hidden" (0x2E) and "A.txt" precedes "a.txt".
    auto entries = plat::ListDirectory(dir.path());
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "!bang", ".hidden", "A.txt", "a.txt", "b.txt", "dangling",
                                               "link", "sub"}));
    // Looks an entry's type up by name; Other is the fallback, so a missing name fails the type
    // checks instead of crashing.
    auto type = [&](const std::string& n) {
        for (auto& e : entries)
            if (e.name == n) return e.type;
        return plat::EntryType::Other;
    };
    EXPECT_EQ(type("link"), plat::EntryType::Symlink);
    // The dangling link is still typed Symlink, so the type comes from the link itself, not from a
    // target that does not exist.
    EXPECT_EQ(type("dangling"), plat::EntryType::Symlink);
    EXPECT_EQ(type("sub"), plat::EntryType::Directory);
    EXPECT_EQ(type("a.txt"), plat::EntryType::File);
    // ".hidden" starts with a dot and counts as hidden; "a.b" has its dot inside and does not.
    EXPECT_TRUE(plat::IsHiddenName(".hidden"));
    EXPECT_FALSE(plat::IsHiddenName("a.b"));

    std::vector<plat::DirEntry> noDots;
    // Passing false leaves out "." and "..", so "!bang" is first; 0 means success.
    EXPECT_EQ(plat::ReadDirectory(dir.path(), noDots, false), 0);
    EXPECT_EQ(noDots.front().name, "!bang");
    // ReadDirectory returns the errno value on failure, while ListDirectory on a plain file throws
    // EOSError.
    EXPECT_EQ(plat::ReadDirectory(dir / "missing", noDots), ENOENT);
    EXPECT_THROW(plat::ListDirectory(dir / "b.txt"), plat::EOSError);
}

// Unlinking a file normally depends on its folder's rights, not its own, so the EACCES here comes
// from DeleteFile checking the file's owner write bit itself, even when the tests run as root.
TEST(ReadOnly, OwnerWriteBitDecidesAlsoForRoot) {
    TempDir dir;
    WriteFile(dir / "ro.txt", "keep", 0444);
    EXPECT_TRUE(plat::IsReadOnly(dir / "ro.txt"));
    // errno is cleared first so the check after the call sees only what DeleteFile set.
    errno = 0;
    EXPECT_FALSE(plat::DeleteFile(dir / "ro.txt"));
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(dir / "ro.txt"), "keep");
    // Clearing read-only adds back only the owner's write bit: 0444 becomes 0644, not 0666.
    EXPECT_TRUE(plat::SetReadOnly(dir / "ro.txt", false));
    EXPECT_FALSE(plat::IsReadOnly(dir / "ro.txt"));
    EXPECT_EQ(ModeOf(dir / "ro.txt") & 0777, 0644u);
    EXPECT_TRUE(plat::DeleteFile(dir / "ro.txt"));
    EXPECT_FALSE(plat::PathExists(dir / "ro.txt"));

    WriteFile(dir / "rw.txt", "", 0664);
    // Setting read-only clears every write bit: 0664 becomes 0444.
    EXPECT_TRUE(plat::SetReadOnly(dir / "rw.txt", true));
    EXPECT_EQ(ModeOf(dir / "rw.txt") & 0777, 0444u);

    // A link is never read-only, and deleting it leaves its target alone.
    symlink("rw.txt", (dir / "link").c_str());
    EXPECT_FALSE(plat::IsReadOnly(dir / "link"));
    // The call on the link succeeds, yet the target keeps 0444, so SetReadOnly does not follow the
    // link.
    EXPECT_TRUE(plat::SetReadOnly(dir / "link", false));
    EXPECT_EQ(ModeOf(dir / "rw.txt") & 0777, 0444u);
    EXPECT_TRUE(plat::DeleteFile(dir / "link"));
    EXPECT_TRUE(plat::PathExists(dir / "rw.txt"));

    std::filesystem::create_directory(dir / "folder");
    errno = 0;
    // DeleteFile refuses folders with EISDIR; RemoveDirectory is the call for them.
    EXPECT_FALSE(plat::DeleteFile(dir / "folder"));
    EXPECT_EQ(errno, EISDIR);
    // With the folder's own write bits taken away, RemoveDirectory fails with EACCES, matching the
    // read-only rule for files; restoring 0755 lets it through.
    chmod((dir / "folder").c_str(), 0555);
    EXPECT_FALSE(plat::RemoveDirectory(dir / "folder"));
    EXPECT_EQ(errno, EACCES);
    chmod((dir / "folder").c_str(), 0755);
    EXPECT_TRUE(plat::RemoveDirectory(dir / "folder"));
}

// With a base folder given, creation must not pass through a link found below that base; a link at
// or above the base is allowed.
TEST(ForceDirectories, CreatesParentsButNotThroughLinksBelowTheBase) {
    TempDir dir, outside;
    // A trailing slash is accepted, and every missing level is made.
    EXPECT_TRUE(plat::ForceDirectories(dir / "a/b/c/"));
    EXPECT_TRUE(plat::IsRealDirectory(dir / "a/b/c"));
    // An existing tree counts as success.
    EXPECT_TRUE(plat::ForceDirectories(dir / "a/b/c", dir.path()));  // exists already

    symlink(outside.path().c_str(), (dir / "a/out").c_str());
    errno = 0;
    // a/out is a link below the base, so the call stops with ELOOP and nothing appears in the
    // folder it points to.
    EXPECT_FALSE(plat::ForceDirectories(dir / "a/out/new", dir.path()));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(plat::PathExists(outside / "new"));
    // Above the base a link is the caller's own choice.
    EXPECT_TRUE(plat::ForceDirectories(dir / "a/out/new", dir / "a/out"));
    EXPECT_TRUE(plat::IsRealDirectory(outside / "new"));

    WriteFile(dir / "file", "");
    // A plain file on the way gives ENOTDIR.
    EXPECT_FALSE(plat::ForceDirectories(dir / "file/x"));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST(CopyFile, KeepsBitsAndTimeAndReplacesWhole) {
    TempDir dir;
    WriteFile(dir / "prog", "#!/bin/sh\necho hi\n", 0755);
    // utimensat takes the access time first and the modification time second; the copy must carry
    // 1200000000 as its modification seconds.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    utimensat(AT_FDCWD, (dir / "prog").c_str(), times, 0);
    ASSERT_TRUE(plat::CopyFile(dir / "prog", dir / "copy", false));
    EXPECT_EQ(ReadFile(dir / "copy"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(ModeOf(dir / "copy") & 0111, 0111u);  // still a program
    struct stat st;
    stat((dir / "copy").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    // A 300000-byte source over a shorter target: the copy must hold exactly the new bytes with no
    // old tail.
    WriteFile(dir / "big", std::string(300000, 'x'));
    WriteFile(dir / "old", "old content that is longer");
    ASSERT_TRUE(plat::CopyFile(dir / "big", dir / "old", false));
    EXPECT_EQ(ReadFile(dir / "old"), std::string(300000, 'x'));

    // No temporary files stay behind.
    std::vector<std::string> names;
    // With "." and ".." left out, only the four real files may remain.
    for (auto& e : plat::ListDirectory(dir.path(), false)) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"big", "copy", "old", "prog"}));
}

// Each row must fail with its errno and change nothing; the reads after the loop check the files
// are untouched.
TEST(CopyFile, RefusalsLeaveEverythingAsItWas) {
    TempDir dir, outside;
    WriteFile(dir / "src", "new");
    WriteFile(dir / "ro", "read-only", 0444);
    WriteFile(dir / "exists", "exists");
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::string source, target;
        bool failIfExists;
        int err;
    } cases[] = {
        {dir / "src", dir / "ro", false, EACCES},
        {dir / "src", dir / "exists", true, EEXIST},
        {dir / "src", dir / "folder", false, EISDIR},
        {dir / "src", dir / "src", false, EINVAL},       // never onto itself
        {dir / "missing", dir / "new", false, ENOENT},
        {dir / "folder", dir / "new", false, EISDIR},
    };
    // errno is reset per row so a value left from an earlier row cannot pass.
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(plat::CopyFile(c.source, c.target, c.failIfExists)) << c.target;
        EXPECT_EQ(errno, c.err) << c.target;
    }
    EXPECT_EQ(ReadFile(dir / "src"), "new");
    EXPECT_EQ(ReadFile(dir / "ro"), "read-only");
    EXPECT_EQ(ReadFile(dir / "exists"), "exists");
    // The failing copy from a missing source must not create its target.
    EXPECT_FALSE(plat::PathExists(dir / "new"));

    // A hard link to the source is the same file too.
    link((dir / "src").c_str(), (dir / "hard").c_str());
    // src and hard are one file, so the copy is refused and src keeps its content.
    EXPECT_FALSE(plat::CopyFile(dir / "src", dir / "hard", false));
    EXPECT_EQ(ReadFile(dir / "src"), "new");
}

TEST(CopyFile, LinkAtTargetIsReplacedNotWrittenThrough) {
    TempDir dir, outside;
    WriteFile(outside / "victim", "precious");
    WriteFile(dir / "src", "payload");
    symlink((outside / "victim").c_str(), (dir / "target").c_str());
    // The link at the target is replaced by a regular file holding the copy, and the file it
    // pointed to keeps "precious".
    ASSERT_TRUE(plat::CopyFile(dir / "src", dir / "target", false));
    EXPECT_EQ(ReadFile(outside / "victim"), "precious");
    EXPECT_FALSE(plat::IsSymlink(dir / "target"));
    EXPECT_EQ(ReadFile(dir / "target"), "payload");

    // A link as the source is not followed.
    symlink((outside / "victim").c_str(), (dir / "srclink").c_str());
    // The refusal of a source link is reported as ELOOP.
    EXPECT_FALSE(plat::CopyFile(dir / "srclink", dir / "x", false));
    EXPECT_EQ(errno, ELOOP);
}

TEST(CopySymlink, CopiesTheLinkText) {
    TempDir dir;
    symlink("../somewhere/else", (dir / "link").c_str());
    WriteFile(dir / "plain", "x");
    // CopySymlink makes the target a link with the same text, replacing a plain file when
    // failIfExists is false.
    ASSERT_TRUE(plat::CopySymlink(dir / "link", dir / "plain", false));
    char buf[256];
    // readlink does not terminate the buffer, so the text is built from the returned length.
    ssize_t n = readlink((dir / "plain").c_str(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "../somewhere/else");
    // With failIfExists true, the now-existing target gives EEXIST.
    EXPECT_FALSE(plat::CopySymlink(dir / "link", dir / "plain", true));
    EXPECT_EQ(errno, EEXIST);
}

TEST(Paths, ExistenceTests) {
    TempDir dir;
    WriteFile(dir / "f", "");
    std::filesystem::create_directory(dir / "d");
    symlink("d", (dir / "ld").c_str());
    // DirectoryExists follows the link, IsRealDirectory does not, and SameFile treats the link and
    // its folder as one.
    EXPECT_TRUE(plat::DirectoryExists(dir / "ld"));
    EXPECT_FALSE(plat::IsRealDirectory(dir / "ld"));
    EXPECT_TRUE(plat::IsSymlink(dir / "ld"));
    EXPECT_TRUE(plat::IsRealDirectory(dir / "d"));
    EXPECT_FALSE(plat::DirectoryExists(dir / "f"));
    EXPECT_TRUE(plat::SameFile(dir / "ld", dir / "d"));
    EXPECT_FALSE(plat::SameFile(dir / "f", dir / "d"));
}
