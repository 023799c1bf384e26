/*
 * Checks that TVersionInfo, built from a TVersionStrings record or from a file path, copies the
 * strings into same-named fields and derives MajorVersion, MinorVersion, Release and Build from
 * FileVersion. A four-part FileVersion is split on dots, and a part that is not a number throws
 * EConvertError. Any other part count leaves all four numbers at zero while FileVersion keeps the
 * text. Only the running program yields strings: the ones ProgramStrings returns.
 */
#include "server/util/uVersionInfo.h"

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/Folders.h"

// Each row gives the FileVersion text and the four numbers it must yield; the text itself is
// checked unchanged on every row, including the rows whose numbers stay zero.
TEST(VersionInfo, FileVersionNumbers) {
    struct Case {
        const char* version;
        int major, minor, release, build;
    } cases[] = {
        {"1.2.3.4", 1, 2, 3, 4},
        {"2.1.0.15", 2, 1, 0, 15},
        {"1.2.3", 0, 0, 0, 0},       // not four parts: zeros, text kept
        {"1.2.3.4.5", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"1. 2.3.4", 1, 2, 3, 4},    // blanks before a part are skipped
        {"1..2.3.4", 1, 2, 3, 4},    // empty parts are dropped
    };
    for (const Case& c : cases) {
        zuvo::TVersionStrings s;
        s.FileVersion = c.version;
        // A fresh TVersionStrings per row, so only FileVersion is set and nothing carries over
        // from an earlier row.
        zuvo::TVersionInfo v(s);
        EXPECT_EQ(v.FileVersion, c.version);
        EXPECT_EQ(v.MajorVersion, c.major) << c.version;
        EXPECT_EQ(v.MinorVersion, c.minor) << c.version;
        EXPECT_EQ(v.Release, c.release) << c.version;
        EXPECT_EQ(v.Build, c.build) << c.version;
    }
}

// "0b" is the fourth of four parts, so the split succeeds and the conversion of that part is what
// throws.
TEST(VersionInfo, FourPartsThatAreNotNumbersFail) {
    zuvo::TVersionStrings s;
    s.FileVersion = "1.0.0.0b";
    try {
        zuvo::TVersionInfo v(s);
        FAIL() << "no error";
    } catch (const plat::EConvertError& e) {
        // The message quotes the offending part alone, not the whole version text.
        EXPECT_EQ(e.Message(), "'0b' is not a valid integer value");
    }
}

TEST(VersionInfo, StringsKeepTheirPlaces) {
    zuvo::TVersionStrings s{"Company", "Description", "1.0.0.1", "Internal", "Copyright", "", "Original",
                            "Product", "1.0",         "Comments"};
    zuvo::TVersionInfo v(s);
    EXPECT_EQ(v.CompanyName, "Company");
    EXPECT_EQ(v.FileDescription, "Description");
    EXPECT_EQ(v.InternalName, "Internal");
    EXPECT_EQ(v.LegalCopyright, "Copyright");
    EXPECT_EQ(v.LegalTrademarks, "");
    EXPECT_EQ(v.OriginalFilename, "Original");
    EXPECT_EQ(v.ProductName, "Product");
    EXPECT_EQ(v.ProductVersion, "1.0");
    EXPECT_EQ(v.Comments, "Comments");
    EXPECT_EQ(v.Build, 1);
}

TEST(VersionInfo, OnlyTheRunningProgramHasStrings) {
    zuvo::TVersionInfo own(plat::ProgramFile());
    // The strings compiled into the program must match what reading its own file gives, and its
    // version must not be all zeros.
    zuvo::TVersionStrings compiled = zuvo::TVersionInfo::ProgramStrings();
    EXPECT_FALSE(compiled.FileVersion.empty());
    EXPECT_EQ(own.FileVersion, compiled.FileVersion);
    EXPECT_EQ(own.ProductName, compiled.ProductName);
    EXPECT_GT(own.MajorVersion + own.MinorVersion + own.Release + own.Build, 0);

    // A file without these strings, a missing file and an empty path give empty strings and zero
    // numbers rather than an error.
    for (const char* other : {"/bin/sh", "/no/such/file", ""}) {
        zuvo::TVersionInfo v(other);
        EXPECT_EQ(v.FileVersion, "") << other;
        EXPECT_EQ(v.CompanyName, "") << other;
        EXPECT_EQ(v.MajorVersion, 0) << other;
    }
}
