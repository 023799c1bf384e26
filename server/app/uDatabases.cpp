#include "server/app/uDatabases.h"

#include <charconv>
#include <fstream>

#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "server/app/uPostgreSQL.h"
#include "server/config/uWinDirs.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoFiles.h"
#include "server/util/uZuvoShell.h"

namespace zuvo {

namespace {

constexpr const char* kAddress = "0.0.0.0";
// A Unix socket's path must fit sockaddr_un.sun_path with its final NUL.
constexpr size_t kMaxSocketPath = 107;

const char* const kMySQLStartBox = "WARNING! An error occurred starting MySQL Server.";
const char* const kMySQLStopBox = "WARNING! An arror occurred trying to shutting down MySQL server.";
const char* const kFirebirdStartBox = "WARNING! An error occurred starting Firebird Server.";
const char* const kPostgreSQLStartBox = "WARNING! An error occurred starting PostgreSQL Server.";

// The pid file that marks a copied Firebird base folder as in use while its
// server runs (the server writes none of its own).
const char* const kFirebirdPidFile = "firebird.pid";

std::string FolderKey(std::string_view folder) {
    return plat::ExcludeTrailingPathDelimiter(plat::ToNativePath(folder));
}

// `text` with every occurrence of `baseDir` + a separator removed (without
// regard to case); both as written, "\" read as "/". An empty `baseDir` removes nothing.
std::string BelowBaseDir(std::string_view text, std::string_view baseDir) {
    std::string t = plat::ToNativePath(text);
    if (baseDir.empty()) return t;
    return plat::ReplaceTextAll(t, plat::ToNativePath(baseDir) + "/", "");
}

std::vector<std::string> WithEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = plat::CurrentEnvironment();
    for (const std::string& e : extra) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size(), name) == 0; });
        env.push_back(e);
    }
    return env;
}

std::string InUseText(const std::string& name, const std::string& folder, int pid) {
    return plat::Format("The %s data directory %s is in use by a running server (process id %d).",
                        {name, FolderKey(folder), pid});
}

std::string RefusedText(const std::string& folder) {
    return plat::Format("The data directory \"%s\" is empty or a file-system root.", {folder});
}

void ReportStartError(TDatabaseHost& host, const std::string& name, int err, const char* box) {
    const int code = plat::StartErrorCode(err);
    host.Log(1, plat::Format("Error starting %s: %s", {name, ShellExecuteErrorText(code)}));
    ShowShellExecuteError(code, box);
}

}  // namespace

// --- Commands ------------------------------------------------------------------

std::string ServerProgramPath(std::string_view path) {
    std::string p = plat::ToNativePath(path);
    if (p.size() > 4 && plat::SameText(std::string_view(p).substr(p.size() - 4), ".exe") && !plat::PathExists(p)) {
        std::string stem = p.substr(0, p.size() - 4);
        if (plat::PathExists(stem)) return stem;
    }
    return p;
}

bool IsRefusedDataFolder(std::string_view folder) {
    std::string f = plat::ToNativePath(plat::Trim(folder));
    while (!f.empty() && f.back() == '/') f.pop_back();
    return f.empty();
}

int LiveServerPid(const std::string& folder) {
    const std::string dir = plat::IncludeTrailingPathDelimiter(plat::ToNativePath(folder));
    std::vector<plat::DirEntry> entries;
    if (plat::ReadDirectory(dir, entries, false) != 0) return 0;
    for (const plat::DirEntry& e : entries) {
        if (e.type != plat::EntryType::File || e.name.size() <= 4) continue;
        if (e.name.compare(e.name.size() - 4, 4, ".pid") != 0) continue;
        std::ifstream in(dir + e.name);
        std::string line;
        if (!std::getline(in, line)) continue;
        line = plat::Trim(line);
        int pid = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) continue;
        if (plat::DirectoryExists("/proc/" + std::to_string(pid))) return pid;
    }
    return 0;
}

std::string SocketFolder(const std::string& dataFolder, std::string_view socketName) {
    const std::string folder = FolderKey(dataFolder);
    if (!folder.empty() && folder.size() + 1 + socketName.size() <= kMaxSocketPath) return folder;
    return GetTempDir();
}

std::string MySQLDataFolder(const THTTPIni& s) {
    return s.MySQLCopyDataToHardDisk ? ExpandPath(s.MySQLDestinationDir) : ExpandPath(s.MySQLDataDir);
}

TServerCommand MySQLStartCommand(const THTTPIni& s) {
    TServerCommand c;
    c.Program = ServerProgramPath(ExpandPathMacros(s.MySQLDaemonPath));
    const std::string base = ExpandPath(s.MySQLBaseDir);
    const std::string data = MySQLDataFolder(s);
    const std::string port = std::to_string(s.MySQLPort);
    const std::string folder = SocketFolder(data, "mysqld.sock");
    const std::string socket =
        folder + (folder == FolderKey(data) ? "/mysqld.sock" : "/mysqld-" + port + ".sock");
    const std::string custom = ExpandPathMacros(s.MySQLCustomParams);

    // --no-defaults must come first: MariaDB reads it only there.
    c.Args = {"--no-defaults", "--basedir=" + base, "--datadir=" + data, "--port=" + port, "--socket=" + socket};
    for (std::string& a : plat::SplitArguments(custom))
        if (!plat::SameText(a, "--standalone")) c.Args.push_back(std::move(a));
    c.LogParams = " --no-defaults --basedir=\"" + base + "\" --datadir=\"" + data + "\" --port=" + port +
                  " --socket=\"" + socket + "\" " + custom;
    return c;
}

TServerCommand MySQLStopCommand(const THTTPIni& s) {
    TServerCommand c;
    c.Program = plat::IncludeTrailingPathDelimiter(ExpandPath(s.MySQLBinDir)) + "mysqladmin";
    const std::string port = std::to_string(s.MySQLPort);
    c.Args = {"--no-defaults", "--protocol=TCP", "--host=127.0.0.1", "--user=" + s.MySQLUsername,
              "--port=" + port, "shutdown"};
    // Set even when empty, so that no MYSQL_PWD of ours reaches the program.
    c.Env = {"MYSQL_PWD=" + s.MySQLPassword};
    c.LogParams = "--no-defaults --protocol=TCP --host=127.0.0.1 --user=" + s.MySQLUsername + " --password=" +
                  std::string(PasswordMask) + " --port=" + port + " shutdown";
    return c;
}

std::string FirebirdDataFolder(std::string_view destination, std::string_view dataDir, std::string_view baseDir) {
    std::string data = plat::IncludeTrailingPathDelimiter(plat::ToNativePath(dataDir));
    if (!baseDir.empty()) data = plat::ReplaceTextAll(data, plat::ToNativePath(baseDir) + "/", "");
    return plat::IncludeTrailingPathDelimiter(plat::ToNativePath(destination)) + data;
}

TServerCommand FirebirdStartCommand(const THTTPIni& s) {
    TServerCommand c;
    const std::string base = ExpandPath(s.FirebirdDestinationDir);
    c.Program = ServerProgramPath(plat::IncludeTrailingPathDelimiter(base) +
                                  BelowBaseDir(s.FirebirdDaemonPath, s.FirebirdBaseDir));
    // The copy is the server's root: its firebird.conf, databases.conf and
    // security database; the lock files stay beside them.
    c.Env = {"FIREBIRD=" + base, "FIREBIRD_LOCK=" + plat::IncludeTrailingPathDelimiter(base) + "lock"};
    return c;
}

int StartServerProgram(const TServerCommand& cmd, const std::string& workDir, bool hidden, plat::Process& out) {
    plat::SpawnRequest req;
    req.program = cmd.Program;
    req.searchPath = cmd.Program.find('/') == std::string::npos;
    req.argv.reserve(cmd.Args.size() + 1);
    req.argv.push_back(cmd.Program);
    req.argv.insert(req.argv.end(), cmd.Args.begin(), cmd.Args.end());
    if (!cmd.Env.empty()) req.env = WithEnvironment(cmd.Env);
    req.workDir = workDir;
    req.group = plat::ProcessGroup::NewSession;
    req.hidden = hidden;
    return plat::TrySpawn(req, out);
}

// --- Data copies -----------------------------------------------------------------

struct TDatabaseServers::CopyJob {
    std::string name;        // in the log
    std::string caption;     // of the wait window
    std::string source;      // settings values as written
    std::string destination;
    bool overwrite = false;
    bool hasServer = false;
    std::string* kept = nullptr;  // the main form's folder set by the copy
    bool firebird = false;        // `kept` is the Firebird data folder
};

bool TDatabaseServers::ReportInUse(const std::string& folder) {
    return reportedInUse_.insert(FolderKey(folder)).second;
}

void TDatabaseServers::CopyData(TDatabaseHost& host, const CopyJob& job) {
    const THTTPIni& s = host.Settings();
    const std::string destination = plat::IncludeTrailingPathDelimiter(ExpandPath(job.destination));
    if (job.kept)
        *job.kept = job.firebird ? FirebirdDataFolder(destination, s.FirebirdDataDir, s.FirebirdBaseDir)
                                 : destination;

    if (!IsRefusedDataFolder(destination)) {
        if (int pid = LiveServerPid(destination)) {
            const std::string text = InUseText(job.name, destination, pid);
            host.Log(1, plat::Format("Error copying %s files: %s", {job.name, text}));
            if (ReportInUse(destination))
                host.ErrorBox("WARNING! " + text + "\r\n" +
                              (job.hasServer ? "Its files were not copied and the server was not started."
                                             : "Its files were not copied."));
            return;
        }
    }

    try {
        CopyProgress progress = host.BeginCopyWindow(job.caption);
        try {
            const std::string source = plat::IncludeTrailingPathDelimiter(ExpandPath(job.source));
            host.Log(1, plat::Format("Copying %s files from %s to %s", {job.name, source, destination}));
            if (IsRefusedDataFolder(destination))
                throw ECopyFileDestionationDir("Error copying files to " + destination + " directory!\r\n" +
                                               "The destination directory is empty or a file-system root.");
            const bool overwrite = plat::DirectoryExists(destination) ? job.overwrite : true;
            CopyFolder(source, destination, overwrite, progress);
        } catch (...) {
            host.EndCopyWindow();
            throw;
        }
        host.EndCopyWindow();
    } catch (const std::exception& e) {
        host.Log(1, plat::Format("Error copying %s files: %s", {job.name, e.what()}));
        host.ErrorBox(e.what());
    }
}

void TDatabaseServers::CopyMySQLData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"MySQL", "Copying MySQL Database Files", s.MySQLDataDir, s.MySQLDestinationDir, s.MySQLOverwrite,
                    true, nullptr, false});
}

void TDatabaseServers::CopyFirebirdData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"Firebird", "Copying Firebird Database Files",
                    s.FirebirdUseEmbedded ? s.FirebirdDataDir : s.FirebirdBaseDir, s.FirebirdDestinationDir,
                    s.FirebirdOverwrite, !s.FirebirdUseEmbedded, &host.FirebirdDataFolder(), true});
}

void TDatabaseServers::CopySQLiteData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"SQLite", "Copying SQLite Database Files", s.SQLiteDataDir, s.SQLiteDestinationDir,
                    s.SQLiteOverwrite, false, &host.SQLiteDataFolder(), false});
}

void TDatabaseServers::CopyMsAccessData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"MsAccess", "Copying MsAccess Database Files", s.MsAccessDataDir, s.MsAccessDestinationDir,
                    s.MsAccessOverwrite, false, &host.MsAccessDataFolder(), false});
}

void TDatabaseServers::CopyPostgreSQLData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"PostgreSQL", "Copying PostgreSQL Database Files", s.PostgreSQLDataDir,
                    s.PostgreSQLDestinationDir, s.PostgreSQLOverwrite, true, nullptr, false});
}

// --- Starts and stops --------------------------------------------------------------

bool TDatabaseServers::CheckStartFolder(TDatabaseHost& host, const std::string& name, const std::string& folder,
                                        const std::string& boxText) {
    std::string reason;
    bool firstReport = true;
    if (IsRefusedDataFolder(folder)) {
        reason = RefusedText(folder);
    } else if (int pid = LiveServerPid(folder)) {
        reason = InUseText(name, folder, pid);
        firstReport = ReportInUse(folder);
    } else {
        return true;
    }
    host.Log(1, plat::Format("Error starting %s: %s", {name, reason}));
    if (firstReport) host.ErrorBox(boxText + "\r\n" + reason);
    return false;
}

void TDatabaseServers::StartMySQL(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = MySQLStartCommand(s);
    if (!CheckStartFolder(host, "MySQL", MySQLDataFolder(s), kMySQLStartBox)) {
        mySQLNotStarted_ = true;
        return;
    }
    host.Log(1, plat::Format("Starting %s: %s %s", {"MySQL", cmd.Program, cmd.LogParams}));
    plat::Process server;  // not tracked: the administration program stops it
    if (int err = StartServerProgram(cmd, {}, true, server)) ReportStartError(host, "MySQL", err, kMySQLStartBox);
}

void TDatabaseServers::StopMySQL(TDatabaseHost& host) {
    // A server that we left alone because its data folder was another's is not ours to stop.
    if (mySQLNotStarted_) return;
    const TServerCommand cmd = MySQLStopCommand(host.Settings());
    host.Log(1, plat::Format("Shutting down %s: %s %s", {"MySQL", cmd.Program, cmd.LogParams}));
    plat::Process admin;
    if (int err = StartServerProgram(cmd, {}, true, admin)) {
        const int code = plat::StartErrorCode(err);
        host.Log(1, plat::Format("Error shutting down %s: %s", {"MySQL", ShellExecuteErrorText(code)}));
        ShowShellExecuteError(code, kMySQLStopBox);
    }
}

void TDatabaseServers::StartFirebird(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = FirebirdStartCommand(s);
    const std::string base = ExpandPath(s.FirebirdDestinationDir);
    if (!CheckStartFolder(host, "Firebird", base, kFirebirdStartBox)) return;
    host.Log(1, plat::Format("Starting %s: %s %s", {"Firebird", cmd.Program, cmd.LogParams}));
    plat::Process& server = host.FirebirdProcess();
    if (int err = StartServerProgram(cmd, plat::ExtractFilePath(cmd.Program), true, server)) {
        ReportStartError(host, "Firebird", err, kFirebirdStartBox);
        return;
    }
    const std::string pidFile = plat::IncludeTrailingPathDelimiter(base) + kFirebirdPidFile;
    std::ofstream out(pidFile, std::ios::trunc);
    if (out << server.Pid() << '\n') firebirdPidFile_ = pidFile;
}

void TDatabaseServers::StopFirebird(TDatabaseHost& host) {
    host.Log(2, "Closing Firebird");
    plat::Process& server = host.FirebirdProcess();
    if (!server.Valid()) return;  // never started, or the start failed
    server.Terminate();
    if (!firebirdPidFile_.empty() && server.Ended()) {
        plat::DeleteFile(firebirdPidFile_);
        firebirdPidFile_.clear();
    }
}

void TDatabaseServers::StartPostgreSQL(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = PostgreSQLStartCommand(s);
    const std::string data = ExpandPath(s.PostgreSQLDestinationDir);
    if (!CheckStartFolder(host, "PostgreSQL", data, kPostgreSQLStartBox)) return;
    MakeDataFolderPrivate(data);
    host.Log(1, plat::Format("Starting %s: %s %s", {"PostgreSQL", cmd.Program + cmd.LogParams, ""}));
    int err = 0;
    host.PostgreSQLProcess() = StartProcessHidden(cmd, true, &err);
    if (!host.PostgreSQLProcess().Valid()) {
        host.Log(1, plat::Format("Error starting %s: %s",
                                 {"PostgreSQL", ShellExecuteErrorText(plat::StartErrorCode(err))}));
        ShowShellExecuteError(-1, kPostgreSQLStartBox);
    }
}

void TDatabaseServers::StopPostgreSQL(TDatabaseHost& host) {
    host.Log(2, "Closing PostgreSQL");
    StopPgConsole(host.PostgreSQLProcess());
}

}  // namespace zuvo
