#pragma once
// The splash window: the start picture, shown for a given time. No click
// closes it; the first tick of its timer does.
#include "platform/gui/Timer.h"
#include "server/app/uPictureWindow.h"

namespace zuvo {

// The timer interval for a splash time: the time itself, or 2000 ms when it
// is 0. A negative time also gives 2000 ms: taken as an unsigned number it
// would keep a window that nothing else closes up for weeks.
int SplashInterval(int ms);

class TSplashScreen : public TPictureWindow {
public:
    TSplashScreen();

    plat::gui::Timer Timer;

    // Ends the modal loop with OK.
    void TimerTimer();
    // A click on the picture does nothing.
    void ImageClick() {}
};

}  // namespace zuvo
