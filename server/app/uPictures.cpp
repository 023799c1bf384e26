/*
 * Loads pictures and icons from files, choosing a decoder by file extension, and paints a built-in
 * picture and icon for when no file is used. LoadPictureFromFile checks the extension, reads the
 * whole file into a byte string and hands it to DecodePicture, which routes BMP, ICO and metafile
 * names to their own readers and every other name to the platform reader for exactly that format.
 * LoadIconFromFile looks at the bytes first: icon content yields every image it holds, and
 * anything else takes the extension route as a single image. Bad content raises EInvalidGraphic;
 * an unopenable file raises plat::EFilerError. TImage is a label showing one picture that reports
 * a left click through OnClick.
 */
#include "server/app/uPictures.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/Format.h"
#include "platform/StrUtils.h"

namespace zuvo {

namespace {

std::string ReadPictureFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw plat::EFilerError(plat::Format("Cannot open file %s", {path}));
    // Binary mode plus istreambuf_iterator keeps every byte unaltered, zeros and line ends
    // included.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

std::uint16_t U16(const std::string& b, size_t at) {
    // Little-endian: the bytes 0x01, 0x00 give 1.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

QImage LoadBitmap(const std::string& bytes) {
    // File header (14 bytes) with "BM", then at least the smallest info header.
    if (bytes.size() < 26 || bytes[0] != 'B' || bytes[1] != 'M') throw EInvalidGraphic("Bitmap image is not valid");
    QImage image;
    // A failed load and a null result are both rejected with the same message.
    if (!image.loadFromData(Bytes(bytes), "BMP") || image.isNull()) throw EInvalidGraphic("Bitmap image is not valid");
    return image;
}

// Whether the bytes start like an icon file: reserved 0, type 1 (icon), at
// least one entry of 16 bytes.
bool LooksLikeIconFile(const std::string& bytes) {
    // One entry needs 6 + 16 = 22 bytes; a count of 2 needs 38. A count of 0 is rejected.
    return bytes.size() >= 22 && U16(bytes, 0) == 0 && U16(bytes, 2) == 1 && U16(bytes, 4) != 0 &&
           bytes.size() >= 6 + 16 * static_cast<size_t>(U16(bytes, 4));
}

// Every image of an icon file; raises when the file is no icon.
std::vector<QImage> ReadIconImages(const std::string& bytes) {
    if (!LooksLikeIconFile(bytes)) throw EInvalidGraphic("Icon image is not valid");
    QByteArray data = Bytes(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ICO");
    std::vector<QImage> images;
    const int count = reader.imageCount();
    for (int i = 0; i < count; ++i) {
        // The first image is read where the reader starts; each later one needs a jump, and a
        // failed jump stops the loop while keeping the images already read.
        if (i > 0 && !reader.jumpToNextImage()) break;
        QImage image = reader.read();
        if (!image.isNull()) images.push_back(std::move(image));
    }
    // Because an empty result raises here, DecodePicture can take front() without a check.
    if (images.empty()) throw EInvalidGraphic("Icon image is not valid");
    return images;
}

// Whether one of the platform's image readers takes pictures of this format
// (lower-case extension, without the dot).
bool PlatformReads(const std::string& format) {
    if (format.empty()) return false;
    // The comparison is exact, so callers pass the format in lower case.
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    return formats.contains(QByteArray::fromStdString(format));
}

// A picture of another format the platform reads (PNG, JPEG, GIF, SVG where its
// reader is there), read as that format only.
QImage LoadPlatformPicture(const std::string& bytes, const std::string& format) {
    QByteArray data = Bytes(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QByteArray::fromStdString(format));
    // With detection off, bytes of another format under this extension fail rather than being
    // decoded as what they really are.
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) throw EInvalidGraphic(plat::UpperCase(format) + " image is not valid");
    return image;
}

// The extension after the last dot of the file name, without the dot.
std::string PictureExtension(const std::string& path) {
    // Only the file-name part is searched, so a dot in a folder name never counts: "a.tar.gz"
    // gives "gz", "README" gives an empty string.
    const std::string name = plat::ExtractFileName(path);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Decodes a picture file's bytes by the file's extension.
QImage DecodePicture(const std::string& path, const std::string& bytes) {
    // Upper-casing makes the match case-blind: "Logo.Bmp" goes to LoadBitmap.
    const std::string upper = plat::UpperCase(PictureExtension(path));
    if (upper == "BMP") return LoadBitmap(bytes);
    if (upper == "ICO") return ReadIconImages(bytes).front();
    if (upper == "WMF" || upper == "EMF") return RenderMetafile(bytes, upper == "EMF");
    // Lower case matches the keys used by PlatformReads and the reader's format name.
    return LoadPlatformPicture(bytes, plat::LowerCase(upper));
}

// Raises for an extension that no loader takes, before the file is read.
void CheckPictureExtension(const std::string& path) {
    const std::string ext = PictureExtension(path);
    const std::string upper = plat::UpperCase(ext);
    // An empty extension always fails, because PlatformReads rejects it; the message then shows
    // "(.)".
    if (upper != "BMP" && upper != "ICO" && upper != "WMF" && upper != "EMF" && !PlatformReads(plat::LowerCase(ext)))
        throw EInvalidGraphic(plat::Format("Unknown picture file extension (.%s)", {ext}));
}

// The logo: a rounded square with a "Z" cut into it, drawn in a box of `side`.
void DrawLogo(QPainter& p, const QRectF& box) {
    // Only the width is used, so the box is taken to be square.
    const qreal s = box.width();
    QLinearGradient face(box.topLeft(), box.bottomRight());
    face.setColorAt(0, QColor(0x2b, 0xa8, 0xe0));
    face.setColorAt(1, QColor(0x12, 0x4e, 0x9c));
    QPainterPath square;
    // The square is inset by 3% of the side on every edge, with corners rounded at 20%.
    square.addRoundedRect(box.adjusted(s * 0.03, s * 0.03, -s * 0.03, -s * 0.03), s * 0.2, s * 0.2);
    p.setPen(Qt::NoPen);
    p.setBrush(face);
    p.drawPath(square);
    // The "Z": top bar, diagonal, bottom bar.
    const qreal l = box.left() + s * 0.24, r = box.right() - s * 0.24;
    // For side 96: l = left + 23.04, r = right - 23.04, t = top + 21.12, b = bottom - 21.12, and
    // the bars are h = 12.48 thick.
    const qreal t = box.top() + s * 0.22, b = box.bottom() - s * 0.22, h = s * 0.13;
    QPainterPath z;
    z.moveTo(l, t);
    z.lineTo(r, t);
    z.lineTo(r, t + h);
    // The diagonal meets the bars 1.6h in from the corners, giving the stroke its width.
    z.lineTo(l + h * 1.6, b - h);
    z.lineTo(r, b - h);
    z.lineTo(r, b);
    z.lineTo(l, b);
    z.lineTo(l, b - h);
    z.lineTo(r - h * 1.6, t + h);
    z.lineTo(l, t + h);
    z.closeSubpath();
    p.setBrush(QColor(0xff, 0xff, 0xff));
    p.drawPath(z);
}

}  // namespace

bool PictureFileExists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // The error_code overload turns a missing or unreachable path into false instead of an
    // exception; a directory also gives false.
    return std::filesystem::is_regular_file(path, ec);
}

QImage LoadPictureFromFile(const std::string& path) {
    // Checking first means a file with an unknown extension is never opened.
    CheckPictureExtension(path);
    return DecodePicture(path, ReadPictureFile(path));
}

QIcon LoadIconFromFile(const std::string& path) {
    const std::string bytes = ReadPictureFile(path);
    QIcon icon;
    // Icon content is recognised whatever the extension, and then every image in it goes into the
    // icon.
    if (LooksLikeIconFile(bytes)) {
        for (const QImage& image : ReadIconImages(bytes)) icon.addPixmap(QPixmap::fromImage(image));
        return icon;
    }
    // Only non-icon bytes reach the extension check, after the file has already been read.
    CheckPictureExtension(path);
    icon.addPixmap(QPixmap::fromImage(DecodePicture(path, bytes)));
    return icon;
}

QImage BuiltInPicture() {
    // An opaque fixed 399x279 image; the sky fill below covers every pixel, and a picture window
    // showing it takes this size.
    QImage image(399, 279, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 279);
    sky.setColorAt(0, QColor(0x0d, 0x23, 0x3f));
    sky.setColorAt(1, QColor(0x1c, 0x5a, 0x86));
    p.fillRect(image.rect(), sky);
    // A soft globe behind the logo.
    QRadialGradient glow(QPointF(300, 70), 160);
    glow.setColorAt(0, QColor(0x6c, 0xc6, 0xf0, 150));
    glow.setColorAt(1, QColor(0x6c, 0xc6, 0xf0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(300, 70), 160, 160);
    p.setPen(QPen(QColor(0xff, 0xff, 0xff, 40), 1.2));
    p.setBrush(Qt::NoBrush);
    // Four rings around the glow centre, with radii growing from 30x12 to 120x48.
    for (int i = 1; i <= 4; ++i) p.drawEllipse(QPointF(300, 70), 30.0 * i, 12.0 * i);
    DrawLogo(p, QRectF(34, 60, 96, 96));
    p.setPen(QColor(0xff, 0xff, 0xff));
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(44);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRectF(146, 68, 240, 56), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ZuvoPro"));
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(15);
    p.setFont(sub);
    p.setPen(QColor(0xc8, 0xe4, 0xf6));
    p.drawText(QRectF(148, 122, 240, 24), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Portable web server"));
    p.setPen(QColor(0xff, 0xff, 0xff, 60));
    p.drawLine(34, 200, 365, 200);
    sub.setPixelSize(12);
    p.setFont(sub);
    p.setPen(QColor(0xa8, 0xc8, 0xe0));
    p.drawText(QRectF(34, 210, 331, 40), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("Web site, scripts and databases from any folder,\nwith no installation."));
    // The painter is ended before the image is returned.
    p.end();
    return image;
}

QIcon BuiltInIcon() {
    QIcon icon;
    // Each size is drawn at its own resolution instead of being scaled from one image.
    for (int side : {16, 24, 32, 48, 64, 72, 96, 128}) {
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // A transparent fill keeps everything outside the rounded square clear in the icon.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        DrawLogo(p, QRectF(0, 0, side, side));
        p.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

TImage::TImage(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setContentsMargins(0, 0, 0, 0);
}

void TImage::SetPicture(const QImage& picture) {
    size_ = picture.size();
    setPixmap(QPixmap::fromImage(picture));
    resize(size_);
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // The base handler runs first; the callback fires only for a left-button release inside the
    // label, so pressing and then dragging out does nothing, and nothing happens while OnClick is
    // unset.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

}  // namespace zuvo
