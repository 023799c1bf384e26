// "Paramirax --scramble": the first line of standard input comes out as the
// server's decoder reads it back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "editor/uScrambleOption.h"
#include "server/util/uEncrypt.h"

namespace {

TEST(ScrambleOption, PrintsWhatTheServerDecodesBack) {
    struct Case {
        std::string input;
        std::string plain;  // what the server must read back
    } cases[] = {
        {"p@ss w0rd\n", "p@ss w0rd"},
        {"root\r\n", "root"},            // typed on a console that sends CR LF
        {"no line end", "no line end"},  // piped without a final line end
        {"first\nsecond\n", "first"},    // only the first line
        {"", ""},
        {"\xC3\xBC\xFF\n", "\xC3\xBC\xFF"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out, err;
        EXPECT_EQ(editor::RunScrambleOption(in, out, err), 0) << c.input;
        const std::string printed = out.str();
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_EQ(zuvo::DecryptText(printed.substr(0, printed.size() - 1)), c.plain) << c.input;
        EXPECT_EQ(printed.find_first_of(" \"'\r", 0), std::string::npos) << "not a plain settings value";
        EXPECT_TRUE(err.str().empty());
    }

    std::istringstream tooLong(std::string(65536, 'x'));
    std::ostringstream out, err;
    EXPECT_EQ(editor::RunScrambleOption(tooLong, out, err), 1);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("longer than 65535"), std::string::npos);
}

TEST(ScrambleOption, OnlyTheOptionAloneAsksForIt) {
    EXPECT_TRUE(editor::IsScrambleOption({"--scramble"}));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--scramble", "secret"}, {"-scramble"}, {"http.ini"}, {"--Scramble"}})
        EXPECT_FALSE(editor::IsScrambleOption(args)) << args.size();
}

}  // namespace
