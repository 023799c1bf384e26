/*
 * Checks plat::Format, a printf-like formatter that takes its arguments as a list. The tests cover
 * width, precision, uppercase hex, thousands grouping, argument indexes and '*' widths. Any
 * mismatch between a specifier and its argument must throw EConvertError with a fixed message.
 */
#include "platform/Format.h"

#include <gtest/gtest.h>

#include "platform/Exceptions.h"

using plat::Format;

TEST(Format, Specifiers) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {Format("%s %d", {"port", 8080}), "port 8080"},
        {Format("%5d|%-5d|", {42, 42}), "   42|42   |"},
        {Format("%.3d", {7}), "007"},
        {Format("%x", {255}), "FF"},
        {Format("%x", {-1}), "FFFFFFFF"},
        {Format("%u", {3000000000u}), "3000000000"},
        {Format("%.2f", {3.14159}), "3.14"},
        {Format("%n", {1234567.5}), "1,234,567.50"},
        {Format("%1:s%0:s", {"a", "b"}), "ba"},
        {Format("%*d", {4, 1}), "   1"},
        {Format("100%%", {}), "100%"},
        {Format("%.2s", {"abc"}), "ab"},
        {Format("%s", {std::string("a\0b", 3)}), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchRaisesConvertError) {
    EXPECT_THROW(Format("%d", {"text"}), plat::EConvertError);
    EXPECT_THROW(Format("%s", {1}), plat::EConvertError);
    EXPECT_THROW(Format("%f", {1}), plat::EConvertError);
    EXPECT_THROW(Format("%s %s", {"one"}), plat::EConvertError);
    EXPECT_THROW(Format("%q", {1}), plat::EConvertError);
    // A lone % at the end is an error, not a literal.
    EXPECT_THROW(Format("trailing %", {}), plat::EConvertError);
    try {
        Format("%d", {"x"});
    } catch (const plat::EConvertError& e) {
        EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
    }
}
