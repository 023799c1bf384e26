#pragma once
// The editor's about window: its picture in a borderless window above all
// others, centred on the screen, closed by a click on the picture. Several can
// be open at once; none is modal.
#include <QWidget>

class QLabel;

namespace editor {

class TAboutBox : public QWidget {
public:
    explicit TAboutBox(QWidget* owner = nullptr);

    // Closes the window; it frees itself once the click has been handled.
    void ImageClick();

    QLabel* Image;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Opens a new about window owned by `owner` (freed with it at the latest) and
// returns at once.
TAboutBox* ShowAboutBox(QWidget* owner);

// The built-in about picture: 380 by 300 pixels, 24 bits per pixel.
QImage AboutPicture();

}  // namespace editor
