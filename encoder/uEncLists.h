#pragma once
// PHP delimiter pairs: the begin and end texts that mark PHP blocks in a source,
// kept one pair per line in the encoder's config.ini.
#include <string>
#include <string_view>
#include <vector>

namespace encoder {

struct TPHPDelimiters {
    std::string BeginDelimiter;
    std::string EndDelimiter;
    // Scratch: position of BeginDelimiter in the text last scanned, -1 when absent.
    int FoundAt = -1;
};

// Ordered; the order breaks ties between pairs and is the order of config.ini.
using TPHPDelimitersList = std::vector<TPHPDelimiters>;

// Separator between begin and end text on a config.ini line.
inline constexpr std::string_view SDelimiterSeparator = "####ZUVOENCODER####";

// Index of the pair whose begin text occurs first in `text` (at the same place the
// longer begin text wins, then the earlier pair), or -1. Sets FoundAt of every pair.
// Letter case is ignored; an empty begin text never matches; "<?php" matches only
// where PHP takes it as its open tag.
int FindFirstOpenDelimiter(std::string_view text, TPHPDelimitersList& pairs);

// Position of pair `index`'s end text in `text` (which starts with its begin text)
// ignoring case, or -1 (also for an empty end text). Past the begin text the end
// text is looked for in the code as PHP reads it: strings, heredoc, nowdoc and
// /* */ comments hide it.
int FindEndDelimiter(std::string_view text, const TPHPDelimitersList& pairs, int index);

// The built-in pairs, those PHP opens with in its default configuration: "<?php",
// the echo form "<?=" and, short_open_tag being on by default, "<?", all closed
// by "?>". The package's php.ini keeps short_open_tag on to match.
TPHPDelimitersList DefaultDelimiters();

// config.ini next to the encoder program.
std::string ConfigFileName();

// Reads the pairs of a config.ini, one per line. Lines end with CR LF, CR or LF; a
// line without the separator (an empty one included) gives a pair with an empty
// begin text, which never opens a block, and the line without its first 18
// characters as end text. Raises plat::EFilerError when the file cannot be read,
// a missing one included.
TPHPDelimitersList LoadDelimiters(const std::string& path);

// Writes one line per pair, each ended by CR LF, replacing the file.
void SaveDelimiters(const std::string& path, const TPHPDelimitersList& pairs);

}  // namespace encoder
