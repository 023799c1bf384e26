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

// Several service modules side by side: every step is handed to each module in
// the order they were added; the first module that gives a copy window wins.
class TSideServicesList : public SideServiceSteps {
public:
    void Add(std::unique_ptr<SideServiceSteps> part) { parts_.push_back(std::move(part)); }

    void StartCron(TfrmZuvo& f) override { Each(&SideServiceSteps::StartCron, f); }
    void StopCron(TfrmZuvo& f) override { Each(&SideServiceSteps::StopCron, f); }
    void StartDotNet(TfrmZuvo& f) override { Each(&SideServiceSteps::StartDotNet, f); }
    void StopDotNet(TfrmZuvo& f) override { Each(&SideServiceSteps::StopDotNet, f); }
    void StartASPClassic(TfrmZuvo& f) override { Each(&SideServiceSteps::StartASPClassic, f); }
    void StopASPClassic(TfrmZuvo& f) override { Each(&SideServiceSteps::StopASPClassic, f); }
    void RegisterActiveX(TfrmZuvo& f) override { Each(&SideServiceSteps::RegisterActiveX, f); }
    void UnregisterActiveX(TfrmZuvo& f, const std::string& entry) override {
        for (auto& p : parts_) p->UnregisterActiveX(f, entry);
    }
    void SetUpTray(TfrmZuvo& f) override { Each(&SideServiceSteps::SetUpTray, f); }
    void BindSMTP(TfrmZuvo& f) override { Each(&SideServiceSteps::BindSMTP, f); }
    void StartSMTP(TfrmZuvo& f) override { Each(&SideServiceSteps::StartSMTP, f); }
    void StopSMTP(TfrmZuvo& f) override { Each(&SideServiceSteps::StopSMTP, f); }
    void RunShellExecs(TfrmZuvo& f) override { Each(&SideServiceSteps::RunShellExecs, f); }
    CopyProgress BeginCopyWindow(TfrmZuvo& f, const std::string& caption) override {
        for (auto& p : parts_)
            if (CopyProgress cb = p->BeginCopyWindow(f, caption)) return cb;
        return {};
    }
    void EndCopyWindow(TfrmZuvo& f) override { Each(&SideServiceSteps::EndCopyWindow, f); }

private:
    void Each(void (SideServiceSteps::*step)(TfrmZuvo&), TfrmZuvo& f) {
        for (auto& p : parts_) (p.get()->*step)(f);
    }
    std::vector<std::unique_ptr<SideServiceSteps>> parts_;
};

}  // namespace zuvo
