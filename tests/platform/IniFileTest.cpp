/*
 * Tests plat::IniFile, which keeps the text it was read from, so that writes edit that text in
 * place. The reading tests cover sections and keys matched regardless of case, the first
 * occurrence of a key winning, stripping of matching quotes, comments, a byte-order mark,
 * hexadecimal numbers and a cut at 2047 bytes. The writing tests cover updates, appended keys and
 * sections, deleted keys and ArrangeNumberedSections. ArrangeNumberedSections reorders numbered
 * sections from a list of their former indexes. Most checks compare the whole Text() with the
 * expected result.
 */
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using plat::IniFile;

TEST(IniFile, ReadingRules) {
    std::string text =
        "\xEF\xBB\xBF[Main]\r\n"
        "  Key = value with blanks  \r\n"
        "key=second occurrence loses\r\n"
        "Quoted=\"  kept inside  \"\r\n"
        "Single='x'\r\n"
        "Mixed=\"x'\r\n"
        "; comment=ignored\r\n"
        "Empty=\r\n"
        "[other]\n"
        "N=$10\n"
        "[EmptySection]\n"
        "[main]\n"
        "Late=found in a later block of the same section\n";
    IniFile f = IniFile::FromText(text);
    // Section and key names match regardless of case, and the blanks around key and value are
    // trimmed. Neither the byte-order mark nor the CR line ends become part of the first section
    // name.
    EXPECT_EQ(f.ReadString("MAIN", "KEY", "-"), "value with blanks");
    EXPECT_EQ(f.ReadString("Main", "Quoted", "-"), "  kept inside  ");
    EXPECT_EQ(f.ReadString("Main", "Single", "-"), "x");
    // Quotes are stripped only when both ends carry the same kind.
    EXPECT_EQ(f.ReadString("Main", "Mixed", "-"), "\"x'");
    EXPECT_EQ(f.ReadString("Main", "; comment", "-"), "-");
    EXPECT_EQ(f.ReadString("Main", "Empty", "-"), "");
    // An empty value is not a number, so the default comes back.
    EXPECT_EQ(f.ReadInteger("Main", "Empty", 9), 9);
    EXPECT_EQ(f.ReadString("Main", "Missing", "fb"), "fb");
    // "$10" is read as hexadecimal, giving 16.
    EXPECT_EQ(f.ReadInteger("Other", "N", 0), 16);
    // A section header that appears twice is searched in both of its blocks.
    EXPECT_EQ(f.ReadString("Main", "Late", "-"), "found in a later block of the same section");
    EXPECT_TRUE(f.SectionExists("other"));
    // A header with no keys under it does not count as an existing section.
    EXPECT_FALSE(f.SectionExists("EmptySection"));
    EXPECT_FALSE(f.SectionExists("Nowhere"));
}

TEST(IniFile, ValueIsCutAt2047) {
    IniFile f = IniFile::FromText("[s]\nk=" + std::string(3000, 'a') + "\n");
    EXPECT_EQ(f.ReadString("s", "k", "").size(), 2047u);
}

TEST(IniFile, BooleansAreIntegers) {
    IniFile f = IniFile::FromText("[s]\na=2\nb=-1\nc=true\nd=0\n");
    // ReadBool reads an integer: any nonzero value is true, and a non-number such as "true" gives
    // the default.
    EXPECT_TRUE(f.ReadBool("s", "a", false));
    EXPECT_TRUE(f.ReadBool("s", "b", false));
    EXPECT_TRUE(f.ReadBool("s", "c", true));
    EXPECT_FALSE(f.ReadBool("s", "c", false));
    EXPECT_FALSE(f.ReadBool("s", "d", true));
}

TEST(IniFile, WriterUpdatesInPlaceAndAppends) {
    IniFile f = IniFile::FromText("; top\n[A]\nx=1\n\n[B]\ny=2\n");
    f.WriteString("a", "X", "10");
    f.WriteString("A", "z", "3");
    f.WriteInteger("C", "n", 5);
    // The new key goes right after the section's last key, ahead of the blank line, and the new
    // section goes at the end.
    EXPECT_EQ(f.Text(), "; top\n[A]\nx=10\nz=3\n\n[B]\ny=2\n[C]\nn=5\n");
    EXPECT_EQ(f.ReadInteger("C", "n", 0), 5);
}

TEST(IniFile, MissingFileIsEmpty) {
    IniFile f("/nonexistent/zuvo/http.ini");
    EXPECT_FALSE(f.SectionExists("Main"));
    EXPECT_EQ(f.FileName(), "/nonexistent/zuvo/http.ini");
}

// A write changes nothing but the value it changes: the rest of the line, the
// other lines, their line ends and the byte-order mark stay as written.
TEST(IniFile, WriterChangesOnlyTheValuesThatDiffer) {
    const std::string text =
        "\xEF\xBB\xBF; settings\r\n"
        "[A]\r\n"
        "  Name = \"old value\"  \n"
        "Port=0x1F90\r\n"
        "Flag=5\n"
        "Same=  kept as written  \r\n"
        "Single='x'\r\n"
        "# not a comment for the reader\r\n"
        "[B]\r\n"
        "last=1";
    struct Case {
        const char* what;
        std::function<void(IniFile&)> write;
        std::string expected;
    };
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = text;
        // Builds an expected text by replacing the first occurrence of from.
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const Case cases[] = {
        {"same texts and numbers", [](IniFile& f) {
             f.WriteString("a", "name", "old value");
             f.WriteString("A", "Same", "kept as written");
             f.WriteInteger("A", "Port", 8080);
             f.WriteBool("A", "Flag", true);
             f.WriteInteger("B", "last", 1);
         }, text},
        {"a new text keeps the spelling, the blanks and the quotes",
         [](IniFile& f) { f.WriteString("A", "NAME", "new"); }, with("\"old value\"  ", "\"new\"")},
        {"single quotes too", [](IniFile& f) { f.WriteString("A", "Single", "y"); }, with("'x'", "'y'")},
        {"another number", [](IniFile& f) { f.WriteInteger("A", "Port", 80); }, with("0x1F90", "80")},
        {"another boolean", [](IniFile& f) { f.WriteBool("A", "Flag", false); }, with("Flag=5", "Flag=0")},
        {"a new key after the last key of its section, in the first line's line end",
         [](IniFile& f) { f.WriteString("A", "New", "v"); }, with("Single='x'\r\n", "Single='x'\r\nNew=v\r\n")},
        {"a key after a last line without a line end",
         [](IniFile& f) { f.WriteString("B", "more", "2"); }, text + "\r\nmore=2\r\n"},
        {"a new section at the end", [](IniFile& f) { f.WriteString("C", "k", "v"); },
         text + "\r\n[C]\r\nk=v\r\n"},
        {"a deleted key", [](IniFile& f) { f.DeleteKey("a", "PORT"); }, with("Port=0x1F90\r\n", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile f = IniFile::FromText(text);
        c.write(f);
        EXPECT_EQ(f.Text(), c.expected);
    }
    // With LF-only text, an appended section uses LF line ends.
    IniFile lf = IniFile::FromText("[A]\nx=1\n");
    lf.WriteString("B", "y", "2");
    EXPECT_EQ(lf.Text(), "[A]\nx=1\n[B]\ny=2\n");
}

// Numbered sections rearranged after their items moved, were deleted or added:
// each section's block (keys the writer does not know, comments) goes with its
// item, and nothing a reader would take as a further item stays.
TEST(IniFile, NumberedSectionsFollowTheirItems) {
    const std::string text =
        "[Main]\n"
        "a=1\n"
        "[cgi0]\n"
        "Path=zero\n"
        "Extra=0\n"
        "; about one\n"
        "[CGI1]\n"
        "Path=one\n"
        "[Other]\n"
        "b=2\n"
        "[CGI2]\n"
        "Path=two\n"
        "[CGI4]\n"
        "Path=beyond the gap\n";
    struct Case {
        const char* what;
        // origins[i] is the former index of the item now at position i, or -1 for a new item.
        std::vector<int> origins;
        std::string expected;
    };
    // The section slots keep their places among the others, such as [Other], while the blocks move
    // between them. A block keeps the header spelling of the slot it lands in. Surplus slots are
    // removed, and [CGI4] beyond the gap is left alone unless the new count would reach it.
    const Case cases[] = {
        {"unchanged", {0, 1, 2}, text},
        {"first two swapped", {1, 0, 2},
         "[Main]\na=1\n[CGI0]\nPath=one\n[cgi1]\nPath=zero\nExtra=0\n; about one\n[Other]\nb=2\n[CGI2]\nPath=two\n"
         "[CGI4]\nPath=beyond the gap\n"},
        {"middle one deleted", {0, 2},
         "[Main]\na=1\n[cgi0]\nPath=zero\nExtra=0\n; about one\n[CGI1]\nPath=two\n[Other]\nb=2\n"
         "[CGI4]\nPath=beyond the gap\n"},
        {"all deleted", {}, "[Main]\na=1\n[Other]\nb=2\n[CGI4]\nPath=beyond the gap\n"},
        // A new fourth item would make the section beyond the gap a fifth one.
        {"one added", {0, 1, 2, -1},
         "[Main]\na=1\n[cgi0]\nPath=zero\nExtra=0\n; about one\n[CGI1]\nPath=one\n[Other]\nb=2\n[CGI2]\nPath=two\n"
         "[CGI3]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniFile f = IniFile::FromText(text);
        f.ArrangeNumberedSections("CGI", c.origins);
        EXPECT_EQ(f.Text(), c.expected);
    }
    IniFile fresh = IniFile::FromText("[Main]\r\na=1\r\n");
    // Sections added to a CRLF text take CRLF line ends.
    fresh.ArrangeNumberedSections("ISAPI", {-1, -1});
    fresh.WriteString("ISAPI0", "Path", "x");
    fresh.WriteString("ISAPI1", "Path", "y");
    EXPECT_EQ(fresh.Text(), "[Main]\r\na=1\r\n[ISAPI0]\r\nPath=x\r\n[ISAPI1]\r\nPath=y\r\n");
}
