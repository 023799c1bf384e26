/*
 * Looks up and edits "name=value" lines by name without regard to case; every lookup goes through
 * IndexOfName, so the first line of a name wins and later duplicates are never seen or changed.
 */
#include "server/http/idEnvList.h"

#include "platform/StrUtils.h"

namespace zuvo {

std::string_view TEnvList::NameOf(std::string_view line) {
    size_t eq = line.find('=');
    return eq == std::string_view::npos ? line : line.substr(0, eq);
}

std::string_view TEnvList::ValueOf(std::string_view line) {
    size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

// Lines without "=" are skipped, so a bare "PATH" line never matches the name "PATH".
int TEnvList::IndexOfName(std::string_view name) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        std::string_view line = lines_[i];
        if (line.find('=') != std::string_view::npos && plat::SameText(NameOf(line), name))
            return static_cast<int>(i);
    }
    return -1;
}

std::string TEnvList::Values(std::string_view name) const {
    int i = IndexOfName(name);
    return i < 0 ? std::string() : std::string(ValueOf(lines_[static_cast<size_t>(i)]));
}

void TEnvList::SetValue(std::string_view name, std::string_view value) {
    int i = IndexOfName(name);
    // Only the first matching line is erased; a later duplicate then becomes the one Values
    // returns.
    if (value.empty()) {
        if (i >= 0) lines_.erase(lines_.begin() + i);
        return;
    }
    std::string line = std::string(name) + "=" + std::string(value);
    if (i >= 0)
        lines_[static_cast<size_t>(i)] = std::move(line);
    else
        lines_.push_back(std::move(line));
}

}  // namespace zuvo
