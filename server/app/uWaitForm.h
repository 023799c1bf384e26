#pragma once
// The progress window shown while database files are copied at start.
#include <QWidget>

class QProgressBar;

namespace zuvo {

class TfrmWaitForm : public QWidget {
public:
    TfrmWaitForm();

    QProgressBar* ProgressBar;

    // The folder copy's progress: range 1 to `total`, position `index`; then
    // the pending window messages are served, so that the window repaints and
    // the program's timers and posts keep going while the copy runs.
    void WaitFormProgress(int total, int index);
};

}  // namespace zuvo
