/*
 * Checks how THTTPIni turns a settings file into its fields: the constructor's initial values, the
 * fallbacks that an empty file gives, the value syntax of numbers, booleans and quotes,
 * bar-separated lists, numbered sections, cron lines and the look-ups by extension. The HTTPIni
 * fixture makes a private folder for each test and installs FixedFolders, so path macros expand to
 * known folders. Each test writes text into that folder before loading it, and TearDown removes
 * both the provider and the folder. Some tests change the current project ID and set it back to
 * the built-in one, because that ID is process-wide state that path expansion reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/Exceptions.h"
#include "platform/Folders.h"
#include "platform/IniFile.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/config/uZuvoUtily.h"

using namespace zuvo;

namespace {

// Folder provider with fixed answers, so the expanded paths expected below do not depend on the
// machine. The program folder contains a space, and expected paths keep that space as written.
class FixedFolders : public plat::FolderProvider {
public:
    std::string ProgramFilesDir() override { return "/home/u/.local/share"; }
    std::string TempDir() override { return "/tmp/zuvo-1000"; }
    std::string WindowsDir() override { return "/usr"; }
    std::string SystemDir() override { return "/usr/bin"; }
    std::string ProgramDir() override { return "/media/usb/My Site"; }
};

// Writes settings files into a private folder and loads them.
class HTTPIni : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the pattern must be a writable array. The ASSERT ends
    // the test at once if no folder could be made. The provider is installed before any load,
    // because the look-ups expand macros through it.
    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-cfg-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        plat::SetFolderProvider(std::make_shared<FixedFolders>());
    }
    // Resets the provider so that a later test never sees this fixture's folders.
    void TearDown() override {
        plat::SetFolderProvider(nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Binary mode writes the "\n" line ends exactly as given. The ofstream is a temporary, so it
    // is flushed and closed at the end of the statement, before the returned path is loaded.
    std::string Write(const std::string& text, const std::string& name = "http.ini") {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // A fresh model loaded from `text`.
    std::unique_ptr<THTTPIni> Load(const std::string& text) {
        // Every call builds a new model, so no value from an earlier case can leak into this one.
        // LoadFromFile throws when the file is missing, but Write has just created it.
        auto ini = std::make_unique<THTTPIni>();
        ini->LoadFromFile(Write(text));
        return ini;
    }

    std::filesystem::path dir_;
};

// Builds a vector of strings to compare with the list fields.
std::vector<std::string> Strings(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

}  // namespace

TEST_F(HTTPIni, EmptyFileGivesEveryFallback) {
    auto m = Load("");
    const THTTPIni& i = *m;
    EXPECT_EQ(i.MainProjectID, "AB9FC6AA-4AE4-4018-BBF8-576E44D37381");
    EXPECT_FALSE(i.MainShowIcon || i.MainShowHint || i.MainAllowMultipleInstance || i.MainShutDownOnEject);
    // Joining several strings checks in one expectation that all of them are empty. Any text that
    // is left over shows up in the failure message.
    EXPECT_EQ(i.MainTrayIcon + i.MainAboutBox + i.MainHint + i.MainActiveX, "");
    EXPECT_FALSE(i.SplashScreenShow);
    EXPECT_EQ(i.SplashScreenTime, 0);
    EXPECT_EQ(i.SplashScreenFileName, "");
    EXPECT_EQ(i.WebServerDefaultDocuments, "");
    EXPECT_TRUE(i.WebServerStart);
    EXPECT_EQ(i.WebServerPort, 8080);
    EXPECT_EQ(i.WebServerIP, "");
    EXPECT_EQ(i.WebServerTimeout, 10000);
    EXPECT_FALSE(i.WebServerDisconnect);
    EXPECT_EQ(i.WebServerLogLevel, 0);
    EXPECT_EQ(i.WebServerLogPath + i.APIShutdownShutdownFile, "");
    EXPECT_FALSE(i.BrowserOpenUrl);
    EXPECT_EQ(i.BrowserUrl + i.BrowserPath + i.CGIBINExtensions, "");
    EXPECT_TRUE(i.CGIBINExtensionList.empty());
    EXPECT_EQ(i.ShutdownTimeOut, 120000);
    EXPECT_FALSE(i.ShutdownShutDownOnTimeOut);
    EXPECT_FALSE(i.MySQLCopyDataToHardDisk || i.MySQLOverwrite || i.MySQLShutDownOnExit || i.MySQLStart);
    EXPECT_EQ(i.MySQLDaemonPath + i.MySQLBaseDir + i.MySQLBinDir + i.MySQLDataDir + i.MySQLDestinationDir +
                  i.MySQLCustomParams + i.MySQLUsername + i.MySQLPassword,
              "");
    EXPECT_EQ(i.MySQLPort, 0);
    EXPECT_EQ(i.FirebirdBaseDir + i.FirebirdDaemonPath + i.FirebirdDataDir + i.FirebirdDestinationDir, "");
    EXPECT_FALSE(i.FirebirdOverwrite || i.FirebirdShutDownOnExit || i.FirebirdStart || i.FirebirdUseEmbedded);
    EXPECT_EQ(i.SQLiteDestinationDir + i.SQLiteDataDir + i.MsAccessDestinationDir + i.MsAccessDataDir, "");
    EXPECT_FALSE(i.SQLiteOverwrite || i.SQLiteCopyDataToHardDisk || i.MsAccessOverwrite || i.MsAccessCopyDataToHardDisk);
    EXPECT_EQ(i.PostgreSQLDaemonPath + i.PostgreSQLDataDir + i.PostgreSQLDestinationDir + i.PostgreSQLCustomParams, "");
    EXPECT_EQ(i.PostgreSQLPort, 0);
    EXPECT_FALSE(i.PostgreSQLShutDownOnExit || i.PostgreSQLOverwrite || i.PostgreSQLStart);
    EXPECT_FALSE(i.SMTPStart);
    EXPECT_EQ(i.SMTPIP, "127.0.0.1");
    EXPECT_EQ(i.SMTPPort, 25);
    EXPECT_EQ(i.SMTPTimeout, 300000);
    EXPECT_EQ(i.SMTPDefaultSender, "zuvo@localhost");
    EXPECT_EQ(i.SMTPServerType, 0);
    EXPECT_EQ(i.SMTPSendType, 0);
    EXPECT_TRUE(i.SMTPSendOnShutdown);
    EXPECT_EQ(i.SMTPOnTimeoutServerTimeout, 300000);
    EXPECT_EQ(i.SMTPStorageDir, "##TEMP##");
    EXPECT_EQ(i.SMTPOnCountServerCount, 10);
    EXPECT_EQ(i.SMTPServerViaSMTPHost, "smtp.example.invalid");
    EXPECT_EQ(i.SMTPServerViaSMTPPort, 25);
    EXPECT_EQ(i.SMTPServerRelayDNSHost, "127.0.0.1");
    EXPECT_EQ(i.SMTPServerRelayDNSPort, 53);
    EXPECT_EQ(i.SMTPServerRelayDNSTimeout, 6000);
    EXPECT_EQ(i.CronCount, 0);
    EXPECT_FALSE(i.CronEnableCron);
    EXPECT_EQ(i.CronLines, "");
    EXPECT_EQ(i.dotNetWebServerPort, 8081);
    EXPECT_FALSE(i.dotNetWebServerStart);
    EXPECT_EQ(i.dotNetWebServerInstallURL, "##ZUVOPATH##/dotNet.htm");
    EXPECT_EQ(i.dotNetWebServerDefaultDocuments, "default.aspx|index.aspx|default.htm|default.html|index.htm|index.html");
    EXPECT_FALSE(i.ASPClassicStart);
    EXPECT_EQ(i.ASPClassicPort, 8082);
    EXPECT_EQ(i.ASPClassicDefaultDocument, "index.asp");
    EXPECT_TRUE(i.ASPClassicVirtualPaths.empty());
    EXPECT_EQ(i.ASPClassicLogLevel, 0);
    EXPECT_EQ(i.ASPClassicLogPath, "");
    EXPECT_EQ(i.CGIList.Count() + i.ISAPIList.Count() + i.ShellExecList.Count() + i.DirectoryList.Count(), 0);
}

// A model that was never loaded keeps the constructor's values and an empty FileName.
// IsCGIBinExtension matches ".EXE" against ".exe" in the list regardless of case, and an empty
// extension never matches.
TEST_F(HTTPIni, InitialValues) {
    THTTPIni i;
    EXPECT_EQ(i.FileName, "");
    EXPECT_EQ(i.MainProjectID, "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2");
    EXPECT_TRUE(i.MainAllowMultipleInstance);
    EXPECT_EQ(i.WebServerDefaultDocuments,
              "index.htm|index.html|default.htm|default.html|index.php|index.php3|default.php|default.php3");
    EXPECT_EQ(i.WebServerIP, "127.0.0.1");
    EXPECT_TRUE(i.BrowserOpenUrl);
    EXPECT_EQ(i.BrowserUrl, "http://127.0.0.1:8080");
    EXPECT_EQ(i.CGIBINExtensions, ".exe|.com|.bat|.pif|.dll");
    EXPECT_TRUE(i.IsCGIBinExtension(".EXE"));
    EXPECT_FALSE(i.IsCGIBinExtension(""));
    EXPECT_EQ(i.MySQLDaemonPath, "##ZUVOPATH##\\engine\\mysql\\bin\\mysqld.exe");
    EXPECT_EQ(i.MySQLDestinationDir, "##PROGRAMFILES##\\Zuvo\\mysql\\data");
    EXPECT_EQ(i.MySQLPort, 3306);
    EXPECT_EQ(i.MySQLPassword, "tarn");
    EXPECT_EQ(i.MySQLUsername, "tarn");
    EXPECT_EQ(i.FirebirdDestinationDir, "##TEMP##\\Zuvo\\firebird");
    EXPECT_EQ(i.PostgreSQLPort, 5432);
    EXPECT_EQ(i.SMTPTimeout, 30000);
    EXPECT_EQ(i.CronCount, 1);
    EXPECT_EQ(i.CronLines, "0 0 * * * GET http://127.0.0.1:8080/midnight.php");
    EXPECT_EQ(i.dotNetWebServerDefaultDocuments, "default.aspx|index.aspx|default.htm|default.html|index.htm|index.html");
    EXPECT_TRUE(i.ASPClassicVirtualPaths.empty());
    EXPECT_EQ(i.CGIList.Count() + i.ISAPIList.Count() + i.ShellExecList.Count() + i.DirectoryList.Count(), 0);
}

TEST_F(HTTPIni, SetDefaultsResetsALoadedModelButKeepsAppPath) {
    // Loads a model in which fields, a numbered list and the virtual paths are all non-empty, so
    // that the reset has something to clear.
    auto m = Load("[Main]\nShowIcon=1\nHint=hello\n[CGI0]\nPath=php\n[ASPClassic]\nVirtualPaths=a=b\n");
    m->SetAppPath("/opt/zuvo");
    // Clears the loaded fields, the file name, the numbered lists and the virtual paths. The
    // AppPath set just before survives, still with its added separator.
    m->SetDefaults();
    EXPECT_FALSE(m->MainShowIcon);
    EXPECT_EQ(m->MainHint, "");
    EXPECT_EQ(m->FileName, "");
    EXPECT_EQ(m->CGIList.Count(), 0);
    EXPECT_TRUE(m->ASPClassicVirtualPaths.empty());
    EXPECT_EQ(m->AppPath, "/opt/zuvo/");
}

// A failed load records the path in FileName but leaves the other fields at their initial values;
// WebServerIP and CronCount 1 are two examples.
TEST_F(HTTPIni, MissingFileRaisesAndKeepsInitialValues) {
    THTTPIni i;
    const std::string path = (dir_ / "nowhere.ini").string();
    try {
        i.LoadFromFile(path);
        FAIL() << "expected EFilerError";
    } catch (const plat::EFilerError& e) {
        EXPECT_STREQ(e.what(), "The http.ini file wasn't founded!");
    }
    EXPECT_EQ(i.FileName, path);
    EXPECT_EQ(i.WebServerIP, "127.0.0.1");
    EXPECT_EQ(i.CronCount, 1);
    // A folder is not a settings file.
    EXPECT_THROW(i.LoadFromFile(dir_.string()), plat::EFilerError);
}

// Each case writes the same text to an integer key (Port) and a boolean key (Start). Text that
// does not parse gives the fallback, so Port stays 8080 and Start stays true. Start is false only
// for 0, so -1 and 2 also read as true. 0x1F90 and $1F90 both equal 8080, so those two cases give
// the same Port whether or not they parse. $FFFFFFFF gives -1 as a 32-bit value, while values
// beyond 32 bits, such as $100000000 and 2147483648, fall back instead of wrapping. Surrounding
// spaces and double quotes are removed before the value is parsed.
TEST_F(HTTPIni, ValueSyntax) {
    struct Case {
        const char* value;
        int port;    // [WebServer] Port, fallback 8080
        bool start;  // [WebServer] Start, fallback true
    };
    const Case cases[] = {
        {"0x1F90", 8080, true}, {"$1F90", 8080, true},  {"80a", 8080, true},   {"", 8080, true},
        {"81", 81, true},       {"-1", -1, true},       {"2", 2, true},       {"0", 0, false},
        {"true", 8080, true},   {"0X50", 80, true},     {"$FFFFFFFF", -1, true}, {"$100000000", 8080, true},
        {"2147483648", 8080, true}, {"\"8081\"", 8081, true}, {"  82  ", 82, true},
    };
    for (const Case& c : cases) {
        // The lower-case section and key names check that names are matched regardless of case.
        auto m = Load(std::string("[webserver]\nport=") + c.value + "\nStart=" + c.value + "\n");
        EXPECT_EQ(m->WebServerPort, c.port) << c.value;
        EXPECT_EQ(m->WebServerStart, c.start) << c.value;
    }
}

// A key that is present but empty gives "" for a string key, overriding a non-empty fallback, but
// gives the fallback for an integer key. A value wrapped in matching double or single quotes loses
// the quotes and keeps its inner spaces. Mismatched quotes are kept as part of the value.
TEST_F(HTTPIni, PresentEmptyStringsAndQuotes) {
    auto m = Load(
        "[WebServer]\nIP=\nPort=\n[SMTP]\nIP=\nDefaultSender=\n"
        "[Main]\nHint=\"  quoted  \"\nTrayIcon='C:\\icons\\a.ico'\nAboutBox=\"mixed'\n"
        "ActiveX=" + std::string(3000, 'x') + "\n");
    EXPECT_EQ(m->WebServerIP, "");
    EXPECT_EQ(m->WebServerPort, 8080);
    EXPECT_EQ(m->SMTPIP, "");
    EXPECT_EQ(m->SMTPDefaultSender, "");
    EXPECT_EQ(m->MainHint, "  quoted  ");
    EXPECT_EQ(m->MainTrayIcon, "C:\\icons\\a.ico");  // stored as written
    EXPECT_EQ(m->MainAboutBox, "\"mixed'");
    // The 3000-character value comes back cut to 2047 characters.
    EXPECT_EQ(m->MainActiveX, std::string(2047, 'x'));
}

TEST_F(HTTPIni, EightBitMailTypes) {
    // The type fields keep only the low 8 bits of the integer read. So 256 gives 0, 257 gives 1,
    // -1 gives 255 and 0x102 (258) gives 2, while text that is not a number gives the fallback 0.
    const std::pair<const char*, int> cases[] = {{"1", 1}, {"256", 0}, {"257", 1}, {"-1", 255}, {"0x102", 2}, {"x", 0}};
    for (auto [value, expected] : cases) {
        auto m = Load(std::string("[SMTP]\nServerType=") + value + "\nSendType=" + value + "\n");
        EXPECT_EQ(m->SMTPServerType, expected) << value;
        EXPECT_EQ(m->SMTPSendType, expected) << value;
    }
}

// Username and Password are read in scrambled form but held decoded; ScramblerTest covers the
// decoding. A missing Password gives "" rather than the constructor's value.
TEST_F(HTTPIni, ScrambledCredentialsAreHeldPlain) {
    auto m = Load("[MySQL]\nUsername=ZoPO5a\nPassword=TJvdGf\n");
    EXPECT_EQ(m->MySQLUsername, "root");
    EXPECT_EQ(m->MySQLPassword, "tarn");
    EXPECT_EQ(Load("[MySQL]\nUsername=ZoPO5a\n")->MySQLPassword, "");
}

// Lists split on '|' and drop empty items. Leading spaces are trimmed from each item, but trailing
// spaces stay, as in ".php ". A bar inside double quotes does not split an item, so the quoted
// "a|b" stays whole.
TEST_F(HTTPIni, BarLists) {
    auto m = Load(
        "[CGI-BIN]\nExtensions=.exe||.BAT| \"a|b\" |\n"
        "[ASPClassic]\nVirtualPaths=|docs=##ZUVOPATH##\\docs| img=C:\\img|\n"
        "[CGI0]\nPath=php\nExtensions=  .php | .PHP3 |\n");
    EXPECT_EQ(m->CGIBINExtensionList, Strings({".exe", ".BAT", "\"a|b\" "}));
    EXPECT_EQ(m->ASPClassicVirtualPaths, Strings({"docs=##ZUVOPATH##\\docs", "img=C:\\img"}));
    ASSERT_EQ(m->CGIList.Count(), 1);
    EXPECT_EQ(m->CGIList.Items(0).Extensions, Strings({".php ", ".PHP3 "}));
    std::string path, params;
    // The query ".php3" still finds the stored ".PHP3 ", so the look-up ignores both case and the
    // trailing space.
    m->FindCGI(".php3", path, params);
    EXPECT_EQ(path, "php");
}

// Reading a numbered family stops at the first number that is missing. CGI2 is ignored because
// CGI1 does not exist. ISAPI0 has no keys and gives no entry, so ISAPI1 is never reached. A Wait
// value that is not a number gives 0, $10 gives 16, and ExecAndWait=2 or ClearOnShutDown=-1 read
// as true. The lower-case section name directory0 still matches.
TEST_F(HTTPIni, NumberedSectionsEndAtTheFirstMissingOne) {
    auto m = Load(
        "[CGI0]\nPath=a\n[CGI2]\nPath=c\n"
        "[ISAPI0]\n[ISAPI1]\nPath=x.so\nExtensions=.dll\n"
        "[ShellExec0]\nPath=##ZUVOPATH##\\tool\nParams=-v\nDefaultDir=d\nShowModal=SW_HIDE\nWait=soon\nExecAndWait=2\n"
        "[ShellExec1]\nWait=$10\n"
        "[directory0]\npath=##TEMP##\\x\nClearOnStartUp=1\n[Directory1]\nClearOnShutDown=-1\n");
    ASSERT_EQ(m->CGIList.Count(), 1);
    EXPECT_EQ(m->CGIList.Items(0).Path, "a");
    EXPECT_TRUE(m->CGIList.Items(0).Extensions.empty());
    EXPECT_EQ(m->CGIList.Items(0).Params, "");
    EXPECT_EQ(m->ISAPIList.Count(), 0);
    ASSERT_EQ(m->ShellExecList.Count(), 2);
    const TShellExec& s = m->ShellExecList.Items(0);
    EXPECT_EQ(s.Path, "##ZUVOPATH##\\tool");
    EXPECT_EQ(s.Params, "-v");
    EXPECT_EQ(s.DefaultDir, "d");
    EXPECT_EQ(s.ShowModal, "SW_HIDE");
    EXPECT_EQ(s.Wait, 0);
    EXPECT_TRUE(s.ExecAndWait);
    EXPECT_EQ(m->ShellExecList.Items(1).Wait, 16);
    EXPECT_FALSE(m->ShellExecList.Items(1).ExecAndWait);
    ASSERT_EQ(m->DirectoryList.Count(), 2);
    EXPECT_EQ(m->DirectoryList.Items(0).Path, "##TEMP##\\x");
    EXPECT_TRUE(m->DirectoryList.Items(0).ClearOnStartUp);
    EXPECT_FALSE(m->DirectoryList.Items(0).ClearOnShutDown);
    EXPECT_TRUE(m->DirectoryList.Items(1).ClearOnShutDown);
    // Items checks both bounds, so an index past the end or below zero throws.
    EXPECT_THROW(m->DirectoryList.Items(2), plat::Exception);
    EXPECT_THROW(m->DirectoryList.Items(-1), plat::Exception);
}

// A second load empties the lists from the first file before reading. CGI1, ISAPI0 and the CGI-BIN
// extensions of a.ini therefore do not carry over, and FileName names the latest file.
TEST_F(HTTPIni, LoadingAgainKeepsOnlyTheNewFile) {
    THTTPIni i;
    i.LoadFromFile(Write("[CGI0]\nPath=a\n[CGI1]\nPath=b\n[ISAPI0]\nPath=i\n[CGI-BIN]\nExtensions=.x\n", "a.ini"));
    i.LoadFromFile(Write("[CGI0]\nPath=c\n[ASPClassic]\nVirtualPaths=v=w\n", "b.ini"));
    ASSERT_EQ(i.CGIList.Count(), 1);
    EXPECT_EQ(i.CGIList.Items(0).Path, "c");
    EXPECT_EQ(i.ISAPIList.Count(), 0);
    EXPECT_TRUE(i.CGIBINExtensionList.empty());
    EXPECT_EQ(i.ASPClassicVirtualPaths, Strings({"v=w"}));
    EXPECT_EQ(i.FileName, (dir_ / "b.ini").string());
}

// Macros in stored paths are expanded at look-up time, not at load time. The file is loaded while
// P1 is current, yet the expected ISAPI path names the built-in ID, which is set back before the
// look-ups. ##ZUVOPATH## becomes the program folder, and backslashes turn into '/' while the
// trailing one is kept. When two entries match, the first one wins: ".php" matches CGI0's ".php"
// before CGI1's ".PHP". The query is trimmed (" .PhP3 " still matches), but "php" without its dot
// matches nothing.
TEST_F(HTTPIni, LookUpsByExtension) {
    SetCurrentProjectID("P1");
    auto m = Load(
        "[CGI0]\nPath=##ZUVOPATH##\\php\\\nExtensions=.php|.php3\nParams=-f \"%s\"\n"
        "[CGI1]\nPath=second\nExtensions=.PHP|.pl\nParams=%s\n"
        "[ISAPI0]\nPath=##ZUVOPROJECTFOLDER##\\isapi.so\nExtensions=.dll|.isa\nParams=kept\n"
        "[ISAPI1]\nPath=other.so\nExtensions=.isa\n"
        "[CGI-BIN]\nExtensions=.exe|.cgi\n");
    SetCurrentProjectID(BuiltInProjectID);
    struct Case {
        const char* ext;
        const char* cgiPath;
        const char* cgiParams;
        const char* isapi;
        bool cgiBin;
    };
    const Case cases[] = {
        {".php", "/media/usb/My Site/php/", "-f \"%s\"", "", false},
        {" .PhP3 ", "/media/usb/My Site/php/", "-f \"%s\"", "", false},
        {".pl", "second", "%s", "", false},
        {".ISA", "", "", "/home/u/.local/share/Zuvo/3DC39B21-266B-4E4B-AC07-822FA2632246/isapi.so", false},
        {".CGI", "", "", "", true},
        {"", "", "", "", false},
        {" ", "", "", "", false},
        {".asp", "", "", "", false},
        {"php", "", "", "", false},
    };
    for (const Case& c : cases) {
        // Starting the outputs as "stale" shows that FindCGI overwrites both of them with "" when
        // no entry matches.
        std::string path = "stale", params = "stale";
        m->FindCGI(c.ext, path, params);
        EXPECT_EQ(path, c.cgiPath) << c.ext;
        EXPECT_EQ(params, c.cgiParams) << c.ext;
        EXPECT_EQ(m->FindISAPI(c.ext), c.isapi) << c.ext;
        EXPECT_EQ(m->IsCGIBinExtension(c.ext), c.cgiBin) << c.ext;
    }
    // FindISAPI returns only the path, while the entry's Params stay stored in the list.
    EXPECT_EQ(m->ISAPIList.Items(0).Params, "kept");
}

// A Count of N reads keys Cron0 to CronN, which is N+1 keys. A missing Count reads only Cron0, and
// a negative Count reads none. The lines are joined with '\r', and the joined text is trimmed. For
// example, in the Count=5 case the keys read as "", "b", "", "d", "", "", so the join
// "\rb\r\rd\r\r" is trimmed to "b\r\rd". Key names ignore case but must match exactly otherwise,
// so "Cron01" and "Cron 4" are not read. When a key appears twice, its first occurrence wins.
TEST_F(HTTPIni, CronLines) {
    struct Case {
        const char* name;
        std::string section;
        std::string lines;
    };
    const Case cases[] = {
        {"count 0 reads Cron0", "Count=0\nCron0=a", "a"},
        {"count 2 reads three keys", "Count=2\nCron0=a\nCron1=b", "a\rb"},
        {"empty first line is trimmed away", "Count=1\nCron0=\nCron1=b", "b"},
        {"missing count reads Cron0", "Cron0=a\nCron1=b", "a"},
        {"negative count reads none", "Count=-1\nCron0=a", ""},
        {"empty line in the middle stays", "Count=3\nCron0=a\nCron2=  c  ", "a\r\rc"},
        {"keys above count are ignored", "Count=1\nCron0=a\nCron2=c", "a"},
        {"names match without case, spelling exact", "Count=5\ncron1=b\nCron01=x\nCRON3=d\nCron 4=y", "b\r\rd"},
        {"first occurrence wins", "Count=1\nCron0=a\ncron0=z", "a"},
        {"lines are trimmed", "Count=1\nCron0=\"\t0 0 * * * GET x \"", "0 0 * * * GET x"},
        {"huge count", "Count=2147483647\nCron0=a\nCron1=b", "a\rb"},
        {"hex count", "Count=$7FFFFFFF\nCron1=b", "b"},
    };
    for (const Case& c : cases) {
        auto m = Load("[Cron]\n" + c.section + "\n");
        EXPECT_EQ(m->CronLines, c.lines) << c.name;
    }
}

TEST_F(HTTPIni, HugeCronNumbersStayCheap) {
    const auto start = std::chrono::steady_clock::now();
    // The Count is close to the largest int, and one key number is too large for an int. Only the
    // keys actually present are looked at, and the oversized one is ignored.
    auto m = Load("[Cron]\nCount=2147483647\nCron0=a\nCron99999999999=x\n");
    EXPECT_EQ(m->CronLines, "a");
    // Loose bound: only guards against a loop over every number up to Count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The model stores ProjectID as written. Only SetCurrentProjectID rejects an ID that could lead
// outside the project folder, falling back to the built-in ID, and ExpandPath then uses that ID.
// The ID is reset at the end because it is process-wide.
TEST_F(HTTPIni, ProjectIdFromTheFileBecomesCurrentOnlyWhenUsable) {
    auto good = Load("[Main]\nProjectID=ABC\n");
    EXPECT_EQ(SetCurrentProjectID(good->MainProjectID), "ABC");
    EXPECT_EQ(ExpandPath("##ZUVOPROJECTFOLDER##\\"), "/home/u/.local/share/Zuvo/ABC");
    auto bad = Load("[Main]\nProjectID=..\\..\\etc\n");
    EXPECT_EQ(bad->MainProjectID, "..\\..\\etc");  // the model keeps what was written
    EXPECT_EQ(SetCurrentProjectID(bad->MainProjectID), BuiltInProjectID);
    EXPECT_EQ(ExpandPath("##ZUVOPROJECTFOLDER##"),
              "/home/u/.local/share/Zuvo/3DC39B21-266B-4E4B-AC07-822FA2632246");
    SetCurrentProjectID(BuiltInProjectID);
}

// SetAppPath appends '/' only when the path does not already end with one.
TEST_F(HTTPIni, SetAppPathAddsOneSeparator) {
    THTTPIni i;
    i.SetAppPath("/opt/zuvo");
    EXPECT_EQ(i.AppPath, "/opt/zuvo/");
    i.SetAppPath("/opt/zuvo/");
    EXPECT_EQ(i.AppPath, "/opt/zuvo/");
}

// LoadFromFile calls the virtual ReadExtraKeys with the open IniFile, so a subclass can read its
// own keys while the base keys still load. SetDefaults is virtual, so calling it through a base
// reference also resets the subclass's field.
TEST_F(HTTPIni, DerivedModelReadsKeysOfItsOwn) {
    // The settings editor's model adds keys through these two hooks.
    class EditorModel : public THTTPIni {
    public:
        EditorModel() { MainLockCD = false; }
        void SetDefaults() override {
            THTTPIni::SetDefaults();
            MainLockCD = false;
        }
        bool MainLockCD = false;

    protected:
        void ReadExtraKeys(const plat::IniFile& ini) override { MainLockCD = ini.ReadBool("Main", "LockCD", false); }
    };
    EditorModel e;
    e.LoadFromFile(Write("[Main]\nLockCD=1\nShowIcon=1\n"));
    EXPECT_TRUE(e.MainLockCD);
    EXPECT_TRUE(e.MainShowIcon);
    THTTPIni& base = e;
    base.SetDefaults();
    EXPECT_FALSE(e.MainLockCD);
}

// The sample package names its home page, the address it serves, so that the
// tray's "Show Home Page" and a second start have a page to open.
TEST(SampleSettings, HomePageIsTheAddressServed) {
    THTTPIni i;
    // ZUVO_SOURCE_DIR, set when the tests are built, locates the sample file in the source tree.
    // The expected URL is built from the loaded IP and port and ends with a slash.
    i.LoadFromFile(std::string(ZUVO_SOURCE_DIR) + "/sample/http.ini");
    EXPECT_EQ(i.BrowserUrl, "http://" + i.WebServerIP + ":" + std::to_string(i.WebServerPort) + "/");
}
