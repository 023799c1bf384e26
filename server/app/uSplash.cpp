/*
 * Sets up the splash window's timer and its picture click, then shows the window modally until the
 * timer's first tick accepts it.
 */
#include "server/app/uSplash.h"

#include "server/app/uZuvoWindows.h"

namespace zuvo {

int SplashInterval(int ms) { return ms > 0 ? ms : 2000; }

TSplashScreen::TSplashScreen() : TPictureWindow(Qt::SplashScreen) {
    Timer.SetEnabled(false);
    Timer.SetOnTimer([this] { TimerTimer(); });
    Image->OnClick = [this] { ImageClick(); };
}

void TSplashScreen::TimerTimer() {
    // The timer is stopped before done(), so it cannot tick again on the ended dialog.
    Timer.SetEnabled(false);
    done(QDialog::Accepted);
}

void ShowSplash(int ms, const std::string& fileName) {
    TSplashScreen splash;
    splash.SetKeepOnTop(true);
    splash.LoadPicture(fileName);
    // The interval is set before the timer is enabled.
    splash.Timer.SetInterval(SplashInterval(ms));
    splash.Timer.SetEnabled(true);
    splash.CentreOnScreen();
    WindowShow().ShowModal(splash);
    // The window goes and takes its deactivation handler with it.
}

}  // namespace zuvo
