/*
 * Keeps the file as a vector of Line records, each holding its raw text and line end beside the
 * section, key and value parsed from it. Reads search the parsed fields, and Text rebuilds the
 * file from raw text and line ends alone. Parse fills lines_ once, from the constructor or
 * FromText. Each lookup walks lines_ in order, so the first match wins. Writers rewrite one line's
 * raw text (ReplaceValue), insert or remove lines (AppendKey, DeleteKey) or reorder them
 * (ArrangeNumberedSections). Each keeps the raw and parsed fields of a line in step, so later
 * reads and Text agree.
 */
#include "platform/IniFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/StrUtils.h"

namespace plat {

// A file that cannot be opened leaves lines_ empty but keeps fileName_.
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
    // The byte-order mark is stripped before splitting and recorded so that Text writes it back.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
        bom_ = true;
    }
    std::string current;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        // Splits at "\n" only; a "\r" before it moves into eol, so "a\r\n" and "a\n" both give raw
        // "a". Text ending in "\n" yields no extra empty line because the loop stops when pos
        // reaches the size.
        std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? text.size() : eol + 1;

        Line line;
        if (eol != std::string_view::npos) line.eol = "\n";
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
            line.eol.insert(0, "\r");
        }
        // Only the first line can set eol_; a single line without an end leaves the default
        // "\r\n".
        if (lines_.empty() && !line.eol.empty()) eol_ = line.eol;
        line.raw.assign(raw);
        std::string t = Trim(raw);
        // The name runs from "[" to the first "]", trimmed, or to the line's end without one.
        // Later lines take it as their section until the next header, and lines before any header
        // get the empty section.
        if (!t.empty() && t[0] == '[') {
            size_t close = t.find(']');
            current = Trim(std::string_view(t).substr(1, close == std::string::npos ? std::string::npos : close - 1));
            line.header = true;
        } else if (!t.empty() && t[0] != ';') {
            size_t eq = t.find('=');
            // A non-comment line without "=" is kept as text but gets no key, so every lookup
            // skips it.
            if (eq != std::string::npos) {
                line.key = Trim(std::string_view(t).substr(0, eq));
                std::string v = Trim(std::string_view(t).substr(eq + 1));
                // A pair is removed only when both ends hold the same quote character: 'x' gives
                // x, while 'x" stays as written.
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
    // Any nonzero integer reads as true; a non-numeric value gives the fallback.
    return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

bool IniFile::SectionExists(std::string_view section) const {
    // Sections are matched by name, so keys under a second header of the same name count too.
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
        // Duplicates are dropped without regard to case; the spelling of the first occurrence is
        // kept.
        for (const auto& k : keys) seen = seen || SameText(k, l.key);
        if (!seen) keys.push_back(l.key);
    }
    return keys;
}

IniFile::Line* IniFile::FindLine(std::string_view section, std::string_view key) {
    return const_cast<Line*>(std::as_const(*this).FindLine(section, key));
}

bool IniFile::ReplaceValue(std::string_view section, std::string_view key, std::string_view value) {
    Line* l = FindLine(section, key);
    if (!l) return false;
    // An equal value leaves raw untouched, so the line keeps its bytes.
    if (l->value == value) return true;
    // Keep everything up to the value (the key as spelt, the blanks around
    // "="), and the quotes when the old value stood in a pair of them.
    const size_t eq = l->raw.find('=');
    // A line has a key only when Parse found "=" in it, so `eq` is a real position. Blanks and
    // control characters after "=" are kept as part of the prefix.
    size_t start = eq + 1;
    while (start < l->raw.size() && static_cast<unsigned char>(l->raw[start]) <= ' ') ++start;
    const std::string old = Trim(std::string_view(l->raw).substr(start));
    std::string quote;
    // Key = "old" written with new becomes Key = "new"; a value without quotes gets none.
    if (old.size() >= 2 && (old[0] == '"' || old[0] == '\'') && old.back() == old[0]) quote = old.substr(0, 1);
    l->raw = l->raw.substr(0, start) + quote + std::string(value) + quote;
    l->value.assign(value);
    return true;
}

IniFile::Line IniFile::HeaderLine(std::string_view section) const {
    Line header;
    header.header = true;
    header.section.assign(section);
    header.raw = "[" + std::string(section) + "]";
    header.eol = eol_;
    return header;
}

void IniFile::AppendKey(std::string_view section, std::string_view key, std::string_view value) {
    Line nl;
    nl.raw = std::string(key) + "=" + std::string(value);
    nl.eol = eol_;
    nl.key.assign(key);
    nl.value.assign(value);
    // Append after the last key of the section's first occurrence; a section
    // without keys takes it after its last line that is not blank.
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].header && SameText(lines_[i].section, section)) {
            // afterKey stays 0 only when no key follows, since a key gives at least i + 2. With a
            // header at 3, a key at 4, a blank line at 5 and a comment at 6, the new key goes in
            // at 5.
            size_t afterKey = 0, afterText = i + 1;
            for (size_t j = i + 1; j < lines_.size() && !lines_[j].header; ++j) {
                if (!lines_[j].key.empty()) afterKey = j + 1;
                if (!Trim(lines_[j].raw).empty()) afterText = j + 1;
            }
            const size_t insertAt = afterKey ? afterKey : afterText;
            nl.section = lines_[i].section;
            lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(nl));
            return;
        }
    }
    // No header of that name: a new header and the key go at the end of the file.
    lines_.push_back(HeaderLine(section));
    nl.section.assign(section);
    lines_.push_back(std::move(nl));
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    if (!ReplaceValue(section, key, value)) AppendKey(section, key, value);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
    // A value that does not parse gives an empty optional, which never equals `value`, so it is
    // rewritten.
    if (const Line* l = FindLine(section, key); l && TryStrToInt(l->value) == value) return;
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
    if (const Line* l = FindLine(section, key)) {
        const std::optional<int> now = TryStrToInt(l->value);
        // A stored "5" already reads as true, so writing true leaves it.
        if (now && (*now != 0) == value) return;
    }
    WriteString(section, key, value ? "1" : "0");
}

void IniFile::DeleteKey(std::string_view section, std::string_view key) {
    // Only key lines go; headers and comments of the section stay.
    std::erase_if(lines_, [&](const Line& l) {
        return !l.header && !l.key.empty() && SameText(l.section, section) && SameText(l.key, key);
    });
}

void IniFile::ArrangeNumberedSections(std::string_view prefix, const std::vector<int>& origins) {
    auto name = [&](size_t i) { return std::string(prefix) + std::to_string(i); };
    // With Item0, Item1 and Item3, count is 2.
    size_t count = 0;  // the run a reader takes as items
    while (SectionExists(name(count))) ++count;
    const size_t wanted = origins.size();
    // Numbers whose sections go: the old run, the numbers the new run will
    // use beyond it, and whatever a reader would take after the new run.
    size_t drop = std::max(count, wanted);
    while (SectionExists(name(drop))) ++drop;
    // The number of a line's section when it is one of those, else -1.
    auto number = [&](const Line& l) -> long {
        const std::string_view section = l.section;
        if (section.size() <= prefix.size() || !SameText(section.substr(0, prefix.size()), prefix)) return -1;
        const std::string digits = l.section.substr(prefix.size());
        // Only canonical numbers count: "Item01" fails the round trip and is kept as an unrelated
        // section. Nine digits keep stoul in range.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
        const size_t k = std::stoul(digits);
        return std::to_string(k) == digits && k < drop ? static_cast<long>(k) : -1;
    };

    // Cut the blocks out, leaving a mark where each old section first stood.
    std::vector<std::vector<Line>> blocks(count);
    std::vector<Line> rest;
    std::vector<long> slotOf;  // for each line of `rest`: the number of the section first standing there, or -1
    std::vector<bool> placed(count, false);
    for (Line& l : lines_) {
        const long k = number(l);
        if (k < 0) {
            rest.push_back(std::move(l));
            slotOf.push_back(-1);
            continue;
        }
        // Numbers from count up to drop have their lines dropped.
        if (static_cast<size_t>(k) >= count) continue;  // beyond the old run: removed
        // Only the first header of each old section leaves an empty placeholder in `rest`; later
        // headers of that number join its block.
        if (l.header && !placed[static_cast<size_t>(k)]) {
            placed[static_cast<size_t>(k)] = true;
            rest.emplace_back();
            slotOf.push_back(k);
        }
        blocks[static_cast<size_t>(k)].push_back(std::move(l));
    }

    auto blockFor = [&](size_t i) {
        std::vector<Line> block;
        const int from = origins[i];
        // An origin of -1, or one not below count, gives a new header.
        if (from >= 0 && static_cast<size_t>(from) < count) block = std::move(blocks[static_cast<size_t>(from)]);
        if (block.empty()) {
            block.push_back(HeaderLine(name(i)));
        } else if (static_cast<size_t>(from) != i) {
            // The new number after the prefix as the file spells it.
            const std::string& old = block.front().section;
            // Keeps the file's spelling of the prefix: with prefix "Item", a block "item2" moved
            // to 0 becomes "item0".
            const std::string renamed = old.substr(0, prefix.size()) + std::to_string(i);
            for (Line& l : block) {
                l.section = renamed;
                if (l.header) l.raw = "[" + renamed + "]";
            }
        }
        return block;
    };

    std::vector<Line> out;
    auto place = [&](size_t i) {
        for (Line& l : blockFor(i)) out.push_back(std::move(l));
    };
    auto placeNew = [&] {
        for (size_t i = count; i < wanted; ++i) place(i);
    };
    for (size_t j = 0; j < rest.size(); ++j) {
        if (slotOf[j] < 0) {
            out.push_back(std::move(rest[j]));
            continue;
        }
        const size_t k = static_cast<size_t>(slotOf[j]);
        // Placeholder k takes new block k only when k < wanted, so old slots beyond the new run
        // vanish, and new blocks count to wanted - 1 follow the last old slot.
        if (k < wanted) place(k);
        if (k + 1 == count) placeNew();
    }
    // Without an old run no placeholder exists, so new sections go at the end.
    if (count == 0) placeNew();
    lines_ = std::move(out);
}

std::string IniFile::Text() const {
    // Every other line keeps its own end as read, so a file with mixed line ends keeps them.
    std::string out = bom_ ? "\xEF\xBB\xBF" : "";
    for (size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i].raw;
        // A line that had no end (the file's last) gets one once others follow it.
        out += lines_[i].eol.empty() && i + 1 < lines_.size() ? eol_ : lines_[i].eol;
    }
    return out;
}

}  // namespace plat
