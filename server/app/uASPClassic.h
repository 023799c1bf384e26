#pragma once
// Control of the ASP Classic server: registers the component's library,
// makes its server object, hands it the settings, MIME types and virtual
// folders, starts it, adds the ten ZUVO_ script values to every request in its
// page event, and at the end stops it and unregisters the library.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/app/uWebSvrASP.h"

namespace zuvo {

// File name of the component's library in the program's folder.
inline constexpr const char* WebSvrLibraryName = "WebSvr.so";

class TASPClassic {
public:
    // `factory` makes the component's server object; the default is the
    // program's own (CreateWebSvrServer).
    explicit TASPClassic(TServerFactory factory = {});
    ~TASPClassic();
    TASPClassic(const TASPClassic&) = delete;
    TASPClassic& operator=(const TASPClassic&) = delete;

    std::int32_t Port = 0;
    std::int16_t LogLevel = 0;
    std::string LogPath;          // macros expanded
    std::string DefaultDocument;
    std::string DocumentRoot;     // no trailing separator
    std::string AppPath;          // the program's folder with its trailing separator
    std::vector<std::string> MimeTypeList;        // ext=type lines of mimetypes.ini
    std::vector<std::string> VirtualPathList;     // name=folder entries, macros not expanded
    std::vector<std::string> ServerVariableList;  // the ten NAME=value script values
    std::unique_ptr<IServer> Server;              // made by Start

    // Registers, makes, sets up and starts the component. A start that fails
    // shows "Can not start the ASP Classic Server" with the component's error;
    // an error of the component (it cannot be made, a call fails) raises.
    void Start();
    // Stops the component when it was made, then unregisters its library.
    void Stop();
    // The page event: the server variables go into the request's ServerVariables.
    void PageRequested(IServer& sender, IWebSvrRequest& requestObject, IWebSvrResponse& responseObject);

private:
    TServerFactory factory_;
};

}  // namespace zuvo
