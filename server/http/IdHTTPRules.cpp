/*
 * Checks parts of an incoming request against the server's rules: methods against fixed lists,
 * Host lines and absolute-target hosts through one shared syntax check, the escapes of a target
 * path, and the If-Modified-Since date. The helpers in the unnamed namespace do the
 * character-level tests. IsHostValue is the one host grammar that both HostRefusal and
 * TargetHostValid apply, so a change to it changes both. Every function keeps no state and reads
 * only its arguments.
 */
#include "server/http/IdHTTPRules.h"

#include <algorithm>
#include <array>

#include "platform/StrUtils.h"
#include "server/http/IdInternetDate.h"

namespace zuvo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A port after a host: nothing, or ":" and digits (which may be none).
bool IsPortPart(std::string_view s) {
    // An empty rest means no port; a lone ":" also passes, because all_of over no digits is true.
    if (s.empty()) return true;
    return s[0] == ':' && std::all_of(s.begin() + 1, s.end(), IsDigit);
}

// Host [ ":" port ] with the host an IP literal in brackets or a registered
// name (unreserved characters, percent-escapes and sub-delimiters).
bool IsHostValue(std::string_view v) {
    if (!v.empty() && v[0] == '[') {
        const size_t close = v.find(']');
        // Refuses a literal with no closing bracket and the empty "[]" (close of 1); "[::1]" has
        // close 4.
        if (close == std::string_view::npos || close < 2) return false;
        for (char c : v.substr(1, close - 1))
            if (!IsHex(c) && c != ':' && c != '.') return false;
        return IsPortPart(v.substr(close + 1));
    }
    // For a registered name only the text before the first colon is checked. An empty value checks
    // nothing and passes, which is how HostRefusal allows an empty Host. Example:
    // "example.com:8080" passes, and "a:b" fails on its port.
    const size_t colon = v.find(':');
    constexpr std::string_view extra = "-._~%!$&'()*+,;=";
    for (char c : v.substr(0, colon))
        if (!IsAlnum(c) && c != '.' && c != '-' && extra.find(c) == std::string_view::npos) return false;
    return colon == std::string_view::npos || IsPortPart(v.substr(colon));
}

}  // namespace

bool IsBasicMethod(std::string_view method) { return method == "GET" || method == "HEAD" || method == "POST"; }

bool IsKnownMethod(std::string_view method) {
    static constexpr std::array<std::string_view, 20> known = {
        "GET",      "HEAD",      "POST",  "PUT",  "DELETE", "CONNECT", "OPTIONS", "TRACE",  "PATCH",      "PROPFIND",
        "PROPPATCH", "MKCOL",    "COPY",  "MOVE", "LOCK",   "UNLOCK",  "REPORT",  "SEARCH", "MKCALENDAR", "ACL"};
    // Linear, case-sensitive comparison against the twenty names.
    return std::find(known.begin(), known.end(), method) != known.end();
}

int HostRefusal(const TIdHeaderList& lines, std::string_view version) {
    int count = 0;
    int at = -1;
    for (size_t i = 0; i < lines.Count(); ++i) {
        if (!TIdHeaderList::IsNamed(lines[i], "Host")) continue;
        // Returns at the second Host line, so a duplicate is refused before any value is looked
        // at.
        if (++count > 1) return 400;
        at = static_cast<int>(i);
    }
    // Only the exact version text "HTTP/1.1" requires a Host line; an HTTP/1.0 request without one
    // passes.
    if (count == 0) return version == "HTTP/1.1" ? 400 : 0;
    const std::string_view line = lines[static_cast<size_t>(at)];
    // The line is known to hold a colon because IsNamed matched it; the value after that colon is
    // trimmed before the check.
    return IsHostValue(plat::TrimmedView(line.substr(line.find(':') + 1))) ? 0 : 400;
}

bool TargetHostValid(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target.find(':') == std::string_view::npos) return true;  // no "://"
    std::string path(target);
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t sep = path.find("://");
    if (sep == std::string::npos) return true;
    std::string_view authority = std::string_view(path).substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    return IsHostValue(authority);
}

std::string HostWithoutPort(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

bool TargetPathMalformed(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (target.find('\0') != std::string_view::npos) return true;
    for (size_t i = target.find('%'); i != std::string_view::npos; i = target.find('%', i + 1)) {
        // Refuses a "%" with fewer than two characters after it or with non-hex ones: both "%4" at
        // the end and "%zz" count as malformed.
        if (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2])) return true;
        if (target[i + 1] == '0' && target[i + 2] == '0') return true;
    }
    return false;
}

std::optional<int64_t> IfModifiedSinceOf(const TIdHeaderList& lines, std::string_view method) {
    if (method != "GET" && method != "HEAD") return std::nullopt;
    if (lines.IndexOfName("If-Modified-Since") < 0 || lines.IndexOfName("If-None-Match") >= 0) return std::nullopt;
    const std::optional<TDateTime> date = StrInternetToDateTimeUTC(lines.Values("If-Modified-Since"));
    if (!date) return std::nullopt;
    return DateTimeToUnixSeconds(*date);
}

}  // namespace zuvo
