/*
 * Stores header lines as raw strings and reads a value by finding the first line whose text before
 * its colon matches the name without regard to case, then joining any continuation lines that
 * follow it. Writes go through Pieces, which folds a long line at blanks so that every piece after
 * the first becomes a continuation line. SetValue replaces a header's line and its continuations
 * as one block, while AddValue only appends.
 */
#include "server/http/IdHeaderList.h"

namespace zuvo {

namespace {

bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

}  // namespace

std::string_view TIdHeaderList::NameOf(std::string_view line) {
    size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

int TIdHeaderList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i)
        if (IsNamed(lines_[i], name)) return static_cast<int>(i);
    return -1;
}

// Returns the index just past the continuation lines of line index; this is index + 1 when the
// line has none.
size_t TIdHeaderList::ContinuationEnd(size_t index) const {
    size_t j = index + 1;
    while (j < lines_.size() && IsContinuation(lines_[j])) ++j;
    return j;
}

std::string TIdHeaderList::ValueAt(int index) const {
    if (index < 0) return std::string();
    const size_t i = static_cast<size_t>(index);
    const std::string_view line = lines_[i];
    // When the line has no colon, find returns npos and npos + 1 wraps to 0, so the whole line is
    // taken.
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
    for (size_t i = 0; i < lines_.size(); ++i)
        if (IsNamed(lines_[i], name)) out.push_back(ValueAt(static_cast<int>(i)));
}

std::vector<std::string> TIdHeaderList::Pieces(std::string_view name, std::string_view value) const {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    // Folding cuts before a blank, so every piece after the first begins with one.
    std::vector<std::string> pieces;
    if (foldLength_ > 0) {
        size_t fold = static_cast<size_t>(foldLength_);
        // A cut is allowed only past "name: ", so the first piece keeps some value. Later pieces
        // refuse a cut at 0, their own leading blank, which would make no progress.
        size_t minCut = name.size() + 2;
        while (line.size() > fold) {
            // Cuts at the last blank at or before the fold length; with no such blank, the rest
            // stays one over-long line. Example: fold 10 and "X: aaaa bbbb cccc" give "X: aaaa"
            // and " bbbb cccc".
            size_t cut = line.find_last_of(" \t", fold);
            if (cut == std::string::npos || cut <= minCut) break;
            pieces.push_back(line.substr(0, cut));
            // The blank stays at the start of the rest, which makes that rest a continuation line.
            line.erase(0, cut);
            minCut = 1;
        }
    }
    pieces.push_back(std::move(line));
    return pieces;
}

void TIdHeaderList::AddValue(std::string_view name, std::string_view value) {
    if (value.empty()) return;
    const size_t length = name.size() + 2 + value.size();
    if (foldLength_ > 0 && length > static_cast<size_t>(foldLength_)) {
        for (auto& p : Pieces(name, value)) lines_.push_back(std::move(p));
        return;
    }
    // Made before the list grows: name and value may be views into its lines.
    std::string line;
    line.reserve(length);
    line.append(name).append(": ").append(value);
    lines_.push_back(std::move(line));
}

void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
    const int found = IndexOfName(name);
    if (found < 0) {
        AddValue(name, value);
        return;
    }
    const size_t i = static_cast<size_t>(found);
    const size_t end = ContinuationEnd(i);
    if (value.empty()) {
        lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(end));
        return;
    }
    const size_t length = name.size() + 2 + value.size();
    if (foldLength_ > 0 && length > static_cast<size_t>(foldLength_)) {
        // The pieces are built before the erase, because name and value may be views into the
        // lines being removed.
        std::vector<std::string> pieces = Pieces(name, value);
        lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(end));
        lines_.insert(lines_.begin() + static_cast<long>(i), std::make_move_iterator(pieces.begin()),
                      std::make_move_iterator(pieces.end()));
        return;
    }
    // One line in place of the line and its continuations; nothing to do
    // when it is that line already.
    const std::string_view old = lines_[i];
    // Leaves the list untouched when the header is already exactly one line with this name
    // spelling and this value.
    if (end == i + 1 && old.size() == length && old.substr(0, name.size()) == name &&
        old.substr(name.size(), 2) == ": " && old.substr(name.size() + 2) == value)
        return;
    std::string line;
    line.reserve(length);
    line.append(name).append(": ").append(value);
    // Only lines after i are erased, so index i stays valid for the assignment.
    lines_.erase(lines_.begin() + static_cast<long>(i) + 1, lines_.begin() + static_cast<long>(end));
    lines_[i] = std::move(line);
}

std::string TIdHeaderList::Text() const {
    size_t size = 0;
    // Sizes the result first so it is built without regrowing.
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
