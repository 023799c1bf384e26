/*
 * Table-driven checks of the string helpers. They cover splitting delimited lists (with quotes,
 * line breaks and empty pieces), integer parsing with decimal and hex prefixes inside the 32-bit
 * range, case-blind comparison that folds only ASCII letters, trimming, and file-path helpers.
 * Each table row pairs an input with the exact expected output.
 */
#include "platform/StrUtils.h"

#include <gtest/gtest.h>

using namespace plat;

// Empty pieces and pieces of only blanks or line breaks are dropped. Leading blanks are cut but
// trailing ones kept, as in ".php ". CR LF and LF split like a bar. A bar inside single or double
// quotes stays in the piece, and the quotes are kept.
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
    // Returns how many pieces it appended (3), leaving "keep" in place. The leading commas
    // disappear, but the blank between the last two semicolons survives as the piece " ".
    EXPECT_EQ(ExtractStrings(";", ",", ",*.php;,,*.htm; ;", out), 3u);
    EXPECT_EQ(out, (std::vector<std::string>{"keep", "*.php", "*.htm", " "}));
    std::vector<std::string> ver;
    ExtractStrings(".", " ", "1.2.30.4", ver);
    EXPECT_EQ(ver, (std::vector<std::string>{"1", "2", "30", "4"}));
}

// Accepts an optional sign and hex after "0x", "0X" or "$". Hex takes at most 32 bits and wraps
// ("$FFFFFFFF" is -1), so nine hex digits fail. Decimal must fit in int32: 2147483647 and
// -2147483648 pass, 2147483648 fails. A bare prefix, trailing letters, empty text and "true" all
// give no value.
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

// Case-blind comparison maps only the 26 ASCII letters; every other byte,
// those above 127 included, must be equal. All pairs of bytes, against that rule.
TEST(StrUtils, SameTextFoldsOnlyAsciiLetters) {
    // Reference folding: only 'a'..'z' move down by 32 to upper case; every other byte, those
    // above 127 included, stays as it is.
    auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The first bytes differ only in letter case, so every pair also tests folding of 'k'.
            // There are 65536 pairs, and ASSERT stops at the first wrong one.
            const char x[2] = {'k', static_cast<char>(a)}, y[2] = {'K', static_cast<char>(b)};
            const bool want = up(static_cast<unsigned char>(a)) == up(static_cast<unsigned char>(b));
            ASSERT_EQ(SameText(std::string_view(x, 2), std::string_view(y, 2)), want) << a << " " << b;
        }
    }
    // Texts of different length are never equal; two empty texts are.
    EXPECT_FALSE(SameText("abc", "ab"));
    EXPECT_TRUE(SameText("", ""));
}

TEST(StrUtils, TrimmedViewIsTrimWithoutACopy) {
    using namespace std::literals;
    // Includes control bytes, DEL, 0xA0 and embedded NULs. Trim's result is the reference, and the
    // test makes no claim about which of these bytes count as blanks.
    for (std::string_view s : {""sv, " "sv, "\x01\x20"sv, " a "sv, "\tab\r\n"sv, "a"sv, "a b"sv, "\x7f \x7f"sv, "\xa0x\xa0"sv,
                               " \0x\0 "sv}) {
        EXPECT_EQ(std::string(TrimmedView(s)), Trim(s));
        const std::string_view v = TrimmedView(s);
        // A non-empty result must point inside s, which shows it is a sub-view and not a copy.
        EXPECT_TRUE(v.empty() || (v.data() >= s.data() && v.data() + v.size() <= s.data() + s.size()));
    }
}

TEST(StrUtils, TrimCaseAndPaths) {
    EXPECT_EQ(Trim("\t a b \r\n"), "a b");
    EXPECT_TRUE(SameText("Index.PHP", "index.php"));
    // The search text matches "##temp##" as well as "##TEMP##", so the replacement ignores case.
    EXPECT_EQ(ReplaceTextAll("##temp##x##TEMP##", "##TEMP##", "/t"), "/tx/t");
    EXPECT_EQ(ToNativePath("a\\b\\c"), "a/b/c");
    // Only the last dot of the file name counts. The dot in the folder "x.y" gives no extension
    // when the name has none.
    EXPECT_EQ(ExtractFileExt("/x.y/name.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("/x.y/name"), "");
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    // The root "/" keeps its only slash.
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
}
