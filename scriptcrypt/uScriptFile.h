#pragma once
// The encoded script file: one line of PHP that calls zuvoencoder_decode with the
// base64 form of the payload, or prints an error heading when the decoder
// extension is not loaded. A source's leading comment block (an application's
// "Plugin Name:" header and the like, which applications read from the file's
// first bytes) may stand before that line as plain text, and a source's first
// line "#!..." (which php-cli and php-cgi skip) stands first, so that the file
// still runs as a program.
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

// The longest leading comment block that an encoded file keeps readable.
inline constexpr std::size_t MaxHeaderComment = 8192;

// The length of a source's leading comment block: the source starts with
// "<?php" (any case) and a blank or line end, and only blanks, line ends,
// /* */ comments and // or # comment lines follow up to the end of the block.
// The block ends with its last whole comment that ends within the first
// MaxHeaderComment bytes; a // or # comment holding "?>" (which ends PHP there)
// and "#[" (an attribute) end it before them. 0 when the source has no such comment.
std::size_t HeaderCommentLength(std::string_view source) noexcept;

// The length of a first line "#!..." with its line end, as PHP skips it: up to
// and including the first LF, or the last CR when there is no LF; 0 when the
// text does not start with "#!" or the line has no end.
std::size_t ShebangLineLength(std::string_view text) noexcept;

// The base64 payload of `file` when the file is exactly a loader that LoaderText
// writes (the same text before and after it, no quote inside it), alone or after
// a "#!" line and a header that WriteEncodedScript keeps; else no value. The
// payload itself is not checked.
std::optional<std::string_view> LoaderPayload(std::string_view file) noexcept;

// The whole encoded file for the plain PHP code `code`. With `source` given, the
// source's "#!" line (ShebangLineLength), when it ends with LF, comes first as it
// is, then the leading comment block that follows it (HeaderCommentLength) as it
// is, closed by a line end and "?>", and the loader follows.
std::string WriteEncodedScript(std::string_view code, std::string_view keyText, std::string_view source = {});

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
