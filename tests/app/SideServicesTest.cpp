// The external-program, COM, ASP.NET, scheduled-job and ASP Classic modules
// at work in the main form's steps, with small scripts as the programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "platform/Exceptions.h"
#include "platform/gui/GuiThread.h"
#include "server/app/uASPClassicService.h"
#include "server/app/uCronService.h"
#include "server/app/uExternalPrograms.h"
#include "server/app/uMain.h"
#include "server/util/uHTTPLogFile.h"
#include "tests/app/RecordingWebSvr.h"
#include "tests/app/SideServicesTestUtil.h"

using namespace zuvo;
using namespace svctest;
using namespace std::chrono_literals;

namespace {

// Each test gets a fresh temporary root with the program folder "my site" inside it, whose space
// checks that paths are quoted, plus folder and message-box overrides that are removed at the end.
class SideFixture : public ::testing::Test {
protected:
    // The GUI application is set up once for the whole suite, and argc and argv are static so they
    // stay valid for as long as the application exists.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "side_services_tests";
        static char* argv[] = {name, nullptr};
        plat::gui::InitApplication(argc, argv, "ZuvoTest");
    }

    // Declaration order matters: app is built from root, and folders uses both, so these members
    // must stay in this order.
    std::string root = MakeTempDir("side");
    std::string app = root + "/my site";
    ScopedFolders folders{app, root};
    ScopedBoxes boxes;

    void SetUp() override { fs::create_directories(app + "/www"); }
    void TearDown() override { fs::remove_all(root); }

    // Builds a form that uses only the given side-services module, with log level 2 and the log in
    // root/log.txt, already open, so that LogTexts can read back every line a step writes.
    std::unique_ptr<TfrmZuvo> Form(std::unique_ptr<SideServiceSteps> module) {
        auto f = std::make_unique<TfrmZuvo>(app + "/http.ini", nullptr, std::move(module));
        f->ProgramDir = app;
        f->DocumentRoot = app + "/www";
        f->Settings.SetAppPath(app);
        f->Settings.WebServerLogLevel = 2;
        f->LogFile = std::make_unique<THTTPLogFile>();
        f->LogFile->FileName = root + "/log.txt";
        f->LogFile->OpenLog();
        return f;
    }

    // The log's texts after the address "0.0.0.0".
    std::vector<std::string> LogTexts() {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(root + "/log.txt"));
        std::string line;
        while (std::getline(in, line)) {
            // Log lines end in a carriage return, which getline leaves in place.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t p = line.find(" 0.0.0.0 ");
            out.push_back(p == std::string::npos ? line : line.substr(p + 9));
        }
        return out;
    }

    std::vector<std::string> BoxTexts() {
        std::vector<std::string> out;
        for (const auto& b : boxes.rec->Boxes()) out.push_back(b.text);
        return out;
    }
};

// Appends one external-program entry; ExecAndWait makes the step wait until the program ends, and
// Wait is an extra delay in milliseconds.
void AddShellExec(THTTPIni& s, std::string path, std::string params, std::string dir, std::string mode, int wait,
                  bool execAndWait) {
    auto item = std::make_unique<TShellExec>();
    item->Path = std::move(path);
    item->Params = std::move(params);
    item->DefaultDir = std::move(dir);
    item->ShowModal = std::move(mode);
    item->Wait = wait;
    item->ExecAndWait = execAndWait;
    s.ShellExecList.Add(std::move(item));
}

}  // namespace

// Only the exact upper-case words give a special mode; lower or mixed case, a leading space or an
// empty text all fall back to ShowNormal.
TEST(ExternalPrograms, WindowModes) {
    struct Case {
        const char* text;
        TShowCmd mode;
    } cases[] = {{"HIDE", TShowCmd::Hide},         {"MAXIMIZE", TShowCmd::Maximize}, {"MINIMIZE", TShowCmd::Minimize},
                 {"SHOW", TShowCmd::ShowNormal},   {"", TShowCmd::ShowNormal},       {"hide", TShowCmd::ShowNormal},
                 {"Maximize", TShowCmd::ShowNormal}, {" HIDE", TShowCmd::ShowNormal}};
    for (const auto& c : cases) EXPECT_EQ(WindowModeOf(c.text), c.mode) << '"' << c.text << '"';
}

TEST(ExternalPrograms, DotNetStartTokenChangesWithTheHour) {
    // tm_mon counts from 0 and tm_year from 1900, so this is the sixth of May 2024 at h:m.
    auto at = [](int h, int m) {
        std::tm t{};
        t.tm_year = 2024 - 1900;
        t.tm_mon = 4;
        t.tm_mday = 6;
        t.tm_hour = h;
        t.tm_min = m;
        return t;
    };
    // The digest of "yyyymmddhh" and the shared text, as zuvodotnet.exe forms it.
    EXPECT_EQ(DotNetStartToken(at(10, 0), "shared"), "ad67ac8f798161f42b11e0d98e4c5113");
    // Minutes do not change the token within an hour, but the next hour does, and so does a
    // different shared text.
    EXPECT_EQ(DotNetStartToken(at(10, 59), "shared"), DotNetStartToken(at(10, 0), "shared"));
    EXPECT_NE(DotNetStartToken(at(10, 59), "shared"), DotNetStartToken(at(11, 0), "shared"));
    EXPECT_NE(DotNetStartToken(at(10, 0), "shared"), DotNetStartToken(at(10, 0), "other"));
    // The form with no shared text also gives 32 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(DotNetStartToken(at(10, 0)), std::regex("[0-9a-f]{32}")));
}

TEST_F(SideFixture, ShellExecsStartWaitAndReportFailures) {
    // The scripts write to a .tmp file and then rename it, so the file only appears once it is
    // complete and WaitFor never reads half a file.
    WriteFile(app + "/tools/write.sh", "#!/bin/sh\nprintf '%s %s' \"$PWD\" \"$2\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
              true);
    WriteFile(app + "/tools/slow.sh", "#!/bin/sh\nsleep 0.3\nprintf '%s' \"$PWD\" > \"$1\"\n", true);
    fs::create_directories(app + "/work");
    auto form = Form(MakeExternalProgramsService());
    THTTPIni& s = form->Settings;
    // The ##ZUVOPATH## macro and its backslashes turn into the program folder and forward slashes,
    // as the first expected log line shows.
    AddShellExec(s, "##ZUVOPATH##\\tools\\write.sh", "\"" + app + "/out one.txt\" hello", app + "/work", "HIDE", 0,
                 false);
    AddShellExec(s, app + "/tools/slow.sh", "\"" + app + "/waited.txt\"", app + "/work", "HIDE", 0, true);
    // An empty DefaultDir makes the program run in its own folder, app/tools.
    AddShellExec(s, app + "/tools/slow.sh", "\"" + app + "/own folder.txt\"", "", "HIDE", 0, true);
    // A missing program is tried both without and with waiting, and each try logs an error and
    // shows a box.
    AddShellExec(s, "##ZUVOPATH##/tools/missing.sh", "", "", "", 0, false);
    AddShellExec(s, "##ZUVOPATH##/tools/missing.sh", "", "", "", 0, true);
    AddShellExec(s, "/bin/true", "", "", "MAXIMIZE", 300, false);

    auto start = std::chrono::steady_clock::now();
    form->SideServices->RunShellExecs(*form);
    auto took = std::chrono::steady_clock::now() - start;

    // Waited for: ended before the step returned, and ran in DefaultDir, or
    // in its own folder when there is none.
    EXPECT_EQ(ReadFile(app + "/waited.txt"), app + "/work");
    EXPECT_EQ(ReadFile(app + "/own folder.txt"), app + "/tools");
    // 900 ms comes from two waited runs of slow.sh at 0.3 s each plus the 300 ms Wait of the
    // /bin/true item.
    EXPECT_GE(took, 900ms);  // the script's 2 x 0.3 s and the item's Wait of 300 ms
    // Not waited for: ran in its working folder.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(app + "/out one.txt"); }));
    EXPECT_EQ(ReadFile(app + "/out one.txt"), app + "/work hello");

    // Each log line is the resolved path, a space and the parameters, so empty parameters leave a
    // trailing space.
    std::vector<std::string> want = {
        "Executing external software: " + app + "/tools/write.sh \"" + app + "/out one.txt\" hello",
        "Executing external software: " + app + "/tools/slow.sh \"" + app + "/waited.txt\"",
        "Executing external software: " + app + "/tools/slow.sh \"" + app + "/own folder.txt\"",
        "Executing external software: " + app + "/tools/missing.sh ",
        "Error strating the external software: The specified file was not found.",
        "Executing external software: " + app + "/tools/missing.sh ",
        "Error strating the external software: The specified file was not found.",
        "Executing external software: /bin/true ",
    };
    EXPECT_EQ(LogTexts(), want);
    // A missing program gets its box with and without wait.
    const std::string box = "WARNING! An arror occurred strating the external software: " + app +
                            "/tools/missing.sh.\r\nThe specified file was not found.";
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{box, box}));
}

TEST_F(SideFixture, ActiveXListIsRegisteredAtStartAndUnregisteredAtShutdown) {
    fs::create_directories(app + "/com");
    // The copied libraries are test builds; the test relies on test.so writing "register" or
    // "unregister" to com/registry.log.
    fs::copy_file(ACTIVEX_TEST_LIB, app + "/com/test.so");
    fs::copy_file(ACTIVEX_NOENTRY_LIB, app + "/com/none.so");
    auto form = Form(MakeExternalProgramsService());
    // Entries are separated by '|', and the space before the second one is dropped; the list keeps
    // the macros as written, as the entries vector below shows.
    form->Settings.MainActiveX = "##ZUVOPATH##\\com\\test.so| ##ZUVOPATH##/com/none.so|" + app + "/com/missing.so";
    form->SideServices->RegisterActiveX(*form);
    std::vector<std::string> entries = {"##ZUVOPATH##\\com\\test.so", "##ZUVOPATH##/com/none.so",
                                        app + "/com/missing.so"};
    EXPECT_EQ(form->ActiveXList, entries);
    // One "register" line: only test.so is registered, while none.so and the missing file show no
    // box, as checked at the end.
    EXPECT_EQ(ReadFile(app + "/com/registry.log"), "register\n");

    // StopServices is only tested with ServicesRunning set to true, and it is the stop sequence
    // that unregisters the list.
    form->ServicesRunning = true;
    form->StopServices();
    EXPECT_EQ(ReadFile(app + "/com/registry.log"), "register\nunregister\n");
    auto log = LogTexts();
    // Registration writes the header and one line per entry at the start of the log, and
    // unregistration writes the same at its end.
    std::vector<std::string> start(log.begin(), log.begin() + 4);
    EXPECT_EQ(start, (std::vector<std::string>{"Registring ActiveX components",
                                               "Registring ActiveX component: " + entries[0],
                                               "Registring ActiveX component: " + entries[1],
                                               "Registring ActiveX component: " + entries[2]}));
    std::vector<std::string> end(log.end() - 4, log.end());
    EXPECT_EQ(end, (std::vector<std::string>{"Unregistring ActiveX components",
                                             "Unregistring ActiveX component: " + entries[0],
                                             "Unregistring ActiveX component: " + entries[1],
                                             "Unregistring ActiveX component: " + entries[2]}));
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(SideFixture, EmptyActiveXListLogsItsLineOnly) {
    auto form = Form(MakeExternalProgramsService());
    form->Settings.MainActiveX = "";
    // A stale entry shows that the list is rebuilt from the setting, and an empty setting leaves
    // it empty.
    form->ActiveXList = {"stale"};
    form->SideServices->RegisterActiveX(*form);
    EXPECT_TRUE(form->ActiveXList.empty());
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"Registring ActiveX components"});
}

TEST_F(SideFixture, DotNetServerStartsWithItsArgumentsAndIsStopped) {
    // Only our folder on PATH: a "mono" there makes the runtime installed.
    ScopedEnv path("PATH", root + "/bin");
    WriteFile(root + "/bin/mono", "#!/bin/sh\nprintf '%s\\n' mono \"$@\" > \"" + root + "/mono-args.txt\"\n", true);
    WriteFile(app + "/zuvodotnet.exe",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.tmp && /bin/mv args.tmp args.txt\nexec /bin/sleep 30\n", true);
    auto form = Form(MakeExternalProgramsService());
    form->Settings.dotNetWebServerPort = 8082;
    form->Settings.dotNetWebServerDefaultDocuments = "default.aspx|index.aspx";
    form->SideServices->StartDotNet(*form);
    ASSERT_TRUE(form->DotNetProcess.Valid());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(app + "/args.txt"); }));  // ran in the program's folder
    std::string args = ReadFile(app + "/args.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m,
                                 std::regex(std::regex_replace(app, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                            "/www\n8082\n/\ndefault.aspx\\|index.aspx\n([0-9a-f]{32})\n")))
        << args;
    const std::string token = m[1];
    // The pid is saved before the stop clears the process handle.
    pid_t pid = form->DotNetProcess.Pid();

    form->SideServices->StopDotNet(*form);
    EXPECT_FALSE(form->DotNetProcess.Valid());
    // kill with signal 0 fails only once the process has ended and been reaped.
    EXPECT_EQ(kill(pid, 0), -1);  // ended and collected
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Starting dotNet WebServer: " + app + "/zuvodotnet.exe ",
                                                    "Closing dotNet WebServer"}));
    // The token appears in the arguments but never in the log.
    EXPECT_EQ(ReadFile(root + "/log.txt").find(token), std::string::npos);  // never logged
    EXPECT_FALSE(fs::exists(root + "/mono-args.txt"));
    EXPECT_TRUE(BoxTexts().empty());
}

TEST_F(SideFixture, DotNetAssemblyRunsThroughTheRuntime) {
    ScopedEnv path("PATH", root + "/bin");
    WriteFile(root + "/bin/mono", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + root + "/mono-args.tmp\"\n/bin/mv \"" +
                                      root + "/mono-args.tmp\" \"" + root + "/mono-args.txt\"\n",
              true);
    // A file starting with "MZ" is not a script, so it is started through mono with the assembly
    // path as the first argument.
    WriteFile(app + "/zuvodotnet.exe", "MZ not a script");
    auto form = Form(MakeExternalProgramsService());
    form->Settings.dotNetWebServerPort = 8082;
    form->Settings.dotNetWebServerDefaultDocuments = "default.aspx";
    form->SideServices->StartDotNet(*form);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root + "/mono-args.txt"); }));
    std::string args = ReadFile(root + "/mono-args.txt");
    EXPECT_EQ(args.rfind(app + "/zuvodotnet.exe\n" + app + "/www\n8082\n/\ndefault.aspx\n", 0), 0u) << args;
    // The fake mono exits right away, so the stop finds nothing still running and just clears the
    // handle.
    form->SideServices->StopDotNet(*form);  // the runtime has ended by itself: nothing to stop
    EXPECT_FALSE(form->DotNetProcess.Valid());
}

TEST_F(SideFixture, DotNetStartFailuresAreReported) {
    ScopedEnv path("PATH", root + "/bin");
    WriteFile(root + "/bin/mono", "#!/bin/sh\n", true);
    auto form = Form(MakeExternalProgramsService());
    // With no zuvodotnet.exe, the start logs an error and leaves no process, but StopDotNet still
    // writes its "Closing" line.
    form->SideServices->StartDotNet(*form);  // no zuvodotnet.exe
    EXPECT_FALSE(form->DotNetProcess.Valid());
    form->SideServices->StopDotNet(*form);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Starting dotNet WebServer: " + app + "/zuvodotnet.exe ",
                                                    "Error starting dotNet WebServer: The specified file was not found.",
                                                    "Closing dotNet WebServer"}));

    // No runtime: the install page instead (here nothing can open it either).
    fs::remove(root + "/bin/mono");
    // Port 1 on the loopback address is a URL nothing serves; without mono, the start tries to
    // open it in the browser instead.
    form->Settings.dotNetWebServerInstallURL = "http://127.0.0.1:1/dotnet/";
    form->SideServices->StartDotNet(*form);
    EXPECT_FALSE(form->DotNetProcess.Valid());
    // The first box comes from the failed start with no zuvodotnet.exe, and the second from the
    // browser that could not be opened.
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{
                              "WARNING! An error occurred starting dotNet WebServer.\r\nThe specified file was not found.",
                              "WARNING! An error occurred starting the default browser with url "
                              "http://127.0.0.1:1/dotnet/.\r\nThere is no application associated with the given "
                              "filename extension."}));
}

TEST_F(SideFixture, CronJobsRunFromTheSettingsUntilTheFormGoes) {
    WriteFile(app + "/tools/cron.sh", "#!/bin/sh\necho \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", true);
    HttpPeer peer([](const std::string&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
    // The clock is fixed at 10:00:00 on the first of January 2024, so "* * * * *" matches on every
    // check.
    auto clock = [] { return TCronTime{2024, 1, 1, 10, 0, 0}; };
    {
        auto form = Form(MakeCronService(clock, TCronTiming{20ms, 5ms}));
        // Lines are separated by '\r'; the first runs a script through the ##ZUVOPATH## macro, and
        // the second sends a GET to the local peer.
        form->Settings.CronLines = "* * * * * \"##ZUVOPATH##\\tools\\cron.sh\" \"" + app + "/cron out.txt\" x\r" +
                                   "* * * * * GET http://127.0.0.1:" + std::to_string(peer.Port()) + "/dir/";
        form->SideServices->StartCron(*form);
        ASSERT_TRUE(WaitFor([&] { return fs::exists(app + "/cron out.txt") && peer.Count() == 1; }));
        EXPECT_EQ(ReadFile(app + "/cron out.txt"), app + "/cron out.txt x\n");
        // The request line shows the URL kept its final '/'.
        EXPECT_EQ(peer.Requests()[0][0], "GET /dir/ HTTP/1.0");  // the URL keeps its final "/"
    }  // the form's end stops the thread and waits for it

    // Lines that cannot be read are logged with their text; the good jobs run,
    // and so does a line whose value lies outside its field (it never matches).
    fs::remove(app + "/cron out.txt");
    auto form = Form(MakeCronService(clock, TCronTiming{20ms, 5ms}));
    // "5-x" cannot be parsed and is skipped with a log line, while minute 61 parses but is out of
    // range, so it is kept but never runs.
    form->Settings.CronLines = "5-x * * * * prog\r* * * * * \"##ZUVOPATH##\\tools\\cron.sh\" \"" + app +
                               "/cron out.txt\" y\r61 * * * * prog";
    form->SideServices->StartCron(*form);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(app + "/cron out.txt"); }));
    EXPECT_EQ(ReadFile(app + "/cron out.txt"), app + "/cron out.txt y\n");
    auto log = LogTexts();
    std::vector<std::string> skipped;
    for (const auto& l : log)
        if (l.rfind("Skipping the scheduled job line", 0) == 0) skipped.push_back(l);
    // Only the unreadable line is reported; the out-of-range one is not listed.
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "Skipping the scheduled job line \"5-x * * * * prog\": 'x' is not a valid integer value"}));
}

TEST_F(SideFixture, ASPClassicGetsItsSettings) {
    auto rec = std::make_shared<test::TWebSvrRecord>();
    // Lines end in CRLF; each key gets a leading '.' when added as a MIME type, as the expected
    // calls show.
    WriteFile(app + "/mimetypes.ini", "htm=text/html\r\ncss=text/css\r\n");
    auto form = Form(MakeASPClassicService(test::RecordingFactory(rec)));
    THTTPIni& s = form->Settings;
    s.ASPClassicPort = 8081;
    s.ASPClassicDefaultDocument = "default.asp";
    // 65538 is sent as LogLevel=2, its value cut to 16 bits (65538 − 65536).
    s.ASPClassicLogLevel = 65538;  // a 16-bit value for the component
    // ##TEMP## turns into root/temp, the temporary folder set up by the fixture's folders.
    s.ASPClassicLogPath = "##TEMP##\\asp.log";
    // The virtual path is split at '=' into the URL part and the folder, and the folder's macro
    // and backslashes are resolved.
    s.ASPClassicVirtualPaths = {"/db/=##ZUVOPATH##\\data"};
    // The trailing slash is dropped from the value the scripts see, as the ZUVO_SQLITE_BASEDIR
    // check below shows.
    form->SQLiteDataFolder = root + "/sqlite/";
    form->SideServices->StartASPClassic(*form);
    // Every setting comes before StartServer, in this order, and the MIME types come before the
    // virtual folders.
    std::vector<std::string> want = {
        "DefaultDirectory=" + app + "/www",
        "Port=8081",
        "DefaultDocument=default.asp",
        "ProcessDefaultFiles=0",
        "LogPath=" + root + "/temp/asp.log",
        "LogLevel=2",
        "MIMETypes.Add(.htm, text/html)",
        "MIMETypes.Add(.css, text/css)",
        "VirtualDirs.Add(/db/, " + app + "/data)",
        "StartServer",
    };
    EXPECT_EQ(rec->calls, want);

    // A page request sees the script values, ZUVO_TEMP first.
    ASSERT_NE(rec->server, nullptr);
    std::vector<std::string> vars;
    for (const std::string& v : form->ScriptValues())
        vars.push_back("ServerVariables.Add(" + v.substr(0, v.find('=')) + ", " + v.substr(v.find('=') + 1) + ")");
    EXPECT_EQ(rec->server->RequestPage(), vars);
    EXPECT_EQ(vars.front(), "ServerVariables.Add(ZUVO_TEMP, " + root + "/temp)");
    EXPECT_TRUE(HasLine(vars, "ServerVariables.Add(ZUVO_SQLITE_BASEDIR, " + root + "/sqlite)"));
    EXPECT_TRUE(HasLine(vars, "ServerVariables.Add(ZUVO_DOCUMENTROOT, " + app + "/www)"));

    // Cleared so that only what the stop does is checked: a single StopServer.
    rec->calls.clear();
    form->SideServices->StopASPClassic(*form);
    EXPECT_EQ(rec->calls, std::vector<std::string>{"StopServer"});
}

TEST_F(SideFixture, ASPClassicWithoutMimeTypesFile) {
    auto rec = std::make_shared<test::TWebSvrRecord>();
    auto form = Form(MakeASPClassicService(test::RecordingFactory(rec)));
    form->SideServices->StartASPClassic(*form);
    // Without mimetypes.ini, no MIME type is added, but the server is still started.
    for (const auto& c : rec->calls) EXPECT_EQ(c.find("MIMETypes"), std::string::npos) << c;
    EXPECT_EQ(rec->calls.back(), "StartServer");
}
