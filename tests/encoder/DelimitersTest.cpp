// config.ini: built-in pairs, reading, writing, and no growth over load and save.
#include <gtest/gtest.h>

#include "encoder/uEncLists.h"
#include "encoder/uUtily.h"
#include "platform/Exceptions.h"
#include "tests/common/TempDir.h"

using namespace encoder;

TEST(Delimiters, MissingFileIsAnErrorAndStaysMissing) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    EXPECT_THROW(LoadDelimiters(path), plat::EFilerError);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The built-in pairs are PHP's default open tags, the short one included
    // (short_open_tag is on by default, and in the package's php.ini).
    const TPHPDelimitersList pairs = DefaultDelimiters();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].BeginDelimiter, "<?php");
    EXPECT_EQ(pairs[0].EndDelimiter, "?>");
    EXPECT_EQ(pairs[1].BeginDelimiter, "<?=");
    EXPECT_EQ(pairs[1].EndDelimiter, "?>");
    EXPECT_EQ(pairs[2].BeginDelimiter, "<?");
    EXPECT_EQ(pairs[2].EndDelimiter, "?>");
}

// The config.ini that goes beside the program holds the built-in pairs, as the
// program itself would write them.
TEST(Delimiters, ShippedFileHoldsTheBuiltInPairs) {
    TempDir dir;
    const std::string written = dir / "config.ini";
    SaveDelimiters(written, DefaultDelimiters());
    EXPECT_EQ(FileToString(ZUVO_SOURCE_DIR "/encoder/config.ini"), FileToString(written));
}

TEST(Delimiters, ReadingLines) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    // LF, CR LF and CR line ends, blanks kept, lines without the separator (empty
    // ones too) kept with an empty begin text and the line less 18 characters as end
    // text, the first separator splits, no line end after the last line.
    StringToFile(path,
                 "<?php####ZUVOENCODER####?>\n"
                 "\r\n"
                 " <% ####ZUVOENCODER#### %> \r\n"
                 "no separator here at all\r"
                 "short\n"
                 "a####ZUVOENCODER####b####ZUVOENCODER####c\r\n"
                 "####ZUVOENCODER####"
                 );
    const TPHPDelimitersList pairs = LoadDelimiters(path);
    const TPHPDelimitersList expected = {
        {"<?php", "?>"}, {"", ""}, {" <% ", " %> "}, {"", "at all"}, {"", ""}, {"a", "b####ZUVOENCODER####c"}, {"", ""},
    };
    ASSERT_EQ(pairs.size(), expected.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].BeginDelimiter, expected[i].BeginDelimiter) << i;
        EXPECT_EQ(pairs[i].EndDelimiter, expected[i].EndDelimiter) << i;
    }
}

TEST(Delimiters, LoadAndSaveDoNotGrowTheFile) {
    TempDir dir;
    const std::string path = dir / "config.ini";
    const std::string written = "<?php####ZUVOENCODER####?>\r\n <?####ZUVOENCODER####?> \r\n";
    // Lines without the separator become separator lines at the first save, and
    // stay so.
    const std::string cleaned = "<?php####ZUVOENCODER####?>\r\n####ZUVOENCODER####\r\n####ZUVOENCODER####\r\n"
                                "####ZUVOENCODER####\r\n <?####ZUVOENCODER####?> \r\n";
    const std::pair<std::string, std::string> starts[] = {
        {written, written},
        {"<?php####ZUVOENCODER####?>\n\n\njunk\n <?####ZUVOENCODER####?> ", cleaned},
    };
    for (const auto& [start, result] : starts) {
        StringToFile(path, start);
        for (int round = 0; round < 3; ++round) SaveDelimiters(path, LoadDelimiters(path));
        EXPECT_EQ(FileToString(path), result);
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
