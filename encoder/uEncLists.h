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
// Letter case is ignored; an empty begin text never matches.
int FindFirstOpenDelimiter(std::string_view text, TPHPDelimitersList& pairs);

// Position of pair `index`'s end text in `text` ignoring case, or -1 (also for an
// empty end text).
int FindEndDelimiter(std::string_view text, const TPHPDelimitersList& pairs, int index);

// The pairs written to a new config.ini: the full and the short PHP open tag.
TPHPDelimitersList DefaultDelimiters();

// config.ini next to the encoder program.
std::string ConfigFileName();

// Reads the pairs of a config.ini; when the file does not exist, it is first
// written with the default pairs. Lines end with CR LF, CR or LF; a line without
// the separator (an empty one included) holds no pair and is skipped. Raises
// plat::EFilerError when the file cannot be read or made.
TPHPDelimitersList LoadDelimiters(const std::string& path);

// Writes one line per pair, each ended by CR LF, replacing the file.
void SaveDelimiters(const std::string& path, const TPHPDelimitersList& pairs);

}  // namespace encoder
