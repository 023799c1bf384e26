#pragma once
// The compile run: mirrors a site's folder tree into a destination folder, copying
// the files that are not PHP sources and writing every source as an encoded script
// (or, for testing, as normalised plain PHP). No windows: the encoder window calls
// it and shows the outcome.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "encoder/uEncLists.h"

namespace encoder {

struct TCompileSettings {
    std::string SourceFolder;
    std::string DestFolder;
    // File masks of the PHP sources, split by the list rule with ";".
    std::string Masks = "*.php;*.php3;*.php4";
    bool CopyOtherFiles = true;
    // Write the normalised plain PHP instead of encoded scripts.
    bool NormalizeOnly = false;
    TPHPDelimitersList Delimiters;
    // Script key text the scripts are encoded with.
    std::string ScriptKey;
};

// Called with the encoding pass's position and its maximum (the number of listed
// sources): (0, n) before the first source, (i, n) after source i, and (0, n) when
// the run ends, also when it ends with an error.
using TCompileProgress = std::function<void(std::size_t position, std::size_t max)>;

// Receives the run's log: one line per source that was copied unencoded and one
// per entry of the tree that was skipped, each saying why.
using TCompileLog = std::function<void(const std::string& line)>;

enum class TCompileResult {
    Completed,
    CompletedWithSkips,  // written, but entries were skipped (named in the log)
    SourceMissing,   // the source folder does not exist; nothing written
    DestMissing,     // the destination folder does not exist; nothing written
    FoldersOverlap,  // the folders are the same or one is inside the other; nothing written
};

inline constexpr std::string_view SCompilationCompleted = "Compilation completed!";
inline constexpr std::string_view SSourceFolderMissing = "Source folder doesn't exists!";
inline constexpr std::string_view SDestFolderMissing = "Destination folder doesn't exists!";
inline constexpr std::string_view SFoldersOverlap =
    "Source and destination folders must not be the same or inside each other!";

// The message the window shows for a result; `skipped` counts the skipped entries.
std::string CompileResultText(TCompileResult result, std::size_t skipped = 0);

// Runs the compile. The whole source tree is mirrored (see ListSourceTree): every
// folder, hidden ones too, with its mode (setgid and sticky bits included; a
// folder that its owner may not write into gets its mode once its contents are
// written; the destination folder keeps its own); links to folders inside the
// tree as links; files with their permission bits. A source that cannot be read, a folder that cannot be
// made for a source or a file that cannot be written raises (plat::Exception with
// the error's text) and ends the run; files written before stay. An entry that
// cannot be copied (a failed copy, a link that leads nowhere, a fifo) is skipped,
// named in `log`, and counted in `skipped`; the result then says so. Each file's
// destination is the destination folder followed by the file's path relative to
// the source folder. A source whose effect encoding cannot keep (see
// ENotEncodable) is copied as it is, and a line about it goes to `log`.
TCompileResult Compile(const TCompileSettings& settings, const TCompileProgress& progress = {},
                       const TCompileLog& log = {}, std::size_t* skipped = nullptr);

// The log line for a source copied unencoded.
std::string NotEncodedText(const std::string& path, const std::string& reason);
// The log line for a skipped entry.
std::string SkippedText(const std::string& path, const std::string& reason);

}  // namespace encoder
