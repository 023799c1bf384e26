#include "server/app/uEntry.h"

#include <sys/stat.h>

#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBox.h"
#include "platform/StopWatchdog.h"
#include "platform/StrUtils.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"
#include "server/app/uDatabases.h"
#include "server/app/uMain.h"
#include "server/app/uServices.h"
// -- service module headers --
#include "server/app/uExternalPrograms.h"
#include "server/app/uCronService.h"
#include "server/app/uASPClassicService.h"
#include "server/app/uZuvoMail.h"
#include "server/app/uZuvoWindows.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

std::string SettingsPathFromArgs(const std::vector<std::string>& params, const std::string& programDir) {
    if (params.size() == 1) {
        struct stat st;
        std::string p = plat::ToNativePath(params[0]);
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    return plat::IncludeTrailingPathDelimiter(programDir) + "http.ini";
}

namespace {

// A second copy only opens the start page.
void OpenStartPageAsSecondCopy(const THTTPIni& ini) {
    if (!ini.BrowserPath.empty()) {
        TShellExecResult r = ShellExecuteProcess(ExpandPath(ini.BrowserPath), ini.BrowserUrl, "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An arror occurred strating " + ini.BrowserPath + " with url " +
                                              ini.BrowserUrl + ".");
    } else {
        TShellExecResult r = ShellExecuteProcess(ini.BrowserUrl, "", "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An arror occurred strating the default browser with url " +
                                              ini.BrowserUrl + ".");
    }
}

}  // namespace

namespace {
int RunProgram(int argc, char** argv);
}

int ZuvoMain(int argc, char** argv) {
    plat::gui::InitApplication(argc, argv, "ZuvoPro");
    int rc = RunProgram(argc, argv);
    // The form and everything it owns are gone; now the application object goes.
    plat::gui::DestroyApplication();
    return rc;
}

namespace {

int RunProgram(int argc, char** argv) {
    plat::gui::InstallQtMessageBox();

    THTTPIni entry;
    std::string settingsPath;
    bool first = false;
    std::unique_ptr<plat::InstanceLock> lock;
    try {
        std::vector<std::string> params(argv + (argc > 0 ? 1 : 0), argv + argc);
        settingsPath = SettingsPathFromArgs(params, plat::Folders()->ProgramDir());
        entry.LoadFromFile(settingsPath);
        lock = std::make_unique<plat::InstanceLock>("ZuvoPro");
        first = lock->Acquired() || entry.MainAllowMultipleInstance;
        if (!first) {
            OpenStartPageAsSecondCopy(entry);
            lock->Release();
            return 0;
        }
    } catch (const std::exception&) {
        plat::ShowMessageBox("The http.ini settings file wasn't founded!", "ZuvoPro", plat::MessageKind::Error);
        return 1;
    }
    // A splash picture that cannot be loaded never stops the start: the program
    // goes on without a splash, and the main form logs why once its log is open.
    std::string splashFault;
    if (entry.SplashScreenShow) {
        std::string picture = entry.SplashScreenFileName;
        try {
            picture = ExpandPath(entry.SplashScreenFileName);
            ShowSplash(entry.SplashScreenTime, picture);
        } catch (const std::exception& e) {
            splashFault = plat::Format("Splash picture %s not shown: %s", {picture, e.what()});
        }
    }

    // Side-service modules; each runs its own steps of the sequences.
    auto side = std::make_unique<TSideServicesList>();
    // -- service modules --
    side->Add(MakeExternalProgramsService());
    side->Add(MakeCronService());
    side->Add(MakeASPClassicService());
    side->Add(MakeMailService());
    side->Add(MakeWindowsService());
    TfrmZuvo form(settingsPath, std::make_unique<TZuvoDatabases>(), std::move(side));
    // Made now, with its thread: starting a thread at the end may wait on
    // locks that a faulted extension left held.
    form.BoundStopsWith(plat::StopWatchdog::Instance());
    if (!splashFault.empty()) form.LogOnOpen(1, splashFault);
    // Signals only post the close request; it runs once the event loop runs.
    plat::gui::OnTerminationSignals([&form] { form.Close(TfrmZuvo::CloseCause::Unattended); });
    try {
        form.FormCreate();
    } catch (const std::exception& e) {
        // The form stays and the event loop runs without the services not started.
        form.ErrorBox(e.what());
    }
    return plat::gui::RunLoop();
}

}  // namespace

}  // namespace zuvo
