// The Paramirax program: the settings dialog and its event loop. It always
// starts with a new, unnamed settings file; the one option it knows,
// "--scramble", prints a scrambled credential instead and opens no window.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "editor/uMain.h"
#include "editor/uScrambleOption.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/QtMessageBox.h"

int main(int argc, char** argv) {
    if (editor::IsScrambleOption(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
        return editor::RunScrambleOption(std::cin, std::cout, std::cerr);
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
