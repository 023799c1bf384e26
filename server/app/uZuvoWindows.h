#pragma once
// The server program's windows: the tray icon with its popup menu, the splash
// picture at start, the about picture and the wait window of the data copies.
// Without a display nothing is shown and nothing waits.
#include <memory>
#include <string>

#include "server/app/uServices.h"

namespace zuvo {

// Shows the splash picture from `fileName` (the built-in picture when no such
// file exists) for `ms` milliseconds (0 or less: 2000) and returns when it has
// closed. Raises EInvalidGraphic for a file that is no valid picture.
void ShowSplash(int ms, const std::string& fileName);

// Shows the about picture from `fileName` (built-in when no such file exists)
// until the user clicks it away. Raises EInvalidGraphic like ShowSplash.
void ShowAbout(const std::string& fileName);

// The tray set-up step and the wait window of the data copies, as a module of
// the main form's side services.
std::unique_ptr<SideServiceSteps> MakeWindowsService();

}  // namespace zuvo
