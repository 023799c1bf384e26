// The real Zuvo program without a display: the splash and the tray icon never
// block or fail the start, and a picture it cannot use is logged with its
// reason while the site is served.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
using e2e::Package;

namespace {

std::string Ini(int port, const std::string& extra) {
    return "[WebServer]\nStart=1\nIP=127.0.0.1\nPort=" + std::to_string(port) +
           "\nLogLevel=1\nLogPath=##ZUVOPATH##\\log.txt\nDefaultDocuments=index.html\n" + extra;
}

std::string Log(Package& pkg) { return e2e::ReadFile(pkg.Path("log.txt")); }

bool LogHas(Package& pkg, const std::string& text) { return Log(pkg).find(text) != std::string::npos; }

// A PNG picture of 2 by 2 orange pixels.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\xda\x63\xf8\xdf\xc0\x00\x44\x0c\x10\x0a\x00\x2d"
    "\xee\x05\xfd\x63\x3e\xc1\x0b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// A bitmap whose header promises 60000 by 60000 pixels that the file does not hold.
std::string LyingBitmap() {
    std::string b = "BM";
    auto u32 = [&b](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&b](std::uint16_t v) {
        b += static_cast<char>(v & 0xff);
        b += static_cast<char>(v >> 8);
    };
    u32(70), u32(0), u32(54);                 // file size, reserved, bits offset
    u32(40), u32(60000), u32(60000);          // info header: size, width, height
    u16(1), u16(24), u32(0), u32(16);         // planes, bits, no compression, image size
    u32(2835), u32(2835), u32(0), u32(0);     // resolution, colours
    return b + std::string(16, '\x7f');
}

}  // namespace

// Each run's pictures are ones Zuvo cannot use: it serves its site, logs each
// picture's fault with its reason before the start-up sequence, and ends as usual.
TEST(ZuvoWindows, PicturesThatCannotBeLoadedAreLoggedAndTheSiteIsServed) {
    struct Case {
        std::string splashFile, splashBytes, splashReason, iconFile, iconBytes, iconReason;
    } cases[] = {
        {"splash.bmp", LyingBitmap(), "Bitmap image is not valid", "icon.ico", "this is no icon",
         "Icon image is not valid"},
        {"splash.png", "this is no picture", "PNG image is not valid", "icon.png", kPng.substr(0, 40),
         "PNG image is not valid"},
        {"readme.txt", "this is no picture", "Unknown picture file extension (.txt)", "icon.txt", kPng,
         "Unknown picture file extension (.txt)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.splashFile);
        Package pkg;
        int port = e2e::FreePort();
        pkg.WriteMimeTypes();
        e2e::WriteFile(pkg.Path("www/index.html"), "up");
        e2e::WriteFile(pkg.Path(c.splashFile), c.splashBytes);
        e2e::WriteFile(pkg.Path(c.iconFile), c.iconBytes);
        pkg.WriteIni(Ini(port, "[SplashScreen]\nShow=1\nTime=0\nFileName=##ZUVOPATH##\\" + c.splashFile +
                                   "\n[Main]\nShowIcon=0\nTrayIcon=##ZUVOPATH##\\" + c.iconFile + "\n"));
        pkg.Start();
        ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output() << Log(pkg);
        EXPECT_EQ(e2e::HttpGet(port, "/").body, "up");
        const std::string log = Log(pkg);
        const size_t splash = log.find(c.splashFile + " not shown: " + c.splashReason + "\r\n");
        const size_t icon = log.find(c.iconFile + " not loaded, the built-in icon is shown: " + c.iconReason + "\r\n");
        EXPECT_NE(splash, std::string::npos) << log;
        EXPECT_NE(icon, std::string::npos) << log;
        EXPECT_LT(splash, log.find("Creating directories")) << log;  // logged as the log opened
        EXPECT_EQ(pkg.Output().find("wasn't founded"), std::string::npos) << pkg.Output();
        pkg.Signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pkg.Output();
    }
}

TEST(ZuvoWindows, PngSplashAndTrayIconLoadHeadlessWithoutHoldingTheStart) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "up");
    e2e::WriteFile(pkg.Path("splash.png"), kPng);
    e2e::WriteFile(pkg.Path("icon.png"), kPng);
    // Ten minutes of splash would outlast the wait below if anything waited for it.
    pkg.WriteIni(Ini(port,
                     "[SplashScreen]\nShow=1\nTime=600000\nFileName=##ZUVOPATH##\\splash.png\n"
                     "[Main]\nShowIcon=1\nShowHint=1\nHint=My site\nTrayIcon=##ZUVOPATH##\\icon.png\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    EXPECT_EQ(e2e::HttpGet(port, "/").body, "up");
    EXPECT_FALSE(LogHas(pkg, "not shown")) << Log(pkg);
    EXPECT_FALSE(LogHas(pkg, "not loaded")) << Log(pkg);
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pkg.Output();
}

TEST(ZuvoWindows, MissingSplashPictureAndTrayIconAreNoFault) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "up");
    pkg.WriteIni(Ini(port,
                     "[SplashScreen]\nShow=1\nTime=0\nFileName=##ZUVOPATH##\\missing.bmp\n"
                     "[Main]\nShowIcon=1\nTrayIcon=##ZUVOPATH##\\missing.ico\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    EXPECT_EQ(e2e::HttpGet(port, "/").body, "up");
    EXPECT_FALSE(LogHas(pkg, "not shown")) << Log(pkg);
    EXPECT_FALSE(LogHas(pkg, "not loaded")) << Log(pkg);
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait));
}
