#pragma once
// INI engine on bytes with the profile functions' reading rules:
// section and key names match without regard to ASCII case, the first
// occurrence of a key wins, values are trimmed, one pair of matching single
// or double quotes around a value is removed, at most 2047 characters of a
// value are read, and a UTF-8 byte-order mark is skipped. Lines starting
// with ";" are comments.
//
// The writer keeps profile-write semantics: a key is updated in place,
// a new key is appended to the end of its section, a new section is
// appended to the file; the text is written with CR LF line ends.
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
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);
    // The whole file as text with CR LF line ends.
    std::string Text() const;

private:
    struct Line {
        std::string raw;      // as read, without line end
        std::string section;  // for section headers: the name; otherwise the section it belongs to
        std::string key;      // empty unless a key line
        std::string value;    // value as read
        bool header = false;
    };

    void Parse(std::string_view text);
    const Line* FindLine(std::string_view section, std::string_view key) const;

    std::string fileName_;
    std::vector<Line> lines_;
};

}  // namespace plat
