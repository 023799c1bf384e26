/*
 * Checks path macro expansion, the project ID rules, the environment variable helpers, the PATH
 * search behind IsDotNetInstalled and the registry read. The Macros fixture installs a FakeFolders
 * provider whose answers a test can change and which logs every look-up, so both the expected
 * paths and the order of look-ups are known. The fixture also resets the process-wide current
 * project ID before and after each test. ScopedEnv sets or removes one environment variable and
 * puts back its earlier state on destruction.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/Folders.h"
#include "server/config/uRegistryData.h"
#include "server/config/uWinDirs.h"
#include "server/config/uZuvoUtily.h"

using namespace zuvo;

namespace {

// The fields are public, so a test can change an answer or make ProgramFilesDir raise an OS error.
// calls records every look-up, in the order it was made.
class FakeFolders : public plat::FolderProvider {
public:
    std::string programFiles = "/home/u/.local/share";
    std::string temp = "/tmp/zuvo-1000";
    std::string windows = "/usr";
    std::string system = "/usr/bin";
    std::string program = "/media/usb/site";
    bool failProgramFiles = false;
    std::vector<std::string> calls;

    std::string ProgramFilesDir() override {
        calls.push_back("programfiles");
        if (failProgramFiles) plat::RaiseOSError(ENOENT, "home folder");
        return programFiles;
    }
    // The comma operator logs the call first and then returns the field.
    std::string TempDir() override { return calls.push_back("temp"), temp; }
    std::string WindowsDir() override { return calls.push_back("windows"), windows; }
    std::string SystemDir() override { return calls.push_back("system"), system; }
    std::string ProgramDir() override { return calls.push_back("program"), program; }
};

class Macros : public ::testing::Test {
protected:
    void SetUp() override {
        folders = std::make_shared<FakeFolders>();
        plat::SetFolderProvider(folders);
        SetCurrentProjectID(BuiltInProjectID);
    }
    void TearDown() override {
        plat::SetFolderProvider(nullptr);
        SetCurrentProjectID(BuiltInProjectID);
    }
    std::shared_ptr<FakeFolders> folders;
};

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv runs, because a later setenv may
    // invalidate the pointer that getenv returned. A nullopt value means the variable is removed.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_.c_str(), old_->c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace

// ExpandPathMacros replaces each ##NAME## regardless of case and turns backslashes into '/'. The
// project folder is the program files folder, then "/Zuvo/", then the current ID. A macro that is
// not closed, such as "##TEMP#", is left as it is. ExpandPath also drops a single trailing
// separator: "/only/one/" becomes "/only/one", and "/two//" becomes "/two/".
TEST_F(Macros, ExpandPathMacrosTable) {
    SetCurrentProjectID("ABC");
    struct Case {
        const char* in;
        const char* macros;  // ExpandPathMacros
        const char* path;    // ExpandPath
    };
    const Case cases[] = {
        {"##TEMP##", "/tmp/zuvo-1000", "/tmp/zuvo-1000"},
        {"##temp##\\x", "/tmp/zuvo-1000/x", "/tmp/zuvo-1000/x"},
        {"##TEMP####Temp##", "/tmp/zuvo-1000/tmp/zuvo-1000", "/tmp/zuvo-1000/tmp/zuvo-1000"},
        {"##ProgramFiles##\\Zuvo\\mysql\\data", "/home/u/.local/share/Zuvo/mysql/data",
         "/home/u/.local/share/Zuvo/mysql/data"},
        {"##WINDOWS##|##system##", "/usr|/usr/bin", "/usr|/usr/bin"},
        {"##ZUVOPROJECTFOLDER##", "/home/u/.local/share/Zuvo/ABC", "/home/u/.local/share/Zuvo/ABC"},
        {"##zuvopath##\\www\\", "/media/usb/site/www/", "/media/usb/site/www"},
        {"##ZUVOPATH##/dotNet.htm", "/media/usb/site/dotNet.htm", "/media/usb/site/dotNet.htm"},
        {"no macro here", "no macro here", "no macro here"},
        {"##TEMP#", "##TEMP#", "##TEMP#"},
        {"", "", ""},
        {"/only/one/", "/only/one/", "/only/one"},
        {"/two//", "/two//", "/two/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpandPathMacros(c.in), c.macros) << c.in;
        EXPECT_EQ(ExpandPath(c.in), c.path) << c.in;
    }
}

// A value that the provider returns loses one trailing separator, and its backslashes become '/'
// as well, so "C:\TEMP\" becomes "C:/TEMP". With an empty program folder, "##ZUVOPATH##\www" gives
// "/www".
TEST_F(Macros, ValuesLoseOneTrailingSeparator) {
    folders->programFiles = "/data/";
    folders->temp = "C:\\TEMP\\";
    folders->program = "";  // a program in the top folder
    EXPECT_EQ(ExpandPathMacros("##PROGRAMFILES##|##TEMP##|##ZUVOPROJECTFOLDER##"),
              "/data|C:/TEMP|/data/Zuvo/" + std::string(BuiltInProjectID));
    EXPECT_EQ(ExpandPath("##ZUVOPATH##\\www"), "/www");
}

TEST_F(Macros, ReplacedInOrderWithFreshLookUps) {
    // A value that holds a later macro is expanded again; one that holds an
    // earlier macro is not.
    folders->temp = "/t/##ZUVOPATH##";
    folders->programFiles = "/p/##TEMP##";
    // The TEMP value contains ##ZUVOPATH##, which is replaced later, so it is expanded to
    // "/t//media/usb/site". The PROGRAMFILES value contains ##TEMP##, which was already handled,
    // so it stays as written.
    EXPECT_EQ(ExpandPathMacros("##TEMP##;##PROGRAMFILES##"), "/t//media/usb/site;/p/##TEMP##");
    // Each call asks all five folders in this fixed order, even for text with no macro, so no
    // answer is cached between calls.
    const std::vector<std::string> order = {"programfiles", "temp", "windows", "system", "program"};
    EXPECT_EQ(folders->calls, order);
    folders->calls.clear();
    ExpandPath("plain");
    EXPECT_EQ(folders->calls, order);
}

// Because every call looks up every folder, a failing ProgramFilesDir makes even text without
// macros throw.
TEST_F(Macros, FailedLookUpFailsTheCall) {
    folders->failProgramFiles = true;
    EXPECT_THROW(ExpandPathMacros("plain text"), plat::EOSError);
    EXPECT_THROW(ExpandPath("##TEMP##"), plat::EOSError);
}

TEST_F(Macros, FolderLookUps) {
    EXPECT_EQ(GetWindowsDir(), "/usr");
    EXPECT_EQ(GetSystemDir(), "/usr/bin");
    EXPECT_EQ(GetProgramFilesDir(), "/home/u/.local/share");
    EXPECT_EQ(GetTempDir(), "/tmp/zuvo-1000");
    // Only GetUserTempDir adds a trailing separator; the other functions return the provider's
    // answers unchanged.
    EXPECT_EQ(GetUserTempDir(), "/tmp/zuvo-1000/");
}

// An ID is kept only if it is non-empty and contains no "..", no '/', no '\' and no NUL character;
// "." alone is also rejected. A single dot inside an ID, as in "a.b", is allowed.
// IsUsableProjectID is true exactly when SetCurrentProjectID keeps the given ID.
TEST(ProjectID, UnusableIdsFallBackToTheBuiltInOne) {
    const std::string builtIn(BuiltInProjectID);
    const std::pair<std::string, std::string> cases[] = {
        {"282D1B73-E9B0-46B2-94DA-4DDA744AE8C2", "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2"},
        {"ABC", "ABC"},
        {"a.b", "a.b"},
        {"", builtIn},
        {".", builtIn},
        {"..", builtIn},
        {"x..y", builtIn},
        {"../../etc", builtIn},
        {"a/b", builtIn},
        {"/abs", builtIn},
        {"a\\b", builtIn},
        {std::string("a\0b", 3), builtIn},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(SetCurrentProjectID(id), expected) << id;
        EXPECT_EQ(CurrentProjectID(), expected) << id;
        EXPECT_EQ(IsUsableProjectID(id), expected == id) << id;
    }
    SetCurrentProjectID(BuiltInProjectID);
}

TEST(ProjectID, StartsWithTheBuiltInId) {
    EXPECT_EQ(BuiltInProjectID, "3DC39B21-266B-4E4B-AC07-822FA2632246");
    EXPECT_EQ(CurrentProjectID(), BuiltInProjectID);
}

// SetEnvVar returns 0 on success and EINVAL for an empty name or a name containing '='. ScopedEnv
// removes the variable before the test and restores it afterwards.
TEST(Environment, GetAndSetVariables) {
    ScopedEnv guard("ZUVO_CFG_TEST_VAR", std::nullopt);
    EXPECT_EQ(GetEnvVar("ZUVO_CFG_TEST_VAR"), "");
    EXPECT_EQ(SetEnvVar("ZUVO_CFG_TEST_VAR", "C:\\x y"), 0);
    EXPECT_EQ(GetEnvVar("ZUVO_CFG_TEST_VAR"), "C:\\x y");
    // An empty value leaves no variable behind, so children see it missing.
    EXPECT_EQ(SetEnvVar("ZUVO_CFG_TEST_VAR", ""), 0);
    EXPECT_EQ(std::getenv("ZUVO_CFG_TEST_VAR"), nullptr);
    EXPECT_EQ(SetEnvVar("BAD=NAME", "v"), EINVAL);
    EXPECT_EQ(SetEnvVar("", "v"), EINVAL);
}

// %NAME% is replaced only for a variable that is set and spelled in the same case. Unknown names
// and stray '%' signs are kept, and whitespace around the result is trimmed.
TEST(Environment, ExpandEnvironment) {
    ScopedEnv a("ZUVO_CFG_A", std::string("alpha"));
    ScopedEnv b("ZUVO_CFG_UNSET", std::nullopt);
    const std::pair<std::string, std::string> cases[] = {
        {"%ZUVO_CFG_A%\\Local", "alpha\\Local"},
        {"x%zuvo_cfg_a%", "x%zuvo_cfg_a%"},  // names are case-sensitive here
        {"%ZUVO_CFG_UNSET%/a", "%ZUVO_CFG_UNSET%/a"},
        {"100% sure", "100% sure"},
        {"  %ZUVO_CFG_A%\t", "alpha"},
        {"%%", "%%"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ExpandEnvironment(in), out) << in;
    // A result that does not fit the 1024-character buffer gives the input back.
    const std::string longText = std::string(1000, 'x') + "%ZUVO_CFG_A%%ZUVO_CFG_A%%ZUVO_CFG_A%%ZUVO_CFG_A%%ZUVO_CFG_A%";
    EXPECT_EQ(ExpandEnvironment(longText), longText);
}

TEST(Environment, DotNetRuntimeOnPath) {
    char tmpl[] = "/tmp/zuvo-cfg-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    auto makeFile = [&](const std::string& name, mode_t mode) {
        // The ofstream temporary closes the file at the end of the statement, before chmod sets
        // its mode.
        std::ofstream(dir / name) << "#!/bin/sh\n";
        ::chmod((dir / name).c_str(), mode);
    };
    {
        // Besides the test folder, PATH holds a relative entry and an empty trailing entry;
        // neither one finds a runtime.
        ScopedEnv path("PATH", dir.string() + ":relative/dir:");
        EXPECT_FALSE(IsDotNetInstalled());
        makeFile("mono", 0644);  // not executable
        EXPECT_FALSE(IsDotNetInstalled());
        makeFile("dotnet", 0755);
        EXPECT_TRUE(IsDotNetInstalled());
    }
    {
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_FALSE(IsDotNetInstalled());
    }
    // Each ScopedEnv has already put PATH back when its block ended, before the folder is removed.
    std::filesystem::remove_all(dir);
}

TEST(Registry, ReadingAlwaysFails) {
    // Any hive and key gives an EOSError carrying ENOENT and a non-empty message.
    try {
        ReadRegistryValue(TRegistryHive::LocalMachine, "\\Software\\Microsoft\\Windows\\CurrentVersion",
                          "ProgramFilesDir");
        FAIL() << "no registry on this platform";
    } catch (const plat::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
        EXPECT_FALSE(e.Message().empty());
    }
}
