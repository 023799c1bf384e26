#include "server/http/IdHeaderList.h"

#include <algorithm>

#include "platform/StrUtils.h"

namespace zuvo {

namespace {

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// A name that some line can carry: not empty and without a colon (a line's
// name ends at its first colon).
bool Searchable(std::string_view name) { return !name.empty() && name.find(':') == std::string_view::npos; }

// For a searchable name: its length is where the line's first colon must be,
// and the text before it must be the name.
bool HasName(std::string_view line, std::string_view name) {
    const size_t n = name.size();
    return line.size() > n && line[n] == ':' && plat::SameText(line.substr(0, n), name);
}

}  // namespace

std::string_view TIdHeaderList::NameOf(std::string_view line) {
    size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool TIdHeaderList::IsNamed(std::string_view line, std::string_view name) {
    return HasName(line, name) && Searchable(name);
}

int TIdHeaderList::IndexOfName(std::string_view name) const {
    if (!Searchable(name)) return -1;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (HasName(lines_[i], name)) return static_cast<int>(i);
    return -1;
}

void TIdHeaderList::IndexesOfNames(std::span<const std::string_view> names, std::span<int> at) const {
    std::fill(at.begin(), at.end(), -1);
    size_t longest = 0;
    for (std::string_view n : names) longest = std::max(longest, n.size());
    size_t left = names.size();
    for (size_t i = 0; i < lines_.size() && left > 0; ++i) {
        // A name ends at the line's first colon; a longer name than any asked
        // for, or none, matches nothing.
        const std::string_view line = lines_[i];
        const size_t colon = line.substr(0, longest + 1).find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        const std::string_view name = line.substr(0, colon);
        for (size_t k = 0; k < names.size(); ++k) {
            if (at[k] < 0 && names[k].size() == colon && plat::SameText(name, names[k])) {
                at[k] = static_cast<int>(i);
                --left;
            }
        }
    }
}

size_t TIdHeaderList::ContinuationEnd(size_t index) const {
    size_t j = index + 1;
    while (j < lines_.size() && IsContinuation(lines_[j])) ++j;
    return j;
}

std::string TIdHeaderList::ValueAt(int index) const {
    if (index < 0) return std::string();
    const size_t i = static_cast<size_t>(index);
    const std::string_view line = lines_[i];
    std::string value(plat::TrimmedView(line.substr(line.find(':') + 1)));
    const size_t end = ContinuationEnd(i);
    for (size_t j = i + 1; j < end; ++j) {
        value += ' ';
        value += plat::TrimmedView(lines_[j]);
    }
    return value;
}

std::string TIdHeaderList::Values(std::string_view name) const { return ValueAt(IndexOfName(name)); }

void TIdHeaderList::Extract(std::string_view name, std::vector<std::string>& out) const {
    if (!Searchable(name)) return;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (HasName(lines_[i], name)) out.push_back(ValueAt(static_cast<int>(i)));
}

void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
    const int found = IndexOfName(name);
    if (value.empty()) {
        if (found >= 0) {
            size_t i = static_cast<size_t>(found);
            lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(ContinuationEnd(i)));
        }
        return;
    }
    const size_t length = name.size() + 2 + value.size();
    const bool folds = foldLength_ > 0 && length > static_cast<size_t>(foldLength_);
    if (!folds) {
        // One line: the usual case.
        // Made before the list changes: name and value may be views into its lines.
        if (found < 0) {
            std::string line;
            line.reserve(length);
            line.append(name).append(": ").append(value);
            lines_.push_back(std::move(line));
            return;
        }
        const size_t i = static_cast<size_t>(found);
        const size_t end = ContinuationEnd(i);
        const std::string_view old = lines_[i];
        if (end == i + 1 && old.size() == length && old.substr(0, name.size()) == name &&
            old.substr(name.size(), 2) == ": " && old.substr(name.size() + 2) == value)
            return;  // already so
        std::string line;
        line.reserve(length);
        line.append(name).append(": ").append(value);
        lines_.erase(lines_.begin() + static_cast<long>(i) + 1, lines_.begin() + static_cast<long>(end));
        lines_[i] = std::move(line);
        return;
    }

    std::string line;
    line.reserve(length);
    line.append(name).append(": ").append(value);
    // Folding cuts before a blank, so every piece after the first begins with one.
    std::vector<std::string> pieces;
    size_t fold = static_cast<size_t>(foldLength_);
    size_t minCut = name.size() + 2;
    while (line.size() > fold) {
        size_t cut = line.find_last_of(" \t", fold);
        if (cut == std::string::npos || cut <= minCut) break;
        pieces.push_back(line.substr(0, cut));
        line.erase(0, cut);
        minCut = 1;
    }
    pieces.push_back(std::move(line));

    if (found < 0) {
        for (auto& p : pieces) lines_.push_back(std::move(p));
        return;
    }
    size_t i = static_cast<size_t>(found);
    lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(ContinuationEnd(i)));
    lines_.insert(lines_.begin() + static_cast<long>(i), std::make_move_iterator(pieces.begin()),
                  std::make_move_iterator(pieces.end()));
}

std::string TIdHeaderList::Text() const {
    size_t size = 0;
    for (const auto& l : lines_) size += l.size() + 2;
    std::string s;
    s.reserve(size);
    for (const auto& l : lines_) {
        s += l;
        s += "\r\n";
    }
    return s;
}

}  // namespace zuvo
