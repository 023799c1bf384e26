/*
 * Gives C callers the script cipher through pointer-and-length arguments. Each call wraps the
 * arguments in string views and calls the matching scriptcrypt function. An absent result becomes
 * a 0 return, and the output parameters are then left as they were.
 */
#include "phpext/DecodeBridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "scriptcrypt/ScriptKey.h"
#include "scriptcrypt/uScriptFile.h"

extern "C" size_t zuvo_default_script_key(char* key) {
    const std::string_view text = scriptcrypt::DefaultScriptKey();
    // A longer key text is cut. For example, a 20-byte text copies ZUVO_SCRIPT_KEY_BYTES (16)
    // bytes and returns 16, so `key` must hold that many.
    const size_t n = std::min<size_t>(text.size(), ZUVO_SCRIPT_KEY_BYTES);
    std::memcpy(key, text.data(), n);
    return n;
}

extern "C" int zuvo_decode_script(const char* text, size_t text_len, const char* key, size_t key_len,
                                  char** code, size_t* code_len) {
    try {
        const auto plain = scriptcrypt::DecodeScriptArgument(std::string_view(text, text_len),
                                                             std::string_view(key, key_len));
        if (!plain) return 0;
        // The extra byte holds a terminating zero, so C code may read the result as a string. An
        // empty plain text still gets a one-byte buffer.
        char* buffer = static_cast<char*>(std::malloc(plain->size() + 1));
        if (!buffer) return 0;
        std::memcpy(buffer, plain->data(), plain->size());
        buffer[plain->size()] = '\0';
        *code = buffer;
        *code_len = plain->size();
        return 1;
    } catch (...) {
        // Any exception, allocation failures inside the decoder included, becomes a 0 return and
        // never crosses the C boundary.
        return 0;
    }
}

extern "C" size_t zuvo_script_capacity(size_t text_len) { return scriptcrypt::ScriptArgumentCapacity(text_len); }

extern "C" int zuvo_decode_script_into(const char* text, size_t text_len, const char* key, size_t key_len, char* out,
                                       size_t* code_len) {
    const auto n = scriptcrypt::DecodeScriptArgumentInto(std::string_view(text, text_len),
                                                         std::string_view(key, key_len), out);
    // `*code_len` is written only when decoding succeeds.
    if (!n) return 0;
    *code_len = *n;
    return 1;
}

extern "C" int zuvo_loader_payload(const char* file, size_t len, const char** text, size_t* text_len) {
    const auto payload = scriptcrypt::LoaderPayload(std::string_view(file, len));
    if (!payload) return 0;
    *text = payload->data();
    *text_len = payload->size();
    return 1;
}
