#pragma once
// Text and path helpers the CGI runner and the ISAPI host share.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo {

// Lexical full path of a folder: made absolute against the current folder, "\"
// read as a separator, "." and ".." resolved (never above "/"), no trailing
// separator except for the root itself.
std::string RunnerFullFolderPath(const std::string& folder);

// The path up to and including the first occurrence of `upperExt` (compared
// without regard to case; give it in upper case), else the whole path.
std::string RunnerUpToExtension(const std::string& path, std::string_view upperExt);

// Splits a text into lines at CR LF, LF or CR; a final line break gives no empty
// last line.
std::vector<std::string> RunnerSplitLines(std::string_view text);

class TIdHeaderList;

// The request's headers as the variables a program sees: for every header the
// client sent, "HTTP_" and its name upper-cased with every "-" as "_", in the
// order the names first came; the values of a repeated header are joined with
// ", " (Cookie lines with "; ", which is how cookies are listed). Left out:
// Content-Type and Content-Length (CONTENT_TYPE and CONTENT_LENGTH carry them),
// Proxy (a client must never set a program's HTTP_PROXY, which HTTP clients
// take for their proxy), and any name holding a character other than a letter,
// a digit or "-" (so "X_Forwarded_For" cannot pose as X-Forwarded-For).
std::vector<std::pair<std::string, std::string>> RequestHeaderVariables(const TIdHeaderList& headers);

// The variable name a header name gives ("X-Wp-Nonce" gives HTTP_X_WP_NONCE).
std::string HeaderVariableName(std::string_view headerName);

}  // namespace zuvo
