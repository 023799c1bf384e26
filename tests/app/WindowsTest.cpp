// The server program's windows on Qt's offscreen platform: picture files, the
// splash, about and wait windows, and the tray icon with its popup menu. Modal
// windows go through a scripted TWindowShow, so no test waits for a user.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/MessageBox.h"
#include "platform/gui/GuiThread.h"
#include "server/app/uAbout.h"
#include "server/app/uMain.h"
#include "server/app/uPictureWindow.h"
#include "server/app/uPictures.h"
#include "server/app/uSplash.h"
#include "server/app/uWindowsService.h"
#include "server/app/uZuvoWindows.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uHTTPLogFile.h"
#include "server/util/uZuvoFiles.h"
#include "server/util/uZuvoShell.h"

using namespace zuvo;
namespace fs = std::filesystem;

// Readable failure messages.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }

namespace {

// mkdtemp fills in the six X's in place and creates a folder with a unique name; the result is
// copied into a std::string before tmpl, which it points into, goes out of scope.
std::string MakeTempDir() {
    char tmpl[] = "/tmp/zuvo-windows-XXXXXX";
    return mkdtemp(tmpl);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so the bytes are flushed and the file closed at the end of this
    // statement, before any later read of the same path.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reading through stream-buffer iterators keeps every byte, zeros included; a file that cannot
    // be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SaveImage(const std::string& path, int w, int h, const char* format, QColor colour = Qt::darkCyan) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    // ASSERT_TRUE in this void helper ends only the helper on failure, so the calling test goes on
    // and fails later on the missing file.
    ASSERT_TRUE(image.save(QString::fromStdString(path), format)) << path;
}

// Little-endian record builder for the metafile fixtures.
struct Le {
    // Bytes appended so far; each builder call returns *this so that a whole record is written as
    // one chain.
    std::string b;
    // Low byte first, so u16(0x02FC) appends 0xFC and then 0x02.
    Le& u16(unsigned v) {
        b += static_cast<char>(v & 0xff);
        b += static_cast<char>((v >> 8) & 0xff);
        return *this;
    }
    // Masking to 16 bits gives two's complement, so i16(-1) appends 0xFF 0xFF.
    Le& i16(int v) { return u16(static_cast<unsigned>(v) & 0xffff); }
    // The low half goes first, which makes the four bytes little-endian as a whole.
    Le& u32(std::uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Le& i32(int v) { return u32(static_cast<std::uint32_t>(v)); }
    // Red, green, blue and a zero byte, the colour layout that both metafile brush records read.
    Le& rgb(int r, int g, int bl) {
        b += static_cast<char>(r);
        b += static_cast<char>(g);
        b += static_cast<char>(bl);
        b += '\0';
        return *this;
    }
    Le& raw(const std::string& s) {
        b += s;
        return *this;
    }
};

// A 2x1 bitmap, red then green: info header and bits.
std::string TwoPixelDib() {
    // Info header: 40 bytes, 2 by 1 pixels, one plane, 24 bits a pixel, no compression, 8 bytes of
    // bits, no resolution and no palette; the 8 is one row of 2 pixels times 3 bytes, 6, padded up
    // to a multiple of 4.
    Le dib;
    dib.u32(40).i32(2).i32(1).u16(1).u16(24).u32(0).u32(8).i32(0).i32(0).u32(0).u32(0);
    // Pixels are stored blue, green, red: 00 00 ff is the red one, 00 ff 00 the green one, and the
    // last two zeros pad the row to 8 bytes.
    return dib.b + std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8);
}

// A placeable WMF of 100 by 50 pixels: a red brush and a rectangle from
// (50,10) to (90,40), and the 2x1 bitmap stretched to (0,0)-(20,10).
std::string RedRectangleWmf(bool goodChecksum = true) {
    Le head;
    // Key, handle 0, bounds 0,0 to 100,50, 96 units an inch and a reserved 0 make the first 20
    // bytes, which the checksum covers.
    head.u32(0x9AC6CDD7u).u16(0).i16(0).i16(0).i16(100).i16(50).u16(96).u32(0);
    std::uint16_t sum = 0;
    // The checksum is the XOR of the header's first ten 16-bit words, each read little-endian.
    for (size_t i = 0; i < 20; i += 2)
        sum ^= static_cast<std::uint16_t>(static_cast<unsigned char>(head.b[i]) |
                                          (static_cast<unsigned char>(head.b[i + 1]) << 8));
    // A bad checksum flips only the lowest bit, so that file is otherwise identical to the good
    // one.
    head.u16(goodChecksum ? sum : sum ^ 1);
    Le records;
    // WMF record sizes are in 16-bit words and count the size field and function: 4 + 2 + 8 bytes
    // of style, colour and hatch make 14 bytes, 7 words.
    records.u32(7).u16(0x02FC).u16(0).rgb(255, 0, 0).u16(0);  // CREATEBRUSHINDIRECT
    records.u32(4).u16(0x012D).u16(0);                        // SELECTOBJECT 0
    // 4 + 2 + four 2-byte coordinates make 14 bytes, 7 words.
    records.u32(7).u16(0x041B).i16(40).i16(90).i16(10).i16(50);  // RECTANGLE bottom, right, top, left
    // 4 + 2 + a 4-byte raster operation + 2-byte usage + eight 2-byte coordinates + the 48-byte
    // bitmap make 76 bytes, 38 words; the coordinates run source height 1, width 2, source origin
    // 0,0, then destination height 10, width 20, origin 0,0.
    records.u32(38).u16(0x0F43).u32(0x00CC0020).u16(0)              // STRETCHDIB
        .i16(1).i16(2).i16(0).i16(0).i16(10).i16(20).i16(0).i16(0)
        .raw(TwoPixelDib());
    // 3 words: the size field and the zero function.
    records.u32(3).u16(0);                                    // EOF
    Le meta;
    // The file size is counted in words over this 18-byte header and the records: 14 + 8 + 14 + 76
    // + 6 = 118 bytes, so (18 + 118) / 2 = 68.
    meta.u16(1).u16(9).u16(0x0300).u32(static_cast<std::uint32_t>((18 + records.b.size()) / 2)).u16(1).u32(7).u16(0);
    return head.b + meta.b + records.b;
}

// An EMF of 96 by 48 pixels (frame 25.4 by 12.7 mm, one device unit a pixel):
// a blue rectangle from (48,8) to (88,40) and a 2x1 bitmap (red, green)
// stretched to (0,0)-(20,10).
std::string BlueRectangleEmf() {
    // The same 48-byte bitmap is placed inside the STRETCHDIBITS record.
    const std::string dib = TwoPixelDib();
    Le records;
    // EMF records carry a 4-byte type and a 4-byte size in bytes: 8 + handle index 1 + style,
    // colour and hatch make 24 bytes.
    records.u32(39).u32(24).u32(1).u32(0).rgb(0, 0, 255).u32(0);          // CREATEBRUSHINDIRECT 1
    records.u32(37).u32(12).u32(1);                                       // SELECTOBJECT 1
    records.u32(43).u32(24).i32(48).i32(8).i32(88).i32(40);               // RECTANGLE
    // 128 bytes: the first 80 are fixed fields, so the bitmap info sits at offset 80 (40 bytes)
    // and its bits at 120 (8 bytes), ending exactly at 128.
    records.u32(81).u32(128).i32(0).i32(0).i32(19).i32(9)                  // STRETCHDIBITS, bounds
        .i32(0).i32(0).i32(0).i32(0).i32(2).i32(1)                         // dest, src
        .u32(80).u32(40).u32(120).u32(8)                                  // bitmap info and bits
        .u32(0).u32(0x00CC0020).i32(20).i32(10)                           // usage, SRCCOPY, dest size
        .raw(dib);
    // Type 14, 20 bytes: no palette entries, the palette offset 16, and the record size repeated
    // at its end.
    records.u32(14).u32(20).u32(0).u32(16).u32(20);                       // EOF
    // The total counts the 88-byte header plus every record, which the truncated fixture later
    // contradicts.
    const std::uint32_t total = static_cast<std::uint32_t>(88 + records.b.size());
    Le head;
    // Record type 1, size 88, bounds 0,0 to 95,47 inclusive, which gives 96 by 48 pixels, and a
    // frame of 2540 by 1270 hundredths of a millimetre.
    head.u32(1).u32(88).i32(0).i32(0).i32(95).i32(47).i32(0).i32(0).i32(2540).i32(1270);
    // Signature, version, total bytes, 6 records (this header and the five after it), 2 handles
    // (the reserved slot 0 plus brush 1), and no description or palette.
    head.u32(0x464D4520u).u32(0x10000).u32(total).u32(6).u16(2).u16(0).u32(0).u32(0).u32(0);
    // A device of 960 by 480 pixels on 254 by 127 mm is 96 pixels per 25.4 mm, so the 25.4 mm
    // frame maps to 96 pixels, one device unit each.
    head.i32(960).i32(480).i32(254).i32(127);
    return head.b + records.b;
}

// A modal window shown through a real modal loop, with `during` run inside it;
// a guard ends a loop that nothing else ends (result -1).
int RunModal(QDialog& window, const std::function<void()>& during) {
    // The guard lives in this frame and stops when RunModal returns, so it cannot fire into a
    // later loop.
    QTimer guard;
    guard.setSingleShot(true);
    // The lambda has window as its context object, so Qt drops the connection if the window is
    // destroyed first.
    QObject::connect(&guard, &QTimer::timeout, &window, [&window] { window.done(-1); });
    // 60 seconds is far longer than any scripted step, so -1 only appears when the script never
    // ends the loop.
    guard.start(60000);
    // A zero-delay timer fires only once an event loop runs, here the one exec starts, so during
    // runs inside the modal loop with the window already shown.
    QTimer::singleShot(0, &window, during);
    // exec returns whatever done or accept set, or -1 from the guard.
    return window.exec();
}

// The text a picture loader raises, or "loaded" when it raises nothing.
std::string LoadError(const std::function<void()>& load) {
    // Only EInvalidGraphic is caught; any other exception escapes and fails the test as an error.
    try {
        load();
        return "loaded";
    } catch (const EInvalidGraphic& e) {
        return e.what();
    }
}

void ClickImage(TPictureWindow& window) {
    // Point 5,5 lies inside even the smallest picture the tests show, so the click lands on the
    // image widget.
    QTest::mouseClick(window.Image, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
}

// Modal windows handed to a script instead of a user.
struct ScriptedShow : TWindowShow {
    // What WindowsShown reports; left true, modal windows reach ShowModal.
    bool shown = true;
    // Counts ShowModal calls, so tests can prove a window was or was not shown.
    int calls = 0;
    std::function<int(QDialog&)> onModal;
    bool WindowsShown() const override { return shown; }
    // With no script the window is not run at all, and 0, QDialog::Rejected, comes back at once.
    int ShowModal(QDialog& window) override {
        ++calls;
        return onModal ? onModal(window) : 0;
    }
};

struct BoxRecorder : plat::MessageBoxSink {
    std::vector<std::string> texts;
    // Only the text is kept; caption and kind are dropped, so tests compare whole message texts.
    void Show(const std::string& text, const std::string&, plat::MessageKind) override { texts.push_back(text); }
};

class WindowsFixture : public ::testing::Test {
protected:
    // Runs once for the suite; the platform variable is set before the application is created,
    // which is when Qt reads it.
    static void SetUpTestSuite() {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Static so that argc and argv stay valid after this function returns.
        static int argc = 1;
        static char name[] = "windows_tests";
        static char* argv[] = {name, nullptr};
        plat::gui::InitApplication(argc, argv, "ZuvoTest");
    }
    void SetUp() override {
        // Each test gets its own fresh folder, so fixture file names never clash between tests.
        dir = MakeTempDir();
        show = std::make_shared<ScriptedShow>();
        // Installed before the test body, so every ShowSplash or ShowAbout goes through the script
        // instead of a real modal loop.
        SetWindowShow(show);
        boxes = std::make_shared<BoxRecorder>();
        plat::SetMessageBoxSink(boxes);
    }
    void TearDown() override {
        // Global hooks are reset so no later test sees this test's script or recorder; the shared
        // pointers then release them.
        SetWindowShow(nullptr);
        plat::SetMessageBoxSink(nullptr);
        // remove_all takes the whole tree, including any folder a copy created inside it.
        fs::remove_all(dir);
    }
    std::string dir;
    std::shared_ptr<ScriptedShow> show;
    std::shared_ptr<BoxRecorder> boxes;
};

}  // namespace

// --- pictures ------------------------------------------------------------------

TEST_F(WindowsFixture, PicturesLoadByExtensionInAnyCase) {
    // Extension case varies (bmp, BMP, Emf, JPG) and every image gets a distinct size, so a file
    // read through the wrong loader or not at all would show in the sizes.
    SaveImage(dir + "/a.bmp", 30, 20, "BMP");
    SaveImage(dir + "/b.BMP", 31, 21, "BMP");
    SaveImage(dir + "/c.ico", 32, 32, "ICO");
    WriteBytes(dir + "/d.wmf", RedRectangleWmf());
    WriteBytes(dir + "/e.Emf", BlueRectangleEmf());
    SaveImage(dir + "/f.png", 33, 22, "PNG");
    SaveImage(dir + "/g.JPG", 34, 23, "JPG");
    SaveImage(dir + "/h.jpeg", 35, 24, "JPG");
    struct Case {
        std::string file;
        QSize size;
    } cases[] = {{"a.bmp", {30, 20}}, {"b.BMP", {31, 21}}, {"c.ico", {32, 32}},  {"d.wmf", {100, 50}},
                 {"e.Emf", {96, 48}}, {"f.png", {33, 22}}, {"g.JPG", {34, 23}}, {"h.jpeg", {35, 24}}};
    // The metafiles report their header sizes: 100 by 50 from the placeable bounds and 96 by 48
    // from the EMF bounds.
    for (const auto& c : cases) EXPECT_EQ(LoadPictureFromFile(dir + "/" + c.file).size(), c.size) << c.file;
}

TEST_F(WindowsFixture, InvalidPicturesRaiseTheLoadersTexts) {
    SaveImage(dir + "/real.png", 10, 10, "PNG");
    // Valid PNG bytes under other extensions prove the decoder is chosen by extension, not by
    // content.
    fs::copy_file(dir + "/real.png", dir + "/png-named.bmp");
    fs::copy_file(dir + "/real.png", dir + "/png-named.ico");
    fs::copy_file(dir + "/real.png", dir + "/png-named.jpg");
    WriteBytes(dir + "/text.png", "not a picture at all, just some words in a file");
    // The first 40 bytes of a real PNG: the signature passes but the data ends early.
    WriteBytes(dir + "/cut.png", ReadText(dir + "/real.png").substr(0, 40));
    // BM bytes under .txt or under no extension are refused on the extension alone.
    WriteBytes(dir + "/note.txt", "BM");
    WriteBytes(dir + "/noext", "BM");
    WriteBytes(dir + "/short.bmp", "BM\x10");
    WriteBytes(dir + "/text.wmf", "not a metafile at all, just some words in a file");
    WriteBytes(dir + "/checksum.wmf", RedRectangleWmf(false));
    // A PNG padded well past the size of an EMF header, so the refusal comes from its content and
    // not its length.
    WriteBytes(dir + "/bitmap.emf", ReadText(dir + "/real.png") + std::string(100, '\0'));
    std::string emf = BlueRectangleEmf();
    // Cutting 30 bytes leaves the header's total 30 bytes larger than the file.
    WriteBytes(dir + "/truncated.emf", emf.substr(0, emf.size() - 30));  // header promises more bytes
    struct Case {
        std::string file, text;
    } cases[] = {
        {"text.png", "PNG image is not valid"},
        {"cut.png", "PNG image is not valid"},
        {"png-named.jpg", "JPG image is not valid"},  // read as its extension says, never guessed
        {"note.txt", "Unknown picture file extension (.txt)"},
        {"noext", "Unknown picture file extension (.)"},
        {"png-named.bmp", "Bitmap image is not valid"},
        {"short.bmp", "Bitmap image is not valid"},
        {"png-named.ico", "Icon image is not valid"},
        {"text.wmf", "Metafile is not valid"},
        {"checksum.wmf", "Metafile is not valid"},
        {"bitmap.emf", "Metafile is not valid"},
        {"truncated.emf", "Metafile is not valid"},
    };
    // Each message names the decoder chosen by extension; for an unknown one it names the
    // extension, empty when the name has none.
    for (const auto& c : cases)
        EXPECT_EQ(LoadError([&] { LoadPictureFromFile(dir + "/" + c.file); }), c.text) << c.file;
}

TEST_F(WindowsFixture, MetafilesDrawTheirShapesAndBitmapsWhereTheySay) {
    WriteBytes(dir + "/r.wmf", RedRectangleWmf());
    QImage wmf = LoadPictureFromFile(dir + "/r.wmf");
    // (70,25) lies inside the rectangle's 50..90 by 10..40, while (20,25) is left of it and
    // (70,45) below it, so both stay white.
    EXPECT_EQ(wmf.pixelColor(70, 25), QColor(Qt::red));
    EXPECT_EQ(wmf.pixelColor(20, 25), QColor(Qt::white));
    EXPECT_EQ(wmf.pixelColor(70, 45), QColor(Qt::white));
    // The 2x1 bitmap stretched to 20 by 10 makes each source pixel 10 by 10: x 0 to 9 red, 10 to
    // 19 green.
    EXPECT_EQ(wmf.pixelColor(4, 5), QColor(Qt::red));
    EXPECT_EQ(wmf.pixelColor(15, 5), QColor(Qt::green));

    WriteBytes(dir + "/b.emf", BlueRectangleEmf());
    QImage emf = LoadPictureFromFile(dir + "/b.emf");
    // (68,24) is inside the 48..88 by 8..40 rectangle; (30,30) is outside it and clear of the
    // bitmap.
    EXPECT_EQ(emf.pixelColor(68, 24), QColor(Qt::blue));
    EXPECT_EQ(emf.pixelColor(30, 30), QColor(Qt::white));
    EXPECT_EQ(emf.pixelColor(4, 5), QColor(Qt::red));
    EXPECT_EQ(emf.pixelColor(15, 5), QColor(Qt::green));
}

// An SVG loads where the platform has its reader (Debian: qt6-svg-plugins);
// elsewhere its extension is one no loader takes.
TEST_F(WindowsFixture, SvgPicturesFollowThePlatformsReaders) {
    WriteBytes(dir + "/logo.svg",
               "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'>"
               "<rect width='40' height='30' fill='#ff0000'/></svg>");
    // The branch follows the readers installed at run time, so the test passes with or without the
    // SVG plugin.
    if (QImageReader::supportedImageFormats().contains("svg")) {
        EXPECT_EQ(LoadPictureFromFile(dir + "/logo.svg").size(), QSize(40, 30));
        // An icon loaded from an SVG has one size, the document's 40 by 30.
        EXPECT_EQ(LoadIconFromFile(dir + "/logo.svg").availableSizes(), QList<QSize>{QSize(40, 30)});
    } else {
        const std::string unknown = "Unknown picture file extension (.svg)";
        EXPECT_EQ(LoadError([&] { LoadPictureFromFile(dir + "/logo.svg"); }), unknown);
        EXPECT_EQ(LoadError([&] { LoadIconFromFile(dir + "/logo.svg"); }), unknown);
    }
}

TEST_F(WindowsFixture, TrayIconsLoadIconFilesWhateverTheirNameAndOtherPicturesByExtension) {
    SaveImage(dir + "/icon-named.png", 20, 20, "ICO");  // an icon file under another name
    SaveImage(dir + "/tray.png", 22, 22, "PNG");
    SaveImage(dir + "/tray.BMP", 24, 24, "BMP");
    struct Case {
        std::string file;
        QSize size;
    } cases[] = {{"icon-named.png", {20, 20}}, {"tray.png", {22, 22}}, {"tray.BMP", {24, 24}}};
    // A single-image file yields one available size; the ICO saved under .png holds one 20 by 20
    // image.
    for (const auto& c : cases)
        EXPECT_EQ(LoadIconFromFile(dir + "/" + c.file).availableSizes(), QList<QSize>{c.size}) << c.file;
    // The reverse case: PNG content named .ico is refused as an icon, so the .ico extension
    // commits the loader to the icon reader.
    SaveImage(dir + "/real.ico", 20, 20, "PNG");
    SaveImage(dir + "/tray.txt", 20, 20, "PNG");
    struct Bad {
        std::string file, text;
    } bad[] = {{"real.ico", "Icon image is not valid"}, {"tray.txt", "Unknown picture file extension (.txt)"}};
    for (const auto& c : bad) EXPECT_EQ(LoadError([&] { LoadIconFromFile(dir + "/" + c.file); }), c.text) << c.file;
}

TEST_F(WindowsFixture, BuiltInPicturesHaveTheirSizes) {
    // These are the sizes later tests use to recognise the built-in picture, 399 by 279, and the
    // built-in icon, eight sizes.
    EXPECT_EQ(BuiltInPicture().size(), QSize(399, 279));
    QList<QSize> sizes;
    for (int s : {16, 24, 32, 48, 64, 72, 96, 128}) sizes << QSize(s, s);
    EXPECT_EQ(BuiltInIcon().availableSizes(), sizes);
}

// --- splash ----------------------------------------------------------------------

TEST(Splash, TimeGivesTheTimerInterval) {
    struct Case {
        int time, interval;
    } cases[] = {{0, 2000}, {5000, 5000}, {1, 1}, {-1, 2000}, {-2147483647 - 1, 2000}};
    for (const auto& c : cases) EXPECT_EQ(SplashInterval(c.time), c.interval) << c.time;
}

TEST_F(WindowsFixture, SplashShowsThePictureCentredUntilItsTimerTicks) {
    SaveImage(dir + "/splash.bmp", 800, 600, "BMP");
    // Missing and empty picture paths both fall back to the built-in picture without raising,
    // unlike an invalid file.
    struct Case {
        std::string file;
        int time;
        QSize size;
        int interval;
    } cases[] = {
        {dir + "/splash.bmp", 0, {800, 600}, 2000},
        {dir + "/splash.bmp", 5000, {800, 600}, 5000},
        {dir + "/missing.bmp", 5000, {399, 279}, 5000},  // the built-in picture at its own size
        {"", 0, {399, 279}, 2000},
    };
    for (const auto& c : cases) {
        bool seen = false;
        // The script runs in place of the modal loop, so all checks happen while the window is set
        // up but not yet ended.
        show->onModal = [&](QDialog& window) {
            auto* splash = dynamic_cast<TSplashScreen*>(&window);
            EXPECT_NE(splash, nullptr);
            if (!splash) return 0;
            seen = true;
            EXPECT_EQ(splash->size(), c.size);
            EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
            EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
            QRect screen = QGuiApplication::primaryScreen()->geometry();
            // Centring is checked on the rectangle's centre, so both 800 by 600 and 399 by 279
            // must sit in the middle of the primary screen.
            EXPECT_EQ(QRect(splash->pos(), splash->size()).center(), screen.center());
            EXPECT_TRUE(splash->Timer.Enabled());
            EXPECT_EQ(splash->Timer.Interval(), c.interval);
            // Calling the timer slot directly proves it ends the window with Accepted; the
            // returned value is what ShowModal passes back to ShowSplash.
            splash->TimerTimer();  // the tick, without waiting for it
            EXPECT_EQ(splash->result(), QDialog::Accepted);
            return splash->result();
        };
        ShowSplash(c.time, c.file);
        // seen fails the case if ShowSplash never reached ShowModal.
        EXPECT_TRUE(seen) << c.file;
    }
}

TEST_F(WindowsFixture, SplashIgnoresClicksAndItsTimerEndsTheModalLoop) {
    bool visibleAfterClick = false;
    int result = 0;
    show->onModal = [&](QDialog& window) {
        // A reference cast throws std::bad_cast if the window is not a splash, which fails the
        // test instead of crashing it.
        auto& splash = dynamic_cast<TSplashScreen&>(window);
        result = RunModal(window, [&] {
            // A click must leave the splash open, unlike the about box.
            ClickImage(splash);
            visibleAfterClick = splash.isVisible();
            // The real timer, short, set only now that the modal loop runs: set
            // before, on a busy machine it could fire while the window is still
            // being shown, and the loop would then wait for nothing.
            splash.Timer.SetInterval(50);
        });
        return result;
    };
    // With the splash's own interval at 60000 and the guard also at 60 s, only the shortened timer
    // can end the loop in time.
    ShowSplash(60000, "");
    EXPECT_TRUE(visibleAfterClick);
    EXPECT_EQ(result, QDialog::Accepted);  // not the guard's -1
}

TEST_F(WindowsFixture, SplashWithAnInvalidPictureRaisesAndShowsNothing) {
    WriteBytes(dir + "/bad.bmp", "this is not a bitmap");
    try {
        // The picture is loaded before any window is built, so the error leaves nothing on screen.
        ShowSplash(0, dir + "/bad.bmp");
        FAIL() << "no error";
    } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Bitmap image is not valid");
    }
    EXPECT_EQ(show->calls, 0);
    // A window created and left behind would still be listed among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(dynamic_cast<TPictureWindow*>(w), nullptr);
}

TEST_F(WindowsFixture, WithoutADisplayTheSplashAndAboutNeitherShowNorWait) {
    // Clearing the hook restores the default window show, which on the offscreen platform reports
    // that no windows are shown.
    SetWindowShow(nullptr);  // the standard way: offscreen means no display
    ASSERT_FALSE(WindowShow().WindowsShown());
    // A window that did run a modal loop would be ended by this and counted.
    bool blocked = false;
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            blocked = true;
            w->close();
        }
    });
    // Every 200 ms the watchdog closes any active modal window, so a 600 s splash or an about box
    // in a modal loop would end quickly and set blocked.
    watchdog.start(200);
    ShowSplash(600000, "");
    ShowAbout("");
    EXPECT_FALSE(blocked);
}

// --- about -----------------------------------------------------------------------

TEST_F(WindowsFixture, AboutShowsItsPictureAndAClickClosesIt) {
    SaveImage(dir + "/about.bmp", 50, 40, "BMP");
    QSize size;
    int result = 0;
    show->onModal = [&](QDialog& window) {
        auto& about = dynamic_cast<TAboutBox&>(window);
        size = about.size();
        // Unlike the splash, one click on the about picture accepts the window and ends the loop.
        result = RunModal(window, [&] { ClickImage(about); });
        return result;
    };
    ShowAbout(dir + "/about.bmp");
    EXPECT_EQ(size, QSize(50, 40));
    EXPECT_EQ(result, QDialog::Accepted);
    // The same script runs again; with the picture missing, the size becomes the built-in 399 by
    // 279.
    ShowAbout(dir + "/none.bmp");
    EXPECT_EQ(size, QSize(399, 279));
}

// --- wait window -----------------------------------------------------------------

TEST_F(WindowsFixture, WaitWindowFollowsAFolderCopy) {
    fs::create_directories(dir + "/src");
    for (const char* f : {"a", "b", "c"}) WriteBytes(dir + "/src/" + f, f);
    TfrmZuvo form("/nonexistent/http.ini");
    // true builds the windows for a screen, so the copy window is created and shown.
    TZuvoWindows windows(true);
    // The returned callback drives this object's wait form; it is empty when no window is made.
    CopyProgress progress = windows.BeginCopyWindow(form, "Copying SQLite Database Files");
    ASSERT_TRUE(progress);
    TfrmWaitForm* wait = windows.WaitForm();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->windowTitle(), QStringLiteral("Copying SQLite Database Files"));
    EXPECT_EQ(wait->size(), QSize(264, 50));
    // The bar keeps a margin inside the form: 8 + 249 leaves 7 pixels on the right of 264, and 8 +
    // 33 leaves 9 below within 50.
    EXPECT_EQ(wait->ProgressBar->geometry(), QRect(8, 8, 249, 33));
    // Three files with "." and ".." make five entries.
    std::vector<std::tuple<int, int, int>> seen;
    // Each callback gives the entry count and a 1-based index; progress sets the bar's range to
    // 1..count and its value to index, read back at once.
    CopyFolder(dir + "/src", dir + "/dst", true, [&](std::int32_t count, std::int32_t index) {
        progress(count, index);
        seen.emplace_back(wait->ProgressBar->minimum(), wait->ProgressBar->maximum(), wait->ProgressBar->value());
    });
    std::vector<std::tuple<int, int, int>> want = {{1, 5, 1}, {1, 5, 2}, {1, 5, 3}, {1, 5, 4}, {1, 5, 5}};
    EXPECT_EQ(seen, want);
    // Ending the copy window drops it, so WaitForm returns null again.
    windows.EndCopyWindow(form);
    EXPECT_EQ(windows.WaitForm(), nullptr);
    EXPECT_TRUE(fs::exists(dir + "/dst/c"));
}

TEST_F(WindowsFixture, WaitWindowCaptionDefaultAndNoWindowWithoutAScreen) {
    TfrmWaitForm form;
    // A wait form built without a caption keeps its default title.
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Wait ..."));
    TfrmZuvo frm("/nonexistent/http.ini");
    TZuvoWindows headless(false);
    // Without a screen no window is made and the callback is empty, so a copy would run with no
    // progress shown.
    EXPECT_FALSE(headless.BeginCopyWindow(frm, "Copying MySQL Database Files"));
    EXPECT_EQ(headless.WaitForm(), nullptr);
    // Ending a copy window that was never begun must not fail.
    headless.EndCopyWindow(frm);
}

// --- tray icon and popup menu -------------------------------------------------------

TEST_F(WindowsFixture, PopupMenuItemsInOrder) {
    // The popup menu is built even for windows with no screen.
    TZuvoWindows windows(false);
    QList<QAction*> items = windows.PopupMenu.actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Show Home Page"));
    EXPECT_EQ(items[1]->text(), QStringLiteral("&About"));
    EXPECT_TRUE(items[2]->isSeparator());
    EXPECT_EQ(items[3]->text(), QStringLiteral("&Close"));
    EXPECT_EQ(windows.PopupMenu.defaultAction(), nullptr);
    EXPECT_EQ(windows.TrayIcon.PopupMenu(), &windows.PopupMenu);
    // As loaded: hidden, hint "ZuvoPro", the built-in icon.
    EXPECT_FALSE(windows.TrayIcon.IconVisible());
    EXPECT_EQ(windows.TrayIcon.Hint(), "ZuvoPro");
    // Eight sizes identify the built-in icon, as BuiltInPicturesHaveTheirSizes shows.
    EXPECT_EQ(windows.TrayIcon.Icon().availableSizes().size(), 8);
}

TEST_F(WindowsFixture, TraySetUpAppliesIconAndHintRules) {
    SaveImage(dir + "/tray.ico", 20, 20, "ICO");
    SaveImage(dir + "/tray.png", 22, 22, "PNG");
    const std::string long200(200, 'h');
    // Windows-1252 hints, as a Windows editor writes them, show as written.
    const QString cafe = QString::fromUtf8("Caf\u00e9 d\u00e9j\u00e0 vu");
    // 0xE9 and 0x80 are the Windows-1252 bytes for e-acute and euro; they do not form valid UTF-8,
    // so the hint is read as Windows-1252.
    const std::string euro200 = std::string(126, 'e') + "\xe9\x80" + std::string(72, 'e');  // 126 e, e-acute, euro
    // Hint is compared with the configured bytes, while tip is the decoded and shortened text the
    // tooltip shows.
    struct Case {
        bool showIcon, showHint;
        std::string hint, iconFile;
        QString tip;
        int iconSizes;
    } cases[] = {
        {true, true, "My site", "", "My site", 8},
        {false, true, "My site", dir + "/missing.ico", "My site", 8},
        {true, true, "", dir + "/tray.ico", "", 1},                     // empty hint: no tooltip
        {true, false, "Hidden", dir + "/tray.ico", "", 1},              // hint not shown
        {true, true, long200, dir, QString(127, 'h'), 8},               // a folder is no icon file
        {false, true, "Site", dir + "/tray.png", "Site", 1},            // a PNG, with the icon hidden
        {true, true, "Caf\xe9 d\xe9j\xe0 vu", "", cafe, 8},
        {true, true, "Caf\xc3\xa9 d\xc3\xa9j\xc3\xa0 vu", "", cafe, 8},  // UTF-8 stays UTF-8
        {true, true, "\x93Price\x94 \x80 5", "", QString::fromUtf8("\u201cPrice\u201d \u20ac 5"), 8},
        {true, true, euro200, "", QString(126, 'e') + QChar(0xe9), 8},  // cut in characters, not bytes
    };
    // Each case builds a fresh form and windows object, so no setting carries over from the
    // previous case.
    for (const auto& c : cases) {
        TfrmZuvo form("/nonexistent/http.ini");
        TZuvoWindows windows(false);
        form.Settings.MainShowIcon = c.showIcon;
        form.Settings.MainShowHint = c.showHint;
        form.Settings.MainHint = c.hint;
        form.Settings.MainTrayIcon = c.iconFile;
        windows.SetUpTray(form);
        EXPECT_EQ(windows.TrayIcon.IconVisible(), c.showIcon);
        // Hint returns the configured bytes as given, even when it is not shown or is too long.
        EXPECT_EQ(windows.TrayIcon.Hint(), c.hint);
        // Tooltips keep at most 127 characters: the 200 h's keep 127, and euro200 keeps 126 e's
        // and the e-acute, dropping the euro and the rest.
        EXPECT_EQ(windows.TrayIcon.ToolTip(), c.tip) << c.hint;
        // One size means the configured file was used; eight means the built-in icon stayed, as
        // for a missing file, a folder or no file.
        EXPECT_EQ(windows.TrayIcon.Icon().availableSizes().size(), c.iconSizes) << c.iconFile;
    }
}

// An icon file that cannot be loaded is logged with its reason; the built-in
// icon stays and the start-up goes on.
TEST_F(WindowsFixture, UnloadableTrayIconIsLoggedAndTheStartUpGoesOn) {
    WriteBytes(dir + "/bad.ico", "not an icon");
    WriteBytes(dir + "/bad.png", "not a picture");
    WriteBytes(dir + "/tray.txt", "not a picture");
    struct Case {
        std::string file, reason;
    } cases[] = {
        {"bad.ico", "Icon image is not valid"},
        {"bad.png", "PNG image is not valid"},
        {"tray.txt", "Unknown picture file extension (.txt)"},
    };
    for (const auto& c : cases) {
        // A log per case, so each search reads only that case's lines.
        const std::string log = dir + "/log-" + c.file + ".txt";
        WriteBytes(dir + "/http.ini", "[Main]\nShowIcon=1\nShowHint=1\nHint=Site\nTrayIcon=" + dir + "/" + c.file +
                                          "\n[WebServer]\nStart=0\nLogLevel=1\nLogPath=" + log + "\n");
        // The form takes ownership of the windows object, so the raw pointer is kept first to
        // reach it after the move.
        auto owned = std::make_unique<TZuvoWindows>(false);
        TZuvoWindows* windows = owned.get();
        TfrmZuvo form(dir + "/http.ini", nullptr, std::move(owned));
        form.FormCreate();
        // A bad icon does not stop start-up: services run and the tray is set up with the built-in
        // icon.
        EXPECT_TRUE(form.ServicesRunning) << c.file;
        EXPECT_TRUE(windows->TrayIcon.IconVisible());
        EXPECT_EQ(windows->TrayIcon.Hint(), "Site");
        EXPECT_EQ(windows->TrayIcon.Icon().availableSizes().size(), 8) << c.file;  // the built-in icon
        const std::string text = ReadText(log);
        EXPECT_NE(text.find("0.0.0.0 Tray icon " + dir + "/" + c.file + " not loaded, the built-in icon is shown: " +
                            c.reason + "\r\n"),
                  std::string::npos)
            << text;
        // A later start-up step also reached the log, showing FormCreate went on past the tray.
        EXPECT_NE(text.find("Creating directories"), std::string::npos) << text;
        // The failure goes only to the log; no message box is raised.
        EXPECT_TRUE(boxes->texts.empty());
    }
}

TEST_F(WindowsFixture, CloseItemRunsTheFormsCloseRequest) {
    WriteBytes(dir + "/http.ini", "[Main]\nShowIcon=1\n[WebServer]\nStart=0\nLogLevel=0\n");
    auto owned = std::make_unique<TZuvoWindows>(false);
    TZuvoWindows* windows = owned.get();
    TfrmZuvo form(dir + "/http.ini", nullptr, std::move(owned));
    form.FormCreate();
    ASSERT_TRUE(form.ServicesRunning);  // [WebServer] Start off
    EXPECT_TRUE(windows->TrayIcon.IconVisible());
    // Triggering the action runs the same handler a menu click would.
    windows->mnuPopClose->trigger();
    EXPECT_FALSE(form.ServicesRunning);  // the shutdown sequence ran
}

class TrayHandlers : public WindowsFixture {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        out = dir + "/browser-args";
        browser = dir + "/browser";
        // The fake browser writes its arguments, one per line, to a temporary file and then
        // renames it, so out appears only when complete and BrowserRan never reads a half-written
        // file.
        WriteBytes(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out +
                                "'\n");
        // Owner-only execute permission lets the form start the script directly.
        chmod(browser.c_str(), 0700);
        windows = std::make_unique<TZuvoWindows>(false);
        form.Settings.MainShowIcon = true;
        form.Settings.BrowserUrl = "http://127.0.0.1:8080/index.php";
        form.Settings.BrowserPath = browser;
        // The tests change form.Settings after this call and expect the handlers to use the new
        // values, so settings are read when an item is triggered.
        windows->SetUpTray(form);
    }
    bool BrowserRan() {
        QElapsedTimer t;
        t.start();
        while (!fs::exists(out) && t.elapsed() < 60000) QTest::qWait(20);
        return fs::exists(out);
    }
    std::string out, browser;
    TfrmZuvo form{"/nonexistent/http.ini"};
    std::unique_ptr<TZuvoWindows> windows;
};

TEST_F(TrayHandlers, ShowHomePageStartsTheBrowserWithTheUrl) {
    windows->mnuPopShowHomePage->trigger();
    ASSERT_TRUE(BrowserRan());
    // Exactly one argument, the URL, reached the browser.
    EXPECT_EQ(ReadText(out), "http://127.0.0.1:8080/index.php\n");
    EXPECT_TRUE(boxes->texts.empty());
}

TEST_F(TrayHandlers, FailedBrowserStartsNameThePathAsWritten) {
    // An unexpanded macro plus the process id names no existing file.
    const std::string missing = "##TEMP##/zuvo-no-browser-" + std::to_string(getpid());
    form.Settings.BrowserPath = missing;
    windows->mnuPopShowHomePage->trigger();
    form.Settings.BrowserPath = "";
    form.Settings.BrowserUrl = dir + "/no-such-page.html";
    windows->mnuPopShowHomePage->trigger();
    ASSERT_EQ(boxes->texts.size(), 2u);
    // The first message names the browser path with the macro still in it, not the expanded path;
    // the second names the default browser because the path is empty.
    EXPECT_EQ(boxes->texts[0], "WARNING! An arror occurred strating " + missing +
                                   " with url http://127.0.0.1:8080/index.php.\r\n" + ShellExecuteErrorText(2));
    EXPECT_EQ(boxes->texts[1], "WARNING! An arror occurred strating the default browser with url " + dir +
                                   "/no-such-page.html.\r\n" + ShellExecuteErrorText(2));
}

// The desktop's opener may take longer than the start's first second to find
// that it cannot open the URL; its failure is reported when it ends.
TEST_F(TrayHandlers, SlowOpenerThatFailsIsReportedWhenItEnds) {
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    // Exits with the status that the URL's last character names, after 1.5 s.
    WriteBytes(bin + "/xdg-open", "#!/bin/sh\nsleep 1.5\ncase \"$1\" in *0) exit 0;; *2) exit 2;; *) exit 4;; esac\n");
    chmod((bin + "/xdg-open").c_str(), 0700);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The folder goes first on PATH, so the fake opener is found before any real one when
    // BrowserPath is empty.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    form.Settings.BrowserPath = "";
    for (const char* url : {"http://127.0.0.1/status=0", "http://127.0.0.1/status=2", "http://127.0.0.1/status=4"}) {
        form.Settings.BrowserUrl = url;
        windows->mnuPopShowHomePage->trigger();
    }
    // PATH is restored only after all three openers have started with the fake.
    setenv("PATH", oldPath.c_str(), 1);
    // No message yet: each opener was still sleeping when its start was checked, so the failures
    // can only arrive later.
    EXPECT_TRUE(boxes->texts.empty());  // each opener still ran after its first second
    QElapsedTimer t;
    t.start();
    while (boxes->texts.size() < 2 && t.elapsed() < 60000) QTest::qWait(20);
    // The extra wait gives the status-0 opener time to report, so a message from it would show up
    // in the comparison.
    QTest::qWait(300);  // the one that succeeds shows nothing
    const std::string text =
        "WARNING! An arror occurred strating the default browser with url http://127.0.0.1/status=";
    // Exit status 2 is reported with error text 2 and status 4 with error text 31, the mapping the
    // form applies to an opener's exit status.
    EXPECT_EQ(boxes->texts, (std::vector<std::string>{text + "2.\r\n" + ShellExecuteErrorText(2),
                                                       text + "4.\r\n" + ShellExecuteErrorText(31)}));
}

TEST_F(TrayHandlers, AboutItemShowsTheAboutPictureWithMacrosReplaced) {
    const std::string name = "/zuvo-about-" + std::to_string(getpid()) + ".bmp";
    // The picture is saved where the macro expands to while the setting keeps the macro, so the
    // about item must expand it to find the file.
    const std::string file = ExpandPath("##TEMP##") + name;
    SaveImage(file, 64, 48, "BMP");
    form.Settings.MainAboutBox = "##TEMP##" + name;
    QSize size;
    show->onModal = [&](QDialog& window) {
        EXPECT_NE(dynamic_cast<TAboutBox*>(&window), nullptr);
        size = window.size();
        return 1;
    };
    windows->mnuPopAbout->trigger();
    // The file lies outside the test folder, so it is removed here.
    fs::remove(file);
    EXPECT_EQ(size, QSize(64, 48));
}

TEST_F(TrayHandlers, UnloadableAboutPictureIsLoggedAndTheBuiltInPictureShown) {
    form.Settings.WebServerLogLevel = 1;
    // The form was not started with FormCreate, so its log is opened by hand for the warning to be
    // written.
    form.LogFile = std::make_unique<THTTPLogFile>();
    form.LogFile->FileName = dir + "/log.txt";
    form.LogFile->OpenLog();
    WriteBytes(dir + "/bad.ico", "no icon");
    form.Settings.MainAboutBox = dir + "/bad.ico";
    QSize size;
    show->onModal = [&](QDialog& window) {
        EXPECT_NE(dynamic_cast<TAboutBox*>(&window), nullptr);
        size = window.size();
        return 1;
    };
    windows->mnuPopAbout->trigger();
    // The about window is still shown once, with the built-in picture in place of the bad file.
    EXPECT_EQ(show->calls, 1);
    EXPECT_EQ(size, QSize(399, 279));
    EXPECT_TRUE(boxes->texts.empty());
    EXPECT_NE(ReadText(dir + "/log.txt").find("0.0.0.0 About picture " + dir +
                                              "/bad.ico not loaded, the built-in picture is shown: "
                                              "Icon image is not valid\r\n"),
              std::string::npos)
        << ReadText(dir + "/log.txt");
}

TEST_F(TrayHandlers, ClickOpensTheStartPageOnlyWithoutASecondClick) {
    // A 30 ms double-click time keeps the test short; the tray waits that long after a click
    // before treating it as single.
    windows->TrayIcon.SetDoubleClickTime(30);
    // A double click: the about window, and no start page.
    windows->TrayIcon.IconClicked();
    windows->TrayIcon.IconDoubleClicked();
    // 150 ms is well past the 30 ms, so a pending single click would already have started the
    // browser.
    QTest::qWait(150);
    EXPECT_EQ(show->calls, 1);
    EXPECT_FALSE(fs::exists(out));
    // A single click opens the start page once the double-click time is over.
    windows->TrayIcon.IconClicked();
    // The lone click has no partner, so the start page opens; calls stays 1 because no about
    // window comes with it.
    ASSERT_TRUE(BrowserRan());
    EXPECT_EQ(show->calls, 1);
}

TEST_F(WindowsFixture, TrayOnAScreenWithoutANotificationAreaDoesNotFail) {
    TfrmZuvo form("/nonexistent/http.ini");
    // true builds the windows for a screen, as OnScreen confirms.
    TZuvoWindows windows(true);
    EXPECT_TRUE(windows.TrayIcon.OnScreen());
    form.Settings.MainShowIcon = true;
    form.Settings.MainShowHint = true;
    form.Settings.MainHint = "Site";
    windows.SetUpTray(form);
    // Set-up still records visibility and tooltip as configured and raises nothing.
    EXPECT_TRUE(windows.TrayIcon.IconVisible());
    EXPECT_EQ(windows.TrayIcon.ToolTip(), QStringLiteral("Site"));
}
