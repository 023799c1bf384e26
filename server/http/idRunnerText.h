#pragma once
// Text and path helpers the CGI runner and the ISAPI host share.
#include <string>
#include <string_view>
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

}  // namespace zuvo
