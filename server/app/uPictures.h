#pragma once
// Pictures of the small windows and of the tray icon: a picture file loaded by
// its extension, an icon file whatever its name, the built-in pictures, and
// the picture control that the splash and about windows show them in.
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <functional>
#include <string>

#include "platform/Exceptions.h"

namespace zuvo {

// A picture file that cannot be loaded; the text names the reason.
class EInvalidGraphic : public plat::Exception {
public:
    using Exception::Exception;
};

// True when a file (not a folder) is at `path`; an empty path is none.
bool PictureFileExists(const std::string& path);

// Loads a picture by the file's extension, in any case: a bitmap (.bmp), an
// icon (.ico), a Windows metafile (.wmf, placeable), an enhanced metafile
// (.emf), or any other format that one of the platform's image readers takes
// (.png, .jpg, .gif, .svg where its reader is installed, ...). Raises
// EInvalidGraphic: "Unknown picture file extension (.%s)" for an extension
// no reader takes, "Bitmap image is not valid", "Icon image is not valid",
// "Metafile is not valid" or "<EXTENSION> image is not valid" (such as "PNG
// image is not valid") for a file that is not what its extension says.
// Metafiles are drawn at the size their header gives (96 pixels per inch);
// records that draw shapes, text and bitmaps are rendered, others are skipped;
// a metafile whose picture would take more than 128 MB is not valid. A file
// that cannot be read raises EFilerError.
QImage LoadPictureFromFile(const std::string& path);

// Reads a tray icon: an icon file whatever its name, every image in it one size
// of the icon; any other file as LoadPictureFromFile reads it, one size. Raises
// as LoadPictureFromFile does.
QIcon LoadIconFromFile(const std::string& path);

// Decodes a metafile's bytes (`enhanced`: EMF, else placeable WMF).
QImage RenderMetafile(const std::string& bytes, bool enhanced);

// The built-in picture of the splash and about windows, 399 by 279 pixels.
QImage BuiltInPicture();
// The built-in tray icon, drawn at 16, 24, 32, 48, 64, 72, 96 and 128 pixels.
QIcon BuiltInIcon();

// A picture control that sizes itself to its picture and reports clicks
// (button released over it).
class TImage : public QLabel {
public:
    explicit TImage(QWidget* parent = nullptr);
    void SetPicture(const QImage& picture);
    QSize PictureSize() const { return size_; }
    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QSize size_;
};

}  // namespace zuvo
