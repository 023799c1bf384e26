#pragma once
// Reads a source as PHP's own scanner does, as far as the normaliser needs it: where
// an open tag stands in HTML, and where a block of code ends. Strings (with their
// escapes and interpolations), heredoc, nowdoc and /* */ comments hide an end text;
// a // or # comment ends at one, as PHP's comments end at "?>".
#include <cstddef>
#include <string>
#include <string_view>

namespace encoder {

// The first place at or after `from` where the lowered begin text `begin` opens a
// block in the lowered source `lower`, or npos. "<?php" counts only where PHP takes
// it as its open tag: followed by a blank, a line end or the end of the source. An
// empty begin text never opens a block.
std::size_t FindOpenText(std::string_view lower, std::string_view begin, std::size_t from);

struct TBlockEnd {
    // Position of the end text, or npos when the code runs to the end of the source.
    std::size_t At = std::string_view::npos;
    // The end text ended a // or # comment: the code needs a line end before
    // anything that follows it.
    bool InLineComment = false;
    // The code calls __halt_compiler(): scanning stopped there, since PHP reads
    // nothing after it as code.
    bool HaltCompiler = false;
};

// Scans PHP code in `source` (whose lowered copy, same length, is `lower`) from
// `from` on and finds the first place where the lowered end text `end` stands in
// code or in a one-line comment. An empty end text never ends a block.
TBlockEnd FindBlockEnd(std::string_view source, std::string_view lower, std::size_t from, std::string_view end);

}  // namespace encoder
