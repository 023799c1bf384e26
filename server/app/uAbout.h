#pragma once
// The about window of the tray menu: the about picture, closed by a click on it.
#include "server/app/uPictureWindow.h"

namespace zuvo {

class TAboutBox : public TPictureWindow {
public:
    TAboutBox();
    // Ends the modal loop with OK.
    void ImageClick();
};

}  // namespace zuvo
