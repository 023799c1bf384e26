/*
 * Holds the server's settings. SetDefaults fills every field with built-in values, and
 * LoadFromFile replaces them with what an ini file holds, each key falling back to its own default
 * when absent. Loading reads the plain keys first, then the numbered section families into lists
 * that were emptied beforehand. The CGI-BIN extension text is split into a list whenever it is
 * set, and IsCGIBinExtension searches that list; FindCGI and FindISAPI search the numbered lists
 * by file extension, and the first match wins. The cron lines are gathered from numbered keys of
 * one section into a single text.
 */
#include "server/config/uZuvoHTTPIni.h"

#include <filesystem>
#include <map>

#include "platform/Exceptions.h"
#include "platform/IniFile.h"
#include "platform/StrUtils.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uEncrypt.h"

namespace zuvo {

namespace {

// These bar-separated lists are the initial values that SetDefaults assigns; the .NET list is also
// the fallback when its key is absent at load.
constexpr std::string_view DefaultDocumentsList =
    "index.htm|index.html|default.htm|default.html|index.php|index.php3|default.php|default.php3";
constexpr std::string_view CGIBinExtensionsList = ".exe|.com|.bat|.pif|.dll";
constexpr std::string_view DotNetDefaultDocumentsList =
    "default.aspx|index.aspx|default.htm|default.html|index.htm|index.html";
// Only SetDefaults uses this value; a loaded file without [Browser] Url leaves BrowserUrl empty.
constexpr std::string_view InitialBrowserUrl = "http://127.0.0.1:8080";
// These three SMTP values serve both as SetDefaults values and as fallbacks for the matching keys
// in ReadKeys.
constexpr std::string_view DefaultMailSender = "zuvo@localhost";
constexpr std::string_view DefaultMailServer = "smtp.example.invalid";
constexpr std::string_view DefaultDNSHost = "127.0.0.1";

// `wanted` must already be in ExtensionKey form. The dot belongs to both sides, so " .PHP" in the
// file matches ".php", but "php" does not.
bool SameExtension(std::string_view listed, const std::string& wanted) {
    return plat::UpperCase(plat::Trim(listed)) == wanted;
}

// The argument as the look-ups compare it; empty matches nothing.
std::string ExtensionKey(std::string_view ext) { return plat::UpperCase(plat::Trim(ext)); }

// Items are scanned in list order, and each item's extensions in their own order; the first hit is
// returned. When two items list the same extension, the later one is never found for it. The
// pointer refers into `list` and is valid only until the list is cleared.
const TCGI* FindByExtension(const TItemList<TCGI>& list, std::string_view ext) {
    const std::string wanted = ExtensionKey(ext);
    if (wanted.empty()) return nullptr;
    for (int i = 0; i < list.Count(); ++i) {
        const TCGI& item = list.Items(i);
        for (const std::string& listed : item.Extensions)
            if (SameExtension(listed, wanted)) return &item;
    }
    return nullptr;
}

// The number n when `key` is spelt "Cron" followed by n in decimal, as the
// reader's loop names its keys; -1 otherwise.
long long CronKeyNumber(std::string_view key) {
    // The prefix is matched in any letter case, and at least one character must follow it. For
    // example, "cron12" gives 12, while "Cron" and "CronX" give -1.
    if (key.size() < 5 || !plat::SameText(key.substr(0, 4), "Cron")) return -1;
    std::string_view digits = key.substr(4);
    // A name with more than ten digits, or with a leading zero other than "0" alone, is refused.
    // So "Cron01" is never taken as key 1, and the sum below stays at most 9999999999.
    if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Keys Cron0 .. Cron<count> of [Cron], each trimmed and followed by CR, the whole
// trimmed; a missing key reads as an empty line. Only the keys that exist are
// visited, so a huge count costs nothing.
std::string ReadCronLines(const plat::IniFile& ini, int count) {
    // A negative count reads no lines; a count of 0 can still read Cron0.
    if (count < 0) return {};
    // The map orders the entries by number, whatever their order in the file. emplace keeps the
    // first value when two spellings, such as "Cron1" and "CRON1", give the same number.
    std::map<long long, std::string> present;
    for (const std::string& key : ini.ReadSection("Cron")) {
        const long long n = CronKeyNumber(key);
        if (n >= 0 && n <= count) present.emplace(n, ini.ReadString("Cron", key, ""));
    }
    std::string text;
    long long next = 0;
    for (const auto& [n, value] : present) {
        // Each number skipped since the last present key adds one empty line. With Cron0 = "a" and
        // Cron3 = "b", the text is "a\r\r\rb\r" before the final Trim.
        text.append(static_cast<size_t>(n - next), '\r');
        text += plat::Trim(value);
        text += '\r';
        next = n + 1;
    }
    return plat::Trim(text);
}

// Reads one CGI or ISAPI section. Extensions is a bar-separated list whose entries are trimmed and
// upper-cased only when compared.
void ReadCGIItem(const plat::IniFile& ini, const std::string& section, TCGI& item) {
    item.Path = ini.ReadString(section, "Path", "");
    item.Extensions = plat::SplitBarList(ini.ReadString(section, "Extensions", ""));
    item.Params = ini.ReadString(section, "Params", "");
}

}  // namespace

// The qualified call runs this class's own SetDefaults, so a new object starts at the built-in
// values.
THTTPIni::THTTPIni() { THTTPIni::SetDefaults(); }

// Empties every list that loading fills, so a second LoadFromFile does not append to the items of
// the first.
void THTTPIni::ClearLists() {
    CGIBINExtensionList.clear();
    ASPClassicVirtualPaths.clear();
    CGIList.Clear();
    ISAPIList.Clear();
    ShellExecList.Clear();
    DirectoryList.Clear();
}

// Resets every setting and also empties FileName and the lists, so it can undo an earlier load.
// Folder values keep their ##...## macros and backslashes as plain text; nothing here expands
// them.
void THTTPIni::SetDefaults() {
    ClearLists();
    FileName.clear();

    MainProjectID = "282D1B73-E9B0-46B2-94DA-4DDA744AE8C2";
    MainShowIcon = false;
    MainTrayIcon.clear();
    MainAboutBox.clear();
    MainShowHint = false;
    MainHint.clear();
    MainAllowMultipleInstance = true;
    MainShutDownOnEject = false;
    MainActiveX.clear();

    SplashScreenShow = false;
    SplashScreenTime = 0;
    SplashScreenFileName.clear();

    WebServerDefaultDocuments = DefaultDocumentsList;
    WebServerStart = true;
    WebServerPort = 8080;
    WebServerIP = "127.0.0.1";
    WebServerTimeout = 10000;
    WebServerDisconnect = false;
    WebServerLogLevel = 0;
    WebServerLogPath.clear();

    APIShutdownShutdownFile.clear();

    BrowserOpenUrl = true;
    BrowserUrl = InitialBrowserUrl;
    BrowserPath.clear();

    // The split list follows its text, so a model that is never loaded answers
    // IsCGIBinExtension by the initial list.
    CGIBINExtensions = CGIBinExtensionsList;
    CGIBINExtensionList = plat::SplitBarList(CGIBINExtensions);

    ShutdownTimeOut = 120000;
    ShutdownShutDownOnTimeOut = false;

    MySQLCopyDataToHardDisk = false;
    MySQLDaemonPath = "##ZUVOPATH##\\engine\\mysql\\bin\\mysqld.exe";
    MySQLBaseDir = "##ZUVOPATH##\\engine\\mysql";
    MySQLBinDir = "##ZUVOPATH##\\engine\\mysql\\bin";
    MySQLDataDir = "##ZUVOPATH##\\engine\\mysql\\data";
    MySQLDestinationDir = "##PROGRAMFILES##\\Zuvo\\mysql\\data";
    MySQLOverwrite = true;
    MySQLPort = 3306;
    MySQLShutDownOnExit = true;
    MySQLStart = false;
    MySQLCustomParams.clear();
    MySQLPassword = "tarn";
    MySQLUsername = MySQLPassword;

    FirebirdBaseDir = "##ZUVOPATH##\\engine\\firebird";
    FirebirdDaemonPath = "##ZUVOPATH##\\engine\\firebird\\bin\\fbserver.exe";
    FirebirdDataDir = "##ZUVOPATH##\\engine\\firebird\\data";
    FirebirdDestinationDir = "##TEMP##\\Zuvo\\firebird";
    FirebirdOverwrite = true;
    FirebirdShutDownOnExit = true;
    FirebirdStart = false;
    FirebirdUseEmbedded = false;

    SQLiteDestinationDir = "##PROGRAMFILES##\\Zuvo\\sqlite";
    SQLiteDataDir = "##ZUVOPATH##\\engine\\sqlite";
    SQLiteOverwrite = true;
    SQLiteCopyDataToHardDisk = false;

    MsAccessDestinationDir = "##PROGRAMFILES##\\Zuvo\\msaccess";
    MsAccessDataDir = "##ZUVOPATH##\\engine\\msaccess";
    MsAccessOverwrite = true;
    MsAccessCopyDataToHardDisk = false;

    PostgreSQLDaemonPath = "##ZUVOPATH##\\engine\\postgresql\\bin\\postmaster.exe";
    PostgreSQLDataDir = "##ZUVOPATH##\\engine\\postgresql\\data";
    PostgreSQLDestinationDir = "##PROGRAMFILES##\\Zuvo\\postgresql\\data";
    PostgreSQLPort = 5432;
    PostgreSQLShutDownOnExit = true;
    PostgreSQLOverwrite = true;
    PostgreSQLStart = false;
    PostgreSQLCustomParams.clear();

    SMTPStart = false;
    SMTPIP = "127.0.0.1";
    SMTPPort = 25;
    SMTPTimeout = 30000;
    SMTPDefaultSender = DefaultMailSender;
    SMTPServerType = 0;
    SMTPSendType = 0;
    SMTPSendOnShutdown = true;
    SMTPOnTimeoutServerTimeout = 300000;
    SMTPStorageDir = "##TEMP##";
    SMTPOnCountServerCount = 10;
    SMTPServerViaSMTPHost = DefaultMailServer;
    SMTPServerViaSMTPPort = 25;
    SMTPServerRelayDNSHost = DefaultDNSHost;
    SMTPServerRelayDNSPort = 53;
    SMTPServerRelayDNSTimeout = 6000;

    CronCount = 1;
    CronEnableCron = false;
    // The single default job (CronCount 1) is built after BrowserUrl so that it uses that URL. At
    // minute 0 of hour 0, every day, it fetches /midnight.php from it.
    CronLines = "0 0 * * * GET " + BrowserUrl + "/midnight.php";

    dotNetWebServerPort = 8081;
    dotNetWebServerStart = false;
    dotNetWebServerInstallURL = "##ZUVOPATH##/dotNet.htm";
    dotNetWebServerDefaultDocuments = DotNetDefaultDocumentsList;

    ASPClassicStart = false;
    ASPClassicPort = 8082;
    ASPClassicDefaultDocument = "index.asp";
    ASPClassicLogLevel = 0;
    ASPClassicLogPath.clear();
}

// FileName is set before the existence check, so it names the file even when the load raises. A
// missing file raises before any setting or list changes.
void THTTPIni::LoadFromFile(const std::string& fileName) {
    FileName = fileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(plat::ToNativePath(fileName), ec))
        throw plat::EFilerError("The http.ini file wasn't founded!");

    // The ini is opened only once the file is known to exist. ClearLists comes before the reads so
    // that the numbered sections fill empty lists.
    const plat::IniFile ini(fileName);
    ClearLists();
    ReadKeys(ini);
    ReadExtraKeys(ini);
    ReadNumberedSections(ini);
}

// Every setting read here is overwritten. An absent key takes the fallback written on its line,
// not the SetDefaults value, so nothing from SetDefaults or an earlier load survives for these
// fields.
void THTTPIni::ReadKeys(const plat::IniFile& ini) {
    auto S = [&](std::string_view section, std::string_view key, std::string_view fallback) {
        return ini.ReadString(section, key, fallback);
    };
    auto I = [&](std::string_view section, std::string_view key, int fallback) {
        return ini.ReadInteger(section, key, fallback);
    };
    auto B = [&](std::string_view section, std::string_view key, bool fallback) {
        return ini.ReadBool(section, key, fallback);
    };

    MainProjectID = S("Main", "ProjectID", "AB9FC6AA-4AE4-4018-BBF8-576E44D37381");
    MainShowIcon = B("Main", "ShowIcon", false);
    MainTrayIcon = S("Main", "TrayIcon", "");
    MainAboutBox = S("Main", "AboutBox", "");
    MainShowHint = B("Main", "ShowHint", false);
    MainHint = S("Main", "Hint", "");
    MainAllowMultipleInstance = B("Main", "AllowMultipleInstance", false);
    MainShutDownOnEject = B("Main", "ShutDownOnEject", false);
    MainActiveX = S("Main", "ActiveX", "");

    SplashScreenShow = B("SplashScreen", "Show", false);
    SplashScreenTime = I("SplashScreen", "Time", 0);
    SplashScreenFileName = S("SplashScreen", "FileName", "");

    // An absent key gives an empty text for this setting and for WebServerIP and BrowserUrl; their
    // SetDefaults values are not used as fallbacks.
    WebServerDefaultDocuments = S("WebServer", "DefaultDocuments", "");
    WebServerStart = B("WebServer", "Start", true);
    WebServerPort = I("WebServer", "Port", 8080);
    WebServerIP = S("WebServer", "IP", "");
    WebServerTimeout = I("WebServer", "Timeout", 10000);
    WebServerDisconnect = B("WebServer", "Disconnect", false);
    WebServerLogLevel = I("WebServer", "LogLevel", 0);
    WebServerLogPath = S("WebServer", "LogPath", "");

    APIShutdownShutdownFile = S("API", "Shutdown.ShutdownFile", "");

    BrowserOpenUrl = B("Browser", "OpenUrl", false);
    BrowserUrl = S("Browser", "Url", "");
    BrowserPath = S("Browser", "Path", "");

    CGIBINExtensions = S("CGI-BIN", "Extensions", "");
    // The list is rebuilt from the loaded text, so the two stay in step. An absent key leaves no
    // CGI-BIN extensions, and IsCGIBinExtension then answers false for everything.
    CGIBINExtensionList = plat::SplitBarList(CGIBINExtensions);

    ShutdownTimeOut = I("Shutdown", "TimeOut", 120000);
    ShutdownShutDownOnTimeOut = B("Shutdown", "ShutDownOnTimeOut", false);

    MySQLCopyDataToHardDisk = B("MySQL", "CopyDataToHardDisk", false);
    MySQLDaemonPath = S("MySQL", "DaemonPath", "");
    MySQLBaseDir = S("MySQL", "BaseDir", "");
    MySQLBinDir = S("MySQL", "BinDir", "");
    MySQLDataDir = S("MySQL", "DataDir", "");
    MySQLDestinationDir = S("MySQL", "DestinationDir", "");
    MySQLOverwrite = B("MySQL", "Overwrite", false);
    MySQLPort = I("MySQL", "Port", 0);
    MySQLShutDownOnExit = B("MySQL", "ShutDownOnExit", false);
    MySQLStart = B("MySQL", "Start", false);
    MySQLCustomParams = S("MySQL", "CustomParams", "");
    // Both values are stored scrambled in the file and are decrypted on load with
    // ScramblerStartKey.
    MySQLUsername = DecryptText(S("MySQL", "Username", ""), ScramblerStartKey);
    MySQLPassword = DecryptText(S("MySQL", "Password", ""), ScramblerStartKey);

    FirebirdBaseDir = S("Firebird", "BaseDir", "");
    FirebirdDaemonPath = S("Firebird", "DaemonPath", "");
    FirebirdDataDir = S("Firebird", "DataDir", "");
    FirebirdDestinationDir = S("Firebird", "DestinationDir", "");
    FirebirdOverwrite = B("Firebird", "Overwrite", false);
    FirebirdShutDownOnExit = B("Firebird", "ShutDownOnExit", false);
    FirebirdStart = B("Firebird", "Start", false);
    FirebirdUseEmbedded = B("Firebird", "UseEmbedded", false);

    SQLiteDestinationDir = S("SQLite", "DestinationDir", "");
    SQLiteDataDir = S("SQLite", "DataDir", "");
    SQLiteOverwrite = B("SQLite", "Overwrite", false);
    SQLiteCopyDataToHardDisk = B("SQLite", "CopyDataToHardDisk", false);

    MsAccessDestinationDir = S("MsAccess", "DestinationDir", "");
    MsAccessDataDir = S("MsAccess", "DataDir", "");
    MsAccessOverwrite = B("MsAccess", "Overwrite", false);
    MsAccessCopyDataToHardDisk = B("MsAccess", "CopyDataToHardDisk", false);

    PostgreSQLDaemonPath = S("PostgreSQL", "DaemonPath", "");
    PostgreSQLDataDir = S("PostgreSQL", "DataDir", "");
    PostgreSQLDestinationDir = S("PostgreSQL", "DestinationDir", "");
    PostgreSQLPort = I("PostgreSQL", "Port", 0);
    PostgreSQLShutDownOnExit = B("PostgreSQL", "ShutDownOnExit", false);
    PostgreSQLOverwrite = B("PostgreSQL", "Overwrite", false);
    PostgreSQLStart = B("PostgreSQL", "Start", false);
    PostgreSQLCustomParams = S("PostgreSQL", "CustomParams", "");

    SMTPStart = B("SMTP", "Start", false);
    SMTPIP = S("SMTP", "IP", "127.0.0.1");
    SMTPPort = I("SMTP", "Port", 25);
    SMTPTimeout = I("SMTP", "Timeout", 300000);
    SMTPDefaultSender = S("SMTP", "DefaultSender", DefaultMailSender);
    // Only the low eight bits survive the cast. So a SendType of 257 reads as 1 and -1 reads as
    // 255, which is a send type above 2.
    SMTPServerType = static_cast<std::uint8_t>(I("SMTP", "ServerType", 0));
    SMTPSendType = static_cast<std::uint8_t>(I("SMTP", "SendType", 0));
    SMTPSendOnShutdown = B("SMTP", "SendOnShutdown", true);
    SMTPOnTimeoutServerTimeout = I("SMTP", "OnTimeoutServer.Timeout", 300000);
    SMTPStorageDir = S("SMTP", "StorageDir", "##TEMP##");
    SMTPOnCountServerCount = I("SMTP", "OnCountServer.Count", 10);
    SMTPServerViaSMTPHost = S("SMTP", "ServerViaSMTP.Host", DefaultMailServer);
    SMTPServerViaSMTPPort = I("SMTP", "ServerViaSMTP.Port", 25);
    SMTPServerRelayDNSHost = S("SMTP", "ServerRelay.DNSHost", DefaultDNSHost);
    SMTPServerRelayDNSPort = I("SMTP", "ServerRelay.DNSPort", 53);
    SMTPServerRelayDNSTimeout = I("SMTP", "ServerRelay.DNSTimeout", 6000);

    // Count is the highest key number read, not the number of lines. With Count 2, only Cron0,
    // Cron1 and Cron2 are read, and any Cron3 is ignored.
    CronCount = I("Cron", "Count", 0);
    CronEnableCron = B("Cron", "EnableCron", false);
    CronLines = ReadCronLines(ini, CronCount);

    dotNetWebServerPort = I("dotNetWebServer", "Port", 8081);
    dotNetWebServerStart = B("dotNetWebServer", "Start", false);
    dotNetWebServerInstallURL = S("dotNetWebServer", "InstallURL", "##ZUVOPATH##/dotNet.htm");
    dotNetWebServerDefaultDocuments = S("dotNetWebServer", "DefaultDocuments", DotNetDefaultDocumentsList);

    ASPClassicStart = B("ASPClassic", "Start", false);
    ASPClassicPort = I("ASPClassic", "Port", 8082);
    ASPClassicDefaultDocument = S("ASPClassic", "DefaultDocument", "index.asp");
    // VirtualPaths is split on bars into its list, which ClearLists emptied beforehand.
    ASPClassicVirtualPaths = plat::SplitBarList(S("ASPClassic", "VirtualPaths", ""));
    ASPClassicLogLevel = I("ASPClassic", "LogLevel", 0);
    ASPClassicLogPath = S("ASPClassic", "LogPath", "");
}

// Reads no keys. LoadFromFile calls it after the plain keys and before the numbered sections.
void THTTPIni::ReadExtraKeys(const plat::IniFile&) {}

void THTTPIni::ReadNumberedSections(const plat::IniFile& ini) {
    // Each family ends at the first number whose section holds no key.
    auto sections = [&](std::string_view prefix, auto&& readOne) {
        // Section names carry the number in decimal with no padding. With CGI0, CGI1 and CGI3 in
        // the file, two CGI items load and CGI3 is never read.
        for (int i = 0;; ++i) {
            const std::string section = std::string(prefix) + std::to_string(i);
            if (!ini.SectionExists(section)) break;
            readOne(section);
        }
    };
    sections("CGI", [&](const std::string& section) {
        // Items are appended in section-number order, which is also the order FindCGI and
        // FindISAPI search them.
        auto item = std::make_unique<TCGI>();
        ReadCGIItem(ini, section, *item);
        CGIList.Add(std::move(item));
    });
    sections("ISAPI", [&](const std::string& section) {
        auto item = std::make_unique<TCGI>();
        ReadCGIItem(ini, section, *item);
        ISAPIList.Add(std::move(item));
    });
    sections("ShellExec", [&](const std::string& section) {
        auto item = std::make_unique<TShellExec>();
        item->Path = ini.ReadString(section, "Path", "");
        item->Params = ini.ReadString(section, "Params", "");
        item->DefaultDir = ini.ReadString(section, "DefaultDir", "");
        item->ShowModal = ini.ReadString(section, "ShowModal", "");
        // Wait is read as an integer and ExecAndWait as a boolean, while ShowModal stays a text as
        // written.
        item->Wait = ini.ReadInteger(section, "Wait", 0);
        item->ExecAndWait = ini.ReadBool(section, "ExecAndWait", false);
        ShellExecList.Add(std::move(item));
    });
    sections("Directory", [&](const std::string& section) {
        auto item = std::make_unique<THTTPDirectory>();
        item->Path = ini.ReadString(section, "Path", "");
        item->ClearOnStartUp = ini.ReadBool(section, "ClearOnStartUp", false);
        item->ClearOnShutDown = ini.ReadBool(section, "ClearOnShutDown", false);
        DirectoryList.Add(std::move(item));
    });
}

void THTTPIni::FindCGI(std::string_view ext, std::string& path, std::string& params) const {
    // Both outputs are cleared first, so a miss, or an empty or blank extension, returns two empty
    // texts. Only the path gets its macros expanded; Params comes back as written.
    path.clear();
    params.clear();
    if (const TCGI* item = FindByExtension(CGIList, ext)) {
        path = ExpandPathMacros(item->Path);
        params = item->Params;
    }
}

std::string THTTPIni::FindISAPI(std::string_view ext) const {
    // An empty result means that no ISAPI item lists the extension.
    const TCGI* item = FindByExtension(ISAPIList, ext);
    return item ? ExpandPathMacros(item->Path) : std::string();
}

bool THTTPIni::IsCGIBinExtension(std::string_view ext) const {
    // Searches the split CGI-BIN list rather than its text, with the same trimming and letter-case
    // rules as the CGI look-ups; a blank extension never counts.
    const std::string wanted = ExtensionKey(ext);
    if (wanted.empty()) return false;
    for (const std::string& listed : CGIBINExtensionList)
        if (SameExtension(listed, wanted)) return true;
    return false;
}

void THTTPIni::SetAppPath(std::string_view folder) {
    AppPath.assign(folder);
    // Ensures exactly one trailing separator. "/srv/app" becomes "/srv/app/", "/srv/" and
    // "C:\app\" stay as given, and an empty folder becomes "/".
    if (AppPath.empty() || (AppPath.back() != '/' && AppPath.back() != '\\')) AppPath += '/';
}

}  // namespace zuvo
