/*
 * Builds a fixed-size tool window holding a text-less progress bar, centred on the primary screen,
 * that moves the bar while serving pending events during a long copy.
 */
#include "server/app/uWaitForm.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>

namespace zuvo {

TfrmWaitForm::TfrmWaitForm() : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Wait ..."));
    setFixedSize(264, 50);
    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(8, 8, 249, 33);
    ProgressBar->setTextVisible(false);
    // Without a primary screen the window keeps the position Qt gives it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void TfrmWaitForm::WaitFormProgress(int total, int index) {
    // The range starts at 1, so index 1 shows an empty bar and index equal to total a full one;
    // total 4 and index 2 fill a third.
    ProgressBar->setMinimum(1);
    ProgressBar->setMaximum(total);
    ProgressBar->setValue(index);
    QCoreApplication::processEvents();
}

}  // namespace zuvo
