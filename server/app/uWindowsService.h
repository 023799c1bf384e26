#pragma once
// The main form's windows as a side-service module: the tray icon with its
// popup menu and their handlers (tray set-up step), and the wait window around
// each data copy.
#include <QMenu>
#include <memory>
#include <string>
#include <vector>

#include "server/app/uServices.h"
#include "server/app/uTrayIcon.h"
#include "server/app/uWaitForm.h"
#include "platform/Process.h"

class QAction;

namespace zuvo {

class TZuvoWindows : public SideServiceSteps {
public:
    // `onScreen`: the windows and the icon reach a screen (a display is there).
    explicit TZuvoWindows(bool onScreen);
    ~TZuvoWindows() override;

    // Start-up step: icon shown, hint, icon picture from [Main] TrayIcon. An
    // icon file that cannot be loaded is logged and the built-in icon stays.
    void SetUpTray(TfrmZuvo& frm) override;
    // The wait window around a data copy; none without a screen.
    CopyProgress BeginCopyWindow(TfrmZuvo& frm, const std::string& caption) override;
    void EndCopyWindow(TfrmZuvo& frm) override;

    // Handlers of the menu items and the icon's mouse events. They act once
    // the tray set-up has run; an error ends in an error box. An about picture
    // that cannot be loaded is logged and the built-in picture is shown.
    void mnuPopShowHomePageClick();
    void mnuPopAboutClick();
    void mnuPopCloseClick();
    void TrayIconClick() { mnuPopShowHomePageClick(); }
    void TrayIconDblClick() { mnuPopAboutClick(); }

    QMenu PopupMenu;  // before TrayIcon, which refers to it
    QAction* mnuPopShowHomePage;
    QAction* mnuPopAbout;
    QAction* N1;
    QAction* mnuPopClose;
    TCoolTrayIcon TrayIcon;

    // The wait window while a copy runs, else null.
    TfrmWaitForm* WaitForm() const { return wait_.get(); }

private:
    // Runs a handler on the GUI thread; an error it raises goes to an error box.
    void Handle(void (TZuvoWindows::*handler)());

    // Keeps an opener that still runs and shows `text` in the start-error box
    // when it ends with a failure.
    void WatchOpener(plat::Process opener, const std::string& text);

    TfrmZuvo* frm_ = nullptr;
    bool onScreen_;
    struct TOpenerWatch;
    std::vector<std::unique_ptr<TOpenerWatch>> openers_;
    std::unique_ptr<TfrmWaitForm> wait_;
};

}  // namespace zuvo
