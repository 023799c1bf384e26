// Base64 strictness, the loader text and the decoding of a loader's argument.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>

#include "scriptcrypt/ScriptKey.h"
#include "scriptcrypt/uAES.h"
#include "scriptcrypt/uBase64.h"
#include "scriptcrypt/uScriptFile.h"

using namespace scriptcrypt;

namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// golden test's ASSERT_FALSE catches.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// 48 characters, the same length as the default key. The golden file can only match if this is the
// key it was written with.
const std::string GoldenKey = "Golden Test Key 0123456789 abcdefghijklmnopqrstu";

}  // namespace

TEST(Base64, AgreesWithOpenSSLAndRoundTrips) {
    std::mt19937 rng(7);
    // Sizes grow in steps of 1 + n/10 (0, 1, 2, ... 10, 12, 14 ...), so every remainder mod 3 is
    // covered.
    for (size_t n = 0; n < 300; n += 1 + n / 10) {
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a closing NUL, and returns
        // the length without it. Hence the +1 and the resize.
        std::string expected(4 * ((n + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n));
        expected.resize(static_cast<size_t>(len));
        const std::string encoded = EncodeBase64(data);
        ASSERT_EQ(encoded, expected) << n;
        // The encoding is one unbroken line: no CR, LF or blank.
        EXPECT_EQ(encoded.find_first_of("\r\n "), std::string::npos);
        EXPECT_EQ(DecodeBase64(encoded), data) << n;
    }
}

TEST(Base64, EveryCharacterOutsideTheAlphabetIsRefusedAnywhereInALongText) {
    std::mt19937 rng(11);
    std::string data(300, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string good = EncodeBase64(data);
    ASSERT_EQ(DecodeBase64(good), data);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        if (alphabet.find(static_cast<char>(c)) != std::string::npos) continue;
        // Every byte outside the 64-character alphabet, '=' included, is put at every 7th position
        // except the last two. Each placement must make the whole decode fail.
        for (size_t at = 0; at + 2 < good.size(); at += 7) {
            std::string bad = good;
            bad[at] = static_cast<char>(c);
            ASSERT_EQ(DecodeBase64(bad), std::nullopt) << "character " << c << " at " << at;
        }
    }
}

TEST(Base64, StrictDecoding) {
    struct Case {
        std::string text;
        std::optional<std::string> result;
    } cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"QUJ", std::nullopt},        // length not a multiple of 4
        {"QUJDR", std::nullopt},
        {"QU I=", std::nullopt},      // blank
        {"QUJD\r\nQUJD", std::nullopt},
        {"QUJD\nQUJ", std::nullopt},  // line break, even with a fitting length
        {"Q===", std::nullopt},       // three fill characters
        {"====", std::nullopt},
        {"Q=JD", std::nullopt},       // fill inside the text
        {"QQ==QUJD", std::nullopt},   // fill before more text
        {"QUJ-", std::nullopt},       // URL-safe alphabet is not accepted
        {"QUJ_", std::nullopt},
        {"QUJ\xc3", std::nullopt},
        {std::string("QU\0D", 4), std::nullopt},
    };
    // Length must be a multiple of 4, with at most two '=' and only at the very end. Blanks, line
    // breaks, the URL-safe '-' and '_', bytes above 127 and NUL are all refused.
    for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.text), c.result) << "'" << c.text << "'";
}

TEST(ScriptFile, GoldenEncodedFile) {
    // ZUVO_GOLDEN_DIR comes from outside this file. The written file must equal the stored one
    // byte for byte, so output for a fixed key and text is deterministic.
    const std::string plain = ReadFile(ZUVO_GOLDEN_DIR "/plain.txt");
    const std::string golden = ReadFile(ZUVO_GOLDEN_DIR "/encoded.php");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(WriteEncodedScript(plain, GoldenKey), golden);
}

TEST(ScriptFile, LoaderLine) {
    EXPECT_EQ(LoaderText("AAAAAA=="),
              "<?php if(!function_exists(\"zuvoencoder_decode\")){print(\"<H1>Error, ZuvoEncoder not present, "
              "script execution interrupted!</H1>\");}else{return zuvoencoder_decode(\"AAAAAA==\");}\r\n?>");
    // An empty code: four zero bytes, eight base64 characters ending in "==".
    EXPECT_EQ(WriteEncodedScript("", "k"), LoaderText("AAAAAA=="));
    // However long the code, the file is one line and the closing tag.
    const std::string big = WriteEncodedScript(std::string(100000, '\n'), "k");
    // 100000 newlines all end up inside the base64, so the only '\n' is the one in the final
    // "\r\n?>", three bytes from the end.
    EXPECT_EQ(big.find('\n'), big.size() - 3);
    EXPECT_EQ(big.substr(big.size() - 4), "\r\n?>");
}

TEST(ScriptFile, LoaderPayloadTakesOnlyTheWholeCurrentLoader) {
    const std::string loader = LoaderText("AAAAAA==");
    std::string old = loader;
    // Builds the form without "return": "{return " becomes "{".
    old.replace(old.find("{return "), 8, "{");
    struct Case {
        const char* what;
        std::string file;
        std::optional<std::string_view> payload;
    } cases[] = {
        {"the loader", loader, "AAAAAA=="},
        {"an empty payload", LoaderText(""), ""},
        {"the old encoder's loader", old, std::nullopt},
        {"a line break after the closing tag", loader + "\n", std::nullopt},
        {"text before the loader", " " + loader, std::nullopt},
        {"LF instead of CR LF", LoaderText("AAAAAA==").replace(loader.size() - 4, 2, "\n"), std::nullopt},
        {"a second call inside the literal", LoaderText("AAAAAA==\");zuvoencoder_decode(\"AAAAAA=="), std::nullopt},
        {"cut short", loader.substr(0, 60), std::nullopt},
        {"a plain PHP file", "<?php echo 1; ?>", std::nullopt},
    };
    // Only a file that is exactly the current loader gives a payload. Any extra byte before or
    // after, a different line end, a different form or a cut gives none.
    for (const auto& c : cases) EXPECT_EQ(LoaderPayload(c.file), c.payload) << c.what;
}

// The leading comment block that an encoded file keeps readable.
TEST(ScriptFile, HeaderCommentBlock) {
    const std::string docblock = "<?php\n/**\n * Plugin Name: Hello\n * Version: 1.0\n */\n";
    const struct {
        const char* what;
        std::string source;
        std::string header;
    } cases[] = {
        {"a doc comment", docblock + "function hello() {}\n", docblock.substr(0, docblock.size() - 1)},
        {"line comments of both kinds and blank lines",
         "<?PHP\r\n// Theme Name: T\r\n\r\n# Author: A\r\nexit;", "<?PHP\r\n// Theme Name: T\r\n\r\n# Author: A"},
        {"comments of all kinds in a row", "<?php /* a */ // b\n/* c */\n$x = 1;", "<?php /* a */ // b\n/* c */"},
        {"a line comment at the very end", "<?php // only", "<?php // only"},
        {"\"?>\" inside a block comment stays in", "<?php /* a ?> b */ x();", "<?php /* a ?> b */"},
        {"a line comment holding \"?>\" ends the block before it", "<?php /* a */\n// b ?> html", "<?php /* a */"},
        {"an attribute is code", "<?php # c\n#[Attr]\nclass A {}", "<?php # c"},
        {"code first", "<?php echo 1; /* late */", ""},
        {"HTML first", "<html><?php /* c */ ?>", ""},
        {"no blank after the open tag", "<?php/* c */", ""},
        {"a short open tag", "<? /* c */ x();", ""},
        {"an unclosed comment", "<?php /* never closed", ""},
        {"a comment ending past 8 KB", "<?php /* " + std::string(9000, 'x') + " */", ""},
        {"the whole comments within 8 KB only",
         "<?php /* a */\n/* " + std::string(8180, 'x') + " */", "<?php /* a */"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.source.substr(0, HeaderCommentLength(c.source)), c.header);
        // The encoded file starts with the header, closed, then the loader; the
        // decoder finds the payload after it.
        const std::string file = WriteEncodedScript("echo 1;", "k", c.source);
        const std::string loader = WriteEncodedScript("echo 1;", "k");
        if (c.header.empty()) {
            EXPECT_EQ(file, loader);
        } else {
            // The header is closed with CR LF "?>" if it already holds a CR LF, otherwise with LF
            // "?>".
            const std::string close = c.header.find("\r\n") != std::string::npos ? "\r\n?>" : "\n?>";
            EXPECT_EQ(file, c.header + close + loader);
        }
        // With or without a header, the decoder must find the same payload as in the bare loader.
        EXPECT_EQ(LoaderPayload(file), LoaderPayload(loader));
    }
}

// After a comment header, the payload is taken only when one LF or CR LF, then "?>", then the
// whole loader follow the comment directly. A blank, code, output or a cut loader means no
// payload.
TEST(ScriptFile, LoaderPayloadAfterAHeaderOnlyInTheWriterForm) {
    const std::string loader = LoaderText("AAAAAA==");
    const std::string header = "<?php\n/* Plugin Name: P */";
    const struct {
        const char* what;
        std::string file;
        bool found;
    } cases[] = {
        {"LF and \"?>\"", header + "\n?>" + loader, true},
        {"CR LF and \"?>\"", header + "\r\n?>" + loader, true},
        {"no line end", header + "?>" + loader, false},
        {"a blank before \"?>\"", header + "\n ?>" + loader, false},
        {"code between", header + "\necho 1;\n?>" + loader, false},
        {"output between", header + "\n?>x" + loader, false},
        {"not a comment", "<?php echo 1;\n?>" + loader, false},
        {"the loader not whole", header + "\n?>" + loader.substr(0, loader.size() - 1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoaderPayload(c.file).has_value(), c.found) << c.what;
}

// A source's "#!" line comes first in the encoded file, before its header and
// the loader, and the decoder still finds the payload.
TEST(ScriptFile, ShebangLineComesFirst) {
    // The bare loader for "echo 1;". Each case's file must be its expected start followed by
    // exactly this.
    const std::string loader = WriteEncodedScript("echo 1;", "k");
    const struct {
        const char* what;
        std::string source;
        std::string start;  // what comes before the loader
    } cases[] = {
        {"LF", "#!/usr/bin/env php\n<?php echo 1;", "#!/usr/bin/env php\n"},
        {"CR LF", "#!/usr/bin/php\r\n<?php echo 1;", "#!/usr/bin/php\r\n"},
        {"a header after it", "#!/usr/bin/env php\n<?php\n/* Name: X */\nrun();",
         "#!/usr/bin/env php\n<?php\n/* Name: X */\n?>"},
        {"CR alone: not kept, PHP would read the loader into it", "#!/usr/bin/php\rA\rB", ""},
        {"no line end: no \"#!\" line", "#!/usr/bin/php", ""},
        {"not at the start", " #!/usr/bin/php\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = WriteEncodedScript("echo 1;", "k", c.source);
        EXPECT_EQ(file, c.start + loader);
        EXPECT_EQ(LoaderPayload(file), LoaderPayload(loader));
    }
    // Only the first line: a second "#!" line is no part of the loader.
    EXPECT_FALSE(LoaderPayload("#!a\n#!b\n" + loader).has_value());
}

// Base64-decodes the argument, decrypts the payload and cuts the result to the length field. The
// NUL inside the code is kept and the zero fill dropped. Any malformed input gives no value
// instead of an exception, and a zero length gives an empty string.
TEST(ScriptFile, DecodeScriptArgument) {
    const std::string key = "argument key";
    const std::string code = std::string("echo 'a\0b';", 11);
    const std::string payload = AESEncryptString(code, key);
    struct Case {
        const char* what;
        std::string argument;
        std::optional<std::string> result;
    } cases[] = {
        {"round trip, zero byte kept, fill dropped", EncodeBase64(payload), code},
        {"exact blocks", EncodeBase64(AESEncryptString(std::string(32, 'q'), key)), std::string(32, 'q')},
        {"empty argument", "", std::nullopt},
        {"five characters", "AAAAA", std::nullopt},
        {"not base64", "AAA*AAAA", std::nullopt},
        {"payload shorter than its length field", EncodeBase64("\x05\0\0"), std::nullopt},
        {"length without blocks", EncodeBase64(std::string("\x05\0\0\0", 4)), std::nullopt},
        {"cipher part of 15 bytes", EncodeBase64(payload.substr(0, 4 + 15)), std::nullopt},
        {"zero length", "AAAAAA==", std::string()},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeScriptArgument(c.argument, key), c.result) << c.what;

    // Another key gives other bytes of the same length; nothing detects it.
    const auto wrong = DecodeScriptArgument(EncodeBase64(payload), "another key");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->size(), code.size());
    EXPECT_NE(*wrong, code);
}

TEST(ScriptFile, DefaultKeyIsFortyEightPrintableCharacters) {
    const std::string_view key = DefaultScriptKey();
    ASSERT_EQ(key.size(), 48u);
    // Every character lies in printable ASCII, from 0x20 to 0x7E.
    for (char c : key) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    const std::string code = "echo 1;";
    EXPECT_EQ(DecodeScriptArgument(EncodeBase64(AESEncryptString(code, key)), key), code);
}
