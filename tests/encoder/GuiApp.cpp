#include "GuiApp.h"

#include <cstdlib>

#include "platform/gui/GuiThread.h"

void EnsureGuiApp() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "encoder_gui_tests";
    static char* argv[] = {name, nullptr};
    plat::gui::InitApplication(argc, argv, "ZuvoEncoderTest");
}

// The font library keeps its configuration cache until the process ends; the
// leak checker would count it against the test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
