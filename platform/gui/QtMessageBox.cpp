/*
 * Shows a message as a modal Qt box on the GUI thread, writes it to standard error otherwise, and
 * installs itself as the process-wide sink.
 */
#include "platform/gui/QtMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "platform/gui/GuiThread.h"

namespace plat::gui {

void QtMessageBoxSink::Show(const std::string& text, const std::string& caption, plat::MessageKind kind) {
    QCoreApplication* app = QCoreApplication::instance();
    // The box's exec runs a nested event loop, which this code starts only on the application's
    // thread and with a real display.
    if (!HasDisplay() || !app || QThread::currentThread() != app->thread()) {
        fallback_.Show(text, caption, kind);
        return;
    }
    QMessageBox::Icon icon = kind == plat::MessageKind::Error     ? QMessageBox::Critical
                             : kind == plat::MessageKind::Warning ? QMessageBox::Warning
                                                                  : QMessageBox::Information;
    QMessageBox box(icon, QString::fromLocal8Bit(caption.data(), static_cast<int>(caption.size())),
                    QString::fromLocal8Bit(text.data(), static_cast<int>(text.size())), QMessageBox::Ok);
    box.exec();
}

void InstallQtMessageBox() { plat::SetMessageBoxSink(std::make_shared<QtMessageBoxSink>()); }

}  // namespace plat::gui
