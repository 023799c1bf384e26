/*
 * Answers each folder look-up from the folder provider in force, and expands %NAME% environment
 * references in a text by copying it piece by piece.
 */
#include "server/config/uWinDirs.h"

#include <cstdlib>

#include "platform/Folders.h"
#include "platform/StrUtils.h"

namespace zuvo {

std::string GetWindowsDir() { return plat::Folders()->WindowsDir(); }

std::string GetSystemDir() { return plat::Folders()->SystemDir(); }

std::string GetProgramFilesDir() { return plat::Folders()->ProgramFilesDir(); }

std::string GetTempDir() { return plat::Folders()->TempDir(); }

std::string GetUserTempDir() { return plat::IncludeTrailingPathDelimiter(plat::Folders()->TempDir()); }

std::string ExpandEnvironment(std::string_view text) {
    constexpr size_t BufferSize = 1024;  // characters, the terminating zero included
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find('%', i);
        // With no further '%', the rest of the text is copied as it stands.
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        size_t close = text.find('%', open + 1);
        // A lone '%' with no closing partner is copied along with everything after it.
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        std::string name(text.substr(open + 1, close - open - 1));
        // An empty name, as in "%%", is never looked up and stays as written. For example,
        // "%HOME%/x" with HOME=/h gives "/h/x".
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value)
            out.append(value);
        else
            out.append(text.substr(open, close - open + 1));
        i = close + 1;
    }
    // The limit is checked on the expanded text before trimming; at 1024 characters or more, the
    // original input comes back untrimmed.
    if (out.size() >= BufferSize) return std::string(text);
    return plat::Trim(out);
}

}  // namespace zuvo
