// The ZuvoEncoder program: the main window and its event loop. It reads no
// command line.
#include <memory>

#include "encoder/uMain.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"

int main(int argc, char** argv) {
    plat::gui::InitApplication(argc, argv, "Zuvo Encoder");
    plat::gui::InstallQtMessageBox();
    int code = 0;
    {
        auto form = std::make_unique<encoder::TfrmMain>();
        form->SetOnClosed([] { plat::gui::Quit(0); });
        // A logoff or kill request closes the window as its close box would.
        encoder::TfrmMain* window = form.get();
        plat::gui::OnTerminationSignals([window] { window->close(); });
        form->show();
        code = plat::gui::RunLoop();
    }
    plat::gui::DestroyApplication();
    return code;
}
