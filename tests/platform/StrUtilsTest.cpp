#include "platform/StrUtils.h"

#include <gtest/gtest.h>

using namespace plat;

TEST(ExtractStrings, BarListRule) {
    struct Case {
        std::string in;
        std::vector<std::string> want;
    } cases[] = {
        {"", {}},
        {"a|b", {"a", "b"}},
        {"|a||b|", {"a", "b"}},
        {"  .php |  .PHP3 |", {".php ", ".PHP3 "}},
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"'x|y'|\"p|q\"", {"'x|y'", "\"p|q\""}},
        {"a'b|c", {"a'b|c"}},  // an unclosed quote runs to the end
        {" \r\n |x", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitBarList(c.in), c.want) << c.in;
}

TEST(ExtractStrings, OtherSeparatorsAndWhitespace) {
    std::vector<std::string> out{"keep"};
    EXPECT_EQ(ExtractStrings(";", ",", ",*.php;,,*.htm; ;", out), 3u);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "*.php", "*.htm", " "}));
    std::vector<std::string> ver;
    ExtractStrings(".", " ", "1.2.30.4", ver);
    EXPECT_EQ(ver, (std::vector<std::string>{"1", "2", "30", "4"}));
}

TEST(StrToInt, ClassLibrarySyntax) {
    struct Case {
        const char* in;
        std::optional<int> want;
    } cases[] = {
        {"8080", 8080},     {"-5", -5},          {"+7", 7},
        {"0x1F90", 8080},   {"$1F90", 8080},     {"0X1f90", 8080},
        {"$FFFFFFFF", -1},  {"$123456789", {}},  {"0x", {}},
        {"$", {}},          {"80a", {}},         {"", {}},
        {"true", {}},       {"2147483647", 2147483647},
        {"2147483648", {}}, {"-2147483648", INT32_MIN},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(TryStrToInt(c.in), c.want) << c.in;
}

TEST(StrUtils, TrimCaseAndPaths) {
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_TRUE(SameText("Index.PHP", "index.php"));
    EXPECT_EQ(ReplaceTextAll("##temp##x##TEMP##", "##TEMP##", "/t"), "/tx/t");
    EXPECT_EQ(ToNativePath("a\\b\\c"), "a/b/c");
    EXPECT_EQ(ExtractFileExt("/x.y/name.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("/x.y/name"), "");
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
}
