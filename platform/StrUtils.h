#pragma once
// Byte-string helpers: trimming, case-blind comparison, number texts and lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Removes blanks and control characters (every byte <= 0x20) at both ends.
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);
// The same as Trim, as a view into `s` (no copy).
inline std::string_view TrimmedView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return s.substr(b, e - b);
}

// ASCII case mapping; bytes above 127 are left alone.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Equal without regard to ASCII case (bytes above 127 must be equal).
inline bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Bytes that differ are the same letter only when they differ in the
        // case bit alone and that bit set gives a lower-case letter.
        if (x != y && ((x | 0x20) != (y | 0x20) || static_cast<unsigned>((x | 0x20) - 'a') > 25u)) return false;
    }
    return true;
}

// Replaces every occurrence of `from` (compared without regard to ASCII case) by `to`.
std::string ReplaceTextAll(std::string_view s, std::string_view from, std::string_view to);

// The one list split of the system. Cuts `content` into items at any character of
// `separators`; CR and LF also end an item. Characters of `whitespace` (and CR, LF)
// before an item are skipped; characters after it stay. Empty items are dropped.
// A single or double quote opens a stretch that ends at the next quote of the same
// kind; separators inside it do not cut, and the quotes stay part of the item.
// Items are appended to `out`; the number appended is returned.
size_t ExtractStrings(std::string_view separators, std::string_view whitespace,
                      std::string_view content, std::vector<std::string>& out);

// The settings file's "|" list: separators "|", blanks skipped.
std::vector<std::string> SplitBarList(std::string_view content);

// Integer text as settings files write it: optional sign and decimal digits, or
// "$" followed by at most eight hexadecimal digits (a 32-bit pattern, so FFFFFFFF is -1).
// "0x"/"0X" is taken as "$" when the text is longer than two characters.
// Anything else, and decimals outside the 32-bit signed range, give no value.
std::optional<int> TryStrToInt(std::string_view s);
int StrToIntDef(std::string_view s, int fallback);

// Path helpers: the separator on this platform is "/".
inline constexpr char PathDelim = '/';
std::string IncludeTrailingPathDelimiter(std::string_view p);
std::string ExcludeTrailingPathDelimiter(std::string_view p);
// Turns every "\" into "/": settings values may be written with Windows separators.
std::string ToNativePath(std::string_view p);
// Folder part with its trailing separator, and the name part, of a path.
std::string ExtractFilePath(std::string_view p);
std::string ExtractFileName(std::string_view p);
// Extension with its dot ("" when the name has none).
std::string ExtractFileExt(std::string_view p);

// Standard base64 (RFC 4648) to bytes; "=" padding at the end is optional.
// Any other character, or a length that cannot be base64, raises EConvertError
// "Invalid base64 text.".
std::string DecodeBase64(std::string_view s);

// The lines of a text: CR LF, CR and LF each end a line; a last line without an
// end counts, an end at the very end adds no further line, and the empty text
// has no lines.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace plat
