#pragma once
// The server program's main form: owner of the HTTP server, the runners, the
// log, the timers and the run-time state of every service. It never shows a
// window. Its creation runs the start-up sequence; its close request runs the
// shutdown sequence once.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/DeviceMonitor.h"
#include "platform/Process.h"
#include "server/app/uDispatch.h"
#include "server/app/uServices.h"
#include "server/config/uZuvoHTTPIni.h"

namespace plat {
class StopWatchdog;
}
namespace plat::gui {
class Timer;
}

namespace zuvo {

class THTTPLogFile;
class TIdHTTPServer;
class TidCGIRunner;
class TidISAPIRunner;

// The drive a device notice names as removed: the device's name when the
// notice marks a media removal or the removal of the device, else empty.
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
    // Opens LogFile at its FileName. When that cannot be written, the log goes
    // to the same name in PrivateLogFolder(), and when neither can be, the
    // program runs without one (LogFile is then null); both are said on
    // standard error, the first also in the log.
    void OpenLogFile();
    void StartServices();
    void CreateDirectories();

    // Who asked for the close. Unattended closes (a termination signal, the idle
    // time-out, the removal of the program's medium) never wait on a message
    // box: from then on boxes only go to the log and standard error.
    enum class CloseCause { Person, Unattended };
    // Close request (GUI thread): runs the shutdown sequence once, then ends
    // the event loop. An error inside the sequence keeps the program running.
    // A close request that comes while the start-up sequence waits (for an
    // external program, or a pause) ends that wait; the close then runs as
    // soon as the start-up sequence has returned.
    void Close(CloseCause cause = CloseCause::Person);
    // Bounds every close from its beginning: when the program has not ended
    // within StopBound(), the watchdog stops the servers and programs that the
    // shutdown sequence has not stopped yet, kills the CGI programs still
    // running, logs the threads left and ends the process. Set by the program
    // entry before FormCreate; without it a close has no bound.
    void BoundStopsWith(plat::StopWatchdog& watchdog) { stopWatchdog_ = &watchdog; }
    // The shutdown's own bounded waits under these settings (running
    // requests, database servers) plus a margin of 30 s.
    std::chrono::milliseconds StopBound() const;
    // The bound has passed: from then on the log waits for its lock only a
    // short time, and no box or window is shown.
    bool StopOverdue() const { return stopOverdue_; }
    void FormCloseQuery();
    void StopServices();
    void ClearDirectories();
    // Clears one Directory<n> path; a refused folder is logged with its path.
    void ClearDirectory(const std::string& path);

    // Any thread: carried out on the GUI thread in arrival order; dropped once
    // the close request has begun.
    void RestartIdleCountdown() override;
    void ScheduleClose(int ms) override;
    void RequestStarted() override;
    void RequestEnded() override;

    // A device notice from the monitor (GUI thread).
    void WMDeviceChange(const plat::DeviceNotice& notice);
    // Whether device notices are being watched for the removal of the program's medium.
    bool WatchingMedium() const { return deviceMonitor_.Running(); }

    // Any thread. Level 1 or 2; address "0.0.0.0" for the server's own events.
    void Log(int level, const std::string& address, const std::string& text) override;
    bool LogEnabled(int level) const override;
    // An event from before the form's log was open (the splash picture's
    // fault, at the program's entry): logged as soon as the log opens, before
    // the start-up sequence; at once when it is open already.
    void LogOnOpen(int level, const std::string& text);

    // GUI thread, during the start-up sequence: waits until `done()` holds
    // (checked whenever `wakeFd` becomes readable and every 50 ms) or `limit`
    // passes, while the GUI thread goes on with its events. False when a close
    // request ended the wait.
    bool WaitDuringStartUp(const std::function<bool()>& done, int wakeFd = -1,
                           std::optional<std::chrono::milliseconds> limit = std::nullopt);
    bool ClosePending() const { return closePending_; }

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

    // Shared with the watchdog's last lines, which may come after the form is gone.
    std::shared_ptr<THTTPLogFile> LogFile;
    // CGI programs' standard error, in a file of its own in the log folder.
    std::unique_ptr<THTTPLogFile> CGIErrorLog;
    std::unique_ptr<TIdHTTPServer> HTTPServer;
    std::unique_ptr<TidCGIRunner> CGIRunner;
    std::unique_ptr<TidISAPIRunner> ISAPIRunner;
    std::unique_ptr<plat::gui::Timer> ShutdownTimer;
    std::unique_ptr<plat::gui::Timer> SMTPTimer;
    std::unique_ptr<DatabaseSteps> Databases;
    std::unique_ptr<SideServiceSteps> SideServices;

    // The ten script values in order, NAME=value, empty values left out. CGI
    // programs, ISAPI extensions and ASP pages get them, and so do the
    // programs that jobs and [ExternalSoftware] start (ProgramEnvironment).
    std::vector<std::string> ScriptValues() const;
    // The environment of a program that a job or an external-program item
    // starts: ours, with the script values in place of any variables of their
    // names.
    std::vector<std::string> ProgramEnvironment() const;

    // Any thread: runs `fn` on the GUI thread in arrival order, unless the form
    // is gone or the close request has begun by then.
    void PostToForm(std::function<void()> fn);

private:
    void HTTPBinding();
    void StartHTTP();
    void OpenStartPage();
    void SetUpRunners();
    void WatchProgramMedium();
    void RestartCountdownNow();  // GUI thread

    // The server stops of the shutdown sequence that the watchdog runs itself
    // when the sequence has not come to them in time; each runs once, on
    // whichever thread takes it first.
    enum StopStep : unsigned { kStopMySQL = 1, kStopFirebird = 2, kStopDotNet = 4, kStopPostgreSQL = 8 };
    void StopServer(StopStep step);
    // What the shutdown sequence is doing now, for the watchdog's log line.
    void SetStopStep(const char* step) { stopStep_ = step; }
    // Longest the database stops may take under these settings.
    std::chrono::milliseconds DatabaseStopAllowance() const;
    // Runs on the watchdog's thread when the bound has passed.
    void OverdueStop(std::chrono::milliseconds bound);

    std::unique_ptr<TZuvoDispatcher> dispatcher_;
    std::atomic<bool> closing_{false};
    // Requests running while the idle countdown is on; an idle close waits for
    // them. Raised by the request's thread, lowered on the GUI thread.
    std::atomic<int> runningRequests_{0};
    bool closeScheduled_ = false;  // the countdown is the shutdown URL's delayed close
    bool startingUp_ = false;    // the start-up sequence runs
    bool closePending_ = false;  // a close request came meanwhile
    CloseCause pendingCause_ = CloseCause::Unattended;  // who asked for it (a person wins)
    // Posted work checks this token so nothing runs on a destroyed form.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int boxListener_ = -1;
    bool startUrlOpen_ = false;
    std::string startUrl_;
    std::string startBrowser_;
    plat::DeviceMonitor deviceMonitor_;
    plat::StopWatchdog* stopWatchdog_ = nullptr;
    std::chrono::milliseconds stopBound_{0};
    std::atomic<bool> stopOverdue_{false};
    std::atomic<bool> stopSequenceBegun_{false};
    std::atomic<unsigned> stopsTaken_{0};
    std::atomic<const char*> stopStep_{"closing"};
    std::vector<std::pair<int, std::string>> earlyLines_;  // for LogOnOpen
};

}  // namespace zuvo
