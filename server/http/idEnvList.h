#pragma once
// "name=value" lines as the runners keep their extra environment: looked up and
// set by name (without regard to case), the first line of a name winning.
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

class TEnvList {
public:
    // Name of a line: its text before the first "=" (the whole line without one).
    static std::string_view NameOf(std::string_view line);
    // Value of a line: its text after the first "=" ("" without one).
    static std::string_view ValueOf(std::string_view line);

    // Value of the first line named `name`; "" when there is none.
    std::string Values(std::string_view name) const;
    // Whether a line named `name` exists.
    bool Has(std::string_view name) const { return IndexOfName(name) >= 0; }
    // Replaces the first line named `name`, or appends one; an empty value removes
    // that line, so a name set to nothing is missing rather than empty.
    void SetValue(std::string_view name, std::string_view value);
    int IndexOfName(std::string_view name) const;

    void Add(std::string line) { lines_.push_back(std::move(line)); }
    void Clear() { lines_.clear(); }
    size_t Count() const { return lines_.size(); }
    bool Empty() const { return lines_.empty(); }
    const std::string& operator[](size_t i) const { return lines_[i]; }
    const std::vector<std::string>& Lines() const { return lines_; }
    void SetLines(std::vector<std::string> lines) { lines_ = std::move(lines); }
    auto begin() const { return lines_.begin(); }
    auto end() const { return lines_.end(); }

    bool operator==(const TEnvList&) const = default;

private:
    std::vector<std::string> lines_;
};

}  // namespace zuvo
