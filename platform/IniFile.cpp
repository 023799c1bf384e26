#include "platform/IniFile.h"

#include <fstream>
#include <sstream>

#include "platform/StrUtils.h"

namespace plat {

IniFile::IniFile(const std::string& path) : fileName_(path) {
    std::ifstream in(ToNativePath(path), std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    Parse(ss.str());
}

IniFile IniFile::FromText(std::string_view text) {
    IniFile f;
    f.Parse(text);
    return f;
}

void IniFile::Parse(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        Line line;
        line.raw.assign(raw);
        std::string t = Trim(raw);
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            current = Trim(std::string_view(t).substr(1, close == std::string::npos ? std::string::npos : close - 1));
            line.header = true;
        } else if (!t.empty() && t[0] != ';') {
            size_t eq = t.find('=');
            if (eq != std::string::npos) {
                line.key = Trim(std::string_view(t).substr(0, eq));
                std::string v = Trim(std::string_view(t).substr(eq + 1));
                if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
                if (v.size() > MaxValueLength) v.resize(MaxValueLength);
                line.value = std::move(v);
            }
        }
        line.section = current;
        lines_.push_back(std::move(line));
    }
}

const IniFile::Line* IniFile::FindLine(std::string_view section, std::string_view key) const {
    for (const Line& l : lines_)
        if (!l.header && !l.key.empty() && SameText(l.section, section) && SameText(l.key, key)) return &l;
    return nullptr;
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
    const Line* l = FindLine(section, key);
    if (!l) return std::nullopt;
    return l->value;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
    auto v = Find(section, key);
    return v ? *v : std::string(fallback);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int fallback) const {
    auto v = Find(section, key);
    return v ? StrToIntDef(*v, fallback) : fallback;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const {
    for (const Line& l : lines_)
        if (!l.header && !l.key.empty() && SameText(l.section, section)) return true;
    return false;
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const {
    return FindLine(section, key) != nullptr;
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
    std::vector<std::string> keys;
    for (const Line& l : lines_) {
        if (l.header || l.key.empty() || !SameText(l.section, section)) continue;
        bool seen = false;
        for (const auto& k : keys) seen = seen || SameText(k, l.key);
        if (!seen) keys.push_back(l.key);
    }
    return keys;
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    std::string rawLine = std::string(key) + "=" + std::string(value);
    // Update in place.
    for (Line& l : lines_) {
        if (!l.header && !l.key.empty() && SameText(l.section, section) && SameText(l.key, key)) {
            l.raw = l.key + "=" + std::string(value);  // the key keeps its spelling
            l.value.assign(value);
            return;
        }
    }
    Line nl;
    nl.raw = rawLine;
    nl.key.assign(key);
    nl.value.assign(value);
    // Append after the last line that belongs to the section's first occurrence.
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].header && SameText(lines_[i].section, section)) {
            size_t end = i + 1;
            size_t insertAt = end;
            while (end < lines_.size() && !lines_[end].header) {
                if (!Trim(lines_[end].raw).empty()) insertAt = end + 1;
                ++end;
            }
            nl.section = lines_[i].section;
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(nl));
            return;
        }
    }
    Line header;
    header.header = true;
    header.section.assign(section);
    header.raw = "[" + std::string(section) + "]";
    lines_.push_back(std::move(header));
    nl.section.assign(section);
    lines_.push_back(std::move(nl));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

std::string IniFile::Text() const {
    std::string out;
    for (const Line& l : lines_) {
        out += l.raw;
        out += "\r\n";
    }
    return out;
}

}  // namespace plat
