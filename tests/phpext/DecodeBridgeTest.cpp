// The C calls through which the extension reaches the cipher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "phpext/DecodeBridge.h"
#include "scriptcrypt/ScriptKey.h"
#include "scriptcrypt/uAES.h"
#include "scriptcrypt/uBase64.h"

namespace {

// Result of one zuvo_decode_script call: ok keeps its return value, code the decoded bytes, and
// terminated whether a NUL byte follows them in the returned buffer.
struct Decoded {
    int ok = 0;
    std::string code;
    bool terminated = false;
};

Decoded Decode(const std::string& text, const std::string& key) {
    Decoded d;
    char* code = nullptr;
    size_t len = 0;
    d.ok = zuvo_decode_script(text.data(), text.size(), key.data(), key.size(), &code, &len);
    if (d.ok) {
        d.code.assign(code, len);
        // Reads the byte at index len, so a successful decode must hand back at least len + 1
        // bytes, with a closing NUL the test expects.
        d.terminated = code[len] == '\0';
        std::free(code);
    } else {
        // On failure the output pointer must be left null.
        EXPECT_EQ(code, nullptr);
    }
    return d;
}

}  // namespace

TEST(DecodeBridge, DecodesAndFails) {
    const std::string key = "bridge key";
    // The 10 bytes include an embedded NUL, so the round trip must carry the length rather than
    // stop at the first zero byte.
    const std::string code("echo \"\0\";", 10);
    const Decoded good = Decode(scriptcrypt::EncodeBase64(scriptcrypt::AESEncryptString(code, key)), key);
    EXPECT_EQ(good.ok, 1);
    EXPECT_EQ(good.code, code);
    EXPECT_TRUE(good.terminated);

    const Decoded empty = Decode("AAAAAA==", key);
    EXPECT_EQ(empty.ok, 1);
    EXPECT_EQ(empty.code, "");
    EXPECT_TRUE(empty.terminated);

    for (const std::string bad : {"", "AAAAA", "AAAA", "BQAAAA==", "not base64!"}) EXPECT_EQ(Decode(bad, key).ok, 0) << bad;
}

TEST(DecodeBridge, DefaultKeyGivesTheCipherPart) {
    char key[ZUVO_SCRIPT_KEY_BYTES];
    const size_t n = zuvo_default_script_key(key);
    // Only the first 16 bytes of the default key are handed out.
    ASSERT_EQ(n, 16u);
    EXPECT_EQ(std::string(key, n), std::string(scriptcrypt::DefaultScriptKey().substr(0, 16)));
}
