#pragma once
// A message's header lines: each a name, a colon, a blank and a value. Lines that
// begin with a blank or a tab continue the line before them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/StrUtils.h"

namespace zuvo {

class TIdHeaderList {
public:
    // Values longer than foldLength characters are folded onto continuation
    // lines when a header is set; 0 switches folding off.
    explicit TIdHeaderList(int foldLength = 1024) : foldLength_(foldLength) {}

    int FoldLength() const { return foldLength_; }
    void SetFoldLength(int n) { foldLength_ = n; }

    // Value of the first line named `name` (without regard to case): the text
    // after its colon and that of its continuation lines, each trimmed and joined
    // by one blank; "" when there is none.
    std::string Values(std::string_view name) const;
    // Replaces the first line named `name` in place, or appends one; an empty
    // value removes the first such line.
    void SetValue(std::string_view name, std::string_view value);
    // Values of every line named `name`, in order.
    void Extract(std::string_view name, std::vector<std::string>& out) const;
    // Appends a line `name: value`, folded as SetValue folds; an empty value
    // adds nothing. SetValue for a name no line has yet.
    void AddValue(std::string_view name, std::string_view value);
    // Index of the first line named `name`, -1 when none.
    int IndexOfName(std::string_view name) const;
    // The value of line `index` (below Count) as Values gives it for the
    // line's name, continuation lines joined; a line without a colon gives
    // all its text, trimmed. "" for an index below 0.
    std::string ValueAt(int index) const;

    // Name of a line: its text before the first ":" ("" when it has none).
    static std::string_view NameOf(std::string_view line);
    // Whether a line is named `name` (without regard to case); never for an empty name.
    static bool IsNamed(std::string_view line, std::string_view name) {
        // The line's first colon must come just after a text equal to the name;
        // a name that holds a colon itself is no line's name.
        const size_t n = name.size();
        return n > 0 && line.size() > n && line[n] == ':' && plat::SameText(line.substr(0, n), name) &&
               name.find(':') == std::string_view::npos;
    }

    void Add(std::string line) { lines_.push_back(std::move(line)); }
    void Clear() { lines_.clear(); }
    size_t Count() const { return lines_.size(); }
    bool Empty() const { return lines_.empty(); }
    const std::string& operator[](size_t i) const { return lines_[i]; }
    std::string& operator[](size_t i) { return lines_[i]; }
    const std::vector<std::string>& Lines() const { return lines_; }
    std::vector<std::string>& Lines() { return lines_; }
    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }
    // Copies the lines of another list (not its fold length).
    void AssignLines(const TIdHeaderList& other) { lines_ = other.lines_; }
    // Every line followed by CR LF.
    std::string Text() const;

private:
    size_t ContinuationEnd(size_t index) const;
    // The line `name: value` as SetValue writes it: one piece, or several
    // when it folds.
    std::vector<std::string> Pieces(std::string_view name, std::string_view value) const;

    std::vector<std::string> lines_;
    int foldLength_;
};

}  // namespace zuvo
