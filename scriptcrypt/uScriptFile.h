#pragma once
// The encoded script file: one line of PHP that calls zuvoencoder_decode with the
// base64 form of the payload, or prints an error heading when the decoder
// extension is not loaded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scriptcrypt {

// The heading an encoded script prints when the extension is missing.
inline constexpr std::string_view SDecoderMissing =
    "<H1>Error, ZuvoEncoder not present, script execution interrupted!</H1>";

// The loader text around a base64 payload (ends with CR LF "?>", no final line
// break). It returns what zuvoencoder_decode returns, so that include and require
// get the value the code returns.
std::string LoaderText(std::string_view base64Payload);

// The base64 payload of `file` when the file is exactly a loader that LoaderText
// writes (the same text before and after it, no quote inside it), else no value.
// The payload itself is not checked.
std::optional<std::string_view> LoaderPayload(std::string_view file) noexcept;

// The whole encoded file for the plain PHP code `code`.
std::string WriteEncodedScript(std::string_view code, std::string_view keyText);

// The plain code that a loader's argument carries: base64-decoded, deciphered and
// cut to its plain length. No value when the text is not strict base64, the payload
// is shorter than its length field or its cipher part is not whole blocks. Never
// raises: the decoder extension runs it on the engine's threads.
std::optional<std::string> DecodeScriptArgument(std::string_view base64Payload,
                                                std::string_view keyText) noexcept;

// Room that DecodeScriptArgumentInto needs for an argument of `textLength`
// characters.
std::size_t ScriptArgumentCapacity(std::size_t textLength) noexcept;

// DecodeScriptArgument into `out` (at least ScriptArgumentCapacity bytes), with no
// other copy of the code: every page deciphers each script it includes. Gives the
// code's length.
std::optional<std::size_t> DecodeScriptArgumentInto(std::string_view base64Payload, std::string_view keyText,
                                                    char* out) noexcept;

}  // namespace scriptcrypt
