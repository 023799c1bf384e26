/*
 * Tests for the functions that start programs and open documents in a Windows shell style. They
 * cover the error-code texts and the error box, ShellExecuteProcess with its argument string,
 * folder, show mode and result codes, and ExecAndWait. The ShellTest fixture puts a temporary bin
 * folder first on PATH. That folder holds a stub xdg-open and a copy of the child program. Both
 * report through files named in the environment, so each test starts something, waits for the
 * report file, then parses it.
 */
#include "server/util/uExecAndWait.h"
#include "server/util/uZuvoShell.h"

#include <gtest/gtest.h>

#include "platform/MessageBox.h"
#include "TestSupport.h"
#include "tests/common/WaitFor.h"

using namespace std::chrono_literals;
using testsupport::ParseReport;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitForFile;
using testsupport::WriteFile;

namespace {

// The child program's path comes from a build definition. Each ShellTest copies it into its own
// bin folder.
const std::string kChild = ZUVO_TEST_CHILD;

struct Box {
    std::string text, caption;
    plat::MessageKind kind;
};

// Records every box instead of showing it, so a test can check the text, caption and kind once the
// calls are done.
class RecordingSink : public plat::MessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, plat::MessageKind kind) override {
        boxes.push_back({text, caption, kind});
    }
    std::vector<Box> boxes;
};

// A stub xdg-open first on PATH, a copy of the child program on PATH, and the
// report files of both.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stub writes each argument on its own line into a .part file and renames it into
        // place, so WaitForFile never sees half a file. It exits with ZUVO_XDG_EXIT, or 0 when
        // that is unset, so a test can make the opener fail.
        WriteFile(bin_ / "xdg-open",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > \"$ZUVO_XDG_OUT.part\"; mv \"$ZUVO_XDG_OUT.part\" \"$ZUVO_XDG_OUT\"\n"
                  "exit ${ZUVO_XDG_EXIT:-0}\n",
                  0755);
        // The copy lets a test run the child by bare name through PATH and gives it bin_ as its
        // own folder.
        std::filesystem::copy_file(kChild, bin_ / "zuvo-child");
        childOut_ = work_ / "child.out";
        xdgOut_ = work_ / "xdg.out";
    }
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. On a
    // timeout the read still happens and yields an empty string, which fails the caller's
    // comparison.
    std::string Opened() {
        EXPECT_TRUE(WaitForFile(xdgOut_));
        return ReadFile(xdgOut_);
    }
    TempDir bin_, work_;
    std::string childOut_, xdgOut_;
    // bin_ and work_ are declared before these members, so they exist when the paths are built.
    // The environment is restored before the folders are removed.
    testsupport::ScopedEnv path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
    testsupport::ScopedEnv childEnv_{"ZUVO_CHILD_OUT", work_ / "child.out"};
    testsupport::ScopedEnv xdgEnv_{"ZUVO_XDG_OUT", work_ / "xdg.out"};
};

}  // namespace

// Codes 4, -1 and 33 fall outside the table and all map to the generic text.
TEST(ShellExecuteErrorText, Table) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, "The operating system is out of memory or resources."},
        {2, "The specified file was not found."},
        {3, "The specified path was not found."},
        {5, "The operating system denied access to the specified file."},
        {8, "There was not enough memory to complete the operation."},
        {11, "The.EXE file is invalid(non - Win32.EXE or error in .EXE image)."},
        {26, "A sharing violation occurred."},
        {27, "The filename association is incomplete or invalid."},
        {28, "The DDE transaction could not be completed because the request timed out."},
        {29, "The DDE transaction failed."},
        {30, "The DDE transaction could not be completed because other DDE transactions were being processed."},
        {31, "There is no application associated with the given filename extension."},
        {32, "The specified dynamic - link library was not found."},
        {4, "Unknown error."},
        {-1, "Unknown error."},
        {33, "Unknown error."},
    };
    // Streaming the code names the failing row.
    for (const Case& c : cases) EXPECT_EQ(zuvo::ShellExecuteErrorText(c.code), c.text) << c.code;
}

TEST(ShowShellExecuteError, ErrorBoxWithTheCodesText) {
    auto sink = std::make_shared<RecordingSink>();
    plat::SetMessageBoxSink(sink);
    // Code 2 gets its table text appended after "\r\n". Codes 40 and -1 leave the message alone,
    // while 0 still gets its text.
    zuvo::ShowShellExecuteError(2, "WARNING! An error occurred starting MySQL Server.");
    zuvo::ShowShellExecuteError(40, "Only this.");
    zuvo::ShowShellExecuteError(-1, "WARNING! An error occurred starting PostgreSQL Server.");
    zuvo::ShowShellExecuteError(0, "Zero.");
    // Clearing the sink keeps later tests from recording into this one.
    plat::SetMessageBoxSink(nullptr);
    ASSERT_EQ(sink->boxes.size(), 4u);
    EXPECT_EQ(sink->boxes[0].text, "WARNING! An error occurred starting MySQL Server.\r\nThe specified file was not found.");
    EXPECT_EQ(sink->boxes[0].caption, "Error");
    EXPECT_EQ(sink->boxes[0].kind, plat::MessageKind::Error);
    EXPECT_EQ(sink->boxes[1].text, "Only this.");
    EXPECT_EQ(sink->boxes[2].text, "WARNING! An error occurred starting PostgreSQL Server.");
    EXPECT_EQ(sink->boxes[3].text, "Zero.\r\nThe operating system is out of memory or resources.");
}

TEST_F(ShellTest, ProgramRunsWithWindowsArgumentsInItsFolderAndSession) {
    TempDir folder;
    // The parameters follow Windows command-line rules. Quotes group "b c", a backslash not before
    // a quote stays literal, and "" gives an empty argument, which yields the four arguments
    // checked below.
    auto r = zuvo::ShellExecuteProcess(bin_ / "zuvo-child", "-a \"b c\" d\\e \"\"", folder.path(), zuvo::TShowCmd::Hide);
    ASSERT_TRUE(r.Started());
    EXPECT_GT(r.Code, 32);
    ASSERT_TRUE(r.Process.Valid());
    ASSERT_TRUE(WaitForFile(childOut_));
    auto report = ParseReport(ReadFile(childOut_));
    EXPECT_EQ(report.args, (std::vector<std::string>{"-a", "b c", "d\\e", ""}));
    EXPECT_EQ(report["cwd"], folder.path());
    // With Hide, standard input and output go to /dev/null, and a session id equal to the pid
    // shows that the child leads a new session.
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd1"], "/dev/null");
    EXPECT_EQ(report["sid"], report["pid"]);  // its own session
    // Waiting reaps the child before the fixture removes its folders.
    EXPECT_TRUE(r.Process.Wait(kLongWait));
}

TEST_F(ShellTest, ShownProgramKeepsOurHandlesAndNamesComeFromPath) {
    // A bare name is found through PATH in bin_, and an empty folder means the test's current
    // folder. ShowNormal leaves standard error shared with the test.
    auto r = zuvo::ShellExecuteProcess("zuvo-child", "", "", zuvo::TShowCmd::ShowNormal);
    ASSERT_TRUE(r.Started());
    ASSERT_TRUE(WaitForFile(childOut_));
    auto report = ParseReport(ReadFile(childOut_));
    char own[4096];
    // readlink does not add a terminator, so n serves as the length.
    ssize_t n = readlink("/proc/self/fd/2", own, sizeof own);
    EXPECT_EQ(report["fd2"], std::string(own, static_cast<size_t>(n)));
    EXPECT_EQ(report["cwd"], std::filesystem::current_path().string());
}

TEST_F(ShellTest, RunningProgramCanBeTerminated) {
    // The 30-second sleep keeps the child alive until Terminate is called.
    testsupport::ScopedEnv sleep("ZUVO_CHILD_SLEEP_MS", "30000");
    auto r = zuvo::ShellExecuteProcess(bin_ / "zuvo-child", "", "", zuvo::TShowCmd::Hide);
    ASSERT_TRUE(r.Started());
    ASSERT_TRUE(WaitForFile(childOut_));
    r.Process.Terminate(1000ms);
    EXPECT_TRUE(r.Process.Ended());
}

TEST_F(ShellTest, StartErrorCodes) {
    // The file starts with "MZ" and is marked executable, yet it cannot be run here.
    WriteFile(work_ / "garbage.exe", "MZ not for us", 0755);
    WriteFile(work_ / "file.txt", "x");
    struct Case {
        std::string file, dir;
        int code;
    } cases[] = {
        {"", "", 2},
        {work_ / "missing.exe", "", 2},
        {work_ / "nofolder/missing.exe", "", 3},
        {work_ / "file.txt/x", "", 3},
        {"zuvo-not-anywhere", "", 2},
        {bin_ / "zuvo-child", work_ / "no-such-folder", 3},
    };
    for (const Case& c : cases) {
        auto r = zuvo::ShellExecuteProcess(c.file, "", c.dir, zuvo::TShowCmd::Hide);
        EXPECT_EQ(r.Code, c.code) << c.file;
        EXPECT_FALSE(r.Started());
        EXPECT_FALSE(r.Process.Valid());
    }
    // Not a program, and nothing to open it with: a PATH that holds no opener
    // (the system's own xdg-open, where installed, would answer in its own time).
    TempDir emptyBin;
    // With only an empty folder on PATH, no opener can be found.
    testsupport::ScopedEnv noOpener("PATH", emptyBin.path());
    // The unrunnable program yields 11. A document or URL with nothing to open it yields 31.
    EXPECT_EQ(zuvo::ShellExecuteProcess(work_ / "garbage.exe", "", "", zuvo::TShowCmd::Hide).Code, 11);
    EXPECT_EQ(zuvo::ShellExecuteProcess(work_ / "file.txt", "", "", zuvo::TShowCmd::Hide).Code, 31);
    EXPECT_EQ(zuvo::ShellExecuteProcess("http://127.0.0.1/", "", "", zuvo::TShowCmd::Maximize).Code, 31);
}

TEST_F(ShellTest, DocumentsFoldersAndUrlsOpenWithXdgOpen) {
    WriteFile(work_ / "page.html", "<html>");
    // Exec bits alone do not make an HTML file a program, so it still goes to the opener.
    WriteFile(work_ / "exec-doc.html", "<html>", 0755);  // exec bits as on removable media
    struct Case {
        std::string file, dir, opened;
    } cases[] = {
        {"http://127.0.0.1:8080/index.php?a=1&b=2", "", "http://127.0.0.1:8080/index.php?a=1&b=2"},
        {"mailto:someone@example.invalid", "", "mailto:someone@example.invalid"},
        {work_ / "page.html", "", work_ / "page.html"},
        {"page.html", work_.path(), work_ / "page.html"},
        {work_ / "exec-doc.html", "", work_ / "exec-doc.html"},
        {work_.path(), "", work_.path()},
    };
    for (const Case& c : cases) {
        // Removing the last output makes Opened wait for this call's file.
        std::remove(xdgOut_.c_str());
        // Documents take no parameters, so the opener receives only the target, one line.
        auto r = zuvo::ShellExecuteProcess(c.file, "ignored params", c.dir, zuvo::TShowCmd::Maximize);
        EXPECT_TRUE(r.Started()) << c.file;
        EXPECT_EQ(Opened(), c.opened + "\n");
    }
    // An opener that exits with 3 turns the call into code 31.
    testsupport::ScopedEnv failing("ZUVO_XDG_EXIT", "3");
    std::remove(xdgOut_.c_str());
    EXPECT_EQ(zuvo::ShellExecuteProcess(work_ / "page.html", "", "", zuvo::TShowCmd::Maximize).Code, 31);
}

TEST_F(ShellTest, ExecAndWaitBlocksUntilTheEnd) {
    testsupport::ScopedEnv sleep("ZUVO_CHILD_SLEEP_MS", "400");
    auto t0 = std::chrono::steady_clock::now();
    // ExecAndWait returns only after the child ends, so the elapsed time is at least its 400 ms
    // sleep.
    EXPECT_TRUE(zuvo::ExecAndWait(bin_ / "zuvo-child", "one \"two three\"", zuvo::TShowCmd::Hide));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
    auto report = ParseReport(ReadFile(childOut_));  // complete: the program has ended
    EXPECT_EQ(report.args, (std::vector<std::string>{"one", "two three"}));
    // Unlike ShellExecuteProcess, the child runs in its program's own folder and stays in the
    // test's process group.
    EXPECT_EQ(report["cwd"], bin_.path());  // the program's own folder
    EXPECT_EQ(report["pgid"], std::to_string(getpgrp()));
}

TEST_F(ShellTest, ExecAndWaitFailsAtOnce) {
    WriteFile(work_ / "doc.txt", "x");
    // A missing file, a document, an unknown name and an empty name each fail.
    for (std::string f : {work_ / "missing", work_ / "doc.txt", std::string("zuvo-not-anywhere"), std::string()}) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(zuvo::ExecAndWait(f, "", zuvo::TShowCmd::ShowNormal)) << f;
        // The 10-second bound shows that failure does not wait on anything.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    }
    // The same bare name succeeds once PATH supplies it.
    EXPECT_TRUE(zuvo::ExecAndWait("zuvo-child", "", zuvo::TShowCmd::Hide));  // found on PATH
}
