#pragma once
// The editor's one command-line use: "Paramirax --scramble" reads one line from
// standard input and prints its scrambled form, the text that [MySQL]
// Username and Password hold, so settings files can be written without the
// window. The text comes on standard input so that it never shows in a
// process list.
#include <iosfwd>
#include <string>
#include <vector>

namespace editor {

// Whether the arguments after the program's name ask for the scrambler.
bool IsScrambleOption(const std::vector<std::string>& args);

// Reads the first line of `in` (without its CR LF or LF), writes its scrambled
// form and a line end to `out`. Returns the program's exit code: 0, or 1 (with a
// message on `err`) when the text is too long to be scrambled.
int RunScrambleOption(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace editor
