/*
 * Keeps the editor's view of http.ini. A load goes through the base reader, then TakeNumberedItems
 * moves the numbered items into the editor's own lists, each tagged with its section number. A
 * save runs Written, which starts from a copy of source_ (the text as opened or last saved) and
 * uses SettingsWriter to write every key, arrange the numbered sections and drop leftover Cron
 * jobs. SaveToFile then follows symbolic links and replaces the file. Only after that succeeds
 * does it take the new name, keep the written text as source_ and renumber the items. GenerateID
 * stands apart and touches no model state.
 */
#include "editor/uZuvoHTTPIni.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "editor/uEncrypt.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/IniFile.h"
#include "platform/StrUtils.h"

namespace editor {

namespace {

// Initial [WebServer] CGIDocuments for a new model; a file that lacks the key reads as empty
// instead, as ReadExtraKeys shows.
constexpr std::string_view InitialCGIDocuments = ".exe|.com|.bat|.pif|.dll";

// Section [Warnings]: key names in the order they are read and written.
struct WarningKey {
    const char* key;
    // A member pointer, so one table drives the defaults, the reading and the writing of
    // [Warnings] alike.
    bool THTTPIni::*field;
};
// A new flag needs a field in the header and a row here; Written writes the keys in the order of
// these rows.
constexpr WarningKey WarningKeys[] = {
    {"Main", &THTTPIni::WarningsMain},
    {"ActiveXService", &THTTPIni::WarningsActiveXService},
    {"ASPNETServerService", &THTTPIni::WarningsASPNETServerService},
    {"ASPServerService", &THTTPIni::WarningsASPServerService},
    {"CrontabService", &THTTPIni::WarningsCrontabService},
    {"DirectoriesService", &THTTPIni::WarningsDirectoriesService},
    {"ExternalSoftwaresService", &THTTPIni::WarningsExternalSoftwaresService},
    {"FirebirdService", &THTTPIni::WarningsFirebirdService},
    {"LockCDService", &THTTPIni::WarningsLockCDService},
    {"MsAccessService", &THTTPIni::WarningsMsAccessService},
    {"MySQLService", &THTTPIni::WarningsMySQLService},
    {"PostgreSQLService", &THTTPIni::WarningsPostgreSQLService},
    {"SMTPServerService", &THTTPIni::WarningsSMTPServerService},
    {"SQLiteService", &THTTPIni::WarningsSQLiteService},
    {"WebServerService", &THTTPIni::WarningsWebServerService},
};

// Writes the keys into the text of the file as it was opened (an empty text
// for a new file), refusing any value that would not come back as written: a
// CR or LF would end the line, a NUL would cut the value.
class SettingsWriter {
public:
    // The base is taken by value, so Written works on a copy of source_, and a throw part way
    // through leaves source_ untouched.
    explicit SettingsWriter(plat::IniFile base) : ini_(std::move(base)) {}

    void Text(std::string_view section, std::string_view key, std::string_view value) {
        // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view
        // would stop before it.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            throw plat::EFilerError(plat::Format("The value of %s in section [%s] holds a line break or a NUL "
                                                 "character and cannot be saved",
                                                 {std::string(key), std::string(section)}));
        ini_.WriteString(section, key, value);
    }
    void Bool(std::string_view section, std::string_view key, bool value) { ini_.WriteBool(section, key, value); }
    void Int(std::string_view section, std::string_view key, int value) { ini_.WriteInteger(section, key, value); }

    // Numbered sections in the order of the editor's list, each carrying what
    // its section held before; sections of deleted items go.
    template <class List>
    void Sections(std::string_view prefix, const List& list) {
        // Called before the items' keys are written, so the keys for item i land in the section
        // that now carries that item's old contents.
        ini_.ArrangeNumberedSections(prefix, list.Origins());
    }

    // Job keys of [Cron] from number `count` on: the server reads Cron0 to
    // Cron<Count>, so a job line the user removed must not stay behind.
    void DropJobsFrom(int count) {
        // Walks every key of [Cron], including the Cron0 to Cron<count-1> just written, which the
        // number test keeps. With count 2, Cron2 and Cron7 are deleted, while Cron1, Count, Cron02
        // and CronX stay.
        for (const std::string& key : ini_.ReadSection("Cron")) {
            if (key.size() < 5 || !plat::SameText(key.substr(0, 4), "Cron")) continue;
            const std::string digits = key.substr(4);
            // At most nine digits keeps std::stoi inside int range; signs and spaces already fail
            // the digit test.
            if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
            if (std::to_string(std::stoi(digits)) != digits) continue;  // not a name the server reads
            if (std::stoi(digits) >= count) ini_.DeleteKey("Cron", key);
        }
    }

    plat::IniFile& Result() { return ini_; }

private:
    plat::IniFile ini_;
};

// The file that `path` names once its links are followed, so that a save
// through a link rewrites the linked file and leaves the link in place. A link
// whose file does not exist yet gives that file's path. No value when the
// links go round in a circle or a link cannot be read.
std::optional<std::string> LinkedFile(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p = path;
    // After 40 links the loop gives up and reports ELOOP, which also ends a circle of links.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // symlink_status does not follow the last link, and a path that does not exist is not a
        // link, so it comes back as it is.
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            // errno carries the reason so that SaveToFile's SysErrorMessage(errno) can report it.
            errno = ec.value();
            return std::nullopt;
        }
        // A relative link is relative to the folder that holds the link.
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    errno = ELOOP;
    return std::nullopt;
}

}  // namespace

// For example, {"a", "", "b"} gives "a||b", and a single item comes back unchanged.
std::string JoinStrings(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '|';
        out += items[i];
    }
    return out;
}

// The base constructor has already run; this adds the editor-only values and the empty editor
// lists.
THTTPIni::THTTPIni() { SetEditorDefaults(); }

void THTTPIni::SetDefaults() {
    // Base fields are reset first, then the editor's own, so a reset also empties source_.
    zuvo::THTTPIni::SetDefaults();
    SetEditorDefaults();
}

void THTTPIni::SetEditorDefaults() {
    // An empty source_ makes the next save write a fresh file in the editor's order.
    source_ = plat::IniFile();
    CGIList.Clear();
    ISAPIList.Clear();
    ShellExecList.Clear();
    DirectoryList.Clear();
    MainLockCD = false;
    WebServerSSI = true;
    WebServerCGIDocuments = InitialCGIDocuments;
    // Every [Warnings] flag is on until a file says otherwise.
    for (const WarningKey& w : WarningKeys) this->*(w.field) = true;
}

void THTTPIni::ReadExtraKeys(const plat::IniFile& ini) {
    MainLockCD = ini.ReadBool("Main", "LockCD", false);
    WebServerSSI = ini.ReadBool("WebServer", "SSI", true);
    // The fallback here is "", not InitialCGIDocuments, so a file without the key leaves an empty
    // list.
    WebServerCGIDocuments = ini.ReadString("WebServer", "CGIDocuments", "");
    for (const WarningKey& w : WarningKeys) this->*(w.field) = ini.ReadBool("Warnings", w.key, true);
    // Kept so that a save rewrites this text instead of composing a new one.
    source_ = ini;
}

void THTTPIni::LoadFromFile(const std::string& fileName) {
    // Checked before the base reader runs, which would take the name first and,
    // for a file it cannot read, fill the model with fallback values that a
    // later save would write over the real file.
    const std::string native = plat::ToNativePath(fileName);
    std::error_code ec;
    // The error-code form never throws; a directory, a missing path or a failed status check all
    // give this message.
    if (!std::filesystem::is_regular_file(native, ec)) throw plat::EFilerError("The http.ini file wasn't founded!");
    {
        // Opened only to learn whether reading works, and closed at the end of the block, before
        // the base reader runs.
        std::ifstream probe(native, std::ios::binary);
        if (!probe) {
            // errno is copied at once, before building the message can change it.
            const int err = errno;
            throw plat::EFilerError(
                plat::Format("Cannot open file \"%s\". %s", {fileName, plat::SysErrorMessage(err)}));
        }
    }
    const std::string previous = FileName;
    // Any exception from the base reader restores FileName and passes on, so the next Save cannot
    // target a file whose contents never reached the model.
    try {
        zuvo::THTTPIni::LoadFromFile(fileName);
    } catch (...) {
        FileName = previous;
        throw;
    }
    // Runs only after a successful read; until then the editor's lists keep what they held.
    TakeNumberedItems();
}

// Moves the items that the base reader put into the server model's lists into
// the editor's own, ISAPI items without their Params.
void THTTPIni::TakeNumberedItems() {
    // Cleared first so the lists end up with exactly the file's items; each item's origin is its
    // index in the base list.
    CGIList.Clear();
    ISAPIList.Clear();
    ShellExecList.Clear();
    DirectoryList.Clear();
    // The editor's lists hide the base class's members of the same names, and this reference
    // reaches the server model's lists.
    zuvo::THTTPIni& base = *this;
    for (int i = 0; i < base.CGIList.Count(); ++i) {
        zuvo::TCGI& from = base.CGIList.Items(i);
        auto item = std::make_unique<TCGI>();
        item->Path = std::move(from.Path);
        item->Extensions = std::move(from.Extensions);
        item->Params = std::move(from.Params);
        CGIList.Add(std::move(item), i);
    }
    // ISAPI items take Path and Extensions only; a Params key in the file survives through
    // source_.
    for (int i = 0; i < base.ISAPIList.Count(); ++i) {
        zuvo::TCGI& from = base.ISAPIList.Items(i);
        auto item = std::make_unique<TISAPI>();
        item->Path = std::move(from.Path);
        item->Extensions = std::move(from.Extensions);
        ISAPIList.Add(std::move(item), i);
    }
    for (int i = 0; i < base.ShellExecList.Count(); ++i)
        ShellExecList.Add(std::make_unique<TShellExec>(std::move(base.ShellExecList.Items(i))), i);
    for (int i = 0; i < base.DirectoryList.Count(); ++i)
        DirectoryList.Add(std::make_unique<THTTPDirectory>(std::move(base.DirectoryList.Items(i))), i);
    // The contents were moved out above; emptying the server model's lists leaves the editor's
    // copies as the only ones.
    base.CGIList.Clear();
    base.ISAPIList.Clear();
    base.ShellExecList.Clear();
    base.DirectoryList.Clear();
}

void THTTPIni::Save() { SaveToFile(FileName); }

// Builds the text without touching the file, FileName or source_. Like a save, it still trims
// CronLines and resets CronCount.
std::string THTTPIni::SettingsText() { return Written().Text(); }

plat::IniFile THTTPIni::Written() {
    SettingsWriter w(source_);

    w.Text("Main", "ProjectID", MainProjectID);
    w.Bool("Main", "ShowIcon", MainShowIcon);
    w.Text("Main", "TrayIcon", MainTrayIcon);
    w.Text("Main", "AboutBox", MainAboutBox);
    w.Bool("Main", "ShowHint", MainShowHint);
    w.Text("Main", "Hint", MainHint);
    w.Bool("Main", "AllowMultipleInstance", MainAllowMultipleInstance);
    w.Bool("Main", "ShutDownOnEject", MainShutDownOnEject);
    w.Text("Main", "ActiveX", MainActiveX);
    w.Bool("Main", "LockCD", MainLockCD);

    w.Bool("SplashScreen", "Show", SplashScreenShow);
    w.Int("SplashScreen", "Time", SplashScreenTime);
    w.Text("SplashScreen", "FileName", SplashScreenFileName);

    w.Text("WebServer", "DefaultDocuments", WebServerDefaultDocuments);
    w.Bool("WebServer", "Start", WebServerStart);
    w.Int("WebServer", "Port", WebServerPort);
    w.Text("WebServer", "IP", WebServerIP);
    w.Int("WebServer", "Timeout", WebServerTimeout);
    w.Bool("WebServer", "Disconnect", WebServerDisconnect);
    w.Int("WebServer", "LogLevel", WebServerLogLevel);
    w.Text("WebServer", "LogPath", WebServerLogPath);
    w.Text("WebServer", "CGIDocuments", WebServerCGIDocuments);
    w.Bool("WebServer", "SSI", WebServerSSI);

    w.Text("API", "Shutdown.ShutdownFile", APIShutdownShutdownFile);

    w.Bool("Browser", "OpenUrl", BrowserOpenUrl);
    w.Text("Browser", "Url", BrowserUrl);
    w.Text("Browser", "Path", BrowserPath);

    w.Int("Shutdown", "TimeOut", ShutdownTimeOut);
    w.Bool("Shutdown", "ShutDownOnTimeOut", ShutdownShutDownOnTimeOut);

    w.Bool("MySQL", "CopyDataToHardDisk", MySQLCopyDataToHardDisk);
    w.Text("MySQL", "DaemonPath", MySQLDaemonPath);
    w.Text("MySQL", "BaseDir", MySQLBaseDir);
    w.Text("MySQL", "BinDir", MySQLBinDir);
    w.Text("MySQL", "DataDir", MySQLDataDir);
    w.Text("MySQL", "DestinationDir", MySQLDestinationDir);
    w.Bool("MySQL", "Overwrite", MySQLOverwrite);
    w.Int("MySQL", "Port", MySQLPort);
    w.Bool("MySQL", "ShutDownOnExit", MySQLShutDownOnExit);
    w.Bool("MySQL", "Start", MySQLStart);
    w.Text("MySQL", "CustomParams", MySQLCustomParams);
    // Username and password go to the file scrambled with zuvo::ScramblerStartKey; the fields
    // themselves are not changed.
    w.Text("MySQL", "Username", EncryptText(MySQLUsername, zuvo::ScramblerStartKey));
    w.Text("MySQL", "Password", EncryptText(MySQLPassword, zuvo::ScramblerStartKey));

    w.Text("Firebird", "DaemonPath", FirebirdDaemonPath);
    w.Text("Firebird", "BaseDir", FirebirdBaseDir);
    w.Text("Firebird", "DataDir", FirebirdDataDir);
    w.Text("Firebird", "DestinationDir", FirebirdDestinationDir);
    w.Bool("Firebird", "Overwrite", FirebirdOverwrite);
    w.Bool("Firebird", "ShutDownOnExit", FirebirdShutDownOnExit);
    w.Bool("Firebird", "Start", FirebirdStart);
    w.Bool("Firebird", "UseEmbedded", FirebirdUseEmbedded);

    w.Text("SQLite", "DestinationDir", SQLiteDestinationDir);
    w.Text("SQLite", "DataDir", SQLiteDataDir);
    w.Bool("SQLite", "Overwrite", SQLiteOverwrite);
    w.Bool("SQLite", "CopyDataToHardDisk", SQLiteCopyDataToHardDisk);

    w.Text("MsAccess", "DestinationDir", MsAccessDestinationDir);
    w.Text("MsAccess", "DataDir", MsAccessDataDir);
    w.Bool("MsAccess", "Overwrite", MsAccessOverwrite);
    w.Bool("MsAccess", "CopyDataToHardDisk", MsAccessCopyDataToHardDisk);

    w.Text("PostgreSQL", "DaemonPath", PostgreSQLDaemonPath);
    w.Text("PostgreSQL", "DataDir", PostgreSQLDataDir);
    w.Text("PostgreSQL", "DestinationDir", PostgreSQLDestinationDir);
    w.Int("PostgreSQL", "Port", PostgreSQLPort);
    w.Bool("PostgreSQL", "ShutDownOnExit", PostgreSQLShutDownOnExit);
    w.Bool("PostgreSQL", "Overwrite", PostgreSQLOverwrite);
    w.Bool("PostgreSQL", "Start", PostgreSQLStart);
    w.Text("PostgreSQL", "CustomParams", PostgreSQLCustomParams);

    w.Bool("SMTP", "Start", SMTPStart);
    w.Text("SMTP", "IP", SMTPIP);
    w.Int("SMTP", "Port", SMTPPort);
    w.Int("SMTP", "Timeout", SMTPTimeout);
    w.Text("SMTP", "DefaultSender", SMTPDefaultSender);
    w.Int("SMTP", "ServerType", SMTPServerType);
    w.Int("SMTP", "SendType", SMTPSendType);
    w.Text("SMTP", "StorageDir", SMTPStorageDir);
    w.Bool("SMTP", "SendOnShutdown", SMTPSendOnShutdown);
    w.Int("SMTP", "OnTimeoutServer.Timeout", SMTPOnTimeoutServerTimeout);
    w.Int("SMTP", "OnCountServer.Count", SMTPOnCountServerCount);
    w.Text("SMTP", "ServerViaSMTP.Host", SMTPServerViaSMTPHost);
    w.Int("SMTP", "ServerViaSMTP.Port", SMTPServerViaSMTPPort);
    w.Text("SMTP", "ServerRelay.DNSHost", SMTPServerRelayDNSHost);
    w.Int("SMTP", "ServerRelay.DNSPort", SMTPServerRelayDNSPort);
    w.Int("SMTP", "ServerRelay.DNSTimeout", SMTPServerRelayDNSTimeout);

    w.Bool("ASPClassic", "Start", ASPClassicStart);
    w.Int("ASPClassic", "Port", ASPClassicPort);
    w.Text("ASPClassic", "DefaultDocument", ASPClassicDefaultDocument);
    w.Int("ASPClassic", "LogLevel", ASPClassicLogLevel);
    w.Text("ASPClassic", "LogPath", ASPClassicLogPath);

    // Written in WarningKeys order, from the same table that reads them.
    for (const WarningKey& k : WarningKeys) w.Bool("Warnings", k.key, this->*(k.field));

    // Stored as one "|" list; for example, {"/a", "/b"} gives "/a|/b".
    w.Text("ASPClassic", "VirtualPaths", JoinStrings(ASPClassicVirtualPaths));

    // The trimmed text is stored back into the model, so SettingsText changes CronLines too.
    CronLines = plat::Trim(CronLines);
    const std::vector<std::string> jobs = plat::SplitLines(CronLines);
    // Jobs are counted from the trimmed text, one per line.
    CronCount = static_cast<int>(jobs.size());
    // Jobs go to Cron0, Cron1 ... in line order, each line trimmed on its own.
    for (size_t i = 0; i < jobs.size(); ++i) w.Text("Cron", "Cron" + std::to_string(i), plat::Trim(jobs[i]));
    // With five jobs before and three now, Cron3 and Cron4 are deleted, so no stale job stays
    // behind the new Count.
    w.DropJobsFrom(CronCount);
    w.Int("Cron", "Count", CronCount);
    w.Bool("Cron", "EnableCron", CronEnableCron);

    w.Int("dotNetWebServer", "Port", dotNetWebServerPort);
    w.Bool("dotNetWebServer", "Start", dotNetWebServerStart);
    w.Text("dotNetWebServer", "InstallURL", dotNetWebServerInstallURL);
    w.Text("dotNetWebServer", "DefaultDocuments", dotNetWebServerDefaultDocuments);

    // Section CGIi receives item i, whatever section the item was read from; the other three lists
    // follow the same pattern.
    w.Sections("CGI", CGIList);
    for (int i = 0; i < CGIList.Count(); ++i) {
        const TCGI& item = CGIList.Items(i);
        const std::string section = "CGI" + std::to_string(i);
        w.Text(section, "Path", item.Path);
        w.Text(section, "Extensions", JoinStrings(item.Extensions));
        w.Text(section, "Params", item.Params);
    }
    // ISAPI sections get no Params key; a Params key already there stays with the arranged
    // section.
    w.Sections("ISAPI", ISAPIList);
    for (int i = 0; i < ISAPIList.Count(); ++i) {
        const TISAPI& item = ISAPIList.Items(i);
        const std::string section = "ISAPI" + std::to_string(i);
        w.Text(section, "Path", item.Path);
        w.Text(section, "Extensions", JoinStrings(item.Extensions));
    }
    w.Sections("ShellExec", ShellExecList);
    for (int i = 0; i < ShellExecList.Count(); ++i) {
        const TShellExec& item = ShellExecList.Items(i);
        const std::string section = "ShellExec" + std::to_string(i);
        w.Text(section, "Path", item.Path);
        w.Text(section, "Params", item.Params);
        w.Text(section, "DefaultDir", item.DefaultDir);
        w.Text(section, "ShowModal", item.ShowModal);
        w.Int(section, "Wait", item.Wait);
        w.Bool(section, "ExecAndWait", item.ExecAndWait);
    }
    w.Sections("Directory", DirectoryList);
    for (int i = 0; i < DirectoryList.Count(); ++i) {
        const THTTPDirectory& item = DirectoryList.Items(i);
        const std::string section = "Directory" + std::to_string(i);
        w.Text(section, "Path", item.Path);
        w.Bool(section, "ClearOnStartUp", item.ClearOnStartUp);
        w.Bool(section, "ClearOnShutDown", item.ClearOnShutDown);
    }
    // Moves the finished file out of the writer instead of copying it.
    return std::move(w.Result());
}

void THTTPIni::SaveToFile(const std::string& fileName) {
    // Built first, so a refused value throws before any link is followed or any file is touched.
    plat::IniFile written = Written();
    // The native path is resolved to the file the links end at, so writing there leaves the link
    // itself in place.
    const std::optional<std::string> target = LinkedFile(plat::ToNativePath(fileName));
    // A failed link lookup and a failed write lead to the same error, each with errno set to its
    // reason; 0600 is the mode handed over for the written file.
    if (!target || !plat::WriteFileReplacing(*target, written.Text(), 0600)) {
        // The system's reason on a line of its own after the text.
        const std::string reason = plat::SysErrorMessage(errno);
        throw plat::EFilerError(plat::Format("Unable to write to %s", {fileName}) + "\r\n" + reason);
    }
    // The name is taken only now: after a failed save the next Save goes to the
    // file opened or last saved, never to a path that could not be written.
    FileName = fileName;
    // The file now holds the lists in their order, section i for item i.
    source_ = std::move(written);
    // Origins become list indexes, so the next save maps item i to section i of source_.
    CGIList.NumberAsSaved();
    ISAPIList.NumberAsSaved();
    ShellExecList.NumberAsSaved();
    DirectoryList.NumberAsSaved();
}

std::string THTTPIni::GenerateID() {
    // One generator per thread, seeded once from eight random_device words, so calls on different
    // threads share no generator state.
    static thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    unsigned char g[16];
    for (int i = 0; i < 16; i += 8) {
        // Two 64-bit draws fill the 16 bytes, each laid out low byte first.
        const std::uint64_t r = gen();
        for (int j = 0; j < 8; ++j) g[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4: random
    g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // variant of RFC 4122
    static const char hex[] = "0123456789ABCDEF";
    // Registry form {8-4-4-4-12}, less its opening brace, cut to 32 characters.
    std::string text = "{";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[g[i] >> 4];
        text += hex[g[i] & 15];
    }
    text += '}';
    // The braced text has 38 characters. Skipping the brace and taking 32 leaves
    // 8+1+4+1+4+1+4+1+8, so only the first 8 digits of the last group remain.
    return text.substr(1, 32);
}

}  // namespace editor
