#pragma once
// The steps of the start-up and shutdown sequences whose work belongs to the
// side services: database servers, scheduled jobs, the ASP.NET server program,
// the ASP Classic server, COM registration, the tray icon, mail and external
// programs. The main form calls them at their place in its sequences; each
// service module fills its own steps. A step left alone does nothing, which is
// what the service's settings do when it is off.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuvo {

class TfrmZuvo;

// A folder copy's progress: entries to copy, 1-based entry about to be copied.
using CopyProgress = std::function<void(int count, int index)>;

class DatabaseSteps {
public:
    virtual ~DatabaseSteps() = default;
    // Start-up steps 1 to 8, each called only when its settings ask for it.
    virtual void CopyMySQLData(TfrmZuvo&) {}
    virtual void StartMySQL(TfrmZuvo&) {}
    virtual void CopyFirebirdData(TfrmZuvo&) {}   // sets FirebirdDataFolder
    virtual void StartFirebird(TfrmZuvo&) {}      // keeps FirebirdProcess
    virtual void CopySQLiteData(TfrmZuvo&) {}     // sets SQLiteDataFolder
    virtual void CopyMsAccessData(TfrmZuvo&) {}   // sets MsAccessDataFolder
    virtual void CopyPostgreSQLData(TfrmZuvo&) {}
    virtual void StartPostgreSQL(TfrmZuvo&) {}    // keeps the PostgreSQL process
    // Shutdown steps 2, 3 and 5.
    virtual void StopMySQL(TfrmZuvo&) {}
    virtual void StopFirebird(TfrmZuvo&) {}
    virtual void StopPostgreSQL(TfrmZuvo&) {}
};

class SideServiceSteps {
public:
    virtual ~SideServiceSteps() = default;
    virtual void StartCron(TfrmZuvo&) {}                          // step 9
    virtual void StopCron(TfrmZuvo&) {}                           // before shared state goes
    virtual void StartDotNet(TfrmZuvo&) {}                        // step 10
    virtual void StopDotNet(TfrmZuvo&) {}
    virtual void StartASPClassic(TfrmZuvo&) {}                    // step 11
    virtual void StopASPClassic(TfrmZuvo&) {}
    virtual void RegisterActiveX(TfrmZuvo&) {}                    // step 12
    virtual void UnregisterActiveX(TfrmZuvo&, const std::string&) {}
    virtual void SetUpTray(TfrmZuvo&) {}                          // step 14
    virtual void BindSMTP(TfrmZuvo&) {}                           // step 17
    virtual void StartSMTP(TfrmZuvo&) {}                          // step 20
    virtual void StopSMTP(TfrmZuvo&) {}
    virtual void RunShellExecs(TfrmZuvo&) {}                      // step 21
    // Shows the wait window around a data copy and gives its progress callback.
    virtual CopyProgress BeginCopyWindow(TfrmZuvo&, const std::string& /*caption*/) { return {}; }
    virtual void EndCopyWindow(TfrmZuvo&) {}
};

}  // namespace zuvo
