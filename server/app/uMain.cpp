#include "server/app/uMain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/ChildRun.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/MessageBox.h"
#include "platform/StopWatchdog.h"
#include "platform/StrUtils.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/Timer.h"
#include "server/app/uDatabases.h"
#include "server/app/uLogFolder.h"
#include "server/config/uWinDirs.h"
#include "server/config/uZuvoUtily.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idCGIRunner.h"
#include "server/http/idISAPIRunner.h"
#include "server/util/uHTTPLogFile.h"
#include "server/util/uVersionInfo.h"
#include "server/util/uZuvoFiles.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

namespace {
constexpr const char* kInternal = "0.0.0.0";
constexpr const char* kServerAdmin = "webmaster@localhost";
// The names of the script values, in their order.
constexpr std::string_view kScriptValueNames[] = {
    "ZUVO_TEMP",
    "ZUVO_PROGRAMFILES",
    "ZUVO_WINDOWS",
    "ZUVO_SYSTEM",
    "ZUVO_ZUVOPATH",
    "ZUVO_ZUVOPROJECTFOLDER",
    "ZUVO_FIREBIRD_BASEDIR",
    "ZUVO_SQLITE_BASEDIR",
    "ZUVO_MSACCESS_BASEDIR",
    "ZUVO_DOCUMENTROOT",
};
// What a shutdown may take beyond its own bounded waits.
constexpr std::chrono::milliseconds kStopMargin{30000};
// The mail service's close: its last pass (3 s), up to 15 s more for the reply
// to a message already past its end of data, and the QUIT (5 s).
constexpr std::chrono::milliseconds kMailStopAllowance{23000};
// Longest wait for the log's lock once the shutdown is overdue: the thread
// holding it may be held for good.
constexpr std::chrono::milliseconds kOverdueLogWait{2000};

// A level-1 line of the server's own written once the shutdown is overdue.
void OverdueLine(const std::shared_ptr<THTTPLogFile>& log, int logLevel, const std::string& text) {
    if (!log || (logLevel != 1 && logLevel != 2)) return;
    try {
        log->AddLineWithin(kOverdueLogWait, "%s %s", {kInternal, text});
    } catch (const std::exception&) {
    }
}

// The last of an overdue shutdown, whatever the other threads are doing: the
// CGI programs still running are killed and the threads left are named.
void EndOverdueStop(const std::shared_ptr<THTTPLogFile>& log, int logLevel) {
    const int killed = plat::KillRunningChildGroups();
    if (killed > 0) OverdueLine(log, logLevel, plat::Format("Killed %d CGI programs still running", {killed}));
    std::string threads;
    for (const std::string& t : plat::OtherThreads()) threads += (threads.empty() ? "" : ", ") + t;
    OverdueLine(log, logLevel, "Threads not joined: " + (threads.empty() ? std::string("none") : threads));
}

int Seconds(std::chrono::milliseconds ms) { return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(ms).count()); }
}  // namespace

TfrmZuvo::TfrmZuvo(std::string settingsPath, std::unique_ptr<DatabaseSteps> db,
                   std::unique_ptr<SideServiceSteps> side)
    : SettingsPath(std::move(settingsPath)),
      Databases(db ? std::move(db) : std::make_unique<DatabaseSteps>()),
      SideServices(side ? std::move(side) : std::make_unique<SideServiceSteps>()) {
    // The components with their resource settings.
    HTTPServer = std::make_unique<TIdHTTPServer>();
    HTTPServer->Bindings = {plat::TcpBinding{"127.0.0.1", 8080}};
    HTTPServer->ServerSoftware = "ZuvoPro";
    HTTPServer->SetSessionState(true);
    HTTPServer->SessionTimeOut = 5000;
    // Connections stay open when the client asks for it; [WebServer] Disconnect
    // makes the dispatch close them after each answer.
    HTTPServer->KeepAlive = true;
    // Requests follow the Host rules of HTTP/1.1 (400 otherwise).
    HTTPServer->RequireHost = true;
    CGIRunner = std::make_unique<TidCGIRunner>();
    CGIRunner->SetServer(HTTPServer.get());
    CGIRunner->TimeOut = 10000;
    CGIRunner->TimeOutMsg = "<html><body><h1><center>Process is terminated.</body></html>\r\n";
    CGIRunner->ErrorMsg = "<html><body><h1><center>Internal Server Error</body></html>\r\n";
    CGIRunner->ServerAdmin = kServerAdmin;
    ISAPIRunner = std::make_unique<TidISAPIRunner>();
    ISAPIRunner->SetServer(HTTPServer.get());
    ISAPIRunner->ServerAdmin = kServerAdmin;
    ShutdownTimer = std::make_unique<plat::gui::Timer>();
    ShutdownTimer->SetInterval(2000);
    ShutdownTimer->SetOnTimer([this] {
        // The idle time counts from the end of the last request; the delayed
        // close of the shutdown URL does not wait for requests.
        if (!closeScheduled_ && runningRequests_ > 0) return;
        // The shutdown URL is someone's request; idleness is nobody's.
        Close(closeScheduled_ ? CloseCause::Person : CloseCause::Unattended);
    });
    SMTPTimer = std::make_unique<plat::gui::Timer>();
}

TfrmZuvo::~TfrmZuvo() {
    if (stopWatchdog_ && stopWatchdog_->Armed()) {
        // From here on the watchdog uses nothing of the form's. An overdue
        // stop already running does: then this waits for the process's end.
        stopWatchdog_->SetAction([log = LogFile, level = Settings.WebServerLogLevel, bound = stopBound_] {
            OverdueLine(log, level,
                        plat::Format("Shutdown has not ended within %d s (still ending the program): ending now",
                                     {Seconds(bound)}));
            EndOverdueStop(log, level);
        });
    }
    *alive_ = false;
    deviceMonitor_.Stop();
    // The database steps may still watch their servers from threads of their own.
    Databases.reset();
    // Nothing shared goes before every thread that may use it has stopped.
    try {
        HTTPServer->SetActive(false);
    } catch (...) {
    }
    try {
        SideServices->StopSMTP(*this);
    } catch (...) {
    }
    try {
        SideServices->StopCron(*this);
    } catch (...) {
    }
    if (boxListener_ >= 0) plat::RemoveMessageBoxListener(boxListener_);
    dispatcher_.reset();
    ISAPIRunner.reset();
    CGIRunner.reset();
    HTTPServer.reset();
    CGIErrorLog.reset();
    LogFile.reset();
}

void TfrmZuvo::FormCreate() {
    ProgramDir = plat::Folders()->ProgramDir();
    // 1. The program's dlls folder goes in front of the search path.
    SetEnvVar("PATH", ProgramDir + "/dlls:" + GetEnvVar("PATH"));
    // 2. Server text with the program's version.
    HTTPServer->ServerSoftware = "ZuvoPro " + TVersionInfo(plat::ProgramFile()).FileVersion;
    // 3. The form's own settings model.
    Settings.LoadFromFile(SettingsPath);
    // 4. Project id of the path macros and the program folder.
    SetCurrentProjectID(Settings.MainProjectID);
    Settings.SetAppPath(ProgramDir);
    // The form takes device notices from its creation on, so the removal of the
    // program's medium closes it even after a start-up that ended early.
    WatchProgramMedium();
    // 5. The log (box texts are copied to it: headless, nobody sees the box).
    LogFile = std::make_unique<THTTPLogFile>();
    boxListener_ = plat::AddMessageBoxListener(
        [this](const std::string& text, const std::string&, plat::MessageKind) { Log(1, kInternal, text); });
    // 6. Document root.
    DocumentRoot = ProgramDir + "/www";
    // 7. Log file.
    LogFile->FileName = ExpandPathMacros(Settings.WebServerLogPath);
    if (Settings.WebServerLogLevel > 0) OpenLogFile();
    for (const auto& [level, text] : earlyLines_) Log(level, kInternal, text);
    earlyLines_.clear();
    // 8.
    StartServices();
}

void TfrmZuvo::OpenLogFile() {
    // A log that cannot be written (a read-only medium, another user's
    // package) never keeps the site from starting.
    auto tryOpen = [this] {
        try {
            LogFile->OpenLog();
            return std::string();
        } catch (const plat::Exception&) {
            const std::string why = LogFile->LastOpenError();
            return why.empty() ? std::string("it cannot be opened") : why;
        }
    };
    const std::string wanted = LogFile->FileName;
    const std::string why = tryOpen();
    if (why.empty()) return;
    std::string text;
    if (const std::string folder = PrivateLogFolder(); !folder.empty()) {
        std::string name = plat::ExtractFileName(plat::ToNativePath(wanted));
        LogFile->FileName = folder + "/" + (name.empty() ? std::string("zuvo.log") : name);
        const std::string whyThere = tryOpen();
        if (whyThere.empty()) {
            text = plat::Format("The log cannot be written to %s (%s): it is written to %s",
                                {wanted, why, LogFile->FileName});
            std::fprintf(stderr, "%s\n", text.c_str());
            Log(1, kInternal, text);
            return;
        }
        text = plat::Format("The log cannot be written to %s (%s) nor to %s (%s): Zuvo runs without a log",
                            {wanted, why, LogFile->FileName, whyThere});
    } else {
        text = plat::Format("The log cannot be written to %s (%s), and there is no private temporary folder to "
                            "write it to: Zuvo runs without a log",
                            {wanted, why});
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    LogFile.reset();
}

bool TfrmZuvo::LogEnabled(int level) const {
    int l = Settings.WebServerLogLevel;
    return (l == 1 && level == 1) || l == 2;
}

void TfrmZuvo::Log(int level, const std::string& address, const std::string& text) {
    if (!LogEnabled(level) || !LogFile) return;
    try {
        if (stopOverdue_)
            LogFile->AddLineWithin(kOverdueLogWait, "%s %s", {address, text});
        else
            LogFile->AddLine("%s %s", {address, text});
    } catch (const std::exception&) {
        // A log that cannot be written never stops a request or a step.
    }
}

void TfrmZuvo::LogOnOpen(int level, const std::string& text) {
    if (LogFile)
        Log(level, kInternal, text);
    else
        earlyLines_.emplace_back(level, text);
}

void TfrmZuvo::ErrorBox(const std::string& text) { plat::ShowMessageBox(text, "ZuvoPro", plat::MessageKind::Error); }

std::vector<std::string> TfrmZuvo::ScriptValues() const {
    auto folder = [](const std::string& f) { return f.empty() ? f : plat::ExcludeTrailingPathDelimiter(f); };
    const std::string values[std::size(kScriptValueNames)] = {
        folder(GetTempDir()),
        folder(GetProgramFilesDir()),
        folder(GetWindowsDir()),
        folder(GetSystemDir()),
        ProgramDir,
        ExpandPath("##ZUVOPROJECTFOLDER##"),
        folder(FirebirdDataFolder),
        folder(SQLiteDataFolder),
        folder(MsAccessDataFolder),
        DocumentRoot,
    };
    TEnvList list;
    for (size_t i = 0; i < std::size(kScriptValueNames); ++i) list.SetValue(kScriptValueNames[i], values[i]);
    return list.Lines();
}

std::vector<std::string> TfrmZuvo::ProgramEnvironment() const {
    // A variable of those names that we inherited goes: a value that is empty
    // here is missing for the program, as it is for scripts.
    std::vector<std::string> env;
    for (std::string& entry : plat::CurrentEnvironment()) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        if (std::find(std::begin(kScriptValueNames), std::end(kScriptValueNames), name) == std::end(kScriptValueNames))
            env.push_back(std::move(entry));
    }
    for (std::string& value : ScriptValues()) env.push_back(std::move(value));
    return env;
}

void TfrmZuvo::StartServices() {
    // A close request that comes while a step waits is carried out once the
    // sequence has returned, whichever way it returns.
    startingUp_ = true;
    struct EndOfStartUp {
        TfrmZuvo& f;
        ~EndOfStartUp() {
            f.startingUp_ = false;
            if (f.closePending_) f.PostToForm([&form = f] { form.Close(form.pendingCause_); });
        }
    } endOfStartUp{*this};
    const THTTPIni& s = Settings;
    // Phase A: steps 1 to 14.
    if (s.MySQLCopyDataToHardDisk) Databases->CopyMySQLData(*this);
    if (s.MySQLStart) Databases->StartMySQL(*this);
    if (s.FirebirdStart) Databases->CopyFirebirdData(*this);
    if (s.FirebirdStart && !s.FirebirdUseEmbedded) Databases->StartFirebird(*this);
    if (s.SQLiteCopyDataToHardDisk) Databases->CopySQLiteData(*this);
    if (s.MsAccessCopyDataToHardDisk) Databases->CopyMsAccessData(*this);
    if (s.PostgreSQLStart) {
        Databases->CopyPostgreSQLData(*this);
        Databases->StartPostgreSQL(*this);
    }
    if (s.CronEnableCron) {
        Log(1, kInternal, plat::Format("Starting %s", {"CronJobs thread."}));
        SideServices->StartCron(*this);
    }
    if (s.dotNetWebServerStart) SideServices->StartDotNet(*this);
    if (s.ASPClassicStart) {
        Log(1, kInternal, plat::Format("Starting %s", {"ASP Classic server"}));
        SideServices->StartASPClassic(*this);
    }
    SideServices->RegisterActiveX(*this);
    DefaultDocuments = plat::SplitBarList(s.WebServerDefaultDocuments);
    SideServices->SetUpTray(*this);
    // Phase B: step 15.
    Log(1, kInternal, "Creating directories");
    CreateDirectories();
    // Phase C: steps 16 and 17.
    HTTPBinding();
    SideServices->BindSMTP(*this);
    // Phase D: steps 18 to 22; step 23 runs whatever happens in them.
    auto step23 = [this] { ServicesRunning = Settings.WebServerStart ? HTTPServer->Active() : true; };
    try {
        SetUpRunners();
        if (s.WebServerStart) StartHTTP();
        if (s.SMTPStart) SideServices->StartSMTP(*this);
        Log(1, kInternal, "Executing external softwares");
        SideServices->RunShellExecs(*this);
        if (startUrlOpen_ && !closePending_ && (!s.dotNetWebServerStart || IsDotNetInstalled())) OpenStartPage();
    } catch (...) {
        step23();
        throw;
    }
    step23();
}

void TfrmZuvo::WatchProgramMedium() {
    if (!Settings.MainShutDownOnEject) return;
    ProgramDevice = plat::BlockDeviceOf(plat::ProgramFile());
    // A lazily unmounted file system sends no device event: its mount leaving
    // the mount table counts as removal too.
    deviceMonitor_.WatchMountOf(ProgramDir);
    std::weak_ptr<bool> alive = alive_;
    deviceMonitor_.Start([this, alive](const plat::DeviceNotice& n) {
        plat::gui::PostToGui([this, alive, n] {
            if (auto a = alive.lock(); a && *a) WMDeviceChange(n);
        });
    });
}

void TfrmZuvo::CreateDirectories() {
    for (int i = 0; i < Settings.DirectoryList.Count(); ++i) {
        const THTTPDirectory& d = Settings.DirectoryList.Items(i);
        if (d.ClearOnStartUp) {
            Log(2, kInternal, plat::Format("Clearing directory: %s", {d.Path}));
            ClearDirectory(d.Path);
        }
        std::string expanded;
        try {
            Log(2, kInternal, plat::Format("Creating directory: %s", {d.Path}));
            expanded = ExpandPath(d.Path);
            // A relative path would depend on the current folder, which changes.
            if (expanded.empty() || plat::ToNativePath(expanded)[0] != '/')
                throw plat::EOSError(ENOENT, "not an absolute path");
            std::error_code ec;
            if (!std::filesystem::is_directory(expanded, ec)) {
                std::filesystem::create_directories(expanded, ec);
                if (ec || !std::filesystem::is_directory(expanded)) throw plat::EOSError(ec.value(), ec.message());
            }
        } catch (const std::exception&) {
            Log(2, kInternal, plat::Format("Error creating directory: %s", {d.Path}));
            // The box names the folder, as written when it expands to nothing.
            const std::string shown = !expanded.empty() ? expanded : "\"" + d.Path + "\"";
            ErrorBox("ZuvoPro can't create the " + shown +
                     " directory!\rPlease create this directory and apply it the right privileges to allow ZuvoPro "
                     "to write in it.");
        }
    }
}

void TfrmZuvo::HTTPBinding() {
    try {
        HTTPServer->SetActive(false);
    } catch (...) {
    }
    HTTPServer->Bindings.clear();
    startUrlOpen_ = Settings.BrowserOpenUrl;
    startUrl_ = Settings.BrowserUrl;
    startBrowser_ = ExpandPath(Settings.BrowserPath);
    HTTPServer->Bindings.push_back(plat::TcpBinding{Settings.WebServerIP, Settings.WebServerPort});
    HTTPServer->DefaultPort = Settings.WebServerPort;
    HTTPServer->SessionTimeOut = Settings.ShutdownTimeOut;
    // Stopping waits for requests still running, a CGI run included.
    HTTPServer->StopTimeOut = std::max(10000, Settings.WebServerTimeout + 2000);
    ShutdownTimer->SetInterval(Settings.ShutdownTimeOut);
    ShutdownTimer->SetEnabled(Settings.ShutdownShutDownOnTimeOut);
}

void TfrmZuvo::SetUpRunners() {
    CGIRunner->TimeOut = Settings.WebServerTimeout;
    // What programs write to standard error is kept apart from their answers.
    CGIErrorLog = std::make_unique<THTTPLogFile>();
    CGIErrorLog->FileName = ServerOutputFile(Settings, "cgi-stderr.log");
    CGIRunner->OnErrorLine = [log = CGIErrorLog.get()](const std::string& script, const std::string& line) {
        log->AddLine("%s: %s", {script, line});
    };
    CGIRunner->OnLogMessage = [this](const std::string& address, const std::string& text) { Log(1, address, text); };
    TEnvList values;
    values.SetLines(ScriptValues());
    CGIRunner->CustomEnvList = values;
    ISAPIRunner->SetCustomEnvList(values);
    // An extension that answers later gets as long as a CGI program.
    ISAPIRunner->PendingTimeOut = Settings.WebServerTimeout;
}

void TfrmZuvo::StartHTTP() {
    try {
        // mimetypes.ini must be there: a missing file keeps the server down.
        std::ifstream in(ProgramDir + "/mimetypes.ini", std::ios::binary);
        if (!in) throw plat::EFilerError(plat::Format("Cannot open file %s", {ProgramDir + "/mimetypes.ini"}));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            HTTPServer->ContentTypeTable().AddMimeType(line.substr(0, eq), line.substr(eq + 1));
        }
        dispatcher_ = std::make_unique<TZuvoDispatcher>(
            *this, TDispatchParts{Settings, DocumentRoot, DefaultDocuments, *HTTPServer, *CGIRunner, *ISAPIRunner});
        dispatcher_->AttachTo(*HTTPServer);
        Log(1, kInternal, "Starting Main Server");
        HTTPServer->SetActive(true);
    } catch (const std::exception&) {
        Log(1, kInternal, "Error starting Main Server");
        ErrorBox("WARNING! ZuvoPro was unable to start the HTTP Server.\r\nProbably another server was listening on " +
                 Settings.WebServerIP + " at port " + std::to_string(Settings.WebServerPort) + "!");
        try {
            HTTPServer->SetActive(false);
        } catch (...) {
        }
    }
}

void TfrmZuvo::OpenStartPage() {
    if (!startBrowser_.empty()) {
        TShellExecResult r = ShellExecuteProcess(startBrowser_, startUrl_, "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An error occurred starting " + startBrowser_ + " with url " +
                                              startUrl_ + ".");
    } else {
        TShellExecResult r = ShellExecuteProcess(startUrl_, "", "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An error occurred starting the default browser with url " +
                                              startUrl_ + ".");
    }
}

// --- closing ---------------------------------------------------------------

bool TfrmZuvo::WaitDuringStartUp(const std::function<bool()>& done, int wakeFd,
                                 std::optional<std::chrono::milliseconds> limit) {
    plat::gui::ProcessEventsUntil([&] { return closePending_ || done(); }, wakeFd, limit);
    return !closePending_;
}

void TfrmZuvo::Close(CloseCause cause) {
    if (startingUp_) {
        if (!closePending_ || cause == CloseCause::Person) pendingCause_ = cause;
        closePending_ = true;  // carried out when the start-up sequence returns
        return;
    }
    if (closing_.exchange(true)) return;  // the sequence is already running
    if (stopWatchdog_) {
        stopBound_ = StopBound();
        stopWatchdog_->Arm(
            stopBound_, [this, bound = stopBound_] { OverdueStop(bound); }, DatabaseStopAllowance() + kStopMargin,
            1);
    }
    std::shared_ptr<plat::MessageBoxSink> boxes;
    if (cause == CloseCause::Unattended) {
        // Nobody is there to press OK: the texts go to the log (the box listener)
        // and to standard error, and the shutdown goes on.
        boxes = plat::MessageBoxSinkInForce();
        plat::SetMessageBoxSink(std::make_shared<plat::StdErrMessageBoxSink>());
    }
    try {
        FormCloseQuery();
    } catch (const std::exception& e) {
        // The close is aborted; the program keeps running.
        if (stopWatchdog_) stopWatchdog_->Disarm();
        closing_ = false;
        ErrorBox(e.what());
        if (boxes) plat::SetMessageBoxSink(boxes);
        return;
    }
    SetStopStep("ending the program");
    plat::gui::Quit(0);
}

void TfrmZuvo::FormCloseQuery() {
    ShutdownTimer->SetEnabled(false);
    StopServices();
}

void TfrmZuvo::StopServices() {
    if (!ServicesRunning) return;
    stopSequenceBegun_ = true;
    const THTTPIni& s = Settings;
    // No request starts from here on, and those running end (within the stop
    // time) before the databases, extensions and folders they use go away.
    SetStopStep("waiting for running requests");
    HTTPServer->StopAccepting([this](int requests) {
        Log(1, kInternal,
            plat::Format("Waiting up to %d s for %d running %s to end",
                         {Seconds(std::chrono::milliseconds(HTTPServer->StopTimeOut)), requests,
                          std::string(requests == 1 ? "request" : "requests")}));
    });
    std::string left;
    for (const std::string& t : HTTPServer->ThreadsLeftRunning()) left += (left.empty() ? "" : ", ") + t;
    if (!left.empty())
        Log(1, kInternal,
            plat::Format("Requests still running after %d s are left to end by themselves; threads not joined: %s",
                         {Seconds(std::chrono::milliseconds(HTTPServer->StopTimeOut)), left}));
    SetStopStep("unloading ISAPIs");
    Log(1, kInternal, "Unloading ISAPIs");
    for (int i = 0; i < s.ISAPIList.Count(); ++i) {
        const TCGI& item = s.ISAPIList.Items(i);
        Log(2, kInternal, plat::Format("Unloading ISAPI: %s", {item.Path}));
        ISAPIRunner->ReleaseModule(ExpandPathMacros(item.Path), false);
    }
    StopServer(kStopMySQL);
    StopServer(kStopFirebird);
    StopServer(kStopDotNet);
    StopServer(kStopPostgreSQL);
    SetStopStep("stopping the ASP Classic server");
    if (s.ASPClassicStart) {
        Log(1, kInternal, plat::Format("Shutting down %s", {"ASP Classic Server"}));
        SideServices->StopASPClassic(*this);
    }
    ServicesRunning = false;
    ShutdownTimer->SetEnabled(false);
    SetStopStep("clearing directories");
    Log(1, kInternal, "Clearing directories");
    ClearDirectories();
    SetStopStep("shutting down the Main Web Server");
    Log(1, kInternal, plat::Format("Shutting down %s", {"Main Web Server"}));
    try {
        HTTPServer->SetActive(false);
    } catch (const std::exception&) {
        Log(1, kInternal, plat::Format("Error shutting down %s", {"Main Web Server"}));
    }
    SetStopStep("shutting down the SMTP Server");
    Log(1, kInternal, plat::Format("Shutting down %s", {"SMTP Server"}));
    try {
        SideServices->StopSMTP(*this);
    } catch (const std::exception&) {
        Log(1, kInternal, plat::Format("Error shutting down %s", {"SMTP Server"}));
    }
    SetStopStep("unregistering ActiveX components");
    Log(1, kInternal, "Unregistring ActiveX components");
    for (const std::string& entry : ActiveXList) {
        Log(2, kInternal, plat::Format("Unregistring ActiveX component: %s", {entry}));
        SideServices->UnregisterActiveX(*this, ExpandPathMacros(entry));
    }
}

void TfrmZuvo::StopServer(StopStep step) {
    const THTTPIni& s = Settings;
    bool wanted = false;
    switch (step) {
        case kStopMySQL: wanted = s.MySQLStart && s.MySQLShutDownOnExit; break;
        case kStopFirebird: wanted = s.FirebirdStart && s.FirebirdShutDownOnExit && !s.FirebirdUseEmbedded; break;
        case kStopDotNet: wanted = s.dotNetWebServerStart; break;
        case kStopPostgreSQL: wanted = s.PostgreSQLShutDownOnExit; break;
    }
    if (!wanted || (stopsTaken_.fetch_or(step) & step)) return;
    try {
        switch (step) {
            case kStopMySQL:
                SetStopStep("stopping MySQL");
                Databases->StopMySQL(*this);
                break;
            case kStopFirebird:
                SetStopStep("stopping Firebird");
                Databases->StopFirebird(*this);
                break;
            case kStopDotNet:
                SetStopStep("stopping the ASP.NET server");
                SideServices->StopDotNet(*this);
                break;
            case kStopPostgreSQL:
                SetStopStep("stopping PostgreSQL");
                Databases->StopPostgreSQL(*this);
                break;
        }
    } catch (...) {
        // An aborted close runs the step again next time.
        stopsTaken_.fetch_and(~static_cast<unsigned>(step));
        throw;
    }
}

std::chrono::milliseconds TfrmZuvo::DatabaseStopAllowance() const {
    using std::chrono::milliseconds;
    const THTTPIni& s = Settings;
    const TServerTimes t = ServerTimesFromEnvironment();
    // Each stop's own waits, and 5 s for a server to end after SIGKILL.
    const milliseconds kill(5000);
    milliseconds total(0);
    if (s.MySQLStart && s.MySQLShutDownOnExit) total += std::max(t.adminWait, t.mysqlEndWait) + kill;
    if (s.FirebirdStart && s.FirebirdShutDownOnExit && !s.FirebirdUseEmbedded) total += t.termWait + kill;
    if (s.PostgreSQLShutDownOnExit) total += t.pgFastWait + t.pgQuitWait;
    return total;
}

std::chrono::milliseconds TfrmZuvo::StopBound() const {
    // The HTTP server's stop waits StopTimeOut for running requests, 2 s more
    // once their connections are shut, and up to 2 s for its monitor.
    const std::chrono::milliseconds requests(std::max(0, HTTPServer->StopTimeOut) + 4000);
    const std::chrono::milliseconds mail = Settings.SMTPStart ? kMailStopAllowance : std::chrono::milliseconds(0);
    return requests + mail + DatabaseStopAllowance() + kStopMargin;
}

void TfrmZuvo::OverdueStop(std::chrono::milliseconds bound) {
    stopOverdue_ = true;
    // Not the GUI thread, and nobody may wait on a box now: boxes only go to
    // standard error and the log.
    plat::SetMessageBoxSink(std::make_shared<plat::StdErrMessageBoxSink>());
    Log(1, kInternal,
        plat::Format("Shutdown has not ended within %d s (still %s): stopping the servers Zuvo started and "
                     "ending now",
                     {Seconds(bound), std::string(stopStep_.load())}));
    if (stopSequenceBegun_) {
        for (StopStep step : {kStopMySQL, kStopFirebird, kStopDotNet, kStopPostgreSQL}) {
            try {
                StopServer(step);
            } catch (const std::exception& e) {
                Log(1, kInternal, e.what());
            }
        }
    }
    EndOverdueStop(LogFile, Settings.WebServerLogLevel);
}

void TfrmZuvo::ClearDirectories() {
    for (int i = 0; i < Settings.DirectoryList.Count(); ++i) {
        const THTTPDirectory& d = Settings.DirectoryList.Items(i);
        if (!d.ClearOnShutDown) continue;
        Log(2, kInternal, plat::Format("Clearing directory: %s", {d.Path}));
        ClearDirectory(d.Path);
    }
}

void TfrmZuvo::ClearDirectory(const std::string& path) {
    const std::string expanded = ExpandPath(path);
    // Each entry that stays is named, up to a bound; a tree of many such
    // entries gives one line for the rest.
    constexpr size_t kNamedMax = 100;
    size_t left = 0;
    const std::string refusal = ClearFolder(expanded, [&](const std::string& entry, const std::string& reason) {
        if (++left <= kNamedMax) Log(1, kInternal, plat::Format("Could not remove %s: %s", {entry, reason}));
    });
    if (left > kNamedMax)
        Log(1, kInternal, plat::Format("Could not remove %u more entries of %s", {left - kNamedMax, expanded}));
    if (refusal.empty()) return;
    const std::string shown = expanded.empty() ? path : expanded;
    Log(1, kInternal, plat::Format("Refusing to clear directory %s: %s", {shown, refusal}));
}

// --- requests from other threads --------------------------------------------

void TfrmZuvo::PostToForm(std::function<void()> fn) {
    std::weak_ptr<bool> alive = alive_;
    plat::gui::PostToGui([this, alive, fn = std::move(fn)] {
        auto a = alive.lock();
        // Requests taken up after the close request has begun are dropped.
        if (!a || !*a || closing_) return;
        fn();
    });
}

void TfrmZuvo::RestartCountdownNow() {
    ShutdownTimer->SetEnabled(false);
    ShutdownTimer->SetEnabled(true);
}

void TfrmZuvo::RestartIdleCountdown() {
    PostToForm([this] { RestartCountdownNow(); });
}

void TfrmZuvo::RequestStarted() {
    ++runningRequests_;
    RestartIdleCountdown();
}

void TfrmZuvo::RequestEnded() {
    // Lowered where the timer is tested, so that it cannot fire between the
    // end of the request and the restart of the countdown.
    PostToForm([this] {
        --runningRequests_;
        RestartCountdownNow();
    });
}

void TfrmZuvo::ScheduleClose(int ms) {
    PostToForm([this, ms] {
        closeScheduled_ = true;
        ShutdownTimer->SetEnabled(false);
        ShutdownTimer->SetInterval(ms);
        ShutdownTimer->SetEnabled(true);
    });
}

// --- removal of the program's medium ----------------------------------------

std::string RemovedVolumeDrive(const plat::DeviceNotice& notice) {
    // A stick pulled out or powered off sends a plain remove event.
    return notice.mediaRemoval || notice.action == "remove" ? notice.devName : std::string();
}

void TfrmZuvo::WMDeviceChange(const plat::DeviceNotice& notice) {
    if (!Settings.MainShutDownOnEject) return;
    // The monitor reports only the mount that holds the program's folder.
    if (notice.mountGone) {
        Close(CloseCause::Unattended);
        return;
    }
    std::string drive = RemovedVolumeDrive(notice);
    // An empty drive (no removal, or a program on no block device) never matches.
    if (drive.empty()) return;
    if (drive == ProgramDevice.device || drive == ProgramDevice.wholeDisk) Close(CloseCause::Unattended);
}

}  // namespace zuvo
