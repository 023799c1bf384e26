#pragma once
// External programs, COM registration and the ASP.NET server program: the
// start-up steps that run the ShellExec<n> programs, register the COM
// libraries of [Main] ActiveX and start zuvodotnet.exe, and the shutdown steps
// that stop zuvodotnet.exe and unregister the libraries.
//
// zuvodotnet.exe runs directly when it is an executable file; otherwise it is
// handed to the .NET runtime found on PATH ("mono", else "dotnet") as its
// first argument. Its arguments go as separate words (no command-line text is
// built and split again): the document folder, the port, "/", the default
// document list as written and the start token.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/app/uServices.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

// Window mode of a ShellExec<n> item's ShowModal text, compared with regard
// to case: "HIDE", "MAXIMIZE", "MINIMIZE"; anything else shows normally.
TShowCmd WindowModeOf(std::string_view showModal);

// The text that zuvodotnet.exe shares with us to check its start token (a
// build-time setting).
std::string_view DotNetTokenText();

// The start token for the local time `now`: 32 lower-case hexadecimal
// characters, the MD5 digest of the date and hour ("yyyymmddhh") followed by
// `sharedText`. Valid for that hour only; never logged.
std::string DotNetStartToken(const std::tm& now, std::string_view sharedText = DotNetTokenText());

struct TDotNetCommand {
    std::string Program;            // the file started
    std::vector<std::string> Args;  // arguments after the program's own name
};

// The start of zuvodotnet.exe in `programDir` (no trailing separator).
TDotNetCommand DotNetCommand(const std::string& programDir, int port, const std::string& defaultDocuments,
                             const std::string& token);

// The module: RunShellExecs, StartDotNet/StopDotNet, RegisterActiveX/UnregisterActiveX.
std::unique_ptr<SideServiceSteps> MakeExternalProgramsService();

}  // namespace zuvo
