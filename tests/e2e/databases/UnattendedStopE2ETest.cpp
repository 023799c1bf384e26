// Zuvo on a desktop (a virtual X display): a shutdown that nobody asked for at
// the screen (SIGTERM) and that meets a failed database stop logs the message
// and ends; it never waits for someone to press OK.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/Process.h"
#include "tests/e2e/common/ZuvoHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A virtual X display of its own for the test's life.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 90 + static_cast<int>(getpid() % 100); n < 400; ++n) {
            const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
            if (fs::exists(sock) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            plat::SpawnRequest r;
            r.program = "Xvfb";
            r.searchPath = true;
            r.argv = {"Xvfb", ":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
            r.hidden = true;
            if (plat::TrySpawn(r, server_) != 0) return;
            if (e2e::WaitFor([&] { return fs::exists(sock) || !server_.Running(); }) && server_.Running()) {
                name_ = ":" + std::to_string(n);
                return;
            }
        }
    }
    ~VirtualDisplay() { server_.Terminate(std::chrono::milliseconds(2000)); }
    const std::string& Name() const { return name_; }

private:
    plat::Process server_;
    std::string name_;
};

// Starts Zuvo on `display` with a stand-in MySQL server (`server`, a shell
// script body) and administration program (`admin`).
void StartWithStandIns(e2e::Package& pkg, const VirtualDisplay& display, const std::string& server,
                       const std::string& admin) {
    e2e::WriteFile(pkg.Path("bin/mysqld"), "#!/bin/sh\n" + server, true);
    e2e::WriteFile(pkg.Path("bin/mysqladmin"), "#!/bin/sh\n" + admin, true);
    fs::create_directories(pkg.Path("data"));
    pkg.WriteIni("[Main]\nAllowMultipleInstance=1\nShowTrayIcon=0\n"
                 "[WebServer]\nStart=0\nLogLevel=1\nLogPath=##ZUVOPATH##/log.txt\n[SMTP]\nStart=0\n"
                 "[MySQL]\nStart=1\nShutDownOnExit=1\nCopyDataToHardDisk=0\nPort=0\n"
                 "DaemonPath=##ZUVOPATH##/bin/mysqld\nBinDir=##ZUVOPATH##/bin\nDataDir=##ZUVOPATH##/data\n");
    pkg.Start({}, {"DISPLAY=" + display.Name(), "QT_QPA_PLATFORM=xcb"});
}

TEST(UnattendedStop, SigtermWithAFailingStopLogsTheMessageAndEnds) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual display (scripts/bootstrap installs xvfb)";
    e2e::Package pkg;
    // A stand-in server that would end by itself only far beyond the wait for
    // the stop, and an administration program that cannot stop it.
    StartWithStandIns(pkg, display, "echo 'ready for connections'\nexec sleep 600\n",
                      "echo 'Access denied' >&2\nexit 1\n");
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return log().find("Starting MySQL: ") != std::string::npos; }))
        << log() << pkg.Output();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(pkg.Running()) << pkg.Output();

    pkg.Signal(SIGTERM);
    const bool ended = pkg.WaitExit();
    EXPECT_TRUE(ended) << "Zuvo waits on a message box, or for the stand-in to end by itself\n" << log();
    const std::string text = log();
    EXPECT_NE(text.find("Error shutting down MySQL: "), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING! An arror occurred trying to shutting down MySQL server."), std::string::npos) << text;
    EXPECT_NE(text.find("Stopping MySQL server (process id "), std::string::npos) << text;
}

// A box already open (a server that ended at its start) when SIGTERM comes does
// not keep the program either.
TEST(UnattendedStop, SigtermWhileABoxIsOpenEnds) {
    VirtualDisplay display;
    ASSERT_FALSE(display.Name().empty()) << "no virtual display (scripts/bootstrap installs xvfb)";
    e2e::Package pkg;
    StartWithStandIns(pkg, display, "echo 'cannot start' >&2\nexit 1\n", "exit 0\n");
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return log().find("WARNING! MySQL Server ended right after its start") !=
                                          std::string::npos; }))
        << log() << pkg.Output();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(pkg.Running()) << pkg.Output();
    pkg.Signal(SIGTERM);
    EXPECT_TRUE(pkg.WaitExit()) << "Zuvo waits on the open box\n" << log();
    EXPECT_NE(log().find("Shutting down MySQL: nothing to stop, the server (process id "), std::string::npos) << log();
}

}  // namespace
