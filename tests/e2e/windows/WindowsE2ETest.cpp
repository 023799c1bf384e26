// The real Zuvo program without a display: the splash and the tray icon never
// block or fail the start, and invalid pictures end as the program's errors.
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

bool LogHas(Package& pkg, const std::string& text) {
    return e2e::ReadFile(pkg.Path("log.txt")).find(text) != std::string::npos;
}

}  // namespace

TEST(ZuvoWindows, InvalidSplashPictureEndsTheProgramBeforeTheMainForm) {
    Package pkg;
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("splash.bmp"), "this is no bitmap");
    pkg.WriteIni(Ini(e2e::FreePort(), "[SplashScreen]\nShow=1\nTime=0\nFileName=##ZUVOPATH##\\splash.bmp\n"));
    pkg.Start();
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status)) << pkg.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(pkg.Output().find("The http.ini settings file wasn't founded!"), std::string::npos) << pkg.Output();
    EXPECT_FALSE(LogHas(pkg, "Creating directories"));  // no main form
}

TEST(ZuvoWindows, HeadlessSplashAndTrayIconDoNotHoldTheStart) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("www/index.html"), "up");
    // Ten minutes of splash would outlast the wait below if anything waited for it.
    pkg.WriteIni(Ini(port,
                     "[SplashScreen]\nShow=1\nTime=600000\nFileName=##ZUVOPATH##\\missing.bmp\n"
                     "[Main]\nShowIcon=1\nShowHint=1\nHint=My site\nTrayIcon=##ZUVOPATH##\\missing.ico\n"));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    EXPECT_EQ(e2e::HttpGet(port, "/").body, "up");
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << pkg.Output();
}

TEST(ZuvoWindows, InvalidTrayIconStopsTheStartUpButNotTheProgram) {
    Package pkg;
    int port = e2e::FreePort();
    pkg.WriteMimeTypes();
    e2e::WriteFile(pkg.Path("tray.ico"), "this is no icon");
    pkg.WriteIni(Ini(port, "[Main]\nShowIcon=1\nTrayIcon=##ZUVOPATH##\\tray.ico\n"));
    pkg.Start();
    ASSERT_TRUE(e2e::WaitFor([&] { return pkg.Output().find("Icon image is not valid") != std::string::npos; }))
        << pkg.Output();
    EXPECT_TRUE(pkg.Running());
    EXPECT_FALSE(LogHas(pkg, "Creating directories"));  // the steps after the tray did not run
    EXPECT_FALSE(LogHas(pkg, "Starting Main Server"));
    pkg.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(pkg.WaitExit(e2e::kLongWait, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
