// The main form's pieces that need no running server: the settings-file rule,
// the media-removal handler, log levels and the script values.
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "platform/gui/GuiThread.h"
#include "server/app/uEntry.h"
#include "server/app/uLogFolder.h"
#include "server/app/uMain.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uHTTPLogFile.h"

using namespace zuvo;
namespace fs = std::filesystem;

TEST(Entry, SettingsPathRule) {
    char tmpl[] = "/tmp/zuvo-entry-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string a = dir + "/a.ini";
    std::ofstream(a) << "[Main]\n";
    struct Case {
        std::vector<std::string> params;
        std::string want;
    } cases[] = {
        {{a}, a},
        {{}, "/prog/http.ini"},
        {{a, a}, "/prog/http.ini"},            // two parameters: the file beside the program
        {{dir + "/missing.ini"}, "/prog/http.ini"},
        {{dir}, "/prog/http.ini"},              // a folder is not a settings file
    };
    for (const auto& c : cases) EXPECT_EQ(SettingsPathFromArgs(c.params, "/prog"), c.want);
    fs::remove_all(dir);
}

TEST(MainForm, RemovedVolumeDriveNeedsAMediaOrDeviceRemoval) {
    EXPECT_EQ(RemovedVolumeDrive({"change", "sr0", true}), "sr0");
    EXPECT_EQ(RemovedVolumeDrive({"remove", "sdb1", false}), "sdb1");  // a stick pulled out
    EXPECT_EQ(RemovedVolumeDrive({"change", "sdb1", false}), "");
    EXPECT_EQ(RemovedVolumeDrive({"add", "sdb1", false}), "");
}

class FormFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "app_tests";
        static char* argv[] = {name, nullptr};
        plat::gui::InitApplication(argc, argv, "ZuvoTest");
    }
};

TEST_F(FormFixture, LogLevels) {
    TfrmZuvo form("/nonexistent/http.ini");
    struct Case {
        int setting;
        bool one, two;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, false, false}, {-1, false, false}};
    for (const auto& c : cases) {
        form.Settings.WebServerLogLevel = c.setting;
        EXPECT_EQ(form.LogEnabled(1), c.one) << c.setting;
        EXPECT_EQ(form.LogEnabled(2), c.two) << c.setting;
    }
}

TEST_F(FormFixture, ScriptValuesLeaveOutEmptySources) {
    TfrmZuvo form("/nonexistent/http.ini");
    form.ProgramDir = "/media/stick/site";
    form.DocumentRoot = "/media/stick/site/www";
    auto values = form.ScriptValues();
    auto has = [&](const std::string& name) {
        for (const auto& v : values)
            if (v.rfind(name + "=", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has("ZUVO_TEMP"));
    EXPECT_TRUE(has("ZUVO_ZUVOPATH"));
    EXPECT_FALSE(has("ZUVO_FIREBIRD_BASEDIR"));
    EXPECT_FALSE(has("ZUVO_SQLITE_BASEDIR"));
    EXPECT_FALSE(has("ZUVO_MSACCESS_BASEDIR"));
    form.SQLiteDataFolder = "/home/u/.local/share/Zuvo/sqlite/";
    values = form.ScriptValues();
    EXPECT_NE(std::find(values.begin(), values.end(), "ZUVO_SQLITE_BASEDIR=/home/u/.local/share/Zuvo/sqlite"),
              values.end());
    EXPECT_EQ(values.back(), "ZUVO_DOCUMENTROOT=/media/stick/site/www");
    EXPECT_EQ(values.front().rfind("ZUVO_TEMP=", 0), 0u);
}

TEST_F(FormFixture, MediaRemovalClosesOnlyForTheProgramsDevice) {
    struct Case {
        plat::BlockDevice program;
        plat::DeviceNotice notice;
        bool ejectSetting;
        bool closes;
    } cases[] = {
        {{"sdb1", "sdb"}, {"change", "sdb", true}, true, true},    // the whole disk of the program's partition
        {{"sr0", "sr0"}, {"change", "sr0", true}, true, true},
        {{"sr0", "sr0"}, {"change", "sr0", true}, false, false},   // setting off
        {{"sdb1", "sdb"}, {"remove", "sdb1", false}, true, true},  // a plain remove of its partition
        {{"sdb1", "sdb"}, {"remove", "sdb", false}, true, true},   // ... or of its disk
        {{"sdb1", "sdb"}, {"remove", "sdc1", false}, true, false}, // another stick pulled out
        {{"sdb1", "sdb"}, {"change", "sdb1", false}, true, false}, // no removal
        {{"sdb1", "sdb"}, {"unmount", "sdb1", false, true}, true, true},  // its mount has gone
        {{"", ""}, {"unmount", "", false, true}, true, true},      // also on no block device
        {{"sdb1", "sdb"}, {"unmount", "sdb1", false, true}, false, false},
        {{"sdb1", "sdb"}, {"change", "sdc", true}, true, false},   // another drive
        {{"", ""}, {"change", "", true}, true, false},             // no block device never matches
        {{"", ""}, {"change", "sr0", true}, true, false},
        {{"", ""}, {"remove", "", false}, true, false},
    };
    for (const auto& c : cases) {
        TfrmZuvo form("/nonexistent/http.ini");
        form.Settings.MainShutDownOnEject = c.ejectSetting;
        form.ProgramDevice = c.program;
        form.ServicesRunning = true;
        form.WMDeviceChange(c.notice);
        // A close runs the shutdown sequence, which clears ServicesRunning.
        EXPECT_EQ(!form.ServicesRunning, c.closes) << c.notice.devName << " on " << c.program.device;
    }
}

// The form watches for the removal of its medium from its creation on, so that
// way out stays open when the start-up sequence ends early.
TEST_F(FormFixture, MediaRemovalIsWatchedAfterAStartUpThatEndsEarly) {
    {
        plat::DeviceMonitor probe;
        if (!probe.Start([](const plat::DeviceNotice&) {})) GTEST_SKIP() << "no kernel device events here";
    }
    struct FailingTray : SideServiceSteps {
        void SetUpTray(TfrmZuvo&) override { throw std::runtime_error("not a valid icon"); }
    };
    char tmpl[] = "/tmp/zuvo-eject-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    for (bool eject : {true, false}) {
        std::ofstream(dir + "/http.ini") << "[Main]\nShutDownOnEject=" << eject << "\n[WebServer]\nLogLevel=0\n";
        TfrmZuvo form(dir + "/http.ini", nullptr, std::make_unique<FailingTray>());
        EXPECT_THROW(form.FormCreate(), std::runtime_error);
        EXPECT_FALSE(form.ServicesRunning);
        EXPECT_EQ(form.WatchingMedium(), eject);
    }
    fs::remove_all(dir);
}

// A close that nobody asked for at the screen never waits on a message box: a
// stop step's box goes to the log (and standard error), not to the box sink; a
// close from the tray menu still shows it.
TEST_F(FormFixture, UnattendedCloseShowsNoBoxes) {
    struct Recorder : plat::MessageBoxSink {
        void Show(const std::string& text, const std::string&, plat::MessageKind) override { shown.push_back(text); }
        std::vector<std::string> shown;
    };
    struct FailingStop : DatabaseSteps {
        void StopMySQL(TfrmZuvo& f) override { f.ErrorBox("WARNING! the stop failed"); }
    };
    for (auto cause : {TfrmZuvo::CloseCause::Unattended, TfrmZuvo::CloseCause::Person}) {
        auto recorder = std::make_shared<Recorder>();
        plat::SetMessageBoxSink(recorder);
        std::vector<std::string> logged;
        const int id = plat::AddMessageBoxListener(
            [&](const std::string& text, const std::string&, plat::MessageKind) { logged.push_back(text); });
        {
            TfrmZuvo form("/nonexistent/http.ini", std::make_unique<FailingStop>());
            form.Settings.MySQLStart = true;
            form.Settings.MySQLShutDownOnExit = true;
            form.ServicesRunning = true;
            form.Close(cause);
            EXPECT_FALSE(form.ServicesRunning);
        }
        plat::RemoveMessageBoxListener(id);
        plat::SetMessageBoxSink(nullptr);
        EXPECT_EQ(logged, std::vector<std::string>{"WARNING! the stop failed"});
        EXPECT_EQ(recorder->shown.size(), cause == TfrmZuvo::CloseCause::Person ? 1u : 0u);
    }
}

// A close request while the start-up sequence waits (an external program that
// runs on, a pause) ends the wait; the shutdown runs once start-up has returned.
TEST_F(FormFixture, CloseRequestEndsAWaitOfTheStartUp) {
    struct WaitsForEver : SideServiceSteps {
        bool waitEnded = false;
        bool closedMeanwhile = true;
        void RunShellExecs(TfrmZuvo& f) override {
            waitEnded = !f.WaitDuringStartUp([] { return false; });
            closedMeanwhile = !f.ServicesRunning && f.ClosePending();
        }
    };
    auto side = std::make_unique<WaitsForEver>();
    WaitsForEver& steps = *side;
    TfrmZuvo form("/nonexistent/http.ini", nullptr, std::move(side));
    form.Settings.WebServerStart = false;
    form.Settings.WebServerLogLevel = 0;
    plat::gui::PostToGui([&form] { form.Close(); });
    form.StartServices();
    EXPECT_TRUE(steps.waitEnded);
    EXPECT_TRUE(steps.closedMeanwhile);  // nothing was stopped inside the wait
    EXPECT_TRUE(form.ServicesRunning);   // the start-up ran to its end
    EXPECT_TRUE(plat::gui::ProcessEventsUntil([&] { return !form.ServicesRunning; }, -1, std::chrono::seconds(60)));
}

namespace {

// The folders of the path macros in a test folder of their own.
class TestFolders : public plat::FolderProvider {
public:
    explicit TestFolders(std::string root) : root_(std::move(root)) {}
    std::string ProgramFilesDir() override { return root_ + "/share"; }
    std::string TempDir() override { return temp; }
    std::string WindowsDir() override { return "/usr"; }
    std::string SystemDir() override { return "/usr/bin"; }
    std::string ProgramDir() override { return root_ + "/pkg"; }
    std::string temp;

private:
    std::string root_;
};

struct LogFolderFixture : FormFixture {
    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-logfolder-XXXXXX";
        dir = mkdtemp(tmpl);
        folders = std::make_shared<TestFolders>(dir);
        folders->temp = dir + "/tmp";
        fs::create_directories(dir + "/tmp");
        fs::permissions(dir + "/tmp", fs::perms::owner_all);
        plat::SetFolderProvider(folders);
        std::ofstream(dir + "/file") << "a file where a folder must be";
    }
    void TearDown() override {
        plat::SetFolderProvider(nullptr);
        std::error_code ec;
        fs::permissions(dir + "/ro", fs::perms::owner_all, ec);
        fs::remove_all(dir);
    }
    std::string Private() const { return dir + "/tmp/Zuvo/" + CurrentProjectID() + "/logs"; }
    std::string dir;
    std::shared_ptr<TestFolders> folders;
};

}  // namespace

// A log that cannot be written where the settings say (a read-only package,
// another user's, a folder that is not there, a log another program holds)
// goes to the user's private folder, and standard error and the log say
// where; when that cannot be written either, the program runs without a log.
TEST_F(LogFolderFixture, LogThatCannotBeWrittenGoesToThePrivateFolder) {
    fs::create_directories(dir + "/ro");
    fs::create_directories(dir + "/held");
    THTTPLogFile holder;
    holder.FileName = dir + "/held/zuvo.log";
    holder.OpenLog();
    struct Case {
        std::string wanted;
        const char* reason;
    } cases[] = {
        {dir + "/missing/zuvo.log", "No such file or directory"},
        {dir + "/file/site.log", "Not a directory"},
        {dir + "/held/zuvo.log", "another program is writing to it"},
        {dir + "/ro/zuvo.log", "Permission denied"},  // modes stop only other users than root
    };
    fs::permissions(dir + "/ro", fs::perms(0555));
    for (const Case& c : cases) {
        if (std::string(c.reason) == "Permission denied" && geteuid() == 0) continue;
        SCOPED_TRACE(c.wanted);
        fs::remove_all(dir + "/tmp/Zuvo");
        TfrmZuvo form("/nonexistent/http.ini");
        form.Settings.WebServerLogLevel = 1;
        form.LogFile = std::make_shared<THTTPLogFile>();
        form.LogFile->FileName = c.wanted;
        testing::internal::CaptureStderr();
        form.OpenLogFile();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(form.LogFile);
        const std::string fallback = Private() + "/" + fs::path(c.wanted).filename().string();
        EXPECT_EQ(form.LogFile->FileName, fallback);
        EXPECT_TRUE(form.LogFile->IsOpen());
        const std::string said =
            "The log cannot be written to " + c.wanted + " (" + c.reason + "): it is written to " + fallback;
        EXPECT_EQ(err, said + "\n");
        form.Log(1, "0.0.0.0", "next line");
        std::ifstream in(fallback);
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        EXPECT_NE(first.find(" 0.0.0.0 " + said + "\r"), std::string::npos) << first;
        EXPECT_NE(second.find(" 0.0.0.0 next line\r"), std::string::npos) << second;
        EXPECT_EQ(fs::status(Private()).permissions() & fs::perms(077), fs::perms::none);
    }

    // No private folder either: no log, and standard error says so.
    folders->temp = dir + "/file";
    TfrmZuvo form("/nonexistent/http.ini");
    form.Settings.WebServerLogLevel = 1;
    form.LogFile = std::make_shared<THTTPLogFile>();
    form.LogFile->FileName = dir + "/missing/zuvo.log";
    testing::internal::CaptureStderr();
    form.OpenLogFile();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The log cannot be written to " + dir +
                  "/missing/zuvo.log (No such file or directory), and there is no private temporary folder to write "
                  "it to: Zuvo runs without a log\n");
    EXPECT_FALSE(form.LogFile);
    form.Log(1, "0.0.0.0", "goes nowhere");
}

// The files kept beside the log go where they can be written.
TEST_F(LogFolderFixture, FilesBesideTheLogFollowItToThePrivateFolder) {
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/logs/mysql.out") << "earlier output\n";
    struct Case {
        std::string folder;
        std::string expected;
    } cases[] = {
        {dir + "/logs", dir + "/logs/mysql.out"},       // an existing file
        {dir + "/logs/", dir + "/logs/mysql.out"},
        {dir + "/missing", Private() + "/mysql.out"},  // no such folder
        {dir + "/file", Private() + "/mysql.out"},     // not a folder
    };
    for (const Case& c : cases) EXPECT_EQ(WritableLogFile(c.folder, "mysql.out"), c.expected) << c.folder;
    EXPECT_EQ(WritableLogFile(dir + "/logs", "firebird.out"), dir + "/logs/firebird.out");  // a new file
    if (geteuid() != 0) {
        fs::permissions(dir + "/logs/mysql.out", fs::perms::owner_read);
        EXPECT_EQ(WritableLogFile(dir + "/logs", "mysql.out"), Private() + "/mysql.out");
        fs::permissions(dir + "/logs", fs::perms(0555));
        EXPECT_EQ(WritableLogFile(dir + "/logs", "firebird.out"), Private() + "/firebird.out");
        fs::permissions(dir + "/logs", fs::perms::owner_all);
    }
}
