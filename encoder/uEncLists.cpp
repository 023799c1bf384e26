/*
 * Finds, loads and saves PHP delimiter pairs. FindFirstOpenDelimiter picks the pair whose begin
 * text comes first in a lower-cased copy of the text, recording each pair's FoundAt as it goes.
 * FindEndDelimiter then takes that pair's index and the text that starts at its begin text.
 * LoadDelimiters and SaveDelimiters keep the pairs as lines split by SDelimiterSeparator, so a
 * list whose texts hold no line break or separator reads back as it was saved.
 */
#include "encoder/uEncLists.h"

#include <algorithm>

#include "encoder/uPHPScanner.h"
#include "encoder/uUtily.h"
#include "platform/Folders.h"
#include "platform/StrUtils.h"

namespace encoder {

int FindFirstOpenDelimiter(std::string_view text, TPHPDelimitersList& pairs) {
    const std::string lower = plat::LowerCase(text);
    int result = -1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        auto& pair = pairs[i];
        const size_t at = FindOpenText(lower, plat::LowerCase(pair.BeginDelimiter), 0);
        // The position is stored for every pair, found or not, before any comparison, so after the
        // call each FoundAt describes this text.
        pair.FoundAt = at == std::string::npos ? -1 : static_cast<int>(at);
        if (pair.FoundAt == -1) continue;
        if (result == -1) {
            result = static_cast<int>(i);
            continue;
        }
        const auto& best = pairs[static_cast<size_t>(result)];
        // The strict comparisons keep the earlier pair on a full tie. For example, "<?php" and
        // "<?" both found at 0 give the longer "<?php", whatever their order in the list.
        if (pair.FoundAt < best.FoundAt ||
            (pair.FoundAt == best.FoundAt && pair.BeginDelimiter.size() > best.BeginDelimiter.size())) {
            result = static_cast<int>(i);
        }
    }
    return result;
}

int FindEndDelimiter(std::string_view text, const TPHPDelimitersList& pairs, int index) {
    const auto& pair = pairs.at(static_cast<size_t>(index));
    const std::string end = plat::LowerCase(pair.EndDelimiter);
    if (end.empty()) return -1;
    const std::string lower = plat::LowerCase(text);
    // The text starts with the begin text; an end text overlapping it ends the
    // block there, any later one is looked for in the code as PHP reads it.
    const std::string begin = plat::LowerCase(pair.BeginDelimiter);
    // from skips the begin text only when the text really starts with it, case ignored; otherwise
    // FindBlockEnd scans from 0.
    const size_t from = lower.compare(0, begin.size(), begin) == 0 ? begin.size() : 0;
    size_t at = lower.find(end);
    // For example, with begin "<?" and end "?>", the text "<?>x" has "?>" at 1, before from 2, so
    // 1 is returned. An end at or past from is located by FindBlockEnd instead.
    if (at == std::string::npos || at >= from) at = FindBlockEnd(text, lower, from, end).At;
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

TPHPDelimitersList DefaultDelimiters() {
    return {{"<?php", "?>"}, {"<?=", "?>"}, {"<?", "?>"}};
}

std::string ConfigFileName() {
    return plat::Folders()->ProgramDir() + "/config.ini";
}

TPHPDelimitersList LoadDelimiters(const std::string& path) {
    const std::string text = FileToString(path);
    TPHPDelimitersList pairs;
    size_t i = 0;
    while (i < text.size()) {
        size_t eol = text.find_first_of("\r\n", i);
        if (eol == std::string::npos) eol = text.size();
        const std::string_view line = std::string_view(text).substr(i, eol - i);
        const size_t sep = line.find(SDelimiterSeparator);
        if (sep != std::string_view::npos) {
            pairs.push_back({std::string(line.substr(0, sep)),
                             std::string(line.substr(sep + SDelimiterSeparator.size()))});
        } else {
            // Read as if the separator stood at the line's start: the begin text is
            // empty (it never opens a block), the end text what follows.
            pairs.push_back({"", std::string(line.substr(std::min(line.size(), SDelimiterSeparator.size() - 1)))});
        }
        i = eol;
        // A CR LF pair counts as one break, and a lone CR or LF as one. A final break adds no
        // empty pair because the loop stops at the end of the text, but "a\n\nb" gives an
        // empty-begin pair for the blank middle line.
        if (i < text.size()) i += text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    }
    return pairs;
}

void SaveDelimiters(const std::string& path, const TPHPDelimitersList& pairs) {
    std::string text;
    for (const auto& pair : pairs) {
        // A pair with an empty begin text is written as the separator followed by its end text,
        // which LoadDelimiters reads back as the same pair.
        text += pair.BeginDelimiter;
        text += SDelimiterSeparator;
        text += pair.EndDelimiter;
        text += "\r\n";
    }
    StringToFile(path, text);
}

}  // namespace encoder
