#pragma once
// The settings-file model: one public field per key of http.ini, the four
// lists of numbered items and two split "|" lists. A model is constructed with
// its initial values (what a new settings file holds), filled once by
// LoadFromFile, which reads every key with its own fallback value, and from
// then on only read; the look-ups by extension are safe from many threads at
// once. The server never writes the file.
//
// Field names: section name + key name with every character that is neither a
// letter nor a digit dropped ([API] Shutdown.ShutdownFile -> APIShutdownShutdownFile).
// Values are stored exactly as written: path macros stay unexpanded (their
// users call ExpandPath/ExpandPathMacros), "\" separators stay "\". The MySQL
// user name and password are scrambled in the file and held plain here.
//
// A derived model (the settings editor's) adds keys of its own: it overrides
// SetDefaults (calling this one) and ReadExtraKeys. A virtual call from this
// constructor does not reach the derived class, so the derived constructor
// gives its own fields their initial values itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/uZuvoLists.h"

namespace plat {
class IniFile;
}

namespace zuvo {

class THTTPIni {
public:
    // Creates the lists and gives every field its initial value (SetDefaults).
    THTTPIni();
    virtual ~THTTPIni() = default;
    THTTPIni(const THTTPIni&) = delete;
    THTTPIni& operator=(const THTTPIni&) = delete;

    // Every key field to its initial value; empties the lists and FileName.
    // AppPath is left as it is.
    virtual void SetDefaults();

    // Reads the file into the model. FileName takes the path first; a missing
    // file raises plat::EFilerError "The http.ini file wasn't founded!" and
    // leaves every other field as it was. Keys missing from the file, and
    // numbers that do not parse, give their fallback values.
    void LoadFromFile(const std::string& fileName);

    // Interpreter (macros expanded, trailing separator kept) and parameter
    // format (as stored) of the first CGI item listing `ext` (".php"); both
    // empty when none does. Raises what the macro expansion raises.
    void FindCGI(std::string_view ext, std::string& path, std::string& params) const;
    // Extension library (macros expanded) of the first ISAPI item listing `ext`; empty when none.
    std::string FindISAPI(std::string_view ext) const;
    // Whether [CGI-BIN] Extensions lists `ext`.
    bool IsCGIBinExtension(std::string_view ext) const;
    // (Extensions match trimmed and without regard to case; an empty one matches nothing.)

    // Stores the program folder with a trailing separator.
    void SetAppPath(std::string_view folder);

    std::string FileName;  // path last given to LoadFromFile; empty after SetDefaults
    std::string AppPath;   // program folder with a trailing separator

    // [Main]
    std::string MainProjectID;
    bool MainShowIcon = false;
    std::string MainTrayIcon;
    std::string MainAboutBox;
    bool MainShowHint = false;
    std::string MainHint;
    bool MainAllowMultipleInstance = false;
    bool MainShutDownOnEject = false;
    std::string MainActiveX;  // "|" list of COM libraries
    // [SplashScreen]
    bool SplashScreenShow = false;
    int SplashScreenTime = 0;
    std::string SplashScreenFileName;
    // [WebServer]
    std::string WebServerDefaultDocuments;  // "|" list
    bool WebServerStart = false;
    int WebServerPort = 0;
    std::string WebServerIP;
    int WebServerTimeout = 0;
    bool WebServerDisconnect = false;
    int WebServerLogLevel = 0;
    std::string WebServerLogPath;
    // [API]
    std::string APIShutdownShutdownFile;
    // [Browser]
    bool BrowserOpenUrl = false;
    std::string BrowserUrl;
    std::string BrowserPath;
    // [CGI-BIN] (read by the server only)
    std::string CGIBINExtensions;
    // [Shutdown]
    int ShutdownTimeOut = 0;
    bool ShutdownShutDownOnTimeOut = false;
    // [MySQL]
    bool MySQLCopyDataToHardDisk = false;
    std::string MySQLDaemonPath;
    std::string MySQLBaseDir;
    std::string MySQLBinDir;
    std::string MySQLDataDir;
    std::string MySQLDestinationDir;
    bool MySQLOverwrite = false;
    int MySQLPort = 0;
    bool MySQLShutDownOnExit = false;
    bool MySQLStart = false;
    std::string MySQLCustomParams;
    std::string MySQLUsername;  // plain
    std::string MySQLPassword;  // plain
    // [Firebird]
    std::string FirebirdBaseDir;
    std::string FirebirdDaemonPath;
    std::string FirebirdDataDir;
    std::string FirebirdDestinationDir;
    bool FirebirdOverwrite = false;
    bool FirebirdShutDownOnExit = false;
    bool FirebirdStart = false;
    bool FirebirdUseEmbedded = false;
    // [SQLite]
    std::string SQLiteDestinationDir;
    std::string SQLiteDataDir;
    bool SQLiteOverwrite = false;
    bool SQLiteCopyDataToHardDisk = false;
    // [MsAccess]
    std::string MsAccessDestinationDir;
    std::string MsAccessDataDir;
    bool MsAccessOverwrite = false;
    bool MsAccessCopyDataToHardDisk = false;
    // [PostgreSQL]
    std::string PostgreSQLDaemonPath;
    std::string PostgreSQLDataDir;
    std::string PostgreSQLDestinationDir;
    int PostgreSQLPort = 0;
    bool PostgreSQLShutDownOnExit = false;
    bool PostgreSQLOverwrite = false;
    bool PostgreSQLStart = false;
    std::string PostgreSQLCustomParams;
    // [SMTP]
    bool SMTPStart = false;
    std::string SMTPIP;
    int SMTPPort = 0;
    int SMTPTimeout = 0;
    std::string SMTPDefaultSender;
    std::uint8_t SMTPServerType = 0;  // low 8 bits of the number read
    std::uint8_t SMTPSendType = 0;    // low 8 bits of the number read
    bool SMTPSendOnShutdown = false;
    int SMTPOnTimeoutServerTimeout = 0;
    std::string SMTPStorageDir;
    int SMTPOnCountServerCount = 0;
    std::string SMTPServerViaSMTPHost;
    int SMTPServerViaSMTPPort = 0;
    std::string SMTPServerRelayDNSHost;
    int SMTPServerRelayDNSPort = 0;
    int SMTPServerRelayDNSTimeout = 0;
    // [Cron]
    int CronCount = 0;
    bool CronEnableCron = false;
    // Job lines: keys Cron0 .. Cron<CronCount> (a missing one counts as an empty
    // line), each trimmed and followed by CR, then the whole text trimmed.
    std::string CronLines;
    // [dotNetWebServer]
    int dotNetWebServerPort = 0;
    bool dotNetWebServerStart = false;
    std::string dotNetWebServerInstallURL;
    std::string dotNetWebServerDefaultDocuments;  // "|" list
    // [ASPClassic]
    bool ASPClassicStart = false;
    int ASPClassicPort = 0;
    std::string ASPClassicDefaultDocument;
    int ASPClassicLogLevel = 0;
    std::string ASPClassicLogPath;

    std::vector<std::string> CGIBINExtensionList;     // [CGI-BIN] Extensions, split
    std::vector<std::string> ASPClassicVirtualPaths;  // [ASPClassic] VirtualPaths, split; name=path items

    TCGIList CGIList;                 // sections CGI0, CGI1 ...
    TISAPIList ISAPIList;             // sections ISAPI0, ISAPI1 ...
    TShellExecList ShellExecList;     // sections ShellExec0, ShellExec1 ...
    TDirerctoriesList DirectoryList;  // sections Directory0, Directory1 ...

protected:
    // Called by LoadFromFile after the keys of [Main] to [ASPClassic] and the
    // job lines are read, before the numbered sections. Reads nothing here.
    virtual void ReadExtraKeys(const plat::IniFile& ini);

private:
    void ReadKeys(const plat::IniFile& ini);
    void ReadNumberedSections(const plat::IniFile& ini);
    void ClearLists();
};

}  // namespace zuvo
