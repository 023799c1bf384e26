/*
 * Turns paths, text and request headers into the forms a runner uses. Folder paths are resolved
 * lexically, without touching the file system, and header lines are folded and grouped into HTTP_
 * variables named by HeaderVariableName.
 */
#include "server/http/idRunnerText.h"

#include <unistd.h>

#include <unordered_map>

#include "platform/StrUtils.h"
#include "server/http/IdHeaderList.h"

namespace zuvo {

// For example, with the current folder /srv/app, the folder a/../b/./c becomes /srv/app/a/../b/./c
// and then /srv/app/b/c. If getcwd fails, the root stands in for the current folder.
std::string RunnerFullFolderPath(const std::string& folder) {
    std::string p = plat::ToNativePath(folder);
    if (p.empty() || p[0] != '/') {
        char buf[4096];
        std::string cwd = getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
        p = cwd + "/" + p;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // Running until i == p.size() takes the segment after the last separator. Empty segments from
    // doubled or trailing separators are skipped, and a .. with nothing left to pop is dropped, so
    // the result never climbs above the root.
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
    // Example: /cgi/run.exe/extra with .EXE gives /cgi/run.exe, with the case of the path kept.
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
        // CR LF counts as one break, and a lone CR or LF ends a line as well, so a\n\nb gives a,
        // an empty line and b.
        if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
    }
    return lines;
}

std::string HeaderVariableName(std::string_view headerName) {
    std::string name = "HTTP_";
    name.reserve(5 + headerName.size());
    for (char c : headerName) name += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return name;
}

namespace {

bool PassableHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return !plat::SameText(name, "Proxy") && !plat::SameText(name, "Content-Type") &&
           !plat::SameText(name, "Content-Length");
}

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

}  // namespace

std::vector<std::pair<std::string, std::string>> RequestHeaderVariables(const TIdHeaderList& headers) {
    std::vector<std::pair<std::string, std::string>> vars;
    std::unordered_map<std::string, size_t> index;
    const std::vector<std::string>& lines = headers.Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Continuation lines are joined below to the header line before them and are never read as
        // headers of their own.
        if (IsContinuation(lines[i])) continue;
        const std::string_view name = TIdHeaderList::NameOf(lines[i]);
        // A name as long as the whole line means there is no colon and no value, so the line is
        // skipped.
        if (name.size() == lines[i].size() || !PassableHeaderName(name)) continue;
        // The value: the text after the colon and that of the continuation
        // lines, each trimmed and joined by one blank.
        std::string value = plat::Trim(std::string_view(lines[i]).substr(name.size() + 1));
        for (size_t j = i + 1; j < lines.size() && IsContinuation(lines[j]); ++j) {
            std::string more = plat::Trim(lines[j]);
            if (more.empty()) continue;
            if (!value.empty()) value += ' ';
            value += more;
        }
        std::string variable = HeaderVariableName(name);
        // index maps each variable to its place in vars, which keeps the order of first
        // appearance: Accept: a followed by accept: b gives one HTTP_ACCEPT with the value a, b.
        auto [at, fresh] = index.try_emplace(variable, vars.size());
        if (fresh) {
            vars.emplace_back(std::move(variable), std::move(value));
        } else {
            std::string& joined = vars[at->second].second;
            joined += plat::SameText(name, "Cookie") ? "; " : ", ";
            joined += value;
        }
    }
    return vars;
}

}  // namespace zuvo
