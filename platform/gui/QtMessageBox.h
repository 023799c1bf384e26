#pragma once
// The modal message box of the windowed programs. With a display it shows a
// Qt box with one OK button and waits for it; without one (or when called off
// the GUI thread) it writes to standard error and never blocks.
#include "platform/MessageBox.h"

namespace plat::gui {

class QtMessageBoxSink : public plat::MessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, plat::MessageKind kind) override;

private:
    plat::StdErrMessageBoxSink fallback_;
};

// Installs QtMessageBoxSink as the process's message-box sink.
void InstallQtMessageBox();

}  // namespace plat::gui
