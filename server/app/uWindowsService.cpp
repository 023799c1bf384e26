#include "server/app/uWindowsService.h"

#include <QAction>

#include "server/app/uMain.h"
#include "server/app/uPictureWindow.h"
#include "server/app/uPictures.h"
#include "server/app/uZuvoWindows.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

TZuvoWindows::TZuvoWindows(bool onScreen)
    : mnuPopShowHomePage(PopupMenu.addAction(QStringLiteral("Show Home Page"))),
      mnuPopAbout(PopupMenu.addAction(QStringLiteral("&About"))),
      N1(PopupMenu.addSeparator()),
      mnuPopClose(PopupMenu.addAction(QStringLiteral("&Close"))),
      TrayIcon(onScreen),
      onScreen_(onScreen) {
    QObject::connect(mnuPopShowHomePage, &QAction::triggered,
                     [this] { Handle(&TZuvoWindows::mnuPopShowHomePageClick); });
    QObject::connect(mnuPopAbout, &QAction::triggered, [this] { Handle(&TZuvoWindows::mnuPopAboutClick); });
    QObject::connect(mnuPopClose, &QAction::triggered, [this] { Handle(&TZuvoWindows::mnuPopCloseClick); });
    TrayIcon.SetPopupMenu(&PopupMenu);
    TrayIcon.OnClick = [this] { Handle(&TZuvoWindows::TrayIconClick); };
    TrayIcon.OnDblClick = [this] { Handle(&TZuvoWindows::TrayIconDblClick); };
}

TZuvoWindows::~TZuvoWindows() {
    TrayIcon.OnClick = nullptr;
    TrayIcon.OnDblClick = nullptr;
    TrayIcon.SetIconVisible(false);
}

void TZuvoWindows::Handle(void (TZuvoWindows::*handler)()) {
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
    if (PictureFileExists(iconFile)) TrayIcon.SetIcon(LoadIconFromFile(iconFile));
    TrayIcon.SetHint(s.MainHint);
    TrayIcon.Refresh();
}

void TZuvoWindows::mnuPopShowHomePageClick() {
    const THTTPIni& s = frm_->Settings;
    if (!s.BrowserPath.empty()) {
        TShellExecResult r = ShellExecuteProcess(ExpandPath(s.BrowserPath), s.BrowserUrl, "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An arror occurred strating " + s.BrowserPath + " with url " +
                                              s.BrowserUrl + ".");
    } else {
        TShellExecResult r = ShellExecuteProcess(s.BrowserUrl, "", "", TShowCmd::Maximize);
        if (!r.Started())
            ShowShellExecuteError(r.Code, "WARNING! An arror occurred strating the default browser with url " +
                                              s.BrowserUrl + ".");
    }
}

void TZuvoWindows::mnuPopAboutClick() { ShowAbout(ExpandPathMacros(frm_->Settings.MainAboutBox)); }

void TZuvoWindows::mnuPopCloseClick() { frm_->Close(); }

CopyProgress TZuvoWindows::BeginCopyWindow(TfrmZuvo&, const std::string& caption) {
    if (!onScreen_) return {};
    wait_ = std::make_unique<TfrmWaitForm>();
    wait_->setWindowTitle(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
    wait_->show();
    return [this](int count, int index) {
        if (wait_) wait_->WaitFormProgress(count, index);
    };
}

void TZuvoWindows::EndCopyWindow(TfrmZuvo&) { wait_.reset(); }

std::unique_ptr<SideServiceSteps> MakeWindowsService() {
    return std::make_unique<TZuvoWindows>(WindowShow().WindowsShown());
}

}  // namespace zuvo
