/*
 * Wraps a TASPClassic controller as a side service. StartASPClassic copies into the controller the
 * form's settings, the lines of the program folder's mimetypes.ini and the form's script values,
 * then starts it. StopASPClassic stops it.
 */
#include "server/app/uASPClassicService.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/StrUtils.h"
#include "server/app/uASPClassic.h"
#include "server/app/uMain.h"
#include "server/config/uZuvoUtily.h"

namespace zuvo {

namespace {

class TASPClassicService : public SideServiceSteps {
public:
    explicit TASPClassicService(TServerFactory factory) : asp_(std::move(factory)) {}

    void StartASPClassic(TfrmZuvo& f) override {
        const THTTPIni& s = f.Settings;
        asp_.Port = s.ASPClassicPort;
        asp_.DefaultDocument = s.ASPClassicDefaultDocument;
        asp_.DocumentRoot = f.ProgramDir + "/www";
        // The trailing separator is needed because TASPClassic appends WebSvrLibraryName straight
        // to AppPath.
        asp_.AppPath = plat::IncludeTrailingPathDelimiter(f.ProgramDir);
        asp_.LogLevel = static_cast<std::int16_t>(s.ASPClassicLogLevel);
        asp_.LogPath = ExpandPathMacros(s.ASPClassicLogPath);
        // A missing or unreadable file leaves the list as it is, silently.
        std::vector<std::string> mime;
        if (ReadTextLines(f.ProgramDir + "/mimetypes.ini", mime)) asp_.MimeTypeList = std::move(mime);
        asp_.VirtualPathList = s.ASPClassicVirtualPaths;
        asp_.ServerVariableList = f.ScriptValues();
        asp_.Start();
    }

    void StopASPClassic(TfrmZuvo&) override { asp_.Stop(); }

private:
    TASPClassic asp_;
};

}  // namespace

// The whole file is read before `lines` is cleared, so a failed read leaves the caller's vector as
// it was. Each CR, LF or CR LF ends a line: "a\r\nb\rc\n" gives a, b and c. A final break adds no
// empty last line, but "a\n\nb" keeps its empty middle line.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    lines.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
    }
    return true;
}

std::unique_ptr<SideServiceSteps> MakeASPClassicService(TServerFactory factory) {
    // An empty `factory` is passed on as it is, and TASPClassic's constructor then falls back to
    // CreateWebSvrServer.
    return std::make_unique<TASPClassicService>(std::move(factory));
}

}  // namespace zuvo
