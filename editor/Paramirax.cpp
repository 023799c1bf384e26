// The Paramirax program: the settings dialog and its event loop. It reads no
// command line and always starts with a new, unnamed settings file.
#include <memory>

#include "editor/uMain.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"

int main(int argc, char** argv) {
    plat::gui::InitApplication(argc, argv, "Zuvo Paramirax");
    plat::gui::InstallQtMessageBox();
    int code = 0;
    {
        auto form = std::make_unique<editor::TfrmMain>();
        form->SetOnClosed([] { plat::gui::Quit(0); });
        form->show();
        code = plat::gui::RunLoop();
    }
    plat::gui::DestroyApplication();
    return code;
}
