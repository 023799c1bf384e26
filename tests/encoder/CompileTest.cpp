// The compile run on small trees in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "encoder/uCompile.h"
#include "encoder/uNormalizer.h"
#include "encoder/uUtily.h"
#include "platform/Exceptions.h"
#include "scriptcrypt/uScriptFile.h"
#include "tests/common/TempDir.h"

using namespace encoder;
namespace fs = std::filesystem;

namespace {

const std::string Key = "compile test key";

void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    StringToFile(path.string(), text);
}

bool IsEncodedFrom(const fs::path& file, const std::string& source, const TPHPDelimitersList& pairs) {
    return fs::is_regular_file(file) &&
           FileToString(file.string()) == scriptcrypt::WriteEncodedScript(NormalizeScript(source, pairs), Key);
}

// A site: a.php, img/b.gif, inc/c.php3, d.PHP, noext, .hidden/x.php
struct Site {
    TempDir tmp;
    fs::path src = tmp.path() / "site";
    fs::path dest = tmp.path() / "out";
    TCompileSettings settings;

    Site() {
        Put(src / "a.php", "<b>$a</b><?php echo 1 ?>");
        Put(src / "img" / "b.gif", std::string("GIF89a\0\x01\xff", 9));
        Put(src / "inc" / "c.php3", "<?= 2 ?>");
        Put(src / "d.PHP", "upper");
        Put(src / "noext", "plain");
        Put(src / ".hidden" / "x.php", "hidden");
        fs::create_directory(dest);
        settings.SourceFolder = src.string();
        settings.DestFolder = dest.string();
        settings.Delimiters = DefaultDelimiters();
        settings.ScriptKey = Key;
    }
};

}  // namespace

TEST(Compile, MirrorsTheTree) {
    Site site;
    std::vector<std::pair<size_t, size_t>> progress;
    ASSERT_EQ(Compile(site.settings, [&](size_t pos, size_t max) { progress.emplace_back(pos, max); }),
              TCompileResult::Completed);
    const auto& d = site.dest;
    const auto& pairs = site.settings.Delimiters;
    EXPECT_TRUE(IsEncodedFrom(d / "a.php", "<b>$a</b><?php echo 1 ?>", pairs));
    EXPECT_TRUE(IsEncodedFrom(d / "inc" / "c.php3", "<?= 2 ?>", pairs));
    EXPECT_TRUE(IsEncodedFrom(d / "d.PHP", "upper", pairs));
    EXPECT_EQ(FileToString((d / "img" / "b.gif").string()), std::string("GIF89a\0\x01\xff", 9));
    EXPECT_EQ(FileToString((d / "noext").string()), "plain");
    // Hidden folders are entered like any other.
    EXPECT_TRUE(IsEncodedFrom(d / ".hidden" / "x.php", "hidden", pairs));
    // Four sources: range set first, back to 0 at the end.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(size_t{0}, size_t{4}));
    EXPECT_EQ(progress.back(), std::make_pair(size_t{0}, size_t{4}));
    EXPECT_EQ(progress.size(), 6u);
}

TEST(Compile, OptionsChangeWhatIsWritten) {
    {
        Site site;
        site.settings.CopyOtherFiles = false;
        ASSERT_EQ(Compile(site.settings), TCompileResult::Completed);
        EXPECT_TRUE(fs::exists(site.dest / "a.php"));
        EXPECT_TRUE(fs::exists(site.dest / "inc" / "c.php3"));
        EXPECT_FALSE(fs::exists(site.dest / "img"));
        EXPECT_FALSE(fs::exists(site.dest / "noext"));
    }
    {
        Site site;
        site.settings.NormalizeOnly = true;
        ASSERT_EQ(Compile(site.settings), TCompileResult::Completed);
        EXPECT_EQ(FileToString((site.dest / "inc" / "c.php3").string()),
                  "<?php " + NormalizeScript("<?= 2 ?>", site.settings.Delimiters) + "\r\n?>");
    }
    {
        // A mask naming one file: it is copied and then replaced by its encoded form;
        // "*" makes a file without extension a source.
        Site site;
        site.settings.Masks = "a.php;*";
        ASSERT_EQ(Compile(site.settings), TCompileResult::Completed);
        EXPECT_TRUE(IsEncodedFrom(site.dest / "a.php", "<b>$a</b><?php echo 1 ?>", site.settings.Delimiters));
        EXPECT_TRUE(IsEncodedFrom(site.dest / "noext", "plain", site.settings.Delimiters));
    }
}

TEST(Compile, RefusedFolders) {
    Site site;
    struct Case {
        std::string src, dest;
        TCompileResult result;
    } cases[] = {
        {(site.tmp.path() / "nope").string(), site.dest.string(), TCompileResult::SourceMissing},
        {site.src.string(), (site.tmp.path() / "nope").string(), TCompileResult::DestMissing},
        {site.src.string(), site.src.string() + "/", TCompileResult::FoldersOverlap},
        {site.src.string(), (site.src / "inc").string(), TCompileResult::FoldersOverlap},
        {(site.src / "inc").string(), site.src.string(), TCompileResult::FoldersOverlap},
        {site.src.string(), (site.tmp.path() / "link").string(), TCompileResult::FoldersOverlap},
        {site.src.string(), (site.src / "img" / ".." / "inc").string(), TCompileResult::FoldersOverlap},
    };
    fs::create_directory_symlink(site.src / "img", site.tmp.path() / "link");
    for (const auto& c : cases) {
        site.settings.SourceFolder = c.src;
        site.settings.DestFolder = c.dest;
        EXPECT_EQ(Compile(site.settings), c.result) << c.src << " -> " << c.dest;
    }
    EXPECT_TRUE(fs::is_empty(site.dest));
    EXPECT_FALSE(fs::exists(site.src / "inc" / "inc"));
    EXPECT_EQ(CompileResultText(TCompileResult::SourceMissing), "Source folder doesn't exists!");
    EXPECT_EQ(CompileResultText(TCompileResult::DestMissing), "Destination folder doesn't exists!");

    // A sibling whose name starts with the source's name is no overlap.
    fs::create_directory(site.tmp.path() / "site2");
    site.settings.SourceFolder = site.src.string();
    site.settings.DestFolder = (site.tmp.path() / "site2").string();
    EXPECT_EQ(Compile(site.settings), TCompileResult::Completed);
}

TEST(Compile, OnlyTheLeadingSourcePrefixIsReplaced) {
    Site site;
    // The source folder's own path again below it.
    const fs::path inner = site.src / site.src.relative_path() / "deep.php";
    Put(inner, "deep");
    ASSERT_EQ(Compile(site.settings), TCompileResult::Completed);
    EXPECT_TRUE(IsEncodedFrom(site.dest / site.src.relative_path() / "deep.php", "deep", site.settings.Delimiters));
}

TEST(Compile, ErrorsEndTheRunFailedCopiesDoNot) {
    Site site;
    // Something that cannot be replaced by a file: a folder named like the target.
    fs::create_directories(site.dest / "img" / "b.gif");
    fs::create_directories(site.dest / "inc" / "c.php3");
    std::vector<std::pair<size_t, size_t>> progress;
    EXPECT_THROW(Compile(site.settings, [&](size_t pos, size_t max) { progress.emplace_back(pos, max); }),
                 plat::EFilerError);
    // The copy failure was skipped, the listing order wrote inc/ first and failed.
    EXPECT_TRUE(fs::exists(site.dest / "noext"));
    EXPECT_FALSE(fs::exists(site.dest / "a.php"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, 0u);
}

// Every kind of entry a tree holds: hidden folders, links to folders inside and
// outside the tree (and back to an ancestor), links that lead nowhere, fifos,
// modes and "#!" lines. What cannot be copied is named and counted.
TEST(Compile, MirrorsEveryEntryOfTheTree) {
    Site site;
    const fs::path& src = site.src;
    const fs::path outside = site.tmp.path() / "lib";
    Put(src / ".well-known" / "acme-challenge" / "token", "proof");
    Put(outside / "lib.php", "<?php return 'lib';");
    Put(outside / "data.txt", "data");
    fs::create_directory_symlink(outside, src / "shared");           // outside: its content is copied
    fs::create_directory_symlink("inc", src / "alias");              // inside: stays a link
    fs::create_directory_symlink(outside, outside / "again");        // back to its own folder
    fs::create_directory_symlink(src, outside / "site");             // to the top folder: a link
    fs::create_symlink(site.tmp.path() / "nowhere", src / "dangling");
    fs::create_symlink(outside / "data.txt", src / "data-link.txt");  // a file through a link
    ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0);
    const std::string script = "#!/usr/bin/env php\n<?php echo 'run';\n";
    Put(src / "update.php", script);
    fs::permissions(src / "update.php", fs::perms(0755));
    Put(src / "secret.txt", "s");
    fs::permissions(src / "secret.txt", fs::perms(0600));
    Put(src / "private.php", "<?php echo 1;");
    fs::permissions(src / "private.php", fs::perms(0600));
    Put(src / "locked.txt", "l");
    fs::permissions(src / "locked.txt", fs::perms(0444));

    // A second run over the first one's output works too (read-only copies included).
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        std::vector<std::string> log;
        size_t skipped = 99;
        ASSERT_EQ(Compile(site.settings, {}, [&](const std::string& line) { log.push_back(line); }, &skipped),
                  TCompileResult::CompletedWithSkips);
        EXPECT_EQ(skipped, 3u);
        EXPECT_EQ(CompileResultText(TCompileResult::CompletedWithSkips, skipped),
                  "Compilation completed, 3 entries skipped!");
        const std::vector<std::string> want = {
            SkippedText((src / "shared" / "again").string(), "a link to a folder that holds it"),
            SkippedText((src / "dangling").string(), "a link that leads nowhere"),
            SkippedText((src / "pipe").string(), "not a file, folder or link"),
        };
        EXPECT_EQ(log, want);

        const fs::path& d = site.dest;
        EXPECT_EQ(FileToString((d / ".well-known" / "acme-challenge" / "token").string()), "proof");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(d / "shared")));
        EXPECT_TRUE(IsEncodedFrom(d / "shared" / "lib.php", "<?php return 'lib';", site.settings.Delimiters));
        EXPECT_EQ(FileToString((d / "shared" / "data.txt").string()), "data");
        EXPECT_EQ(FileToString((d / "data-link.txt").string()), "data");
        EXPECT_EQ(fs::read_symlink(d / "alias"), "inc");
        EXPECT_EQ(fs::read_symlink(d / "shared" / "site"), "..");
        EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dangling")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(d / "pipe")));

        const struct {
            const char* name;
            unsigned mode;
        } modes[] = {{"update.php", 0755}, {"secret.txt", 0600}, {"private.php", 0600}, {"locked.txt", 0444}};
        for (const auto& m : modes)
            EXPECT_EQ(static_cast<unsigned>(fs::status(d / m.name).permissions()), m.mode) << m.name;
        // The "#!" line starts the encoded script, then the loader.
        const std::string encoded = FileToString((d / "update.php").string());
        EXPECT_EQ(encoded, "#!/usr/bin/env php\n" +
                               scriptcrypt::WriteEncodedScript(NormalizeScript(script, site.settings.Delimiters), Key));
    }

    // Nothing skipped: the run says it completed, in its own words.
    Site clean;
    size_t skipped = 99;
    EXPECT_EQ(Compile(clean.settings, {}, {}, &skipped), TCompileResult::Completed);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(CompileResultText(TCompileResult::Completed), "Compilation completed!");
    EXPECT_EQ(CompileResultText(TCompileResult::CompletedWithSkips, 1), "Compilation completed, 1 entry skipped!");
}

// Folders come out with their source's mode: a private folder stays private, a
// group's setgid folder stays the group's, a sticky upload folder stays sticky,
// and a folder its owner may not write into still gets everything it holds. A
// second run over the first one's output works the same.
TEST(Compile, FoldersKeepTheirModes) {
    const mode_t umaskBefore = umask(022);
    Site site;
    const fs::path& src = site.src;
    Put(src / "private" / "key.txt", "k");
    Put(src / "shared" / "page.php", "<?php echo 's';");
    Put(src / "uploads" / "note.txt", "u");
    Put(src / "readonly" / "page.php", "<?php echo 'r';");
    Put(src / "readonly" / "data.txt", "r");
    Put(src / "readonly" / "inner" / "deep.php", "<?php echo 'd';");
    const struct {
        const char* folder;
        unsigned mode;
    } folders[] = {
        {"private", 0700},  {"shared", 02775},        {"uploads", 01777},
        {"readonly", 0500}, {"readonly/inner", 0750}, {"inc", 0755},
    };
    // Inner folders first: a 0500 folder takes no new modes below it.
    for (auto it = std::rbegin(folders); it != std::rend(folders); ++it)
        fs::permissions(src / it->folder, fs::perms(it->mode));

    for (const bool copyOthers : {true, false}) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(testing::Message() << "copy other files " << copyOthers << ", run " << run);
            site.settings.CopyOtherFiles = copyOthers;
            ASSERT_EQ(Compile(site.settings), TCompileResult::Completed);
            const fs::path& d = site.dest;
            for (const auto& f : folders) {
                if (!copyOthers && (std::string(f.folder) == "private" || std::string(f.folder) == "uploads")) {
                    EXPECT_FALSE(fs::exists(d / f.folder)) << f.folder;  // no source in it
                    continue;
                }
                EXPECT_EQ(static_cast<unsigned>(fs::status(d / f.folder).permissions()), f.mode) << f.folder;
            }
            EXPECT_TRUE(IsEncodedFrom(d / "readonly" / "page.php", "<?php echo 'r';", site.settings.Delimiters));
            EXPECT_TRUE(IsEncodedFrom(d / "readonly" / "inner" / "deep.php", "<?php echo 'd';",
                                      site.settings.Delimiters));
            EXPECT_TRUE(IsEncodedFrom(d / "shared" / "page.php", "<?php echo 's';", site.settings.Delimiters));
            if (copyOthers) {
                EXPECT_EQ(FileToString((d / "readonly" / "data.txt").string()), "r");
                EXPECT_EQ(FileToString((d / "private" / "key.txt").string()), "k");
            }
            // The destination folder is the user's: it keeps its own mode.
            EXPECT_EQ(static_cast<unsigned>(fs::status(d).permissions()), 0755u);
        }
        // The next round starts from an empty destination.
        for (const fs::path& p : {site.dest / "readonly", site.dest / "readonly" / "inner"})
            if (fs::exists(p)) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(site.dest);
        fs::create_directory(site.dest);
    }
    // What TempDir cannot remove as an ordinary user.
    fs::permissions(src / "readonly", fs::perms::owner_all, fs::perm_options::add);
    umask(umaskBefore);
}
