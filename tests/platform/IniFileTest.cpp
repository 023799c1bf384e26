#include "platform/IniFile.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(f.ReadString("MAIN", "KEY", "-"), "value with blanks");
    EXPECT_EQ(f.ReadString("Main", "Quoted", "-"), "  kept inside  ");
    EXPECT_EQ(f.ReadString("Main", "Single", "-"), "x");
    EXPECT_EQ(f.ReadString("Main", "Mixed", "-"), "\"x'");
    EXPECT_EQ(f.ReadString("Main", "; comment", "-"), "-");
    EXPECT_EQ(f.ReadString("Main", "Empty", "-"), "");
    EXPECT_EQ(f.ReadInteger("Main", "Empty", 9), 9);
    EXPECT_EQ(f.ReadString("Main", "Missing", "fb"), "fb");
    EXPECT_EQ(f.ReadInteger("Other", "N", 0), 16);
    EXPECT_EQ(f.ReadString("Main", "Late", "-"), "found in a later block of the same section");
    EXPECT_TRUE(f.SectionExists("other"));
    EXPECT_FALSE(f.SectionExists("EmptySection"));
    EXPECT_FALSE(f.SectionExists("Nowhere"));
}

TEST(IniFile, ValueIsCutAt2047) {
    IniFile f = IniFile::FromText("[s]\nk=" + std::string(3000, 'a') + "\n");
    EXPECT_EQ(f.ReadString("s", "k", "").size(), 2047u);
}

TEST(IniFile, BooleansAreIntegers) {
    IniFile f = IniFile::FromText("[s]\na=2\nb=-1\nc=true\nd=0\n");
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
    EXPECT_EQ(f.Text(), "; top\r\n[A]\r\nx=10\r\nz=3\r\n\r\n[B]\r\ny=2\r\n[C]\r\nn=5\r\n");
    EXPECT_EQ(f.ReadInteger("C", "n", 0), 5);
}

TEST(IniFile, MissingFileIsEmpty) {
    IniFile f("/nonexistent/zuvo/http.ini");
    EXPECT_FALSE(f.SectionExists("Main"));
    EXPECT_EQ(f.FileName(), "/nonexistent/zuvo/http.ini");
}
