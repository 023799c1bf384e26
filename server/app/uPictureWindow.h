#pragma once
// What the splash and about windows share: a borderless window kept above all
// others, centred on the screen, holding one picture; and the one place that
// decides how the small windows reach the screen.
#include <QDialog>
#include <memory>
#include <string>

#include "server/app/uPictures.h"

namespace zuvo {

// How the small windows are shown. With a display the modal windows run their
// own loop until they close; without one nothing is shown and nothing waits.
// Tests put their own in place so that no window blocks them.
class TWindowShow {
public:
    virtual ~TWindowShow() = default;
    // Whether windows reach a screen at all.
    virtual bool WindowsShown() const;
    // Shows `window` modally and gives its result (1 for OK); without a
    // display it shows nothing and gives 0 at once.
    virtual int ShowModal(QDialog& window);
};

// The way in force (GUI thread).
TWindowShow& WindowShow();
// Puts `show` in force; nullptr brings back the standard one.
void SetWindowShow(std::shared_ptr<TWindowShow> show);

class TPictureWindow : public QDialog {
public:
    explicit TPictureWindow(Qt::WindowFlags kind);
    ~TPictureWindow() override;

    TImage* Image;

    // The picture from `fileName` when a file of that name exists, else the
    // built-in one; the window's client size follows the picture. Raises
    // EInvalidGraphic for a file that is no valid picture.
    void LoadPicture(const std::string& fileName);
    void CentreOnScreen();
    // Places the window above all others again, without activating, moving
    // or resizing it.
    void KeepOnTop();
    // Makes KeepOnTop the application's deactivation handler (or removes it).
    void SetKeepOnTop(bool on);

private:
    QMetaObject::Connection deactivation_;
};

}  // namespace zuvo
