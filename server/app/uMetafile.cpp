// Windows metafiles (placeable WMF) and enhanced metafiles (EMF) drawn into an
// image: the header is checked as the picture loader always did, the picture
// gets the size the header gives, and the records that draw lines, shapes,
// text and bitmaps are played with QPainter. Records beyond those (regions,
// clipping, paths, palettes) are skipped; a record that runs past the end of
// the file ends the playback.
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "server/app/uPictures.h"

namespace zuvo {

namespace {

// Placeable metafiles give their size in units per inch, and each is scaled to 96 pixels per inch.
// For example, a bounding box 2880 units wide with 1440 units per inch gives 2880 * 96 / 1440 =
// 192 pixels.
constexpr int kScreenDpi = 96;
// The same bound the image readers keep: pictures above 128 MB are refused.
constexpr qint64 kMaxPictureBytes = 128LL * 1024 * 1024;

// Every failed header check, and every picture too large or not allocated, ends here, so callers
// see one exception type with one message.
[[noreturn]] void Invalid() { throw EInvalidGraphic("Metafile is not valid"); }

// Little-endian reads that give 0 past the end.
struct Bytes {
    // Only a reference is held, so a Bytes must not outlive the string it reads. Reads past the
    // end give 0, so a truncated record yields zero values instead of reading out of bounds.
    const std::string& b;
    unsigned u8(size_t at) const { return at < b.size() ? static_cast<unsigned char>(b[at]) : 0u; }
    // Little-endian: bytes 0x34 then 0x12 give 0x1234. A read that straddles the end gets 0 for
    // the missing byte.
    std::uint16_t u16(size_t at) const { return static_cast<std::uint16_t>(u8(at) | (u8(at + 1) << 8)); }
    // The same 16 bits taken as signed: 0xFFFF gives -1, which is how negative coordinates arrive.
    std::int16_t i16(size_t at) const { return static_cast<std::int16_t>(u16(at)); }
    std::uint32_t u32(size_t at) const { return u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16); }
    std::int32_t i32(size_t at) const { return static_cast<std::int32_t>(u32(at)); }
    // The three bytes at `at` are red, green and blue. A fourth byte after them is never read.
    QColor color(size_t at) const { return QColor(static_cast<int>(u8(at)), static_cast<int>(u8(at + 1)), static_cast<int>(u8(at + 2))); }
};

// A zero or negative size gives a null image, which the renderers return undrawn. Too many bytes
// throws instead. At 4 bytes per pixel, 6000 x 6000 needs 144,000,000 bytes, above the 134,217,728
// limit, so it is refused.
QImage NewPicture(qint64 w, qint64 h) {
    if (w <= 0 || h <= 0) return QImage();
    if (w * h * 4 > kMaxPictureBytes) Invalid();
    QImage image(static_cast<int>(w), static_cast<int>(h), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) Invalid();
    // The fill makes areas no record draws come out white, not transparent.
    image.fill(Qt::white);
    return image;
}

// A device-independent bitmap (info header, colours, bits) as an image.
QImage DibImage(const std::string& info, const std::string& bits) {
    // Builds a BMP file in memory by putting a 14-byte file header before the info and bits, then
    // lets Qt's BMP reader decode it. Any bitmap it cannot read comes back as a null image, which
    // callers skip.
    Bytes b{info};
    // Fewer than 12 bytes cannot hold even the smallest info header.
    if (info.size() < 12) return QImage();
    const std::uint32_t headerSize = b.u32(0);
    size_t colours = 0;
    size_t entry = 4;
    size_t masks = 0;
    // The 12-byte header keeps its bit count at offset 10 and has 3-byte colour entries. Larger
    // headers keep it at 14 and have 4-byte entries.
    if (headerSize == 12) {  // core header
        const unsigned bitCount = b.u16(10);
        entry = 3;
        // Up to 8 bits per pixel has a full table, for example 8 bits gives 256 entries. Deeper
        // bitmaps have none.
        colours = bitCount <= 8 ? (size_t{1} << bitCount) : 0;
    } else if (headerSize >= 40) {
        const unsigned bitCount = b.u16(14);
        const std::uint32_t compression = b.u32(16);
        const std::uint32_t used = b.u32(32);
        // A non-zero used-colour count at offset 32 replaces the table size the bit count implies.
        colours = used ? used : (bitCount <= 8 ? (size_t{1} << bitCount) : 0);
        // A 40-byte header with compression 3 is followed by three 32-bit masks, which take 12
        // bytes before the colour table.
        if (headerSize == 40 && compression == 3) masks = 12;  // BI_BITFIELDS
    } else {
        return QImage();
    }
    // Where the bits start: after the colour table when they follow the info
    // (WMF), after the whole info when they come apart (EMF).
    const size_t tableEnd = headerSize + masks + colours * entry;
    // A table that reaches past the info bytes means the info is short, so no image is made.
    if (tableEnd > info.size()) return QImage();  // colour table past the bitmap info
    // Worked case: a 40-byte header at 8 bits per pixel has 256 * 4 = 1024 table bytes, so
    // tableEnd is 1064. With bits inside the info, as WMF passes them, the offset is 14 + 1064 =
    // 1078. With separate bits it is 14 plus the whole info size.
    const size_t offset = 14 + (bits.empty() ? tableEnd : info.size());
    std::string file = "BM";
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // The BMP file-size field counts the 14-byte header, the info and the bits.
    put32(static_cast<std::uint32_t>(14 + info.size() + bits.size()));
    // Two reserved 16-bit fields, both zero.
    put32(0);
    put32(static_cast<std::uint32_t>(offset));
    file += info;
    file += bits;
    QImage image;
    // On a failed decode `image` stays null.
    image.loadFromData(reinterpret_cast<const uchar*>(file.data()), static_cast<int>(file.size()), "BMP");
    return image;
}

// Drawing state shared by both kinds of metafile.
struct Dc {
    // Defaults in place before any object is selected: black pen, white brush, black text on an
    // opaque white background. `pos` is the current position that line-to records and
    // current-position text use.
    QPen pen{Qt::black};
    QBrush brush{Qt::white};
    QFont font;
    QColor textColor{Qt::black};
    QColor bkColor{Qt::white};
    bool opaque = true;
    unsigned textAlign = 0;
    QPointF pos;
};

// The low four bits choose the style, and 5 gives no pen at all. Style 0 and values above 5 stay
// solid.
QPen MakePen(unsigned style, double width, const QColor& color) {
    if ((style & 0x0f) == 5) return QPen(Qt::NoPen);  // PS_NULL
    QPen pen(color);
    // Widths are clamped to 0..32767. A width of 0 or 1 becomes cosmetic, so it stays one pixel
    // thick whatever scale the transform applies.
    width = std::clamp(width, 0.0, 32767.0);
    pen.setWidthF(width);
    pen.setCosmetic(width <= 1);
    switch (style & 0x0f) {
        case 1: pen.setStyle(Qt::DashLine); break;
        case 2: pen.setStyle(Qt::DotLine); break;
        case 3: pen.setStyle(Qt::DashDotLine); break;
        case 4: pen.setStyle(Qt::DashDotDotLine); break;
        default: break;
    }
    return pen;
}

// Style 1 gives no brush. Style 2 is hatched, with hatch 0..5 choosing the pattern and any higher
// hatch drawing solid. Every other style, patterned ones included, draws solid in the given
// colour.
QBrush MakeBrush(unsigned style, const QColor& color, unsigned hatch) {
    if (style == 1) return QBrush(Qt::NoBrush);  // BS_NULL
    if (style == 2) {
        static const Qt::BrushStyle kHatch[] = {Qt::HorPattern,   Qt::VerPattern,   Qt::FDiagPattern,
                                                Qt::BDiagPattern, Qt::CrossPattern, Qt::DiagCrossPattern};
        return QBrush(color, hatch < 6 ? kHatch[hatch] : Qt::SolidPattern);
    }
    return QBrush(color);
}

// An empty face falls back to DejaVu Sans. A height of 0 becomes 12 pixels, and the sign of a
// height is dropped, so -16 gives 16. Weights of 600 and above are bold, all others normal.
QFont MakeFont(int height, int weight, bool italic, bool underline, bool strike, const QString& face) {
    QFont font(face.isEmpty() ? QStringLiteral("DejaVu Sans") : face);
    font.setPixelSize(std::max(1, std::abs(height == 0 ? 12 : height)));
    font.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
    font.setItalic(italic);
    font.setUnderline(underline);
    font.setStrikeOut(strike);
    return font;
}

// The painter's state is saved and restored around the text, so its font and pen do not carry into
// later shapes.
void DrawText(QPainter& p, Dc& dc, QPointF at, const QString& text, bool updateCp) {
    p.save();
    p.setFont(dc.font);
    p.setPen(dc.textColor);
    QFontMetricsF fm(dc.font, p.device());
    // With alignment bit 1 set, the point the record gives is replaced by the current position.
    if (dc.textAlign & 1) at = dc.pos;  // TA_UPDATECP
    const qreal width = fm.horizontalAdvance(text);
    qreal x = at.x(), y = at.y();
    // Bits 2 and 4 pick the horizontal anchor. For example, text 40 wide centred at x = 100 starts
    // at 80; right-aligned it starts at 60.
    if ((dc.textAlign & 6) == 6) x -= width / 2;        // TA_CENTER
    else if ((dc.textAlign & 6) == 2) x -= width;       // TA_RIGHT
    // QPainter draws at the baseline, so baseline alignment needs no shift. Bottom moves the
    // baseline up by the descent, and top, the default, moves it down by the ascent.
    if ((dc.textAlign & 24) == 24) {                    // TA_BASELINE
    } else if (dc.textAlign & 8) y -= fm.descent();     // TA_BOTTOM
    else y += fm.ascent();                              // TA_TOP
    // In opaque mode a background box from the top of the ascent, one line high, is filled before
    // the text.
    if (dc.opaque) p.fillRect(QRectF(x, y - fm.ascent(), width, fm.height()), dc.bkColor);
    p.drawText(QPointF(x, y), text);
    p.restore();
    // Both renderers pass true, so only the alignment bit decides whether the current position
    // moves on by the text's width.
    if (updateCp && (dc.textAlign & 1)) dc.pos.rx() += width;
}

// --- placeable Windows metafile ----------------------------------------------

struct WmfObject {
    // Only the member that matches `kind` is meaningful. Other stands for records that take an
    // object slot but are never applied, so that later indices stay in line.
    enum Kind { Pen, Brush, Font, Other } kind = Other;
    QPen pen;
    QBrush brush;
    QFont font;
};

// The header must be at least 40 bytes and start with the placeable key. The XOR of its first ten
// 16-bit words must equal the word at offset 20.
QImage RenderWmf(const std::string& data) {
    Bytes b{data};
    if (data.size() < 40 || b.u32(0) != 0x9AC6CDD7u) Invalid();
    std::uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= b.u16(i);
    if (sum != b.u16(20)) Invalid();
    const int left = b.i16(6), top = b.i16(8), right = b.i16(10), bottom = b.i16(12);
    const unsigned inch = b.u16(14);
    const unsigned type = b.u16(22), headerWords = b.u16(24);
    // Units per inch must be non-zero, which also guards the division below. The type must be 1 or
    // 2, and the header size must be 9 words.
    if (inch == 0 || (type != 1 && type != 2) || headerWords != 9) Invalid();

    // Example: a box from 0,0 to 2880,1440 at 1440 units per inch gives a 192 x 96 picture.
    QImage image = NewPicture((static_cast<qint64>(right) - left) * kScreenDpi / inch,
                              (static_cast<qint64>(bottom) - top) * kScreenDpi / inch);
    // An empty bounding box returns the null picture without any playback.
    if (image.isNull()) return image;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // The window starts as the bounding box, so logical units map onto the whole picture until a
    // record changes it.
    QPointF winOrg(left, top);
    QSizeF winExt(right - left, bottom - top);
    // The window is mapped onto the whole image. A 2880 x 1440 window on a 192 x 96 image scales
    // both axes by 1/15 after moving the window origin to 0,0. A zero extent leaves the previous
    // transform in place.
    auto applyTransform = [&] {
        if (winExt.width() == 0 || winExt.height() == 0) return;
        QTransform t;
        t.scale(image.width() / winExt.width(), image.height() / winExt.height());
        t.translate(-winOrg.x(), -winOrg.y());
        p.setTransform(t);
    };
    applyTransform();

    // The object count is read 10 bytes into the standard header that follows the 22-byte
    // placeable header. Each slot is empty until a create record fills it.
    std::vector<std::optional<WmfObject>> objects(b.u16(22 + 10));  // NumberOfObjects
    // Each new object takes the lowest free slot, which is the index that select and delete
    // records name. The table grows when every slot is full.
    auto addObject = [&](WmfObject o) {
        for (auto& slot : objects)
            if (!slot) {
                slot = std::move(o);
                return;
            }
        objects.push_back(std::move(o));
    };
    Dc dc;
    auto shape = [&] {
        p.setPen(dc.pen);
        p.setBrush(dc.brush);
    };
    // Each point is a 16-bit x then a 16-bit y, so point i lies 4*i bytes after `at`.
    auto points = [&](size_t at, int count) {
        QPolygonF poly;
        for (int i = 0; i < count; ++i) poly << QPointF(b.i16(at + 4 * i), b.i16(at + 4 * i + 2));
        return poly;
    };

    // Records begin after the 22-byte placeable header and the 18-byte standard header.
    size_t at = 22 + 18;
    // A record gives its length in 16-bit words, then its function. Playback stops on fewer than 3
    // words, on a record that overruns the data, or on function 0. A 5-word record takes 10 bytes,
    // so the next one starts at `at + 10`.
    while (at + 6 <= data.size()) {
        const size_t words = b.u32(at);
        const unsigned fn = b.u16(at + 4);
        if (words < 3 || at + words * 2 > data.size() || fn == 0) break;
        const size_t q = at + 6;  // parameters
        const size_t end = at + words * 2;
        switch (fn) {
            // The parameters of these records come in reverse order, y before x, which is why x is
            // read at q + 2.
            case 0x020B: winOrg = QPointF(b.i16(q + 2), b.i16(q)); applyTransform(); break;        // SETWINDOWORG
            case 0x020C: winExt = QSizeF(b.i16(q + 2), b.i16(q)); applyTransform(); break;         // SETWINDOWEXT
            case 0x0209: dc.textColor = b.color(q); break;                                         // SETTEXTCOLOR
            case 0x0201: dc.bkColor = b.color(q); break;                                           // SETBKCOLOR
            // Mode 2 is opaque; every other value is transparent.
            case 0x0102: dc.opaque = b.u16(q) == 2; break;                                         // SETBKMODE
            case 0x012E: dc.textAlign = b.u16(q); break;                                           // SETTEXTALIGN
            case 0x02FA:                                                                           // CREATEPENINDIRECT
                // Style, then width at q + 2, then colour at q + 6. The word at q + 4 is never
                // read.
                addObject({WmfObject::Pen, MakePen(b.u16(q), b.i16(q + 2), b.color(q + 6)), {}, {}});
                break;
            case 0x02FC:                                                                           // CREATEBRUSHINDIRECT
                addObject({WmfObject::Brush, {}, MakeBrush(b.u16(q), b.color(q + 2), b.u16(q + 6)), {}});
                break;
            case 0x02FB: {                                                                         // CREATEFONTINDIRECT
                std::string face;
                // The face name takes up to 32 bytes from q + 18. It stops at a zero byte or at
                // the record's end and is read as Latin-1.
                for (size_t i = q + 18; i < std::min(end, q + 50) && b.u8(i); ++i) face += static_cast<char>(b.u8(i));
                addObject({WmfObject::Font, {}, {},
                           MakeFont(b.i16(q), b.i16(q + 8), b.u8(q + 10), b.u8(q + 11), b.u8(q + 12),
                                    QString::fromLatin1(face.data(), static_cast<qsizetype>(face.size())))});
                break;
            }
            // These objects are not drawn, but each still takes a slot, so the indices of later
            // objects match what the file expects.
            case 0x00F7: case 0x01F9: case 0x0142: case 0x06FF: addObject({}); break;              // palette, pattern, region
            case 0x012D: {                                                                         // SELECTOBJECT
                const unsigned i = b.u16(q);
                // An index out of range or already deleted is ignored. Selecting an Other object
                // changes nothing.
                if (i < objects.size() && objects[i]) {
                    const WmfObject& o = *objects[i];
                    if (o.kind == WmfObject::Pen) dc.pen = o.pen;
                    else if (o.kind == WmfObject::Brush) dc.brush = o.brush;
                    else if (o.kind == WmfObject::Font) dc.font = o.font;
                }
                break;
            }
            case 0x01F0:                                                                           // DELETEOBJECT
                // The freed slot is the one the next create record reuses.
                if (b.u16(q) < objects.size()) objects[b.u16(q)].reset();
                break;
            case 0x0214: dc.pos = QPointF(b.i16(q + 2), b.i16(q)); break;                          // MOVETO
            case 0x0213: {                                                                         // LINETO
                QPointF to(b.i16(q + 2), b.i16(q));
                p.setPen(dc.pen);
                p.drawLine(dc.pos, to);
                dc.pos = to;
                break;
            }
            case 0x041B:                                                                           // RECTANGLE
                shape();
                // Rectangle parameters come bottom, right, top, left, so the top-left corner is
                // read from q + 6 and q + 4.
                p.drawRect(QRectF(QPointF(b.i16(q + 6), b.i16(q + 4)), QPointF(b.i16(q + 2), b.i16(q))));
                break;
            case 0x061C:                                                                           // ROUNDRECT
                shape();
                // The corner ellipse's height sits at q and its width at q + 2; each is halved to
                // give the radius.
                p.drawRoundedRect(QRectF(QPointF(b.i16(q + 10), b.i16(q + 8)), QPointF(b.i16(q + 6), b.i16(q + 4))),
                                  b.i16(q + 2) / 2.0, b.i16(q) / 2.0);
                break;
            case 0x0418:                                                                           // ELLIPSE
                shape();
                p.drawEllipse(QRectF(QPointF(b.i16(q + 6), b.i16(q + 4)), QPointF(b.i16(q + 2), b.i16(q))));
                break;
            case 0x0324: shape(); p.drawPolygon(points(q + 2, b.i16(q))); break;                   // POLYGON
            case 0x0325: p.setPen(dc.pen); p.drawPolyline(points(q + 2, b.i16(q))); break;          // POLYLINE
            case 0x0538: {                                                                         // POLYPOLYGON
                // The layout is a polygon count n, then n point counts, then all points. With n =
                // 2 the counts sit at q + 2 and q + 4 and the points start at q + 6. Odd-even fill
                // lets inner polygons cut holes.
                const int n = b.u16(q);
                size_t pts = q + 2 + 2 * static_cast<size_t>(n);
                QPainterPath path;
                path.setFillRule(Qt::OddEvenFill);
                for (int i = 0; i < n; ++i) {
                    const int count = b.u16(q + 2 + 2 * static_cast<size_t>(i));
                    path.addPolygon(points(pts, count));
                    path.closeSubpath();
                    // Each point takes 4 bytes, so the next polygon's points start right after
                    // this one's.
                    pts += 4 * static_cast<size_t>(count);
                }
                shape();
                p.drawPath(path);
                break;
            }
            case 0x0521: {                                                                         // TEXTOUT
                // The layout is a length, the string padded to an even size, then y and x. For
                // length 5 the string pads to 6 bytes, so y is at q + 8 and x at q + 10. A
                // negative length counts as 0.
                const int len = b.i16(q);
                const size_t after = q + 2 + ((static_cast<size_t>(std::max(len, 0)) + 1) & ~size_t{1});
                // `substr` clamps a string that runs past the data to what is there.
                std::string s = data.substr(std::min(q + 2, data.size()), static_cast<size_t>(std::max(len, 0)));
                DrawText(p, dc, QPointF(b.i16(after + 2), b.i16(after)),
                         QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())), true);
                break;
            }
            case 0x0A32: {                                                                         // EXTTEXTOUT
                // The layout is y at q, x at q + 2, length at q + 4, options at q + 6. When either
                // option bit in 0x6 is set, an 8-byte rectangle comes before the string. Spacing
                // values after the string are not read.
                const int len = b.i16(q + 4);
                const unsigned opts = b.u16(q + 6);
                size_t s0 = q + 8 + ((opts & 0x6) ? 8 : 0);
                std::string s = data.substr(std::min(s0, data.size()), static_cast<size_t>(std::max(len, 0)));
                DrawText(p, dc, QPointF(b.i16(q + 2), b.i16(q)),
                         QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())), true);
                break;
            }
            case 0x0F43: {                                                                         // STRETCHDIB
                // Destination x, y, width and height come from q + 20 down to q + 14, and the
                // source from q + 12 down to q + 6. The bitmap, info and bits together, runs from
                // q + 22 to the record's end.
                const QRectF dst(b.i16(q + 20), b.i16(q + 18), b.i16(q + 16), b.i16(q + 14));
                const QRectF src(b.i16(q + 12), b.i16(q + 10), b.i16(q + 8), b.i16(q + 6));
                const size_t dib = q + 22;
                // Clamping to `end` turns a record too short for a bitmap into an empty string,
                // which gives a null image. Passing no separate bits makes DibImage find them
                // after the colour table.
                QImage bmp = DibImage(data.substr(std::min(dib, end), end - std::min(dib, end)), {});
                if (!bmp.isNull()) p.drawImage(dst, bmp, src);
                break;
            }
            case 0x0B41:                                                                           // DIBSTRETCHBLT
            case 0x0940: {                                                                         // DIBBITBLT
                const bool stretch = fn == 0x0B41;
                // A record of this function no longer than its high byte plus the three-word
                // record header is skipped as carrying no bitmap. For 0x0B41 that is 11 + 3 = 14
                // words; for 0x0940 it is 9 + 3 = 12.
                const size_t fixedWords = (fn >> 8) + 3;
                if (words <= fixedWords) break;  // the variant without a bitmap
                QRectF dst, src;
                size_t dib;
                if (stretch) {
                    // The stretch form has its destination at q + 12..q + 18 and its source, size
                    // included, at q + 4..q + 10. Words before q + 4 are not read.
                    dst = QRectF(b.i16(q + 18), b.i16(q + 16), b.i16(q + 14), b.i16(q + 12));
                    src = QRectF(b.i16(q + 10), b.i16(q + 8), b.i16(q + 6), b.i16(q + 4));
                    dib = q + 20;
                } else {
                    dst = QRectF(b.i16(q + 14), b.i16(q + 12), b.i16(q + 10), b.i16(q + 8));
                    // The non-stretch form gives the source only a position; its size is the
                    // destination's width and height.
                    src = QRectF(b.i16(q + 6), b.i16(q + 4), b.i16(q + 10), b.i16(q + 8));
                    dib = q + 16;
                }
                QImage bmp = DibImage(data.substr(std::min(dib, end), end - std::min(dib, end)), {});
                if (!bmp.isNull()) p.drawImage(dst, bmp, src);
                break;
            }
            default: break;
        }
        // Handled or not, every record is passed over by its own length.
        at = end;
    }
    // Painting is ended before the image is returned.
    p.end();
    return image;
}

// --- enhanced metafile -------------------------------------------------------

QImage RenderEmf(const std::string& data) {
    // The data must be at least 88 bytes, with type 1 in the first word and the signature at
    // offset 40. The header size and the byte total at offset 48 must both fit the data. Bytes
    // past the total are never played.
    Bytes b{data};
    if (data.size() < 88 || b.u32(0) != 1 || b.u32(40) != 0x464D4520u) Invalid();
    const std::uint32_t headerSize = b.u32(4), total = b.u32(48);
    if (headerSize < 88 || headerSize > data.size() || total < headerSize || total > data.size()) Invalid();
    // The frame in hundredths of a millimetre gives the picture's size.
    const qint64 fl = b.i32(24), ft = b.i32(28), fr = b.i32(32), fb = b.i32(36);
    // The frame is in hundredths of a millimetre, and 2540 of them make an inch. A frame 5080 wide
    // gives 5080 * 96 / 2540 = 192 pixels.
    QImage image = NewPicture((fr - fl) * kScreenDpi / 2540, (fb - ft) * kScreenDpi / 2540);
    if (image.isNull()) return image;

    // Reference device units per hundredth of a millimetre.
    const double devX = b.i32(72), devY = b.i32(76), mmX = b.i32(80), mmY = b.i32(84);
    // The reference device's size in pixels (offsets 72, 76) and in millimetres (80, 84) must be
    // positive. Besides being a check, this keeps the divisions below from dividing by zero.
    if (devX <= 0 || devY <= 0 || mmX <= 0 || mmY <= 0) Invalid();
    // Converts the frame to reference device units: hundredths of a millimetre × pixels ÷
    // (millimetres × 100). For a device 1920 pixels over 480 mm, a left edge of 2540 becomes 2540
    // * 1920 / 48000 = 101.6.
    const QRectF frameDev(fl * devX / (mmX * 100), ft * devY / (mmY * 100), (fr - fl) * devX / (mmX * 100),
                          (fb - ft) * devY / (mmY * 100));

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Only map modes 7 and 8 scale by viewport extent over window extent. In any other mode
    // logical units pass through as device units.
    unsigned mapMode = 1;
    QPointF winOrg, vpOrg;
    QSizeF winExt(1, 1), vpExt(1, 1);
    // The transform maps the device-unit frame onto the picture, then applies the viewport origin,
    // then the extent ratio where the mode allows, then the window origin. Each mapping record
    // recomputes it from scratch, so the records may come in any order.
    auto applyTransform = [&] {
        QTransform t;
        t.scale(image.width() / frameDev.width(), image.height() / frameDev.height());
        t.translate(-frameDev.left(), -frameDev.top());
        t.translate(vpOrg.x(), vpOrg.y());
        if ((mapMode == 7 || mapMode == 8) && winExt.width() && winExt.height())
            t.scale(vpExt.width() / winExt.width(), vpExt.height() / winExt.height());
        t.translate(-winOrg.x(), -winOrg.y());
        p.setTransform(t);
    };
    // A frame with no area in device units returns the blank white picture; this also guards the
    // scale divisions in applyTransform.
    if (frameDev.width() <= 0 || frameDev.height() <= 0) return image;
    applyTransform();

    // Objects are keyed by the handle each record names. A create record with a handle already in
    // use replaces the old object.
    std::map<std::uint32_t, WmfObject> objects;
    Dc dc;
    auto shape = [&] {
        p.setPen(dc.pen);
        p.setBrush(dc.brush);
    };
    // Four 32-bit values: left, top, right, bottom.
    auto rect = [&](size_t at) {
        return QRectF(QPointF(b.i32(at), b.i32(at + 4)), QPointF(b.i32(at + 8), b.i32(at + 12)));
    };
    // Points are 16-bit pairs of 4 bytes in the small variants, otherwise 32-bit pairs of 8 bytes.
    // A count larger than the record holds is cut at `end`, so no point is read from the next
    // record.
    auto points = [&](size_t at, std::uint32_t count, bool small, size_t end) {
        QPolygonF poly;
        const size_t step = small ? 4 : 8;
        for (std::uint32_t i = 0; i < count && at + step * (i + 1) <= end; ++i) {
            size_t a = at + step * i;
            poly << (small ? QPointF(b.i16(a), b.i16(a + 2)) : QPointF(b.i32(a), b.i32(a + 4)));
        }
        return poly;
    };
    // Offsets count from the record's start. A zero offset, a zero length, or any part past the
    // record's end gives an empty string. Comparing `len` with the room that is left avoids
    // overflowing `rec + off + len`.
    auto slice = [&](size_t rec, std::uint32_t off, std::uint32_t len, size_t end) {
        if (off == 0 || len == 0 || rec + off > end || len > end - rec - off) return std::string();
        return data.substr(rec + off, len);
    };

    // Records begin right after the header, at its declared size.
    size_t at = headerSize;
    while (at + 8 <= total) {
        const std::uint32_t type = b.u32(at), size = b.u32(at + 4);
        // Playback stops at a size below 8, a size not a multiple of 4, a record beyond the total,
        // or type 14.
        if (size < 8 || size % 4 || at + size > total || type == 14) break;  // EOF
        const size_t q = at + 8, end = at + size;
        switch (type) {
            case 9: winExt = QSizeF(b.i32(q), b.i32(q + 4)); applyTransform(); break;     // SETWINDOWEXTEX
            case 10: winOrg = QPointF(b.i32(q), b.i32(q + 4)); applyTransform(); break;   // SETWINDOWORGEX
            case 11: vpExt = QSizeF(b.i32(q), b.i32(q + 4)); applyTransform(); break;     // SETVIEWPORTEXTEX
            case 12: vpOrg = QPointF(b.i32(q), b.i32(q + 4)); applyTransform(); break;    // SETVIEWPORTORGEX
            case 17: mapMode = b.u32(q); applyTransform(); break;                         // SETMAPMODE
            case 18: dc.opaque = b.u32(q) == 2; break;                                    // SETBKMODE
            case 22: dc.textAlign = b.u32(q); break;                                      // SETTEXTALIGN
            case 24: dc.textColor = b.color(q); break;                                    // SETTEXTCOLOR
            case 25: dc.bkColor = b.color(q); break;                                      // SETBKCOLOR
            case 38:                                                                      // CREATEPEN
                // The handle is at q, the style at q + 4, the width at q + 8 and the colour at q +
                // 16.
                objects[b.u32(q)] = {WmfObject::Pen, MakePen(b.u32(q + 4), b.i32(q + 8), b.color(q + 16)), {}, {}};
                break;
            case 95:                                                                      // EXTCREATEPEN
                // The style is at q + 20, the width at q + 24 and the colour at q + 32. The words
                // between the handle and q + 20 are not read.
                objects[b.u32(q)] = {WmfObject::Pen, MakePen(b.u32(q + 20), b.u32(q + 24), b.color(q + 32)), {}, {}};
                break;
            case 39:                                                                      // CREATEBRUSHINDIRECT
                objects[b.u32(q)] = {WmfObject::Brush, {}, MakeBrush(b.u32(q + 4), b.color(q + 8), b.u32(q + 12)), {}};
                break;
            case 82: {                                                                    // EXTCREATEFONTINDIRECTW
                QString face;
                // The face name takes up to 32 UTF-16 units from q + 32 and stops at a zero unit
                // or at the record's end.
                for (size_t i = q + 32; i + 1 < std::min(end, q + 96) && b.u16(i); i += 2) face += QChar(b.u16(i));
                objects[b.u32(q)] = {WmfObject::Font, {}, {},
                                     MakeFont(b.i32(q + 4), b.i32(q + 20), b.u8(q + 24), b.u8(q + 25), b.u8(q + 26), face)};
                break;
            }
            case 37: {                                                                    // SELECTOBJECT
                const std::uint32_t h = b.u32(q);
                // A handle with the high bit set names a stock object by its low bits: 0..4 are
                // brushes from white to black, 5 is no brush, 6 and 7 are white and black pens,
                // and 8 is no pen. Other stock values change nothing.
                if (h & 0x80000000u) {
                    switch (h & 0x7fffffffu) {
                        case 0: dc.brush = QBrush(Qt::white); break;
                        case 1: dc.brush = QBrush(QColor(0xc0, 0xc0, 0xc0)); break;
                        case 2: dc.brush = QBrush(QColor(0x80, 0x80, 0x80)); break;
                        case 3: dc.brush = QBrush(QColor(0x40, 0x40, 0x40)); break;
                        case 4: dc.brush = QBrush(Qt::black); break;
                        case 5: dc.brush = QBrush(Qt::NoBrush); break;
                        case 6: dc.pen = MakePen(0, 0, Qt::white); break;
                        case 7: dc.pen = MakePen(0, 0, Qt::black); break;
                        case 8: dc.pen = QPen(Qt::NoPen); break;
                        default: break;
                    }
                } else if (auto it = objects.find(h); it != objects.end()) {
                    if (it->second.kind == WmfObject::Pen) dc.pen = it->second.pen;
                    else if (it->second.kind == WmfObject::Brush) dc.brush = it->second.brush;
                    else if (it->second.kind == WmfObject::Font) dc.font = it->second.font;
                }
                break;
            }
            // Erasing a handle that is not present does nothing.
            case 40: objects.erase(b.u32(q)); break;                                      // DELETEOBJECT
            case 27: dc.pos = QPointF(b.i32(q), b.i32(q + 4)); break;                     // MOVETOEX
            case 54: {                                                                    // LINETO
                QPointF to(b.i32(q), b.i32(q + 4));
                p.setPen(dc.pen);
                p.drawLine(dc.pos, to);
                dc.pos = to;
                break;
            }
            case 43: shape(); p.drawRect(rect(q)); break;                                 // RECTANGLE
            case 42: shape(); p.drawEllipse(rect(q)); break;                              // ELLIPSE
            // The corner size follows the rectangle, width at q + 16 and height at q + 20; each is
            // halved to give the radius.
            case 44: shape(); p.drawRoundedRect(rect(q), b.i32(q + 16) / 2.0, b.i32(q + 20) / 2.0); break;
            // After the 16-byte bounds, which are not read, comes the point count at q + 16, then
            // the points. Type 86 carries 16-bit points and type 3 32-bit points.
            case 3: case 86: shape(); p.drawPolygon(points(q + 20, b.u32(q + 16), type == 86, end)); break;
            case 4: case 87: p.setPen(dc.pen); p.drawPolyline(points(q + 20, b.u32(q + 16), type == 87, end)); break;
            case 89: {                                                                    // POLYLINETO16
                QPolygonF poly = points(q + 20, b.u32(q + 16), true, end);
                // The line starts at the current position and leaves it at the last point. With no
                // points only the start remains, so the position stays.
                poly.prepend(dc.pos);
                p.setPen(dc.pen);
                p.drawPolyline(poly);
                if (poly.size() > 1) dc.pos = poly.back();
                break;
            }
            case 7: case 8: case 90: case 91: {                                          // POLYPOLYLINE/GON (16)
                const bool small = type >= 90;
                const bool polygon = type == 8 || type == 91;
                const std::uint32_t n = b.u32(q + 16);
                // Each count takes 4 bytes, so an n too large for the record skips the record. A
                // 40-byte record, with 32 bytes after the record header, allows at most 8 counts.
                if (n > (end - q) / 4) break;
                // Points start after the polygon count, the total-points word at q + 20 (not read)
                // and the n counts.
                size_t pts = q + 24 + 4 * static_cast<size_t>(n);
                QPainterPath path;
                path.setFillRule(Qt::OddEvenFill);
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint32_t count = b.u32(q + 24 + 4 * static_cast<size_t>(i));
                    QPolygonF poly = points(pts, count, small, end);
                    if (polygon) {
                        path.addPolygon(poly);
                        path.closeSubpath();
                    } else {
                        p.setPen(dc.pen);
                        p.drawPolyline(poly);
                    }
                    pts += (small ? 4 : 8) * static_cast<size_t>(count);
                    // Once the points pass the record's end, the remaining polygons are dropped.
                    if (pts > end) break;
                }
                if (polygon) {
                    shape();
                    p.drawPath(path);
                }
                break;
            }
            case 84: {                                                                    // EXTTEXTOUTW
                // The text block starts 28 bytes into the parameters. It holds the reference x and
                // y, the character count at t + 8, and a string offset at t + 12 counted from the
                // record's start.
                const size_t t = q + 28;  // the text record
                const std::uint32_t chars = b.u32(t + 8), off = b.u32(t + 12);
                QString text;
                // Characters are taken only while they lie inside the record, so a count too large
                // shortens the text.
                for (std::uint32_t i = 0; i < chars && at + off + 2 * (i + 1) <= end; ++i)
                    text += QChar(b.u16(at + off + 2 * i));
                DrawText(p, dc, QPointF(b.i32(t), b.i32(t + 4)), text, true);
                break;
            }
            case 81: {                                                                    // STRETCHDIBITS
                // The destination position is at q + 16/20 and its size at q + 64/68. The source
                // rectangle is at q + 24..36. The info's offset and size are at q + 40/44, and the
                // bits' at q + 48/52.
                const QRectF src(b.i32(q + 24), b.i32(q + 28), b.i32(q + 32), b.i32(q + 36));
                const QRectF dst(b.i32(q + 16), b.i32(q + 20), b.i32(q + 64), b.i32(q + 68));
                QImage bmp = DibImage(slice(at, b.u32(q + 40), b.u32(q + 44), end),
                                      slice(at, b.u32(q + 48), b.u32(q + 52), end));
                if (!bmp.isNull()) p.drawImage(dst, bmp, src);
                break;
            }
            case 76: case 77: {                                                           // BITBLT, STRETCHBLT
                const QRectF dst(b.i32(q + 16), b.i32(q + 20), b.i32(q + 24), b.i32(q + 28));
                const std::uint32_t cbBmi = b.u32(q + 80);
                // Without bitmap info the record fills its destination with the current brush.
                if (cbBmi == 0) {  // a pattern fill with the current brush
                    p.fillRect(dst, dc.brush);
                    break;
                }
                // A plain block transfer takes its source size from the destination. The stretch
                // form reads its own size at q + 92/96.
                QRectF src(b.i32(q + 36), b.i32(q + 40), dst.width(), dst.height());
                if (type == 77) src.setSize(QSizeF(b.i32(q + 92), b.i32(q + 96)));
                // Info and bits come from separate offsets, so DibImage places the bits after the
                // whole info.
                QImage bmp = DibImage(slice(at, b.u32(q + 76), cbBmi, end), slice(at, b.u32(q + 84), b.u32(q + 88), end));
                if (!bmp.isNull()) p.drawImage(dst, bmp, src);
                break;
            }
            default: break;
        }
        at = end;
    }
    p.end();
    return image;
}

}  // namespace

// `enhanced` picks the EMF reader, otherwise a placeable WMF is expected. EInvalidGraphic passes
// to the caller, and a picture of zero size comes back as a null image.
QImage RenderMetafile(const std::string& bytes, bool enhanced) {
    return enhanced ? RenderEmf(bytes) : RenderWmf(bytes);
}

}  // namespace zuvo
