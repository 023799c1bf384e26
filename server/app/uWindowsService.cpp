/*
 * Implements the desktop side-service steps: a tray icon whose popup menu and clicks open the home
 * page or the about window or close the main form, and a wait window around data copies. SetUpTray
 * must run first, since it stores the main form; every handler passes through Handle, which
 * ignores events until then and turns exceptions into error boxes. Browser openers still running
 * after launch are kept in openers_ and watched through their process descriptor, so a later
 * failure still reaches the error box.
 */
#include "server/app/uWindowsService.h"

#include <QAction>
#include <QSocketNotifier>

#include <chrono>
#include <optional>

#include "platform/Format.h"
#include "server/app/uMain.h"
#include "server/app/uPictureWindow.h"
#include "server/app/uPictures.h"
#include "server/app/uZuvoWindows.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

namespace {
// Passed as the address of the log entries this module writes.
constexpr const char* kInternal = "0.0.0.0";
}  // namespace

// The actions come from PopupMenu while members are initialised, which works because PopupMenu is
// declared before them; the menu order is home page, about, separator, close.
TZuvoWindows::TZuvoWindows(bool onScreen)
    : mnuPopShowHomePage(PopupMenu.addAction(QStringLiteral("Show Home Page"))),
      mnuPopAbout(PopupMenu.addAction(QStringLiteral("&About"))),
      N1(PopupMenu.addSeparator()),
      mnuPopClose(PopupMenu.addAction(QStringLiteral("&Close"))),
      TrayIcon(onScreen),
      onScreen_(onScreen) {
    // Every menu and mouse callback goes through Handle, so none acts before SetUpTray and no
    // exception escapes into Qt.
    QObject::connect(mnuPopShowHomePage, &QAction::triggered,
                     [this] { Handle(&TZuvoWindows::mnuPopShowHomePageClick); });
    QObject::connect(mnuPopAbout, &QAction::triggered, [this] { Handle(&TZuvoWindows::mnuPopAboutClick); });
    QObject::connect(mnuPopClose, &QAction::triggered, [this] { Handle(&TZuvoWindows::mnuPopCloseClick); });
    TrayIcon.SetPopupMenu(&PopupMenu);
    TrayIcon.OnClick = [this] { Handle(&TZuvoWindows::TrayIconClick); };
    TrayIcon.OnDblClick = [this] { Handle(&TZuvoWindows::TrayIconDblClick); };
}

// The icon callbacks capture this, so they are dropped before the icon is hidden.
TZuvoWindows::~TZuvoWindows() {
    TrayIcon.OnClick = nullptr;
    TrayIcon.OnDblClick = nullptr;
    TrayIcon.SetIconVisible(false);
}

void TZuvoWindows::Handle(void (TZuvoWindows::*handler)()) {
    // Before SetUpTray there is no form to act on or report to, so the event is ignored.
    if (!frm_) return;
    try {
        (this->*handler)();
    } catch (const std::exception& e) {
        frm_->ErrorBox(e.what());
    }
}

void TZuvoWindows::SetUpTray(TfrmZuvo& frm) {
    frm_ = &frm;
    const THTTPIni& s = frm.Settings;
    TrayIcon.SetIconVisible(s.MainShowIcon);
    TrayIcon.SetShowHint(s.MainShowHint);
    const std::string iconFile = ExpandPath(s.MainTrayIcon);
    // An icon that cannot be loaded never stops the start: the built-in one stays.
    if (PictureFileExists(iconFile)) {
        try {
            TrayIcon.SetIcon(LoadIconFromFile(iconFile));
        } catch (const std::exception& e) {
            frm.Log(1, kInternal,
                    plat::Format("Tray icon %s not loaded, the built-in icon is shown: %s", {iconFile, e.what()}));
        }
    }
    TrayIcon.SetHint(s.MainHint);
    TrayIcon.Refresh();
}

void TZuvoWindows::mnuPopShowHomePageClick() {
    const THTTPIni& s = frm_->Settings;
    // With a browser path set, that program is started with the URL as its argument; otherwise the
    // URL itself goes to the desktop's default handler, whose later failure is watched.
    if (!s.BrowserPath.empty()) {
        TShellExecResult r = ShellExecuteProcess(ExpandPath(s.BrowserPath), s.BrowserUrl, "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An arror occurred strating " + s.BrowserPath + " with url " +
                                              s.BrowserUrl + ".");
    } else {
        TShellExecResult r = ShellExecuteProcess(s.BrowserUrl, "", "", TShowCmd::Maximize);
        const std::string text =
            "WARNING! An arror occurred strating the default browser with url " + s.BrowserUrl + ".";
        if (!r.Started())
            ShowShellExecuteError(r.Code, text);
        else
            WatchOpener(std::move(r.Process), text);
    }
}

// The desktop's opener may still be working when the start's first second is
// over (it looks the handler up, then starts it); when it ends with an error
// later, the same box tells it: exit status 2 no such file, any other failure
// nothing to open the URL with.
struct TZuvoWindows::TOpenerWatch {
    plat::Process Opener;
    QSocketNotifier* Notifier = nullptr;  // deleted with the watch, or later once it has fired
    std::string Text;
    ~TOpenerWatch() { delete Notifier; }
};

void TZuvoWindows::WatchOpener(plat::Process opener, const std::string& text) {
    // Nothing is watched unless the process is valid, still running and has a pid descriptor to
    // poll.
    if (!opener.Valid() || opener.PidFd() < 0 || !opener.Running()) return;
    auto watch = std::make_unique<TOpenerWatch>();
    TOpenerWatch* w = watch.get();
    w->Opener = std::move(opener);
    w->Text = text;
    // A pid descriptor becomes readable when the process exits, so this Read notifier fires at the
    // child's exit.
    w->Notifier = new QSocketNotifier(w->Opener.PidFd(), QSocketNotifier::Read);
    // The notifier is the connection's context, so deleting it drops this slot too; w stays valid
    // until the erase below because openers_ owns it.
    QObject::connect(w->Notifier, &QSocketNotifier::activated, w->Notifier, [this, w] {
        w->Notifier->setEnabled(false);
        w->Notifier->deleteLater();  // not while it is sending this signal
        // Cleared so the watch's destructor does not delete the notifier a second time.
        w->Notifier = nullptr;
        // A zero wait reaps the child that has just exited so that its exit code can be read.
        w->Opener.Wait(std::chrono::milliseconds(0));
        const std::optional<int> status = w->Opener.ExitCode();
        // Copied before the erase, which destroys w together with its Text.
        const std::string message = w->Text;
        std::erase_if(openers_, [w](const std::unique_ptr<TOpenerWatch>& o) { return o.get() == w; });
        // A status of 2 is shown as code 2 and any other nonzero status as kNoAssociationCode, so
        // status 3 gives the no-association message; zero or no status shows nothing.
        if (status && *status != 0) ShowShellExecuteError(*status == 2 ? 2 : plat::kNoAssociationCode, message);
    });
    openers_.push_back(std::move(watch));
}

void TZuvoWindows::mnuPopAboutClick() {
    const std::string picture = ExpandPathMacros(frm_->Settings.MainAboutBox);
    try {
        ShowAbout(picture);
    } catch (const std::exception& e) {
        // Raised while loading, before anything was shown: the about window
        // comes with the built-in picture, as the tray icon does.
        frm_->Log(1, kInternal,
                  plat::Format("About picture %s not loaded, the built-in picture is shown: %s", {picture, e.what()}));
        // An empty name makes ShowAbout use the built-in picture.
        ShowAbout("");
    }
}

void TZuvoWindows::mnuPopCloseClick() { frm_->Close(); }

CopyProgress TZuvoWindows::BeginCopyWindow(TfrmZuvo&, const std::string& caption) {
    // Without a screen no window is made and an empty CopyProgress goes back instead of a
    // callback.
    if (!onScreen_) return {};
    wait_ = std::make_unique<TfrmWaitForm>();
    wait_->setWindowTitle(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
    wait_->show();
    // The callback checks wait_ on every call, so progress reported after EndCopyWindow is dropped
    // instead of reaching a deleted window.
    return [this](int count, int index) {
        if (wait_) wait_->WaitFormProgress(count, index);
    };
}

// Destroying the form closes the wait window.
void TZuvoWindows::EndCopyWindow(TfrmZuvo&) { wait_.reset(); }

std::unique_ptr<SideServiceSteps> MakeWindowsService() {
    // Whether windows are shown decides onScreen for both the tray icon and the wait window.
    return std::make_unique<TZuvoWindows>(WindowShow().WindowsShown());
}

}  // namespace zuvo
