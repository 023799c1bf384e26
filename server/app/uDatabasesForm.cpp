// The database steps bound to the main form.
#include "server/app/uDatabases.h"
#include "server/app/uMain.h"

namespace zuvo {

namespace {

// Adapts the main form to TDatabaseHost by reference only, so a FormHost must not outlive the
// form; each step builds a fresh one on the stack.
class FormHost : public TDatabaseHost {
public:
    explicit FormHost(TfrmZuvo& frm) : frm_(frm) {}
    const THTTPIni& Settings() const override { return frm_.Settings; }
    void Log(int level, const std::string& text) override { frm_.Log(level, "0.0.0.0", text); }
    void ErrorBox(const std::string& text) override { frm_.ErrorBox(text); }
    // No window once the shutdown is overdue: the watchdog's thread stops the
    // servers then, and windows belong to the GUI thread.
    CopyProgress BeginCopyWindow(const std::string& caption) override {
        if (frm_.StopOverdue()) return {};
        return frm_.SideServices ? frm_.SideServices->BeginCopyWindow(frm_, caption) : CopyProgress{};
    }
    // Checks the same two conditions as BeginCopyWindow, so no window call reaches the form from
    // the watchdog's thread once the shutdown is overdue.
    void EndCopyWindow() override {
        if (frm_.SideServices && !frm_.StopOverdue()) frm_.SideServices->EndCopyWindow(frm_);
    }
    std::string& FirebirdDataFolder() override { return frm_.FirebirdDataFolder; }
    std::string& SQLiteDataFolder() override { return frm_.SQLiteDataFolder; }
    std::string& MsAccessDataFolder() override { return frm_.MsAccessDataFolder; }
    plat::Process& FirebirdProcess() override { return frm_.FirebirdProcess; }
    plat::Process& PostgreSQLProcess() override { return frm_.PostgreSQLProcess; }
    // The poster keeps the form pointer, not this FormHost, since this host ends with the step
    // that created it while the poster may be kept and called later from any thread.
    TDatabasePost Poster() override {
        TfrmZuvo* frm = &frm_;
        return [frm](std::function<void(TDatabaseHost&)> fn) {
            frm->PostToForm([frm, fn = std::move(fn)] {
                // The posted work gets its own host, built on the GUI thread at the moment the
                // work runs there.
                FormHost h(*frm);
                fn(h);
            });
        };
    }

private:
    TfrmZuvo& frm_;
};

}  // namespace

// Every step forwards to the one servers_ object, which keeps the started MySQL process, the start
// watches and the copy failures from one call to the next (a stop step finds what its start step
// left).
void TZuvoDatabases::CopyMySQLData(TfrmZuvo& frm) { FormHost h(frm); servers_.CopyMySQLData(h); }
void TZuvoDatabases::StartMySQL(TfrmZuvo& frm) { FormHost h(frm); servers_.StartMySQL(h); }
void TZuvoDatabases::CopyFirebirdData(TfrmZuvo& frm) { FormHost h(frm); servers_.CopyFirebirdData(h); }
void TZuvoDatabases::StartFirebird(TfrmZuvo& frm) { FormHost h(frm); servers_.StartFirebird(h); }
void TZuvoDatabases::CopySQLiteData(TfrmZuvo& frm) { FormHost h(frm); servers_.CopySQLiteData(h); }
void TZuvoDatabases::CopyMsAccessData(TfrmZuvo& frm) { FormHost h(frm); servers_.CopyMsAccessData(h); }
void TZuvoDatabases::CopyPostgreSQLData(TfrmZuvo& frm) { FormHost h(frm); servers_.CopyPostgreSQLData(h); }
void TZuvoDatabases::StartPostgreSQL(TfrmZuvo& frm) { FormHost h(frm); servers_.StartPostgreSQL(h); }
void TZuvoDatabases::StopMySQL(TfrmZuvo& frm) { FormHost h(frm); servers_.StopMySQL(h); }
void TZuvoDatabases::StopFirebird(TfrmZuvo& frm) { FormHost h(frm); servers_.StopFirebird(h); }
void TZuvoDatabases::StopPostgreSQL(TfrmZuvo& frm) { FormHost h(frm); servers_.StopPostgreSQL(h); }

}  // namespace zuvo
