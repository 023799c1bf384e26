// config.ini: default file, reading, writing, and no growth over load and save.
#include <gtest/gtest.h>

#include "encoder/uEncLists.h"
#include "encoder/uUtily.h"
#include "platform/Exceptions.h"
#include "tests/common/TempDir.h"

using namespace encoder;

TEST(Delimiters, MissingFileIsCreatedWithDefaults) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    const TPHPDelimitersList pairs = LoadDelimiters(path);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].BeginDelimiter, "<?php");
    EXPECT_EQ(pairs[0].EndDelimiter, "?>");
    EXPECT_EQ(pairs[1].BeginDelimiter, "<?");
    EXPECT_EQ(pairs[1].EndDelimiter, "?>");
    EXPECT_EQ(FileToString(path), "<?php####ZUVOENCODER####?>\r\n<?####ZUVOENCODER####?>\r\n");
}

TEST(Delimiters, ReadingLines) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    // LF, CR LF and CR line ends, blanks kept, lines without the separator skipped,
    // the first separator splits, no line end after the last line.
    StringToFile(path,
                 "<?php####ZUVOENCODER####?>\n"
                 "\r\n"
                 " <% ####ZUVOENCODER#### %> \r\n"
                 "no separator here at all\r"
                 "a####ZUVOENCODER####b####ZUVOENCODER####c\r\n"
                 "####ZUVOENCODER####"
                 );
    const TPHPDelimitersList pairs = LoadDelimiters(path);
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].BeginDelimiter, "<?php");
    EXPECT_EQ(pairs[1].BeginDelimiter, " <% ");
    EXPECT_EQ(pairs[1].EndDelimiter, " %> ");
    EXPECT_EQ(pairs[2].BeginDelimiter, "a");
    EXPECT_EQ(pairs[2].EndDelimiter, "b####ZUVOENCODER####c");
    EXPECT_EQ(pairs[3].BeginDelimiter, "");
    EXPECT_EQ(pairs[3].EndDelimiter, "");
}

TEST(Delimiters, LoadAndSaveDoNotGrowTheFile) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    const std::string written = "<?php####ZUVOENCODER####?>\r\n <?####ZUVOENCODER####?> \r\n";
    for (const std::string& start : {written, std::string("<?php####ZUVOENCODER####?>\n\n\njunk\n <?####ZUVOENCODER####?> ")}) {
        StringToFile(path, start);
        for (int round = 0; round < 3; ++round) SaveDelimiters(path, LoadDelimiters(path));
        EXPECT_EQ(FileToString(path), written);
    }
    SaveDelimiters(path, {});
    EXPECT_EQ(FileToString(path), "");
    EXPECT_TRUE(LoadDelimiters(path).empty());
}

TEST(Delimiters, FileErrors) {
    TempDir dir;
    // A folder where the file should be can be neither read nor written.
    const std::string path = dir / "config.ini";
    std::filesystem::create_directory(path);
    EXPECT_THROW(SaveDelimiters(path, DefaultDelimiters()), plat::EFilerError);
    EXPECT_THROW(FileToString(dir / "missing.txt"), plat::EFilerError);
}
