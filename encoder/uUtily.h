#pragma once
// Whole-file reads and writes on byte strings.
#include <string>

namespace encoder {

// The file's whole content; plat::EFilerError when it cannot be read.
std::string FileToString(const std::string& path);

// Creates the file, or empties an existing one, and writes the text's bytes;
// plat::EFilerError when that fails.
void StringToFile(const std::string& path, const std::string& text);

}  // namespace encoder
