#pragma once
// The box that lists a compile run's log at its end: the sources copied
// unencoded and the entries skipped, one line each. However many lines there
// are, the box fits the screen it opens on: the lines scroll inside it, and its
// OK button stays in view.
#include <string>

#include <QDialog>

#include "platform/MessageBox.h"

class QDialogButtonBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace encoder {

class TfrmRunLog : public QDialog {
public:
    // `lines` are separated by "\n". The box is sized and placed for the screen
    // of `parent` (the primary screen without one); `show` or `exec` it.
    TfrmRunLog(const std::string& lines, plat::MessageKind kind, QWidget* parent = nullptr);

    QLabel* imgKind;
    QPlainTextEdit* memLines;
    QDialogButtonBox* pnlButtons;
    QPushButton* btnOK;

private:
    void FitToScreen();
};

// Shows the box modally, captioned with the program's title. Without a display
// the lines go through the system's message box (standard error) instead.
void ShowRunLog(const std::string& lines, plat::MessageKind kind, QWidget* parent = nullptr);

}  // namespace encoder
