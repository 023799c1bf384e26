// The compile run on small trees in a temporary folder.
#include <gtest/gtest.h>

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
    EXPECT_FALSE(fs::exists(d / ".hidden"));
    // Three sources: range set first, back to 0 at the end.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(size_t{0}, size_t{3}));
    EXPECT_EQ(progress.back(), std::make_pair(size_t{0}, size_t{3}));
    EXPECT_EQ(progress.size(), 5u);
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
