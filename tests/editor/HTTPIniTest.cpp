/*
 * Tests the editor's settings model against real files in a temporary folder. They check the exact
 * bytes for a new file and for an opened hand-written file, how list items map to numbered
 * sections, and that values holding CR, LF or NUL are refused. They also cover saving by rename,
 * through symbolic links and on failure, opening and failed opening, scrambled credentials, and
 * that the server's own model reads what the editor wrote. Each test makes its own TempDir and
 * model, so no state passes between tests. The helpers work on raw bytes and stat data, and
 * Entries and Tree list folders to show that no temporary file is left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "editor/uZuvoHTTPIni.h"
#include "platform/Exceptions.h"
#include "server/config/uZuvoHTTPIni.h"
#include "tests/common/TempDir.h"

using editor::THTTPIni;

namespace {

// What File > New followed by a save writes, byte for byte.
const char* const NewFileText =
    "[Main]\r\n"
    "ProjectID=282D1B73-E9B0-46B2-94DA-4DDA744AE8C2\r\n"
    "ShowIcon=0\r\n"
    "TrayIcon=\r\n"
    "AboutBox=\r\n"
    "ShowHint=0\r\n"
    "Hint=\r\n"
    "AllowMultipleInstance=1\r\n"
    "ShutDownOnEject=0\r\n"
    "ActiveX=\r\n"
    "LockCD=0\r\n"
    "[SplashScreen]\r\n"
    "Show=0\r\n"
    "Time=0\r\n"
    "FileName=\r\n"
    "[WebServer]\r\n"
    "DefaultDocuments=index.htm|index.html|default.htm|default.html|index.php|index.php3|default.php|default.php3\r\n"
    "Start=1\r\n"
    "Port=8080\r\n"
    "IP=127.0.0.1\r\n"
    "Timeout=10000\r\n"
    "Disconnect=0\r\n"
    "LogLevel=0\r\n"
    "LogPath=\r\n"
    "CGIDocuments=.exe|.com|.bat|.pif|.dll\r\n"
    "SSI=1\r\n"
    "[API]\r\n"
    "Shutdown.ShutdownFile=\r\n"
    "[Browser]\r\n"
    "OpenUrl=1\r\n"
    "Url=http://127.0.0.1:8080\r\n"
    "Path=\r\n"
    "[Shutdown]\r\n"
    "TimeOut=120000\r\n"
    "ShutDownOnTimeOut=0\r\n"
    "[MySQL]\r\n"
    "CopyDataToHardDisk=0\r\n"
    "DaemonPath=##ZUVOPATH##\\engine\\mysql\\bin\\mysqld.exe\r\n"
    "BaseDir=##ZUVOPATH##\\engine\\mysql\r\n"
    "BinDir=##ZUVOPATH##\\engine\\mysql\\bin\r\n"
    "DataDir=##ZUVOPATH##\\engine\\mysql\\data\r\n"
    "DestinationDir=##PROGRAMFILES##\\Zuvo\\mysql\\data\r\n"
    "Overwrite=1\r\n"
    "Port=3306\r\n"
    "ShutDownOnExit=1\r\n"
    "Start=0\r\n"
    "CustomParams=\r\n"
    "Username=TJvdGf\r\n"
    "Password=TJvdGf\r\n"
    "[Firebird]\r\n"
    "DaemonPath=##ZUVOPATH##\\engine\\firebird\\bin\\fbserver.exe\r\n"
    "BaseDir=##ZUVOPATH##\\engine\\firebird\r\n"
    "DataDir=##ZUVOPATH##\\engine\\firebird\\data\r\n"
    "DestinationDir=##TEMP##\\Zuvo\\firebird\r\n"
    "Overwrite=1\r\n"
    "ShutDownOnExit=1\r\n"
    "Start=0\r\n"
    "UseEmbedded=0\r\n"
    "[SQLite]\r\n"
    "DestinationDir=##PROGRAMFILES##\\Zuvo\\sqlite\r\n"
    "DataDir=##ZUVOPATH##\\engine\\sqlite\r\n"
    "Overwrite=1\r\n"
    "CopyDataToHardDisk=0\r\n"
    "[MsAccess]\r\n"
    "DestinationDir=##PROGRAMFILES##\\Zuvo\\msaccess\r\n"
    "DataDir=##ZUVOPATH##\\engine\\msaccess\r\n"
    "Overwrite=1\r\n"
    "CopyDataToHardDisk=0\r\n"
    "[PostgreSQL]\r\n"
    "DaemonPath=##ZUVOPATH##\\engine\\postgresql\\bin\\postmaster.exe\r\n"
    "DataDir=##ZUVOPATH##\\engine\\postgresql\\data\r\n"
    "DestinationDir=##PROGRAMFILES##\\Zuvo\\postgresql\\data\r\n"
    "Port=5432\r\n"
    "ShutDownOnExit=1\r\n"
    "Overwrite=1\r\n"
    "Start=0\r\n"
    "CustomParams=\r\n"
    "[SMTP]\r\n"
    "Start=0\r\n"
    "IP=127.0.0.1\r\n"
    "Port=25\r\n"
    "Timeout=30000\r\n"
    "DefaultSender=zuvo@localhost\r\n"
    "ServerType=0\r\n"
    "SendType=0\r\n"
    "StorageDir=##TEMP##\r\n"
    "SendOnShutdown=1\r\n"
    "OnTimeoutServer.Timeout=300000\r\n"
    "OnCountServer.Count=10\r\n"
    "ServerViaSMTP.Host=smtp.example.invalid\r\n"
    "ServerViaSMTP.Port=25\r\n"
    "ServerRelay.DNSHost=127.0.0.1\r\n"
    "ServerRelay.DNSPort=53\r\n"
    "ServerRelay.DNSTimeout=6000\r\n"
    "[ASPClassic]\r\n"
    "Start=0\r\n"
    "Port=8082\r\n"
    "DefaultDocument=index.asp\r\n"
    "LogLevel=0\r\n"
    "LogPath=\r\n"
    "VirtualPaths=\r\n"
    "[Warnings]\r\n"
    "Main=1\r\n"
    "ActiveXService=1\r\n"
    "ASPNETServerService=1\r\n"
    "ASPServerService=1\r\n"
    "CrontabService=1\r\n"
    "DirectoriesService=1\r\n"
    "ExternalSoftwaresService=1\r\n"
    "FirebirdService=1\r\n"
    "LockCDService=1\r\n"
    "MsAccessService=1\r\n"
    "MySQLService=1\r\n"
    "PostgreSQLService=1\r\n"
    "SMTPServerService=1\r\n"
    "SQLiteService=1\r\n"
    "WebServerService=1\r\n"
    "[Cron]\r\n"
    "Cron0=0 0 * * * GET http://127.0.0.1:8080/midnight.php\r\n"
    "Count=1\r\n"
    "EnableCron=0\r\n"
    "[dotNetWebServer]\r\n"
    "Port=8081\r\n"
    "Start=0\r\n"
    "InstallURL=##ZUVOPATH##/dotNet.htm\r\n"
    "DefaultDocuments=default.aspx|index.aspx|default.htm|default.html|index.htm|index.html\r\n";

// A hand-written file: comments, a key the editor does not know, server-only
// keys, hexadecimal numbers, a non-zero boolean other than 1, a gap in the CGI
// numbering, blanks and quotes around values, mixed line ends.
const char* const HandWrittenText =
    "; a comment that the editor keeps\r\n"
    "[main]\n"
    "projectid = \"11111111-2222-3333-4444-555555555555\"\n"
    "ShowIcon=5\r\n"
    "Hint=  Hello tray  \n"
    "LockCD=1\n"
    "Unknown=kept\r\n"
    "\n"
    "[WebServer]\n"
    "Port=0x1F90\r\n"
    "SSI=0\n"
    "CGIDocuments=.cgi|.pl\n"
    "[CGI-BIN]\r\n"
    "Extensions=.exe|.bat\n"
    "[SMTP]\n"
    "SendType=$2\r\n"
    "ServerType=257\n"
    "[Cron]\n"
    "Count=1\r\n"
    "Cron0=  0 * * * * GET http://127.0.0.1:8080/a.php\n"
    "Cron1=*/5 * * * * RUN ##ZUVOPATH##\\x.exe\n"
    "EnableCron=1\r\n"
    "[ASPClassic]\n"
    "VirtualPaths=/a/=c:\\a| /b/=##ZUVOPATH##\\b\n"
    "[Warnings]\r\n"
    "SMTPServerService=0\n"
    "[CGI0]\n"
    "Path=##ZUVOPATH##\\php\\php-cgi.exe\r\n"
    "Extensions= .php | .php3\n"
    "Params=-f \"%s\"\n"
    "[CGI2]\r\n"
    "Path=ignored\n"
    "[ISAPI0]\n"
    "Path=x.dll\r\n"
    "Extensions=.dll\n"
    "Params=kept\n"
    "[ShellExec0]\r\n"
    "Path=a.exe\n"
    "Wait=0x10\n"
    "ShowModal=HIDE\r\n"
    "[Directory0]\n"
    "Path=##TEMP##\\x\n"
    "ClearOnShutDown=1\r\n"
    "[Other]\n"
    "Key=kept\n";

// The same file after opening and saving: every line as it was, comments,
// unknown keys and sections, server-only keys, the gap in the CGI numbering
// and each line's own line end included; values that read as what the model
// holds keep their written form (0x1F90, 5, $2, the blanks and quotes);
// ServerType 257, which the model holds as 1, is rewritten in place; the
// editor's keys that the file lacks are appended to their sections, the
// sections it lacks to the end of the file, in CR LF as the file's first line.
const char* const HandWrittenSavedText =
    "; a comment that the editor keeps\r\n"
    "[main]\n"
    "projectid = \"11111111-2222-3333-4444-555555555555\"\n"
    "ShowIcon=5\r\n"
    "Hint=  Hello tray  \n"
    "LockCD=1\n"
    "Unknown=kept\r\n"
    "TrayIcon=\r\n"
    "AboutBox=\r\n"
    "ShowHint=0\r\n"
    "AllowMultipleInstance=0\r\n"
    "ShutDownOnEject=0\r\n"
    "ActiveX=\r\n"
    "\n"
    "[WebServer]\n"
    "Port=0x1F90\r\n"
    "SSI=0\n"
    "CGIDocuments=.cgi|.pl\n"
    "DefaultDocuments=\r\n"
    "Start=1\r\n"
    "IP=\r\n"
    "Timeout=10000\r\n"
    "Disconnect=0\r\n"
    "LogLevel=0\r\n"
    "LogPath=\r\n"
    "[CGI-BIN]\r\n"
    "Extensions=.exe|.bat\n"
    "[SMTP]\n"
    "SendType=$2\r\n"
    "ServerType=1\n"
    "Start=0\r\n"
    "IP=127.0.0.1\r\n"
    "Port=25\r\n"
    "Timeout=300000\r\n"
    "DefaultSender=zuvo@localhost\r\n"
    "StorageDir=##TEMP##\r\n"
    "SendOnShutdown=1\r\n"
    "OnTimeoutServer.Timeout=300000\r\n"
    "OnCountServer.Count=10\r\n"
    "ServerViaSMTP.Host=smtp.example.invalid\r\n"
    "ServerViaSMTP.Port=25\r\n"
    "ServerRelay.DNSHost=127.0.0.1\r\n"
    "ServerRelay.DNSPort=53\r\n"
    "ServerRelay.DNSTimeout=6000\r\n"
    "[Cron]\n"
    "Count=2\r\n"
    "Cron0=  0 * * * * GET http://127.0.0.1:8080/a.php\n"
    "Cron1=*/5 * * * * RUN ##ZUVOPATH##\\x.exe\n"
    "EnableCron=1\r\n"
    "[ASPClassic]\n"
    "VirtualPaths=/a/=c:\\a|/b/=##ZUVOPATH##\\b\n"
    "Start=0\r\n"
    "Port=8082\r\n"
    "DefaultDocument=index.asp\r\n"
    "LogLevel=0\r\n"
    "LogPath=\r\n"
    "[Warnings]\r\n"
    "SMTPServerService=0\n"
    "Main=1\r\n"
    "ActiveXService=1\r\n"
    "ASPNETServerService=1\r\n"
    "ASPServerService=1\r\n"
    "CrontabService=1\r\n"
    "DirectoriesService=1\r\n"
    "ExternalSoftwaresService=1\r\n"
    "FirebirdService=1\r\n"
    "LockCDService=1\r\n"
    "MsAccessService=1\r\n"
    "MySQLService=1\r\n"
    "PostgreSQLService=1\r\n"
    "SQLiteService=1\r\n"
    "WebServerService=1\r\n"
    "[CGI0]\n"
    "Path=##ZUVOPATH##\\php\\php-cgi.exe\r\n"
    "Extensions= .php |.php3\n"
    "Params=-f \"%s\"\n"
    "[CGI2]\r\n"
    "Path=ignored\n"
    "[ISAPI0]\n"
    "Path=x.dll\r\n"
    "Extensions=.dll\n"
    "Params=kept\n"
    "[ShellExec0]\r\n"
    "Path=a.exe\n"
    "Wait=0x10\n"
    "ShowModal=HIDE\r\n"
    "Params=\r\n"
    "DefaultDir=\r\n"
    "ExecAndWait=0\r\n"
    "[Directory0]\n"
    "Path=##TEMP##\\x\n"
    "ClearOnShutDown=1\r\n"
    "ClearOnStartUp=0\r\n"
    "[Other]\n"
    "Key=kept\n"
    "[SplashScreen]\r\n"
    "Show=0\r\n"
    "Time=0\r\n"
    "FileName=\r\n"
    "[API]\r\n"
    "Shutdown.ShutdownFile=\r\n"
    "[Browser]\r\n"
    "OpenUrl=0\r\n"
    "Url=\r\n"
    "Path=\r\n"
    "[Shutdown]\r\n"
    "TimeOut=120000\r\n"
    "ShutDownOnTimeOut=0\r\n"
    "[MySQL]\r\n"
    "CopyDataToHardDisk=0\r\n"
    "DaemonPath=\r\n"
    "BaseDir=\r\n"
    "BinDir=\r\n"
    "DataDir=\r\n"
    "DestinationDir=\r\n"
    "Overwrite=0\r\n"
    "Port=0\r\n"
    "ShutDownOnExit=0\r\n"
    "Start=0\r\n"
    "CustomParams=\r\n"
    "Username=\r\n"
    "Password=\r\n"
    "[Firebird]\r\n"
    "DaemonPath=\r\n"
    "BaseDir=\r\n"
    "DataDir=\r\n"
    "DestinationDir=\r\n"
    "Overwrite=0\r\n"
    "ShutDownOnExit=0\r\n"
    "Start=0\r\n"
    "UseEmbedded=0\r\n"
    "[SQLite]\r\n"
    "DestinationDir=\r\n"
    "DataDir=\r\n"
    "Overwrite=0\r\n"
    "CopyDataToHardDisk=0\r\n"
    "[MsAccess]\r\n"
    "DestinationDir=\r\n"
    "DataDir=\r\n"
    "Overwrite=0\r\n"
    "CopyDataToHardDisk=0\r\n"
    "[PostgreSQL]\r\n"
    "DaemonPath=\r\n"
    "DataDir=\r\n"
    "DestinationDir=\r\n"
    "Port=0\r\n"
    "ShutDownOnExit=0\r\n"
    "Overwrite=0\r\n"
    "Start=0\r\n"
    "CustomParams=\r\n"
    "[dotNetWebServer]\r\n"
    "Port=8081\r\n"
    "Start=0\r\n"
    "InstallURL=##ZUVOPATH##/dotNet.htm\r\n"
    "DefaultDocuments=default.aspx|index.aspx|default.htm|default.html|index.htm|index.html\r\n";

// Binary mode keeps CR LF and lone LF exactly as stored, so a byte-for-byte comparison with
// NewFileText or HandWrittenSavedText sees every line end; a file that cannot be opened yields an
// empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Binary mode writes the given line ends unchanged, and an existing file is truncated; a symbolic
// link at the path is followed to its target.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The mask drops the file-type bits and keeps the permission bits together with setuid, setgid and
// sticky, so a new regular file compares as 0600; if stat fails the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A different inode after a save shows that the path now names a new file put in place by rename,
// not the old file rewritten.
ino_t InodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Only the top level is listed; comparing it with the expected names shows that a save left no
// temporary file beside its target.
std::set<std::string> Entries(const TempDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(EditorModel, NewFileIsWrittenByteForByteAndPrivate) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    THTTPIni ini;
    // SaveToFile also records the path in FileName, and a file that did not exist before is
    // created with mode 0600, whatever the umask.
    ini.SaveToFile(path);
    EXPECT_EQ(ReadFile(path), NewFileText);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ini.FileName, path);
    EXPECT_EQ(Entries(dir), std::set<std::string>{"http.ini"});
}

TEST(EditorModel, OpenedAndSavedFileIsWrittenByteForByte) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    WriteFile(path, HandWrittenText);
    THTTPIni ini;
    ini.LoadFromFile(path);
    // Save writes to the FileName that LoadFromFile recorded; the result merges the model into the
    // opened text rather than replacing it.
    ini.Save();
    EXPECT_EQ(ReadFile(path), HandWrittenSavedText);
    // Saving again changes nothing.
    THTTPIni again;
    // Loading the saved file and saving again must give the same bytes, so the merged output is a
    // fixed point: appended keys are now found in place and are not appended twice.
    again.LoadFromFile(path);
    again.Save();
    EXPECT_EQ(ReadFile(path), HandWrittenSavedText);
}

TEST(EditorModel, ReadsEditorOnlyKeysAndItemsWithoutISAPIParams) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    WriteFile(path, HandWrittenText);
    THTTPIni ini;
    ini.LoadFromFile(path);
    // These keys are read by the editor, and the expectations show the hand-written forms it
    // accepts: LockCD=1, SSI=0, and a lowercase [main] with blanks around '='.
    EXPECT_TRUE(ini.MainLockCD);
    EXPECT_FALSE(ini.WebServerSSI);
    EXPECT_EQ(ini.WebServerCGIDocuments, ".cgi|.pl");
    EXPECT_FALSE(ini.WarningsSMTPServerService);
    // The file's [Warnings] section names only SMTPServerService, so Main keeps its initial true.
    EXPECT_TRUE(ini.WarningsMain);
    // [CGI1] is missing, so reading stops after CGI0 and [CGI2] is not taken as an item, although
    // the saved text still keeps it.
    ASSERT_EQ(ini.CGIList.Count(), 1);
    EXPECT_EQ(ini.CGIList.Items(0).Params, "-f \"%s\"");
    // The blank before the bar stays with ".php" while the blank after it does not; on saving, the
    // value is rewritten as " .php |.php3".
    EXPECT_EQ(ini.CGIList.Items(0).Extensions, (std::vector<std::string>{".php ", ".php3"}));
    ASSERT_EQ(ini.ISAPIList.Count(), 1);
    EXPECT_EQ(ini.ISAPIList.Items(0).Path, "x.dll");
    // Wait=0x10 reads as 16, so hexadecimal is accepted for this number too.
    EXPECT_EQ(ini.ShellExecList.Items(0).Wait, 16);
    EXPECT_TRUE(ini.DirectoryList.Items(0).ClearOnShutDown);
    // The server model's own lists stay empty behind the editor's.
    const zuvo::THTTPIni& base = ini;
    EXPECT_EQ(base.CGIList.Count() + base.ISAPIList.Count() + base.ShellExecList.Count() + base.DirectoryList.Count(),
              0);
}

TEST(EditorModel, NumberedSectionsFollowTheListsInOrder) {
    THTTPIni ini;
    for (const char* p : {"a", "b", "c"}) {
        auto item = std::make_unique<editor::TISAPI>();
        item->Path = p;
        item->Extensions = {std::string(".") + p};
        ini.ISAPIList.Add(std::move(item));
    }
    // Move(2, 0) takes the item at index 2 to the front, giving c a b; Delete(1) then removes a.
    ini.ISAPIList.Move(2, 0);  // c a b
    ini.ISAPIList.Delete(1);   // c b
    const std::string text = ini.SettingsText();
    // Sections are numbered from 0 in list order, and the ISAPI ones end the text; an item with no
    // Params gets no Params line.
    const std::string expected = "[ISAPI0]\r\nPath=c\r\nExtensions=.c\r\n[ISAPI1]\r\nPath=b\r\nExtensions=.b\r\n";
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
    // The earlier third item must leave no [ISAPI2] section behind after the list shrinks.
    EXPECT_EQ(text.find("[ISAPI2]"), std::string::npos);
}

// After moves, deletions and shorter job lists the server reads exactly the
// editor's items, and what the editor does not know of a section stays with
// its item: an ISAPI section's Params, a comment, the stand-alone CGI list.
TEST(EditorModel, EditedListsAreReadBackByTheServerWithWhatTheyCarried) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    WriteFile(path,
              "[CGI-BIN]\nExtensions=.exe|.bat\n"
              "[Cron]\nCron0=0 * * * * GET /a\nCron1=0 * * * * GET /b\nCron2=0 * * * * GET /c\nCount=3\n"
              "[CGI0]\nPath=c0\nExtensions=.c0\n[CGI1]\nPath=c1\nExtensions=.c1\n[CGI2]\nPath=c2\nExtensions=.c2\n"
              "[ISAPI0]\nPath=a.so\nExtensions=.a\nParams=for a\n"
              "[ISAPI1]\n; b needs its own parameters\nPath=b.so\nExtensions=.b\nParams=for b\n");
    THTTPIni ini;
    ini.LoadFromFile(path);
    // b moves to index 0, so its section, with the comment line inside it, must become [ISAPI0].
    ini.ISAPIList.Move(1, 0);  // b a
    // Deleting c1 renumbers c2 as [CGI1]; the server must not see a stale third item.
    ini.CGIList.Delete(1);     // c0 c2
    // Three jobs become one, so Cron1 and Cron2 must disappear and Count must drop to 1.
    ini.CronLines = "0 * * * * GET /a";
    ini.Save();

    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("[ISAPI0]\n; b needs its own parameters\nPath=b.so\nExtensions=.b\nParams=for b\n"
                        "[ISAPI1]\nPath=a.so\nExtensions=.a\nParams=for a\n"),
              std::string::npos)
        << text;
    // The file's LF line ends survive in the rewritten [Cron] lines.
    EXPECT_NE(text.find("[Cron]\nCron0=0 * * * * GET /a\nCount=1\n"), std::string::npos) << text;

    zuvo::THTTPIni server;
    server.LoadFromFile(path);
    std::vector<std::string> cgi, isapi, params;
    for (int i = 0; i < server.CGIList.Count(); ++i) cgi.push_back(server.CGIList.Items(i).Path);
    for (int i = 0; i < server.ISAPIList.Count(); ++i) {
        isapi.push_back(server.ISAPIList.Items(i).Path);
        params.push_back(server.ISAPIList.Items(i).Params);
    }
    EXPECT_EQ(cgi, (std::vector<std::string>{"c0", "c2"}));
    EXPECT_EQ(isapi, (std::vector<std::string>{"b.so", "a.so"}));
    EXPECT_EQ(params, (std::vector<std::string>{"for b", "for a"}));
    EXPECT_EQ(server.CronLines, "0 * * * * GET /a");
    // [CGI-BIN] is unknown to the editor but carried through unchanged, so the server still reads
    // its list.
    EXPECT_EQ(server.CGIBINExtensionList, (std::vector<std::string>{".exe", ".bat"}));

    // A second save, with the items now numbered as saved, changes nothing.
    ini.Save();
    // The items now sit at the numbers they were saved under, so nothing moves and the bytes stay
    // equal.
    EXPECT_EQ(ReadFile(path), text);
}

TEST(EditorModel, CronLinesAreTrimmedCountedAndNumbered) {
    const struct {
        const char* lines;
        // Count is written after the numbered lines, and EnableCron follows it.
        const char* keys;  // the [Cron] section as written
        const char* kept;  // CronLines after the save
    } cases[] = {
        {"", "[Cron]\r\nCount=0\r\nEnableCron=0\r\n", ""},
        {" \r\n\t", "[Cron]\r\nCount=0\r\nEnableCron=0\r\n", ""},
        {"  job one \r\n\r\n  job two  ", "[Cron]\r\nCron0=job one\r\nCron1=\r\nCron2=job two\r\nCount=3\r\nEnableCron=0\r\n",
         "job one \r\n\r\n  job two"},
        {"a\rb\nc\r\nd", "[Cron]\r\nCron0=a\r\nCron1=b\r\nCron2=c\r\nCron3=d\r\nCount=4\r\nEnableCron=0\r\n",
         "a\rb\nc\r\nd"},
    };
    for (const auto& c : cases) {
        THTTPIni ini;
        ini.CronLines = c.lines;
        // Count is set to a wrong value on purpose; the written Count must come from the lines,
        // not from this field.
        ini.CronCount = 99;
        // SettingsText also updates the model: CronLines is left trimmed at both ends, which the
        // kept column checks.
        const std::string text = ini.SettingsText();
        // [dotNetWebServer] follows [Cron] in the generated text, so the substring is exactly the
        // [Cron] section.
        const size_t from = text.find("[Cron]");
        const size_t to = text.find("[dotNetWebServer]");
        ASSERT_NE(from, std::string::npos);
        // Case three: the whole text is trimmed at its ends, then each line is trimmed, and the
        // blank middle line stays as an empty Cron1, giving Count=3; in case four, CR, LF and CR
        // LF each end one line, giving four jobs.
        EXPECT_EQ(text.substr(from, to - from), c.keys) << c.lines;
        EXPECT_EQ(ini.CronLines, c.kept);
    }
}

TEST(EditorModel, ValuesWithLineBreaksOrNulAreRefusedAndTheOldFileStays) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    WriteFile(path, "[Main]\r\nHint=old\r\n");
    const std::string nul("a\0b", 3);
    const struct {
        const char* what;
        std::function<void(THTTPIni&)> spoil;
    } cases[] = {
        {"hint with CR", [](THTTPIni& m) { m.MainHint = "one\rtwo"; }},
        {"log path with LF", [](THTTPIni& m) { m.WebServerLogPath = "a\nb"; }},
        {"virtual path with LF", [](THTTPIni& m) { m.ASPClassicVirtualPaths = {"/a/=x\ny"}; }},
        {"cron line with NUL", [&](THTTPIni& m) { m.CronLines = "0 0 * * * " + nul; }},
        {"CGI extension with NUL",
         [&](THTTPIni& m) {
             auto item = std::make_unique<editor::TCGI>();
             item->Extensions = {nul};
             m.CGIList.Add(std::move(item));
         }},
        {"external program with CR",
         [](THTTPIni& m) {
             auto item = std::make_unique<editor::TShellExec>();
             item->Params = "-x\r-y";
             m.ShellExecList.Add(std::move(item));
         }},
    };
    for (const auto& c : cases) {
        THTTPIni ini;
        // Each case changes exactly one value on an otherwise fresh model, so the refusal can only
        // come from that value.
        c.spoil(ini);
        // The refusal happens before anything is written: the old file keeps its text and no
        // temporary file remains.
        EXPECT_THROW(ini.SaveToFile(path), plat::EFilerError) << c.what;
        EXPECT_EQ(ReadFile(path), "[Main]\r\nHint=old\r\n") << c.what;
        EXPECT_EQ(Entries(dir), std::set<std::string>{"http.ini"}) << c.what;
    }
    // The user name and password are scrambled first, so any byte is fine there.
    THTTPIni ini;
    // The scrambler's output uses only its own alphabet, so CR, LF and NUL in the plain value
    // never reach the file.
    ini.MySQLPassword = "line\r\nbreak" + nul;
    EXPECT_NO_THROW(ini.SaveToFile(path));
}

TEST(EditorModel, SaveReplacesTheFileThroughARename) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    WriteFile(path, "[Main]\r\n; comment\r\nHint=old\r\n");
    // A mode other than the 0600 given to new files shows that the replacement copies the existing
    // file's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const ino_t before = InodeOf(path);
    // A second name for the old file still shows the old text: it was not rewritten in place.
    const std::string keep = dir / "old-copy";
    // A hard link shares the old inode, so it keeps showing the old bytes only if the save renames
    // a new file over the name.
    ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);

    THTTPIni ini;
    ini.MainHint = "new";
    ini.SaveToFile(path);
    EXPECT_NE(InodeOf(path), before);
    EXPECT_EQ(ReadFile(keep), "[Main]\r\n; comment\r\nHint=old\r\n");
    EXPECT_NE(ReadFile(path).find("\r\nHint=new\r\n"), std::string::npos);
    // The fresh model never loaded the file, so the save writes the model's text alone and the old
    // comment is gone.
    EXPECT_EQ(ReadFile(path).find("comment"), std::string::npos);
    EXPECT_EQ(ModeOf(path), 0640u);  // an existing file keeps its permissions
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"http.ini", "old-copy"}));
}

// Entries of a folder and below it, links as "name -> text".
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> names;
    // Symbolic links are listed, not followed into, and read_symlink gives the link's stored text,
    // so relative targets appear exactly as they were written.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        if (e.is_symlink()) name += " -> " + std::filesystem::read_symlink(e.path()).string();
        names.insert(name);
    }
    return names;
}

TEST(EditorModel, SaveThroughALinkWritesTheLinkedFile) {
    const std::string oldText = "[Main]\r\nHint=old\r\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> make;  // makes "site/http.ini" and what it links to
        std::string written;                                 // the file that gets the new text
        mode_t mode;                                         // its permissions afterwards
        std::set<std::string> tree;                          // every entry afterwards
    };
    // ASSERT inside a void lambda only leaves the lambda, so the case goes on after a setup
    // failure.
    auto file = [&](const std::string& path, mode_t mode) {
        WriteFile(path, oldText);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    auto symlinkTo = [](const std::string& text, const std::string& at) {
        ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0);
    };
    const Case cases[] = {
        {"relative link beside its file",
         [&](const std::string& r) {
             file(r + "/site/real.ini", 0640);
             symlinkTo("real.ini", r + "/site/http.ini");
         },
         "site/real.ini", 0640, {"conf", "site", "site/real.ini", "site/http.ini -> real.ini"}},
        {"absolute link into another folder",
         [&](const std::string& r) {
             file(r + "/conf/zuvo.ini", 0644);
             symlinkTo(r + "/conf/zuvo.ini", r + "/site/http.ini");
         },
         "conf/zuvo.ini", 0644, {"conf", "conf/zuvo.ini", "site", "site/http.ini -> <root>/conf/zuvo.ini"}},
        {"chain of links",
         [&](const std::string& r) {
             file(r + "/conf/zuvo.ini", 0600);
             symlinkTo("../conf/zuvo.ini", r + "/site/middle.ini");
             symlinkTo("middle.ini", r + "/site/http.ini");
         },
         "conf/zuvo.ini", 0600,
         {"conf", "conf/zuvo.ini", "site", "site/middle.ini -> ../conf/zuvo.ini", "site/http.ini -> middle.ini"}},
        {"link to a file not made yet",
         [&](const std::string& r) { symlinkTo("../conf/new.ini", r + "/site/http.ini"); },
         "conf/new.ini", 0600, {"conf", "conf/new.ini", "site", "site/http.ini -> ../conf/new.ini"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir.path();
        std::filesystem::create_directories(root + "/site");
        std::filesystem::create_directories(root + "/conf");
        c.make(root);
        const std::string link = root + "/site/http.ini";
        THTTPIni ini;
        // exists() follows the link and is false when it dangles, so only a present target is
        // loaded.
        if (std::filesystem::exists(link)) ini.LoadFromFile(link);
        ini.MainHint = "new";
        // FileName is set to the link even after a load, so that Save resolves the link itself; it
        // must still name the link afterwards.
        ini.FileName = link;
        ini.Save();
        EXPECT_EQ(ini.FileName, link);
        EXPECT_NE(ReadFile(root + "/" + c.written).find("\r\nHint=new\r\n"), std::string::npos);
        EXPECT_EQ(ModeOf(root + "/" + c.written), c.mode);
        std::set<std::string> tree;
        for (std::string name : c.tree) {
            // "<root>" is six characters, so replacing six from its position puts in the absolute
            // root.
            if (const size_t at = name.find("<root>"); at != std::string::npos) name.replace(at, 6, root);
            tree.insert(name);
        }
        EXPECT_EQ(Tree(root), tree);  // links unchanged, no temporary file left anywhere
    }
}

TEST(EditorModel, SaveThroughABrokenLinkFailsAndChangesNothing) {
    TempDir dir;
    const std::string loop = dir / "loop.ini", other = dir / "other.ini";
    ASSERT_EQ(symlink("other.ini", loop.c_str()), 0);
    ASSERT_EQ(symlink("loop.ini", other.c_str()), 0);
    const std::string readOnly = dir / "readonly.ini", toReadOnly = dir / "to-readonly.ini";
    WriteFile(readOnly, "[Main]\r\nHint=old\r\n");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    ASSERT_EQ(symlink("readonly.ini", toReadOnly.c_str()), 0);
    // Two links that point at each other cannot resolve, giving ELOOP; a link to a 0444 file gives
    // EACCES.
    const std::pair<std::string, int> cases[] = {{loop, ELOOP}, {toReadOnly, EACCES}};
    for (const auto& [path, err] : cases) {
        THTTPIni ini;
        try {
            ini.SaveToFile(path);
            ADD_FAILURE() << "saved " << path;
        } catch (const plat::EFilerError& e) {
            // The message names the path as given, not the resolved target, and puts the system's
            // text for that errno on a second line after CR LF.
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path + "\r\n" + plat::SysErrorMessage(err));
        }
    }
    EXPECT_EQ(ReadFile(readOnly), "[Main]\r\nHint=old\r\n");
    // The failed saves leave both links and the read-only file exactly as they were, with no
    // temporary entries.
    EXPECT_EQ(Tree(dir.path()), (std::set<std::string>{"loop.ini -> other.ini", "other.ini -> loop.ini", "readonly.ini",
                                                        "to-readonly.ini -> readonly.ini"}));
}

TEST(EditorModel, FailedSavesReportTheFileAndKeepTheOldOne) {
    TempDir dir;
    const std::string readOnly = dir / "readonly.ini";
    WriteFile(readOnly, "[Main]\r\nHint=old\r\n");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const std::string noFolder = dir / "missing/http.ini";
    const std::string opened = dir / "opened.ini";
    WriteFile(opened, "[Main]\r\nHint=opened\r\n");
    // The system's reason follows the text on a line of its own; the model keeps
    // the name it had, so that the next Save goes there.
    const struct {
        // before is the file opened first, or empty for a model that was never opened; FileName
        // must still equal it after the failure.
        std::string path, reason, before;
    } cases[] = {
        {readOnly, "Permission denied", ""},
        {noFolder, "No such file or directory", ""},
        {noFolder, "No such file or directory", opened},
    };
    for (const auto& c : cases) {
        THTTPIni ini;
        if (!c.before.empty()) ini.LoadFromFile(c.before);
        // The blanks are trimmed even when the save fails, so the trimming happens before the
        // write is tried.
        ini.CronLines = "  job  ";
        try {
            ini.SaveToFile(c.path);
            ADD_FAILURE() << "saved " << c.path;
        } catch (const plat::EFilerError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + c.path + "\r\n" + c.reason);
        }
        EXPECT_EQ(ini.FileName, c.before);
        EXPECT_EQ(ini.CronLines, "job");
        if (!c.before.empty()) {
            ini.MainHint = "saved";
            ini.Save();
            // rfind at position 0 is a starts-with test: the later Save rewrote Hint in place in
            // the opened file.
            EXPECT_EQ(ReadFile(c.before).rfind("[Main]\r\nHint=saved\r\n", 0), 0u);
        }
    }
    EXPECT_EQ(ReadFile(readOnly), "[Main]\r\nHint=old\r\n");
    // The missing folder was not created, and no temporary file remains beside the others.
    EXPECT_EQ(Entries(dir), (std::set<std::string>{"opened.ini", "readonly.ini"}));
}

TEST(EditorModel, OpeningReplacesListsAndAFailedOpenChangesNothing) {
    TempDir dir;
    const std::string a = dir / "a.ini", b = dir / "b.ini";
    WriteFile(a,
              "[Main]\r\nShowIcon=1\r\nHint=from a\r\n[ASPClassic]\r\nVirtualPaths=/a/=x|/b/=y\r\n"
              "[CGI0]\r\nPath=a-cgi\r\n[ISAPI0]\r\nPath=a-isapi\r\n[ShellExec0]\r\nPath=a-exec\r\n"
              "[Directory0]\r\nPath=a-dir\r\n");
    WriteFile(b, "[ASPClassic]\r\nVirtualPaths=/c/=z\r\n[Directory0]\r\nPath=b-dir\r\n");

    THTTPIni ini;
    ini.LoadFromFile(a);
    // Loading b replaces every list and the virtual paths instead of adding to what came from a.
    ini.LoadFromFile(b);
    EXPECT_EQ(ini.FileName, b);
    EXPECT_EQ(ini.CGIList.Count() + ini.ISAPIList.Count() + ini.ShellExecList.Count(), 0);
    ASSERT_EQ(ini.DirectoryList.Count(), 1);
    EXPECT_EQ(ini.DirectoryList.Items(0).Path, "b-dir");
    // The VirtualPaths value is split on '|' into one entry for each mapping.
    EXPECT_EQ(ini.ASPClassicVirtualPaths, std::vector<std::string>{"/c/=z"});

    ini.LoadFromFile(a);
    try {
        // The model loads a again first, so a failed open must leave a's name, values and lists as
        // they were.
        ini.LoadFromFile(dir / "gone.ini");
        ADD_FAILURE() << "opened a missing file";
    } catch (const plat::EFilerError& e) {
        EXPECT_EQ(std::string(e.what()), "The http.ini file wasn't founded!");
    }
    EXPECT_EQ(ini.FileName, a);
    EXPECT_EQ(ini.MainHint, "from a");
    EXPECT_EQ(ini.CGIList.Count(), 1);

    // New after an open: initial values, no lists, no name.
    ini.SetDefaults();
    EXPECT_FALSE(ini.MainShowIcon);
    EXPECT_EQ(ini.MainHint, "");
    EXPECT_EQ(ini.FileName, "");
    EXPECT_EQ(ini.CGIList.Count() + ini.ISAPIList.Count() + ini.ShellExecList.Count() + ini.DirectoryList.Count(), 0);
    EXPECT_TRUE(ini.ASPClassicVirtualPaths.empty());
    EXPECT_EQ(ini.WebServerCGIDocuments, ".exe|.com|.bat|.pif|.dll");
}

TEST(EditorModel, AnUnreadableFileIsNotOpened) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    const std::string path = dir / "locked.ini";
    WriteFile(path, "[Main]\r\nHint=secret\r\n");
    // Mode 0 removes all read permission, which only a non-root user is held to.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    THTTPIni ini;
    EXPECT_THROW(ini.LoadFromFile(path), plat::EFilerError);
    EXPECT_EQ(ini.FileName, "");
    // The model keeps its initial project ID, the one that NewFileText shows.
    EXPECT_EQ(ini.MainProjectID, "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2");
}

TEST(EditorModel, CredentialsAreScrambledInTheFileAndReadBackPlain) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    THTTPIni ini;
    ini.MySQLUsername = "root";
    // The explicit length of 12 keeps every byte, including a non-ASCII one and the '=', ';', '"'
    // and '|' that carry meaning in the file.
    ini.MySQLPassword = std::string("p\xE4ss w=rd;\"|", 12);
    ini.SaveToFile(path);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("root"), std::string::npos);
    // Neither plain value may appear anywhere in the file, which shows both are written scrambled.
    EXPECT_EQ(text.find("rd;"), std::string::npos);

    THTTPIni back;
    back.LoadFromFile(path);
    EXPECT_EQ(back.MySQLUsername, "root");
    EXPECT_EQ(back.MySQLPassword, ini.MySQLPassword);
    // The server reads the same values from the editor's file.
    zuvo::THTTPIni server;
    server.LoadFromFile(path);
    EXPECT_EQ(server.MySQLUsername, "root");
    EXPECT_EQ(server.MySQLPassword, ini.MySQLPassword);
}

TEST(EditorModel, TheServerReadsWhatTheEditorWrote) {
    TempDir dir;
    const std::string path = dir / "http.ini";
    THTTPIni ini;
    ini.WebServerPort = 8123;
    // An empty IP must reach the server as empty, not as a default address.
    ini.WebServerIP = "";
    ini.SMTPSendType = 2;
    ini.CronLines = "1 2 * * * GET /x\r\n3 4 * * * GET /y";
    ini.ASPClassicVirtualPaths = {"/v/=##ZUVOPATH##\\v", "/w/=w"};
    auto cgi = std::make_unique<editor::TCGI>();
    cgi->Path = "/usr/bin/php-cgi";
    cgi->Extensions = {".php", ".php5"};
    cgi->Params = "%s";
    ini.CGIList.Add(std::move(cgi));
    ini.SaveToFile(path);

    zuvo::THTTPIni server;
    server.LoadFromFile(path);
    EXPECT_EQ(server.WebServerPort, 8123);
    EXPECT_EQ(server.WebServerIP, "");
    EXPECT_EQ(server.SMTPSendType, 2);
    // The two jobs are written as Cron0 and Cron1; the server joins them with CR alone.
    EXPECT_EQ(server.CronLines, "1 2 * * * GET /x\r3 4 * * * GET /y");
    EXPECT_EQ(server.ASPClassicVirtualPaths, ini.ASPClassicVirtualPaths);
    std::string interp, params;
    // The extension is looked up in a different case from how it was written, and it still finds
    // the interpreter and its parameters.
    server.FindCGI(".PHP5", interp, params);
    EXPECT_EQ(interp, "/usr/bin/php-cgi");
    EXPECT_EQ(params, "%s");
    // The editor never writes the server-only stand-alone CGI list.
    EXPECT_TRUE(server.CGIBINExtensionList.empty());
}

TEST(EditorModel, GenerateIDGivesNewThirtyTwoCharacterIDs) {
    // GenerateID is static, and two calls in a row must differ.
    const std::string a = THTTPIni::GenerateID(), b = THTTPIni::GenerateID();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 32u) << id;
        for (size_t i = 0; i < id.size(); ++i) {
            // Dashes stand at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 8 uppercase
            // hexadecimal digits, 32 characters in all.
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-') << id;
            else
                EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')) << id;
        }
    }
    THTTPIni ini;
    const std::string before = ini.MainProjectID;
    (void)ini.GenerateID();
    // Calling it through an instance only returns a new ID and leaves MainProjectID unchanged.
    EXPECT_EQ(ini.MainProjectID, before);
}

TEST(EditorModel, JoinStrings) {
    EXPECT_EQ(editor::JoinStrings({}), "");
    EXPECT_EQ(editor::JoinStrings({"a"}), "a");
    // Items are joined with '|' and never trimmed, and an empty item still counts, giving "||".
    EXPECT_EQ(editor::JoinStrings({" a ", "", "b"}), " a ||b");
}
