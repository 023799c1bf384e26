#pragma once
// INI engine on bytes with the profile functions' reading rules:
// section and key names match without regard to ASCII case, the first
// occurrence of a key wins, values are trimmed, one pair of matching single
// or double quotes around a value is removed, at most 2047 characters of a
// value are read, and a UTF-8 byte-order mark is skipped. Lines starting
// with ";" are comments.
//
// The writer changes as little of the text as it can: a key whose value
// already reads as the value written keeps its line as it was; another value
// replaces the line's value in place (the key's spelling, the blanks around
// "=" and a pair of quotes around the old value stay); a new key is appended
// to the end of its section, a new section to the end of the file. Every
// other line (comments, blank lines, unknown keys and sections) is kept byte
// for byte, with its own line end and the byte-order mark; new lines take the
// line end of the file's first line, CR LF in a file that has none.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class IniFile {
public:
    static constexpr size_t MaxValueLength = 2047;

    IniFile() = default;
    // Reads the file; a missing or unreadable file gives an empty model,
    // as the profile functions do.
    explicit IniFile(const std::string& path);
    static IniFile FromText(std::string_view text);

    const std::string& FileName() const { return fileName_; }

    // The raw value of a key as read (trimmed, quotes removed, cut), or none.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;

    std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
    // Empty or non-numeric text gives the fallback; see TryStrToInt for the syntax.
    int ReadInteger(std::string_view section, std::string_view key, int fallback) const;
    bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

    // A section exists only when it holds at least one key.
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // Key names of a section in file order (first occurrence of each).
    std::vector<std::string> ReadSection(std::string_view section) const;

    // Writer side.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    // A value that already reads as `value` (0x1F90 for 8080, 5 for true) is left as written.
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    // Removes every line of the key in the section.
    void DeleteKey(std::string_view section, std::string_view key);

    // Numbered sections <prefix>0, <prefix>1 ... as a reader sees them: from 0
    // up to the first number whose section holds no key. Rearranges them so
    // that section i becomes the whole block (header, keys, comments) of the
    // section numbered origins[i] before, or an empty new section for -1. Each
    // block i stands where section i stood; blocks beyond the old count follow
    // the last one (a file without such sections gets them at its end).
    // Sections of the old run that no entry names are removed, and so is what
    // a reader would take as a further item after the last one: every section
    // numbered from origins.size() up to the next number with no section.
    // Sections beyond that gap stay as they were.
    void ArrangeNumberedSections(std::string_view prefix, const std::vector<int>& origins);

    // The whole file as text.
    std::string Text() const;

private:
    struct Line {
        std::string raw;      // as read, without line end
        std::string eol;      // its line end as read: "\r\n", "\n" or none (last line)
        std::string section;  // for section headers: the name; otherwise the section it belongs to
        std::string key;      // empty unless a key line
        std::string value;    // value as read
        bool header = false;
    };

    void Parse(std::string_view text);
    const Line* FindLine(std::string_view section, std::string_view key) const;
    Line* FindLine(std::string_view section, std::string_view key);
    // Updates an existing key's line; false when the section has no such key.
    bool ReplaceValue(std::string_view section, std::string_view key, std::string_view value);
    void AppendKey(std::string_view section, std::string_view key, std::string_view value);
    Line HeaderLine(std::string_view section) const;

    std::string fileName_;
    std::vector<Line> lines_;
    bool bom_ = false;
    std::string eol_ = "\r\n";  // for new lines
};

}  // namespace plat
