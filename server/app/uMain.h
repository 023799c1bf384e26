#pragma once
// The server program's main form: owner of the HTTP server, the runners, the
// log, the timers and the run-time state of every service. It never shows a
// window. Its creation runs the start-up sequence; its close request runs the
// shutdown sequence once.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/DeviceMonitor.h"
#include "platform/Process.h"
#include "server/app/uDispatch.h"
#include "server/app/uServices.h"
#include "server/config/uZuvoHTTPIni.h"

namespace plat::gui {
class Timer;
}

namespace zuvo {

class THTTPLogFile;
class TIdHTTPServer;
class TidCGIRunner;
class TidISAPIRunner;

// The drive a device notice names as removed media: the device's name when the
// notice marks a media removal, else empty.
std::string RemovedVolumeDrive(const plat::DeviceNotice& notice);

class TfrmZuvo : public TDispatchHost {
public:
    // `settingsPath` is the file chosen by the program entry.
    TfrmZuvo(std::string settingsPath, std::unique_ptr<DatabaseSteps> db = nullptr,
             std::unique_ptr<SideServiceSteps> side = nullptr);
    ~TfrmZuvo() override;  // the destroy handler
    TfrmZuvo(const TfrmZuvo&) = delete;
    TfrmZuvo& operator=(const TfrmZuvo&) = delete;

    // The creation handler; runs the whole start-up sequence. An error that
    // escapes it leaves the form in place without the services not yet started.
    void FormCreate();
    void StartServices();
    void CreateDirectories();

    // Who asked for the close. Unattended closes (a termination signal, the idle
    // time-out, the removal of the program's medium) never wait on a message
    // box: from then on boxes only go to the log and standard error.
    enum class CloseCause { Person, Unattended };
    // Close request (GUI thread): runs the shutdown sequence once, then ends
    // the event loop. An error inside the sequence keeps the program running.
    void Close(CloseCause cause = CloseCause::Person);
    void FormCloseQuery();
    void StopServices();
    void ClearDirectories();

    // Any thread: carried out on the GUI thread in arrival order; dropped once
    // the close request has begun.
    void RestartIdleCountdown() override;
    void ScheduleClose(int ms) override;

    // A device notice from the monitor (GUI thread).
    void WMDeviceChange(const plat::DeviceNotice& notice);
    // Whether device notices are being watched for the removal of the program's medium.
    bool WatchingMedium() const { return deviceMonitor_.Running(); }

    // Any thread. Level 1 or 2; address "0.0.0.0" for the server's own events.
    void Log(int level, const std::string& address, const std::string& text) override;
    bool LogEnabled(int level) const override;

    // Shows an error box (or, headless, writes it to standard error and the log).
    void ErrorBox(const std::string& text);

    // --- state read by the service modules ---
    THTTPIni Settings;
    std::string SettingsPath;
    std::string ProgramDir;                  // no trailing separator
    std::string DocumentRoot;                // ProgramDir + "/www"
    std::vector<std::string> DefaultDocuments;
    std::vector<std::string> ActiveXList;
    std::string FirebirdDataFolder;          // with trailing separator, or empty
    std::string SQLiteDataFolder;
    std::string MsAccessDataFolder;
    plat::Process FirebirdProcess;
    plat::Process DotNetProcess;
    plat::Process PostgreSQLProcess;
    bool ServicesRunning = false;
    // The block device holding the program file (set at start when media removal
    // is watched); a program on no block device has empty names.
    plat::BlockDevice ProgramDevice;

    std::unique_ptr<THTTPLogFile> LogFile;
    std::unique_ptr<TIdHTTPServer> HTTPServer;
    std::unique_ptr<TidCGIRunner> CGIRunner;
    std::unique_ptr<TidISAPIRunner> ISAPIRunner;
    std::unique_ptr<plat::gui::Timer> ShutdownTimer;
    std::unique_ptr<plat::gui::Timer> SMTPTimer;
    std::unique_ptr<DatabaseSteps> Databases;
    std::unique_ptr<SideServiceSteps> SideServices;

    // The ten script values in order, NAME=value, empty values left out.
    std::vector<std::string> ScriptValues() const;

    // Any thread: runs `fn` on the GUI thread in arrival order, unless the form
    // is gone or the close request has begun by then.
    void PostToForm(std::function<void()> fn);

private:
    void HTTPBinding();
    void StartHTTP();
    void OpenStartPage();
    void SetUpRunners();
    void WatchProgramMedium();

    std::unique_ptr<TZuvoDispatcher> dispatcher_;
    std::atomic<bool> closing_{false};
    // The countdown was armed by the shutdown URL (a person), not by idleness.
    bool closeAsked_ = false;
    // Posted work checks this token so nothing runs on a destroyed form.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int boxListener_ = -1;
    bool startUrlOpen_ = false;
    std::string startUrl_;
    std::string startBrowser_;
    plat::DeviceMonitor deviceMonitor_;
};

}  // namespace zuvo
