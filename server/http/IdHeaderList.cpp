#include "server/http/IdHeaderList.h"

#include "platform/StrUtils.h"

namespace zuvo {

namespace {
bool IsContinuation(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }
}  // namespace

std::string_view TIdHeaderList::NameOf(std::string_view line) {
    size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

int TIdHeaderList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string_view n = NameOf(lines_[i]);
        if (!n.empty() && plat::SameText(n, name)) return static_cast<int>(i);
    }
    return -1;
}

size_t TIdHeaderList::ContinuationEnd(size_t index) const {
    size_t j = index + 1;
    while (j < lines_.size() && IsContinuation(lines_[j])) ++j;
    return j;
}

std::string TIdHeaderList::ValueAt(size_t index) const {
    const std::string& line = lines_[index];
    std::string value = plat::Trim(std::string_view(line).substr(line.find(':') + 1));
    size_t end = ContinuationEnd(index);
    for (size_t j = index + 1; j < end; ++j) {
        value += ' ';
        value += plat::Trim(lines_[j]);
    }
    return value;
}

std::string TIdHeaderList::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : ValueAt(static_cast<size_t>(i));
}

void TIdHeaderList::Extract(std::string_view name, std::vector<std::string>& out) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string_view n = NameOf(lines_[i]);
        if (!n.empty() && plat::SameText(n, name)) out.push_back(ValueAt(i));
    }
}

void TIdHeaderList::SetValue(std::string_view name, std::string_view value) {
    int found = IndexOfName(name);
    if (value.empty()) {
        if (found >= 0) {
            size_t i = static_cast<size_t>(found);
            lines_.erase(lines_.begin() + static_cast<long>(i), lines_.begin() + static_cast<long>(ContinuationEnd(i)));
        }
        return;
    }
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);

    // Folding cuts before a blank, so every piece after the first begins with one.
    std::vector<std::string> pieces;
    if (foldLength_ > 0) {
        size_t fold = static_cast<size_t>(foldLength_);
        size_t minCut = name.size() + 2;
        while (line.size() > fold) {
            size_t cut = line.find_last_of(" \t", fold);
            if (cut == std::string::npos || cut <= minCut) break;
            pieces.push_back(line.substr(0, cut));
            line.erase(0, cut);
            minCut = 1;
        }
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
    std::string s;
    for (const auto& l : lines_) {
        s += l;
        s += "\r\n";
    }
    return s;
}

}  // namespace zuvo
