#include "server/app/uASPClassic.h"

#include "platform/MessageBox.h"
#include "platform/StrUtils.h"
#include "server/app/uActiveXUtil.h"
#include "server/config/uZuvoUtily.h"

namespace zuvo {

namespace {

// Name and value of a name=value line; false when the line has no name.
bool SplitPair(const std::string& line, std::string& name, std::string& value) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    name = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

// The value of the first line named `name` (names compared without regard to case).
std::string FirstValueOf(const std::vector<std::string>& lines, const std::string& name) {
    std::string n, v;
    for (const std::string& line : lines)
        if (SplitPair(line, n, v) && plat::SameText(n, name)) return v;
    return {};
}

}  // namespace

TASPClassic::TASPClassic(TServerFactory factory)
    : factory_(factory ? std::move(factory) : TServerFactory(CreateWebSvrServer)) {}

TASPClassic::~TASPClassic() = default;

void TASPClassic::Start() {
    RegisterActiveX(AppPath + WebSvrLibraryName);
    Server = factory_();
    IServer& s = *Server;
    s.SetDefaultDirectory(DocumentRoot);
    s.SetPort(Port);
    s.SetDefaultDocument(DefaultDocument);
    s.SetProcessDefaultFiles(false);
    s.SetLogPath(LogPath);
    s.SetLogLevel(LogLevel);
    s.OnPageRequested = [this](IServer& sender, IWebSvrRequest& request, IWebSvrResponse& response) {
        PageRequested(sender, request, response);
    };
    std::string name, value;
    // A line without a name (a blank line, say) gives no MIME type.
    for (const std::string& line : MimeTypeList)
        if (SplitPair(line, name, value)) s.MIMETypes().Add("." + name, FirstValueOf(MimeTypeList, name));
    for (const std::string& entry : VirtualPathList)
        if (SplitPair(entry, name, value)) s.VirtualDirs().Add(name, ExpandPathMacros(value));
    if (!s.StartServer()) {
        // The box of a failed program start, with no start-error text.
        plat::ShowMessageBox("Can not start the ASP Classic Server\r\nWINSOCK reports " + s.LastError(), "Error",
                             plat::MessageKind::Error);
    }
}

void TASPClassic::Stop() {
    if (Server) Server->StopServer();
    UnregisterActiveX(AppPath + WebSvrLibraryName);
}

void TASPClassic::PageRequested(IServer&, IWebSvrRequest& requestObject, IWebSvrResponse&) {
    std::string name, value;
    for (const std::string& pair : ServerVariableList)
        if (SplitPair(pair, name, value)) requestObject.ServerVariables().Add(name, value);
}

}  // namespace zuvo
