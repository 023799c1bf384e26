#include "server/http/idRunnerText.h"

#include <unistd.h>

#include "platform/StrUtils.h"

namespace zuvo {

std::string RunnerFullFolderPath(const std::string& folder) {
    std::string p = plat::ToNativePath(folder);
    if (p.empty() || p[0] != '/') {
        char buf[4096];
        std::string cwd = getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
        p = cwd + "/" + p;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(std::move(seg));
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& s : parts) out += "/" + s;
    return out.empty() ? "/" : out;
}

std::string RunnerUpToExtension(const std::string& path, std::string_view upperExt) {
    size_t at = plat::UpperCase(path).find(upperExt);
    return at == std::string::npos ? path : path.substr(0, at + upperExt.size());
}

std::vector<std::string> RunnerSplitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of("\r\n", i);
        if (j == std::string_view::npos) {
            lines.emplace_back(text.substr(i));
            break;
        }
        lines.emplace_back(text.substr(i, j - i));
        i = j + 1;
        if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return lines;
}

}  // namespace zuvo
