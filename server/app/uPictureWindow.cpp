/*
 * Keeps the window-show strategy in force behind one function-local shared pointer, and implements
 * a borderless, always-on-top dialog that shows one picture. WindowShow hands out whatever
 * SetWindowShow last installed; before any call it is the base TWindowShow, which asks the
 * platform whether a display exists. TPictureWindow sizes itself to its picture in LoadPicture,
 * can centre itself on the primary screen, and while SetKeepOnTop is on it raises itself whenever
 * the application stops being active.
 */
#include "server/app/uPictureWindow.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/gui/GuiThread.h"

namespace zuvo {

namespace {
std::shared_ptr<TWindowShow>& ShowInForce() {
    // Created on first use; never null afterwards, because SetWindowShow replaces a null argument
    // with a fresh default.
    static std::shared_ptr<TWindowShow> show = std::make_shared<TWindowShow>();
    return show;
}
}  // namespace

bool TWindowShow::WindowsShown() const { return plat::gui::HasDisplay(); }

int TWindowShow::ShowModal(QDialog& window) { return WindowsShown() ? window.exec() : 0; }

TWindowShow& WindowShow() { return *ShowInForce(); }

void SetWindowShow(std::shared_ptr<TWindowShow> show) {
    ShowInForce() = show ? std::move(show) : std::make_shared<TWindowShow>();
}

TPictureWindow::TPictureWindow(Qt::WindowFlags kind)
    : QDialog(nullptr, kind | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), Image(new TImage(this)) {
    setContentsMargins(0, 0, 0, 0);
    Image->move(0, 0);
}

// Cuts the deactivation connection while the object is still a whole TPictureWindow, so the lambda
// capturing this cannot run during base-class teardown.
TPictureWindow::~TPictureWindow() { SetKeepOnTop(false); }

void TPictureWindow::LoadPicture(const std::string& fileName) {
    Image->SetPicture(PictureFileExists(fileName) ? LoadPictureFromFile(fileName) : BuiltInPicture());
    // Window and label both take the picture's size, so with zero margins the label covers the
    // client area exactly.
    setFixedSize(Image->PictureSize());
    Image->resize(Image->PictureSize());
}

void TPictureWindow::CentreOnScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame(QPoint(0, 0), size());
    // E.g. a 399x279 window on a 1920x1080 screen: the screen centre is (959,539), so the top-left
    // lands at (760,400).
    frame.moveCenter(screen->geometry().center());
    move(frame.topLeft());
}

void TPictureWindow::KeepOnTop() {
    if (isVisible()) raise();
}

void TPictureWindow::SetKeepOnTop(bool on) {
    // Dropping any earlier connection first means repeated calls with true leave a single handler.
    if (deactivation_) QObject::disconnect(deactivation_);
    deactivation_ = {};
    // Without an application object nothing is connected, and the window is simply not re-raised.
    if (on && qGuiApp)
        deactivation_ = QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                         [this](Qt::ApplicationState state) {
                                             if (state != Qt::ApplicationActive) KeepOnTop();
                                         });
}

}  // namespace zuvo
