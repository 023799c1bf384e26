/*
 * Runs the external programs from the settings at start-up, starts and stops the dotNet web server
 * process, and registers the ActiveX entries, as steps of one side-service module. RunShellExecs
 * starts the programs of ShellExecList in order, optionally waiting for each, and stops early once
 * a close is pending. StartDotNet fills the form's DotNetProcess, which StopDotNet terminates and
 * empties again, so the stop needs the start to have run first to have anything to end.
 * RegisterActiveX keeps its split list on the form. The free functions build what StartDotNet
 * spawns: the command line and its hourly token.
 */
#include "server/app/uExternalPrograms.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"
#include "server/app/uActiveXUtil.h"
#include "server/app/uMain.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uMD5.h"

#ifndef ZUVO_DOTNET_TOKEN_TEXT
// A build may define this macro to replace the shared text that DotNetStartToken mixes into the
// hash.
#define ZUVO_DOTNET_TOKEN_TEXT "ZuvoPro dotNet WebServer"
#endif

namespace zuvo {

namespace {

// Passed as the address of log lines that come from the program itself rather than from a client.
constexpr const char* kInternal = "0.0.0.0";
constexpr const char* kDotNetName = "dotNet WebServer";

// Only a regular file with at least one execute bit counts; a status error, such as a missing
// file, gives false.
bool IsExecutableFile(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    return (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
           fs::perms::none;
}

std::tm LocalNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

class TExternalProgramsService : public SideServiceSteps {
public:
    void RunShellExecs(TfrmZuvo& f) override;
    void StartDotNet(TfrmZuvo& f) override;
    void StopDotNet(TfrmZuvo& f) override;
    void RegisterActiveX(TfrmZuvo& f) override;
    void UnregisterActiveX(TfrmZuvo&, const std::string& entry) override { zuvo::UnregisterActiveX(entry); }
};

// A close requested during a wait ends the loop; programs already started are left running.
void TExternalProgramsService::RunShellExecs(TfrmZuvo& f) {
    const TShellExecList& list = f.Settings.ShellExecList;
    // The environment is built once for all items, and not at all when the list is empty.
    const std::vector<std::string> environment = list.Count() > 0 ? f.ProgramEnvironment() : std::vector<std::string>();
    for (int i = 0; i < list.Count(); ++i) {
        if (f.ClosePending()) return;  // asked to close meanwhile (an error box runs events too)
        const TShellExec& item = list.Items(i);
        const std::string program = ExpandPath(item.Path);
        const TShowCmd mode = WindowModeOf(item.ShowModal);
        f.Log(2, kInternal, plat::Format("Executing external software: %s %s", {program, item.Params}));
        // A program to wait for runs in DefaultDir as well, or in its own
        // folder when none is given.
        const std::string dir = item.ExecAndWait && plat::Trim(item.DefaultDir).empty()
                                    ? plat::ExtractFilePath(plat::ToNativePath(program))
                                    : item.DefaultDir;
        TShellExecResult r = ShellExecuteProcess(program, item.Params, dir, mode, environment);
        if (!r.Started()) {
            f.Log(2, kInternal,
                  plat::Format("Error strating the external software: %s", {ShellExecuteErrorText(r.Code)}));
            ShowShellExecuteError(
                r.Code, plat::Format("WARNING! An arror occurred strating the external software: %s.", {program}));
        } else if (item.ExecAndWait && r.Process.Valid()) {
            // The wait leaves the GUI thread free: a close request ends it, and
            // the program, like one started without wait, keeps running.
            plat::Process& p = r.Process;
            // A false result means the wait ended on a close request before the program exited, so
            // no later item is started.
            if (!f.WaitDuringStartUp([&p] { return !p.Running(); }, p.PidFd())) {
                f.Log(1, kInternal,
                      plat::Format("Shutting down while the external software still runs: %s", {program}));
                return;
            }
        }
        // The program is not tracked: dropping the handle leaves it running.
        if (item.Wait > 0 && !f.WaitDuringStartUp([] { return false; }, -1, std::chrono::milliseconds(item.Wait)))
            return;
    }
}

// Without an installed runtime, only the install URL is opened in a browser and DotNetProcess is
// left as it was.
void TExternalProgramsService::StartDotNet(TfrmZuvo& f) {
    const THTTPIni& s = f.Settings;
    if (!IsDotNetInstalled()) {
        const std::string url = ExpandPathMacros(s.dotNetWebServerInstallURL);
        TShellExecResult r = ShellExecuteProcess(url, "", "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An error occurred starting the default browser with url " + url + ".");
        return;
    }
    const std::string program = f.ProgramDir + "/zuvodotnet.exe";
    TDotNetCommand cmd =
        DotNetCommand(f.ProgramDir, s.dotNetWebServerPort, s.dotNetWebServerDefaultDocuments, DotNetStartToken(LocalNow()));
    // The parameters carry the token: they are not logged.
    f.Log(1, kInternal, plat::Format("Starting %s: %s %s", {kDotNetName, program, ""}));
    // A new session and a hidden window; argv[0] repeats the program, as the spawned process
    // expects its own name first.
    plat::SpawnRequest req;
    req.program = cmd.Program;
    req.argv.push_back(cmd.Program);
    req.argv.insert(req.argv.end(), cmd.Args.begin(), cmd.Args.end());
    req.workDir = f.ProgramDir;
    req.group = plat::ProcessGroup::NewSession;
    req.hidden = true;
    plat::Process process;
    // On failure DotNetProcess is emptied, so a later StopDotNet logs its line and terminates
    // nothing.
    if (int err = plat::TrySpawn(req, process); err != 0) {
        const int code = plat::StartErrorCode(err);
        f.DotNetProcess = plat::Process();
        f.Log(1, kInternal, plat::Format("Error starting %s: %s", {kDotNetName, ShellExecuteErrorText(code)}));
        ShowShellExecuteError(code, "WARNING! An error occurred starting dotNet WebServer.");
        return;
    }
    f.DotNetProcess = std::move(process);
}

// Emptying the handle after Terminate makes a second call a no-op apart from its log line.
void TExternalProgramsService::StopDotNet(TfrmZuvo& f) {
    f.Log(2, kInternal, "Closing dotNet WebServer");
    if (!f.DotNetProcess.Valid()) return;
    f.DotNetProcess.Terminate();
    f.DotNetProcess = plat::Process();
}

void TExternalProgramsService::RegisterActiveX(TfrmZuvo& f) {
    // The form keeps the entries as written; only the registration call sees them with their
    // macros expanded.
    f.ActiveXList = plat::SplitBarList(f.Settings.MainActiveX);
    f.Log(1, kInternal, "Registring ActiveX components");
    for (const std::string& entry : f.ActiveXList) {
        f.Log(2, kInternal, plat::Format("Registring ActiveX component: %s", {entry}));
        zuvo::RegisterActiveX(ExpandPathMacros(entry));
    }
}

}  // namespace

// The match is exact and case-sensitive: "hide", an empty text or any other value gives
// ShowNormal.
TShowCmd WindowModeOf(std::string_view showModal) {
    if (showModal == "HIDE") return TShowCmd::Hide;
    if (showModal == "MAXIMIZE") return TShowCmd::Maximize;
    if (showModal == "MINIMIZE") return TShowCmd::Minimize;
    return TShowCmd::ShowNormal;
}

std::string_view DotNetTokenText() { return ZUVO_DOTNET_TOKEN_TEXT; }

// The stamp has ten digits, four for the year and two each for month, day and hour, so any two
// calls within the same local hour give the same MD5 token.
std::string DotNetStartToken(const std::tm& now, std::string_view sharedText) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                  now.tm_hour);
    return MD5Hex(std::string(stamp) + std::string(sharedText));
}

// Arguments in order: the assembly when a runtime runs it, the www folder, the port, "/", the
// default documents and the token.
TDotNetCommand DotNetCommand(const std::string& programDir, int port, const std::string& defaultDocuments,
                             const std::string& token) {
    const std::string program = programDir + "/zuvodotnet.exe";
    TDotNetCommand cmd;
    cmd.Program = program;
    // An assembly without the executable bit runs through the installed runtime;
    // a missing file is started as it is, so that its start error names the file.
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing; it just gives false, and the
    // file is started as it is.
    if (std::filesystem::is_regular_file(program, ec) && !IsExecutableFile(program)) {
        // mono is tried before dotnet; when neither is on the path the file itself stays the
        // program.
        std::string runtime = plat::FindOnPath("mono");
        if (runtime.empty()) runtime = plat::FindOnPath("dotnet");
        if (!runtime.empty()) {
            cmd.Program = runtime;
            cmd.Args.push_back(program);
        }
    }
    cmd.Args.push_back(programDir + "/www");
    cmd.Args.push_back(std::to_string(port));
    cmd.Args.push_back("/");
    cmd.Args.push_back(defaultDocuments);
    cmd.Args.push_back(token);
    return cmd;
}

// Each call gives a new, stateless module; all its state lives on the form.
std::unique_ptr<SideServiceSteps> MakeExternalProgramsService() {
    return std::make_unique<TExternalProgramsService>();
}

}  // namespace zuvo
