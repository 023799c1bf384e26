/*
 * Runs the database servers next to the web server. It builds the MySQL, Firebird and PostgreSQL
 * command lines from the settings, copies each database's packaged files to their destination
 * folder, and starts and stops the server programs. TDatabaseServers keeps state for each server
 * in runs_ (output file, exit watch, stopping flag) and in copyFailed_. The copy step must
 * therefore run before the start step, so that a failed copy can hold its server back. A start
 * spawns the program in a session of its own, with its output appended to a log file, and watches
 * for an early end or a port that is not listening. A stop moves from the server's own shutdown to
 * stronger signals.
 */
#include "server/app/uDatabases.h"

#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/FileHandle.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/ProcessInfo.h"
#include "platform/StrUtils.h"
#include "platform/UnixSocket.h"
#include "server/app/uLogFolder.h"
#include "server/app/uPostgreSQL.h"
#include "server/config/uMySQLCommand.h"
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

// The key used to compare folders, and the key stored in reportedInUse_: native separators and no
// trailing separator, so "/data/db/" and "/data/db" give the same key.
std::string FolderKey(std::string_view folder) {
    return plat::ExcludeTrailingPathDelimiter(plat::ToNativePath(folder));
}

// `text` with every occurrence of `baseDir` + a separator removed (without
// regard to case); both as written, "\" read as "/". An empty `baseDir` removes nothing.
std::string BelowBaseDir(std::string_view text, std::string_view baseDir) {
    std::string t = plat::ToNativePath(text);
    if (baseDir.empty()) return t;
    // For example, text "/pkg/mysql/bin/mysqld" with baseDir "/pkg/mysql" gives "bin/mysqld".
    return plat::ReplaceTextAll(t, plat::ToNativePath(baseDir) + "/", "");
}

std::vector<std::string> WithEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = plat::CurrentEnvironment();
    for (const std::string& e : extra) {
        // The name keeps its "=", so an override of MYSQL_PWD removes an inherited "MYSQL_PWD=..."
        // but leaves "MYSQL_PWD2=...". Each removed entry is replaced by the override, added at
        // the end.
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

// The last non-empty lines (at most `count`, each cut to a bounded length) that
// `path` holds from byte `from` on.
std::vector<std::string> LastOutputLines(const std::string& path, int64_t from, size_t count) {
    // `from` is the file's size when this run's output was opened, so lines from earlier runs are
    // skipped. A file that cannot be opened or positioned gives no lines.
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(from)) return {};
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (line.size() > 300) line.resize(300);
        lines.push_back(std::move(line));
        // A sliding window: once count + 1 lines are held, the oldest is dropped, so only the last
        // `count` lines remain.
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

// Truncates: 1500 ms reads as 1 s.
long Seconds(std::chrono::milliseconds ms) { return static_cast<long>(ms.count() / 1000); }

void ReportStartError(TDatabaseHost& host, const std::string& name, int err, const char* box) {
    // The spawn error is turned into the code that the shell-execute texts and boxes expect, so
    // the log line and the box describe the same failure.
    const int code = plat::StartErrorCode(err);
    host.Log(1, plat::Format("Error starting %s: %s", {name, ShellExecuteErrorText(code)}));
    ShowShellExecuteError(code, box);
}

}  // namespace

// --- Commands ------------------------------------------------------------------

TServerTimes ServerTimesFromEnvironment() {
    TServerTimes t;
    const char* text = std::getenv("ZUVO_DB_STOP_TIMES");
    if (!text) return t;
    // ZUVO_DB_STOP_TIMES lists milliseconds separated by commas, in this order. "2000,,500" sets
    // adminWait to 2 s, keeps mysqlEndWait (its item is empty) and sets pgFastWait to 0.5 s. A
    // shorter list leaves the remaining fields at their defaults, and items after the fifth are
    // ignored.
    std::chrono::milliseconds* fields[] = {&t.adminWait, &t.mysqlEndWait, &t.pgFastWait, &t.pgQuitWait, &t.termWait};
    std::istringstream in(text);
    std::string item;
    for (auto* field : fields) {
        if (!std::getline(in, item, ',')) break;
        // Anything that does not parse as a positive integer keeps the field's default.
        if (std::optional<int> ms = plat::TryStrToInt(plat::Trim(item)); ms && *ms > 0)
            *field = std::chrono::milliseconds(*ms);
    }
    return t;
}

std::string ServerProgramPath(std::string_view path) {
    std::string p = plat::ToNativePath(path);
    // A path ending in ".exe" (any case) that does not exist falls back to the same path without
    // the suffix, when that path exists. For example, "bin/mysqld.exe" becomes "bin/mysqld". The
    // size check keeps the stem from being empty.
    if (p.size() > 4 && plat::SameText(std::string_view(p).substr(p.size() - 4), ".exe") && !plat::PathExists(p)) {
        std::string stem = p.substr(0, p.size() - 4);
        if (plat::PathExists(stem)) return stem;
    }
    return p;
}

bool IsRefusedDataFolder(std::string_view folder) {
    std::string f = plat::ToNativePath(plat::Trim(folder));
    while (!f.empty() && f.back() == '/') f.pop_back();
    // Only an empty or blank setting, or "/" in any number (such as "///"), ends up empty here, so
    // the file-system root is refused along with an empty folder.
    return f.empty();
}

int LiveServerPid(const std::string& folder) {
    const std::string dir = plat::IncludeTrailingPathDelimiter(plat::ToNativePath(folder));
    std::vector<plat::DirEntry> entries;
    if (plat::ReadDirectory(dir, entries, false) != 0) return 0;
    for (const plat::DirEntry& e : entries) {
        // Only regular files named "<something>.pid" count. A file named just ".pid" is passed
        // over.
        if (e.type != plat::EntryType::File || e.name.size() <= 4) continue;
        if (e.name.compare(e.name.size() - 4, 4, ".pid") != 0) continue;
        std::ifstream in(dir + e.name);
        std::string line;
        if (!std::getline(in, line)) continue;
        line = plat::Trim(line);
        int pid = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The whole trimmed first line must be one positive decimal number: "123abc", "0" and "-5"
        // are passed over.
        if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) continue;
        // A stale pid file, whose process is gone or no longer uses this folder, does not count.
        // The first live match is returned, and 0 means none, also when the folder cannot be read.
        if (plat::DirectoryExists("/proc/" + std::to_string(pid)) && plat::ProcessUsesFolder(pid, dir)) return pid;
    }
    return 0;
}

int FirebirdPort(const std::string& base) {
    std::ifstream in(plat::IncludeTrailingPathDelimiter(plat::ToNativePath(base)) + "firebird.conf");
    int port = 3050;
    for (std::string line; std::getline(in, line);) {
        line = plat::Trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !plat::SameText(plat::Trim(line.substr(0, eq)), "RemoteServicePort")) continue;
        const std::string value = plat::Trim(line.substr(eq + 1));
        int v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The loop does not stop at the first match, so the last valid RemoteServicePort line
        // wins. Without one, or without a readable firebird.conf, the port stays 3050.
        if (ec == std::errc() && end == value.data() + value.size() && v > 0) port = v;
    }
    return port;
}

std::string SocketFolder(const std::string& dataFolder, std::string_view socketName) {
    const std::string folder = FolderKey(dataFolder);
    // The folder, "/" and the socket name must fit kMaxSocketPath together. A 100-byte folder with
    // a 10-byte name needs 111 bytes and falls back to the temporary folder, as an empty folder
    // does.
    if (!folder.empty() && folder.size() + 1 + socketName.size() <= kMaxSocketPath) return folder;
    return GetTempDir();
}

std::string MySQLDataFolder(const THTTPIni& s) {
    // With the copy option on, the server runs on the copied folder; otherwise it runs on the
    // packaged folder itself.
    return s.MySQLCopyDataToHardDisk ? ExpandPath(s.MySQLDestinationDir) : ExpandPath(s.MySQLDataDir);
}

namespace {

// Our own socket path for the MySQL server (in its data folder when it fits).
std::string OwnMySQLSocket(const THTTPIni& s) {
    const std::string data = MySQLDataFolder(s);
    const std::string folder = SocketFolder(data, MySQLSocketName);
    // A socket in the temporary folder carries the port in its name (port 3307 gives
    // "mysqld-3307.sock"). This keeps servers on different ports apart. Comparing with
    // FolderKey(data) tells which folder SocketFolder chose.
    return folder + (folder == FolderKey(data) ? "/" + std::string(MySQLSocketName)
                                               : "/mysqld-" + std::to_string(s.MySQLPort) + ".sock");
}

}  // namespace

std::string MySQLSocketPath(const THTTPIni& s) {
    std::string socket = OwnMySQLSocket(s);
    for (const std::string& a : plat::SplitArguments(ExpandPathMacros(s.MySQLCustomParams)))
        if (a.rfind("--socket=", 0) == 0 && a.size() > 9) socket = a.substr(9);
    return socket;
}

TServerCommand MySQLStartCommand(const THTTPIni& s) {
    TServerCommand c;
    c.Program = ServerProgramPath(ExpandPathMacros(s.MySQLDaemonPath));
    TMySQLCommandLine line = MySQLServerArguments(ExpandPath(s.MySQLBaseDir), MySQLDataFolder(s),
                                                  std::to_string(s.MySQLPort), OwnMySQLSocket(s),
                                                  ExpandPathMacros(s.MySQLCustomParams));
    c.Args = std::move(line.Args);
    c.LogParams = std::move(line.Text);
    return c;
}

TServerCommand MySQLStopCommand(const THTTPIni& s) {
    TServerCommand c;
    c.Program = plat::IncludeTrailingPathDelimiter(ExpandPath(s.MySQLBinDir)) + "mysqladmin";
    const std::string socket = MySQLSocketPath(s);
    c.Args = {"--no-defaults", "--protocol=SOCKET", "--socket=" + socket, "--user=" + s.MySQLUsername, "shutdown"};
    // Set even when empty, so that no MYSQL_PWD of ours reaches the program.
    c.Env = {"MYSQL_PWD=" + s.MySQLPassword};
    c.LogParams = "--no-defaults --protocol=SOCKET --socket=\"" + socket + "\" --user=" + s.MySQLUsername +
                  " --password=" + std::string(PasswordMask) + " shutdown";
    return c;
}

std::string FirebirdDataFolder(std::string_view destination, std::string_view dataDir, std::string_view baseDir) {
    std::string data = plat::IncludeTrailingPathDelimiter(plat::ToNativePath(dataDir));
    // Relocates the data folder into the copy. Destination "/d", dataDir "/pkg/fb/data" and
    // baseDir "/pkg/fb" give "data/" here and "/d/data/" as the result.
    if (!baseDir.empty()) data = plat::ReplaceTextAll(data, plat::ToNativePath(baseDir) + "/", "");
    return plat::IncludeTrailingPathDelimiter(plat::ToNativePath(destination)) + data;
}

TServerCommand FirebirdStartCommand(const THTTPIni& s) {
    TServerCommand c;
    const std::string base = ExpandPath(s.FirebirdDestinationDir);
    // The daemon path is moved into the copy the same way: base "/d", daemon "/pkg/fb/bin/server"
    // and BaseDir "/pkg/fb" give "/d/bin/server".
    c.Program = ServerProgramPath(plat::IncludeTrailingPathDelimiter(base) +
                                  BelowBaseDir(s.FirebirdDaemonPath, s.FirebirdBaseDir));
    // The copy is the server's root: its firebird.conf, databases.conf and
    // security database; the lock files stay beside them.
    c.Env = {"FIREBIRD=" + base, "FIREBIRD_LOCK=" + plat::IncludeTrailingPathDelimiter(base) + "lock"};
    return c;
}

std::string ServerOutputFile(const THTTPIni& s, std::string_view fileName) {
    std::string folder = plat::ExtractFilePath(plat::ToNativePath(ExpandPathMacros(s.WebServerLogPath)));
    if (folder.empty()) folder = GetTempDir();
    // The output file sits beside the web server's log, or in the temporary folder when that log
    // path has no folder.
    return WritableLogFile(folder, fileName);
}

std::string ExitStatusText(const plat::Process& p) {
    if (!p.ExitCode()) return "an unknown exit status";
    return "exit status " + std::to_string(*p.ExitCode());
}

int StartServerProgram(const TServerCommand& cmd, const std::string& workDir, bool hidden, plat::Process& out,
                       int outputFd) {
    plat::SpawnRequest req;
    req.program = cmd.Program;
    // A bare program name (no "/") is looked up on PATH. argv[0] is the program exactly as given.
    req.searchPath = cmd.Program.find('/') == std::string::npos;
    req.argv.reserve(cmd.Args.size() + 1);
    req.argv.push_back(cmd.Program);
    req.argv.insert(req.argv.end(), cmd.Args.begin(), cmd.Args.end());
    // The environment is replaced only when there are overrides. It is then the inherited
    // environment with cmd.Env applied.
    if (!cmd.Env.empty()) req.env = WithEnvironment(cmd.Env);
    req.workDir = workDir;
    // The server gets a session of its own, apart from this process's group.
    req.group = plat::ProcessGroup::NewSession;
    req.hidden = hidden;
    if (outputFd >= 0)
        req.fdActions = {plat::FdAction::Dup(outputFd, 1), plat::FdAction::Dup(outputFd, 2)};
    // Both stdout and stderr go to `outputFd`. The result is TrySpawn's error code, and 0 means
    // the process started.
    return plat::TrySpawn(req, out);
}

// --- Data copies -----------------------------------------------------------------

struct TDatabaseServers::CopyJob {
    std::string name;        // in the log
    std::string caption;     // of the wait window
    std::string source;      // settings values as written
    std::string destination;
    bool overwrite = false;
    bool hasServer = false;       // a server runs on the copy
    bool starts = false;          // that server is started after the copy
    // Indexes copyFailed_ and is read only when hasServer is set. Jobs without a server pass
    // MySQL, which then marks nothing.
    Server server = Server::MySQL;
    std::string* kept = nullptr;  // the main form's folder set by the copy
    bool firebird = false;        // `kept` is the Firebird data folder
};

bool TDatabaseServers::ReportInUse(const std::string& folder) {
    // True only the first time a folder (by FolderKey) is reported. A folder found in use at copy
    // time and again at start time therefore gets a single box, while every occurrence is still
    // logged.
    return reportedInUse_.insert(FolderKey(folder)).second;
}

namespace {

// Removes a tree that the copy made or keeps aside (links are removed, never followed).
bool RemoveTree(const std::string& path, std::string& why) {
    std::error_code ec;
    // The error_code overload does not throw, and a missing path is not an error.
    std::filesystem::remove_all(path, ec);
    if (ec) why = ec.message();
    return !ec;
}

}  // namespace

void TDatabaseServers::CopyReplacing(TDatabaseHost& host, const CopyJob& job, const std::string& source,
                                     const std::string& destination, const CopyProgress& progress) {
    namespace fs = std::filesystem;
    // A link to the live folder is followed: the folders change where the data is.
    std::string live = FolderKey(destination);
    std::error_code ec;
    // A destination that is a link is resolved. The swap then happens on the real folder, and the
    // link keeps pointing at the new data: for "/srv/db" linked to "/mnt/db", the copy goes to
    // "/mnt/db.copying".
    if (plat::IsSymlink(live))
        if (fs::path real = fs::canonical(live, ec); !ec) live = real.string();
    CheckCopyFolderPaths(source, live);
    // The fresh and backup folders are siblings of the live one, so the swap below consists of
    // renames within one parent folder. A leftover ".copying" folder from an interrupted copy is
    // removed first, and if that fails nothing else is touched.
    const std::string fresh = live + ".copying";
    const std::string backup = live + ".backup";
    const std::string prefix = "Error copying files to " + live + "/ directory!\r\n";
    std::string why;

    // The copy goes to a fresh folder beside the live one, which stays as it is until the copy is whole.
    if (plat::PathExists(fresh) && !RemoveTree(fresh, why))
        throw ECopyFileDestionationDir(prefix + "Unable to remove the " + fresh + " directory of an earlier copy.\r\n" + why);
    // A source whose file system has no modes (a FAT or exFAT stick) shows
    // every file as readable by all; the server's data is made private instead.
    const bool ownModes = HasOwnFileModes(source);
    try {
        CopyFolder(source, fresh, true, progress, ownModes ? TCopyModes::Keep : TCopyModes::Private);
        // An empty source leaves no folder behind, and the swap needs one to put in place.
        if (!plat::IsRealDirectory(fresh)) {  // an empty source
            struct stat st {};
            // The result of stat is not checked. `st` starts zeroed, so a failed stat gives mode
            // 0700.
            stat(source.c_str(), &st);
            // Source permission bits plus full owner rights: 0750 stays 0750 and 0555 becomes
            // 0755. For a source without file modes the folder is 0700.
            if (::mkdir(fresh.c_str(), ownModes ? (st.st_mode & 0777) | S_IRWXU : S_IRWXU) != 0)
                throw ECopyFileDestionationDir(prefix + "Unable to create the " + fresh + " directory.\r\n" +
                                               plat::SysErrorMessage(errno));
        }
    } catch (...) {
        // Any failure during the copy removes the partial fresh folder and rethrows. The live
        // folder has not been touched at this point.
        RemoveTree(fresh, why);
        throw;
    }

    const bool hadLive = plat::PathExists(live);
    bool replacedBackup = false;
    if (hadLive) {
        // Only one older copy is kept: an existing backup is removed before the live folder takes
        // its name.
        if (plat::PathExists(backup)) {
            if (!RemoveTree(backup, why)) {
                RemoveTree(fresh, why);
                throw ECopyFileDestionationDir(prefix + "Unable to remove the older backup " + backup + ".\r\n" + why);
            }
            replacedBackup = true;
        }
        // If the live folder cannot be moved aside, the fresh copy is dropped and the live folder
        // stays in place.
        if (::rename(live.c_str(), backup.c_str()) != 0) {
            const int err = errno;
            RemoveTree(fresh, why);
            throw ECopyFileDestionationDir(prefix + "Unable to move the previous copy to " + backup + ".\r\n" +
                                           plat::SysErrorMessage(err));
        }
    }
    if (::rename(fresh.c_str(), live.c_str()) != 0) {
        const int err = errno;
        // The backup is renamed back to the live name before the fresh copy is removed.
        if (hadLive) ::rename(backup.c_str(), live.c_str());
        RemoveTree(fresh, why);
        throw ECopyFileDestionationDir(prefix + "Unable to put the new copy in place.\r\n" + plat::SysErrorMessage(err));
    }
    if (hadLive)
        host.Log(1, plat::Format(replacedBackup ? "The previous %s files are kept in %s, in place of the older backup"
                                                : "The previous %s files are kept in %s",
                                 {job.name, backup}));
}

void TDatabaseServers::CopyData(TDatabaseHost& host, const CopyJob& job) {
    const THTTPIni& s = host.Settings();
    const std::string destination = plat::IncludeTrailingPathDelimiter(ExpandPath(job.destination));
    // Set before any check, so the form learns the folder even when nothing is copied.
    if (job.kept)
        *job.kept = job.firebird ? FirebirdDataFolder(destination, s.FirebirdDataDir, s.FirebirdBaseDir)
                                 : destination;

    // A refused folder skips the in-use check. It is rejected inside the copy below, with an error
    // box.
    if (!IsRefusedDataFolder(destination)) {
        if (int pid = LiveServerPid(destination)) {
            const std::string text = InUseText(job.name, destination, pid);
            host.Log(1, plat::Format("Error copying %s files: %s", {job.name, text}));
            // Logged every time; the box is shown only the first time this folder is reported.
            if (ReportInUse(destination))
                host.ErrorBox("WARNING! " + text + "\r\n" +
                              (job.hasServer ? "Its files were not copied and the server was not started."
                                             : "Its files were not copied."));
            return;
        }
    }

    // A server's live data folder, once there, is the server's own: files
    // added into it from the package (a table the site dropped, say) would
    // not agree with the rest of its data.
    if (job.hasServer && !job.overwrite && !IsRefusedDataFolder(destination) && plat::DirectoryExists(destination)) {
        host.Log(1, plat::Format("Keeping the %s files in %s as they are (Overwrite=0): nothing is copied from %s",
                                 {job.name, destination,
                                  plat::IncludeTrailingPathDelimiter(ExpandPath(job.source))}));
        return;
    }

    // Set only after the destination checks pass. A refused folder, or a failure to open the
    // window, therefore shows its error without marking copyFailed_, and the start step then makes
    // its own folder check.
    bool begun = false;  // files may have been written
    try {
        // The window is closed on both paths below, whether the copy succeeds or throws.
        CopyProgress progress = host.BeginCopyWindow(job.caption);
        try {
            const std::string source = plat::IncludeTrailingPathDelimiter(ExpandPath(job.source));
            host.Log(1, plat::Format("Copying %s files from %s to %s", {job.name, source, destination}));
            if (IsRefusedDataFolder(destination))
                throw ECopyFileDestionationDir("Error copying files to " + destination + " directory!\r\n" +
                                               "The destination directory is empty or a file-system root.");
            // For a folder without a server, `job.overwrite` applies only when the destination
            // already exists; a new folder is filled with overwrite on.
            const bool exists = plat::DirectoryExists(destination);
            begun = true;
            // A server's data is replaced whole: files of the old copy that the
            // package lacks would not agree with the package's.
            if (job.hasServer)
                CopyReplacing(host, job, source, destination, progress);
            else
                CopyFolder(source, destination, exists ? job.overwrite : true, progress);
        } catch (...) {
            host.EndCopyWindow();
            throw;
        }
        host.EndCopyWindow();
    } catch (const ECopyFileSourceDir& e) {
        // Nothing was copied: the destination is as it was.
        host.Log(1, plat::Format("Error copying %s files: %s", {job.name, e.what()}));
        host.ErrorBox(e.what());
    } catch (const std::exception& e) {
        host.Log(1, plat::Format("Error copying %s files: %s", {job.name, e.what()}));
        // Only a server's copy that had begun holds that server back. StartMySQL, StartFirebird
        // and StartPostgreSQL then log this and do not start it.
        const bool failed = begun && job.hasServer;
        if (failed) copyFailed_[static_cast<int>(job.server)] = true;
        // The "not started" sentence is added only for a server whose start step would otherwise
        // run.
        host.ErrorBox(failed && job.starts ? std::string(e.what()) + "\r\nThe " + job.name + " server is not started."
                                           : std::string(e.what()));
    }
}

void TDatabaseServers::CopyMySQLData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"MySQL", "Copying MySQL Database Files", s.MySQLDataDir, s.MySQLDestinationDir, s.MySQLOverwrite,
                    true, s.MySQLStart, Server::MySQL, nullptr, false});
}

void TDatabaseServers::CopyFirebirdData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    // With the embedded engine only the data folder is copied and no server runs. Otherwise the
    // whole base folder is copied, because FirebirdStartCommand runs the server from the copy.
    CopyData(host, {"Firebird", "Copying Firebird Database Files",
                    s.FirebirdUseEmbedded ? s.FirebirdDataDir : s.FirebirdBaseDir, s.FirebirdDestinationDir,
                    s.FirebirdOverwrite, !s.FirebirdUseEmbedded, !s.FirebirdUseEmbedded, Server::Firebird,
                    &host.FirebirdDataFolder(), true});
}

void TDatabaseServers::CopySQLiteData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"SQLite", "Copying SQLite Database Files", s.SQLiteDataDir, s.SQLiteDestinationDir,
                    s.SQLiteOverwrite, false, false, Server::MySQL, &host.SQLiteDataFolder(), false});
}

void TDatabaseServers::CopyMsAccessData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    CopyData(host, {"MsAccess", "Copying MsAccess Database Files", s.MsAccessDataDir, s.MsAccessDestinationDir,
                    s.MsAccessOverwrite, false, false, Server::MySQL, &host.MsAccessDataFolder(), false});
}

void TDatabaseServers::CopyPostgreSQLData(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    // This job always counts as one whose server starts, so a failed copy always adds that the
    // PostgreSQL server is not started.
    CopyData(host, {"PostgreSQL", "Copying PostgreSQL Database Files", s.PostgreSQLDataDir,
                    s.PostgreSQLDestinationDir, s.PostgreSQLOverwrite, true, true, Server::PostgreSQL, nullptr, false});
}

// --- Server runs ---------------------------------------------------------------------

TDatabaseServers::~TDatabaseServers() {
    // The watch threads go first: nothing may call back into a half-gone object.
    for (Run& r : runs_) r.watch.reset();
}

// The MySQL process is held here; the Firebird and PostgreSQL processes are held by the host. Any
// other value falls through to PostgreSQL.
plat::Process& TDatabaseServers::ProcessOf(TDatabaseHost& host, Server which) {
    switch (which) {
        case Server::MySQL: return mySQL_;
        case Server::Firebird: return host.FirebirdProcess();
        case Server::PostgreSQL: break;
    }
    return host.PostgreSQLProcess();
}

// Indexed by the enum's value; Server values and runs_ slots correspond one to one.
TDatabaseServers::Run& TDatabaseServers::RunOf(Server which) { return runs_[static_cast<int>(which)]; }

plat::UniqueFd TDatabaseServers::OpenOutput(TDatabaseHost& host, Server which, const std::string& fileName) {
    Run& run = RunOf(which);
    run.outputFile = ServerOutputFile(host.Settings(), fileName);
    int err = 0;
    plat::UniqueFd fd = plat::OpenAppendFile(run.outputFile, &err);
    if (!fd.Valid()) {
        host.Log(1, plat::Format("The output of %s cannot be written to %s: %s",
                                 {run.name, run.outputFile, std::string(std::strerror(err))}));
        // With no output file, the reports below say "nowhere" and LogLastOutput writes nothing.
        run.outputFile.clear();
        return fd;
    }
    auto place = plat::DescribeOpenFile(fd.Get());
    // The file's current end. Reads of this run's output (last lines, readiness) start here.
    run.outputStart = place ? place->size : 0;
    return fd;
}

void TDatabaseServers::WatchStart(TDatabaseHost& host, Server which, int port) {
    Run& run = RunOf(which);
    // Cleared for a new run, so that reports from its watch are acted on again.
    run.stopping = false;
    run.port = port;
    TDatabasePost post = host.Poster();
    const int pid = ProcessOf(host, which).Pid();
    std::function<bool()> ready;
    std::function<void()> notReady;
    if (port > 0) {
        // Without a port (0), no listening check is set up.
        ready = [pid, port] { return plat::ProcessListensOnPort(pid, port); };
        notReady = [this, which, post] {
            post([this, which](TDatabaseHost& h) { ReportNotListening(h, which); });
        };
    }
    // The watch calls back off the host's thread. Each callback only posts a closure through the
    // host's poster, and the report runs when the host runs that closure.
    run.watch = std::make_unique<plat::ExitWatch>(
        ProcessOf(host, which), times_.startWatch,
        [this, which, post] { post([this, which](TDatabaseHost& h) { ReportEarlyEnd(h, which); }); },
        std::move(ready), std::move(notReady));
}

void TDatabaseServers::StopWatching(Server which) {
    Run& run = RunOf(which);
    // Set before the watch goes, so that a report already posted and run later returns at once
    // instead of calling the stop an early end.
    run.stopping = true;
    run.watch.reset();
}

void TDatabaseServers::ReportEarlyEnd(TDatabaseHost& host, Server which) {
    Run& run = RunOf(which);
    plat::Process& p = ProcessOf(host, which);
    // Quiet when a stop has begun, when no process was started, or when the process is still
    // running.
    if (run.stopping || !p.Valid() || p.Running()) return;
    const std::string where = run.outputFile.empty() ? std::string("nowhere") : run.outputFile;
    host.Log(1, plat::Format("Error starting %s: the server ended right after its start with %s; its output is in %s",
                             {run.name, ExitStatusText(p), where}));
    LogLastOutput(host, run);
    host.ErrorBox(plat::Format("WARNING! %s Server ended right after its start with %s.\r\nIts output is in %s.",
                               {run.name, ExitStatusText(p), where}));
}

void TDatabaseServers::ReportNotListening(TDatabaseHost& host, Server which) {
    Run& run = RunOf(which);
    plat::Process& p = ProcessOf(host, which);
    if (run.stopping || !p.Valid()) return;
    // A server that ended in the meantime is reported as an early end instead.
    if (!p.Running()) return ReportEarlyEnd(host, which);
    const std::string where = run.outputFile.empty() ? std::string("nowhere") : run.outputFile;
    host.Log(1, plat::Format("Error starting %s: the server (process id %d) does not accept connections on port %d "
                             "%d s after its start; its output is in %s",
                             {run.name, p.Pid(), run.port, Seconds(times_.startWatch), where}));
    LogLastOutput(host, run);
    host.ErrorBox(plat::Format("WARNING! %s Server does not accept connections on port %d.\r\n"
                               "Probably another program is listening on it. Its output is in %s.",
                               {run.name, run.port, where}));
}

void TDatabaseServers::LogLastOutput(TDatabaseHost& host, const Run& run) {
    if (run.outputFile.empty()) return;
    // At most five lines of this run's output, taken from outputStart onwards.
    for (const std::string& line : LastOutputLines(run.outputFile, run.outputStart, 5))
        host.Log(1, run.name + " output: " + line);
}

bool TDatabaseServers::Running(TDatabaseHost& host, Server which, const std::string& step) {
    plat::Process& p = ProcessOf(host, which);
    const std::string& name = RunOf(which).name;
    if (!p.Valid()) {
        // `step` is the verb of the log line ("Shutting down", "Closing").
        host.Log(1, plat::Format("%s %s: nothing to stop, Zuvo did not start the server", {step, name}));
        return false;
    }
    if (!p.Running()) {
        host.Log(1, plat::Format("%s %s: nothing to stop, the server (process id %d) ended earlier with %s",
                                 {step, name, p.Pid(), ExitStatusText(p)}));
        return false;
    }
    return true;
}

bool TDatabaseServers::WaitForEnd(TDatabaseHost& host, Server which, std::chrono::steady_clock::time_point since,
                                  std::chrono::milliseconds limit, const std::string& after) {
    using Clock = std::chrono::steady_clock;
    const std::string& name = RunOf(which).name;
    plat::Process& p = ProcessOf(host, which);
    const int pid = p.Pid();
    // Logs the end and returns true, so both success paths below report it the same way.
    auto ended = [&] {
        host.Log(2, plat::Format("%s server (process id %d) ended with %s", {name, pid, ExitStatusText(p)}));
        return true;
    };
    // Counted from `since`, so time already spent (such as StopMySQL's readiness wait) comes off
    // the limit.
    const auto deadline = since + limit;
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                        std::chrono::milliseconds(0));
    };
    // Most servers end at once; a longer wait is logged and shown.
    if (p.Wait(std::min(left(), std::chrono::milliseconds(1000)))) return ended();
    // The deadline passed during the first wait: false, with no log line and no window.
    if (left().count() == 0) return false;
    host.Log(1, plat::Format("Waiting up to %d s for the %s server (process id %d) to end after %s",
                             {Seconds(limit), name, pid, after}));
    CopyProgress progress = host.BeginCopyWindow(
        plat::Format("Stopping %s Server (waiting up to %d s)", {name, Seconds(limit)}));
    // At least one step, so a limit under 250 ms still gives a valid bar. A 10 s limit gives 40
    // steps.
    const long total = std::max<long>(1, static_cast<long>(limit.count() / 250));
    bool done = false;
    while (!done && left().count() > 0) {
        done = p.Wait(std::min(left(), std::chrono::milliseconds(250)));
        if (progress) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
            // Position is elapsed time in 250 ms steps, clamped to 1..total: 3 s into a 10 s limit
            // gives 12 of 40.
            progress(static_cast<int>(total),
                     static_cast<int>(std::clamp<long>(static_cast<long>(elapsed.count() / 250), 1, total)));
        }
    }
    host.EndCopyWindow();
    return done ? ended() : false;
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
        // An in-use folder shows its box only on the first report, shared with CopyData. A refused
        // folder shows its box every time.
        firstReport = ReportInUse(folder);
    } else {
        return true;
    }
    host.Log(1, plat::Format("Error starting %s: %s", {name, reason}));
    if (firstReport) host.ErrorBox(boxText + "\r\n" + reason);
    return false;
}

bool TDatabaseServers::CopyFailed(TDatabaseHost& host, Server which) {
    // Set only by CopyData for a copy that had begun, so this must run after the copy step.
    if (!copyFailed_[static_cast<int>(which)]) return false;
    host.Log(1, plat::Format("Error starting %s: its files were not copied whole, so the server is not started",
                             {RunOf(which).name}));
    return true;
}

void TDatabaseServers::StartMySQL(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = MySQLStartCommand(s);
    if (CopyFailed(host, Server::MySQL)) return;
    if (!CheckStartFolder(host, "MySQL", MySQLDataFolder(s), kMySQLStartBox)) return;
    host.Log(1, plat::Format("Starting %s: %s %s", {"MySQL", cmd.Program, cmd.LogParams}));
    // The descriptor in `output` closes when this method returns; the spawned server keeps its own
    // copy of it.
    plat::UniqueFd output = OpenOutput(host, Server::MySQL, "mysql.out");
    // Started without a working folder of its own.
    if (int err = StartServerProgram(cmd, {}, true, mySQL_, output.Get())) {
        ReportStartError(host, "MySQL", err, kMySQLStartBox);
        return;
    }
    // A server told not to listen on TCP is not checked for it; a port of
    // CustomParams wins over ours, as it does for the server.
    int port = s.MySQLPort;
    for (const std::string& a : plat::SplitArguments(ExpandPathMacros(s.MySQLCustomParams))) {
        // Any "skip-networking" sets 0, whether it comes before or after a "--port=" (which is
        // applied only while the port is not 0). "--port=3310" gives 3310, and "--port=x" keeps
        // the previous value.
        if (plat::LowerCase(a).find("skip-networking") != std::string::npos) port = 0;
        if (a.rfind("--port=", 0) == 0 && port != 0) port = plat::StrToIntDef(a.substr(7), port);
    }
    WatchStart(host, Server::MySQL, port);
}

bool TDatabaseServers::MySQLReady(TDatabaseHost& host) {
    const Run& run = RunOf(Server::MySQL);
    if (!run.outputFile.empty()) {
        std::ifstream in(run.outputFile, std::ios::binary);
        if (in && in.seekg(run.outputStart))
            for (std::string line; std::getline(in, line);)
                if (line.find("ready for connections") != std::string::npos) return true;
    }
    // Ready as soon as this run's output says so. Otherwise UnixSocketGreets is asked about the
    // server's socket, with a 500 ms limit.
    return plat::UnixSocketGreets(MySQLSocketPath(host.Settings()), std::chrono::milliseconds(500));
}

void TDatabaseServers::StopMySQL(TDatabaseHost& host) {
    using Clock = std::chrono::steady_clock;
    // Stopped first, so that the end this method causes is not reported as an early end.
    StopWatching(Server::MySQL);
    if (!Running(host, Server::MySQL, "Shutting down")) return;
    // The start of the whole stop budget: the readiness wait below and WaitForEnd share
    // times_.mysqlEndWait.
    const auto sent = Clock::now();
    // A server told to stop in the middle of its start can hang there for good:
    // it is let finish its start first (within the same bound as its end).
    if (!MySQLReady(host)) {
        const int pid = mySQL_.Pid();
        host.Log(1, plat::Format("MySQL server (process id %d) is still starting: waiting up to %d s for it to be "
                                 "ready before its stop",
                                 {pid, Seconds(times_.mysqlEndWait)}));
        CopyProgress progress = host.BeginCopyWindow(
            plat::Format("Stopping MySQL Server (waiting up to %d s for its start)", {Seconds(times_.mysqlEndWait)}));
        const auto deadline = sent + times_.mysqlEndWait;
        // Progress steps of 250 ms, at least one.
        const long total = std::max<long>(1, static_cast<long>(times_.mysqlEndWait.count() / 250));
        bool ready = false;
        while (!ready && Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A server that ends while it is starting breaks the loop; the check after the loop
            // then finds it gone.
            if (mySQL_.Wait(std::min(left, std::chrono::milliseconds(250)))) break;
            ready = MySQLReady(host);
            if (progress) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                progress(static_cast<int>(total),
                         static_cast<int>(std::clamp<long>(static_cast<long>(elapsed.count() / 250), 1, total)));
            }
        }
        host.EndCopyWindow();
        // Already gone: no stop command is needed.
        if (!mySQL_.Running()) {
            host.Log(2, plat::Format("MySQL server (process id %d) ended with %s", {pid, ExitStatusText(mySQL_)}));
            return;
        }
        // Still not ready: the stop command is sent anyway.
        if (!ready)
            host.Log(1, plat::Format("MySQL server (process id %d) is not ready %d s after its stop was asked for",
                                     {pid, Seconds(times_.mysqlEndWait)}));
    }
    const TServerCommand cmd = MySQLStopCommand(host.Settings());
    host.Log(1, plat::Format("Shutting down %s: %s %s", {"MySQL", cmd.Program, cmd.LogParams}));
    // mysqladmin writes to the same mysql.out. outputStart moves to the file's current end, so
    // "its output" means the lines after that point.
    plat::UniqueFd output = OpenOutput(host, Server::MySQL, "mysql.out");
    plat::Process admin;
    std::string failure;
    int startCode = -1;
    // startCode stays -1 when mysqladmin started. Both the output note and the choice of box below
    // depend on this.
    if (int err = StartServerProgram(cmd, {}, true, admin, output.Get())) {
        startCode = plat::StartErrorCode(err);
        failure = ShellExecuteErrorText(startCode);
    } else if (!admin.Wait(times_.adminWait)) {
        // A mysqladmin that times out is ended. This counts as a failure only when the server is
        // still running, because mysqladmin waits for the server's end.
        admin.Terminate();
        // mysqladmin waits for the server's end; a server that is ending is no failure.
        if (mySQL_.Running())
            failure = plat::Format("%s did not end within %d s", {cmd.Program, Seconds(times_.adminWait)});
    } else if (admin.ExitCode() != 0) {
        failure = plat::Format("%s ended with %s", {cmd.Program, ExitStatusText(admin)});
    }
    if (!failure.empty()) {
        const std::string& out = RunOf(Server::MySQL).outputFile;
        // Only a mysqladmin that actually ran has output to point to.
        if (startCode < 0 && !out.empty()) failure += "; its output is in " + out;
        host.Log(1, plat::Format("Error shutting down %s: %s", {"MySQL", failure}));
        // SIGTERM is the server's own clean shutdown, the same as mysqladmin's.
        if (mySQL_.Running()) {
            host.Log(1, plat::Format("Stopping MySQL server (process id %d) with SIGTERM", {mySQL_.Pid()}));
            // SIGTERM goes only after a failed stop command, and only to a server that is still
            // running.
            mySQL_.Signal(SIGTERM);
        }
    }
    // The wait shares the budget counted from `sent`. The text names what was sent last.
    if (!WaitForEnd(host, Server::MySQL, sent, times_.mysqlEndWait, failure.empty() ? "its stop command" : "SIGTERM")) {
        host.Log(1, plat::Format("MySQL server (process id %d) has not ended %d s after its stop: stopping it with SIGKILL",
                                 {mySQL_.Pid(), Seconds(times_.mysqlEndWait)}));
        // The last resort, with a fixed 5 s wait. A server that survives it is only logged.
        mySQL_.Signal(SIGKILL);
        if (mySQL_.Wait(std::chrono::milliseconds(5000)))
            host.Log(2, plat::Format("MySQL server (process id %d) ended with %s", {mySQL_.Pid(), ExitStatusText(mySQL_)}));
        else
            host.Log(1, plat::Format("MySQL server (process id %d) has not ended after SIGKILL", {mySQL_.Pid()}));
    }
    // The box comes only after the server is down or killed: a spawn error shows its shell-execute
    // box, and any other failure shows its text.
    if (startCode >= 0)
        ShowShellExecuteError(startCode, kMySQLStopBox);
    else if (!failure.empty())
        host.ErrorBox(std::string(kMySQLStopBox) + "\r\n" + failure);
}

void TDatabaseServers::StartFirebird(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = FirebirdStartCommand(s);
    const std::string base = ExpandPath(s.FirebirdDestinationDir);
    if (CopyFailed(host, Server::Firebird)) return;
    if (!CheckStartFolder(host, "Firebird", base, kFirebirdStartBox)) return;
    host.Log(1, plat::Format("Starting %s: %s %s", {"Firebird", cmd.Program, cmd.LogParams}));
    plat::Process& server = host.FirebirdProcess();
    plat::UniqueFd output = OpenOutput(host, Server::Firebird, "firebird.out");
    // The program's own folder is its working folder.
    if (int err = StartServerProgram(cmd, plat::ExtractFilePath(cmd.Program), true, server, output.Get())) {
        ReportStartError(host, "Firebird", err, kFirebirdStartBox);
        return;
    }
    // Watched on the port set in the copy's firebird.conf, 3050 by default.
    WatchStart(host, Server::Firebird, FirebirdPort(base));
    const std::string pidFile = plat::IncludeTrailingPathDelimiter(base) + kFirebirdPidFile;
    std::ofstream out(pidFile, std::ios::trunc);
    // The pid file is recorded only when writing it succeeded. LiveServerPid then finds this
    // server's folder in use on a later copy or start.
    if (out << server.Pid() << '\n') firebirdPidFile_ = pidFile;
}

void TDatabaseServers::StopFirebird(TDatabaseHost& host) {
    host.Log(2, "Closing Firebird");
    StopWatching(Server::Firebird);
    plat::Process& server = host.FirebirdProcess();
    if (Running(host, Server::Firebird, "Closing")) {
        // The stop is the termination itself: SIGTERM, and SIGKILL when it is not enough.
        const int pid = server.Pid();
        server.Signal(SIGTERM);
        // The wait is counted from this moment, with times_.termWait.
        if (!WaitForEnd(host, Server::Firebird, std::chrono::steady_clock::now(), times_.termWait, "SIGTERM")) {
            host.Log(1, plat::Format("Firebird server (process id %d) has not ended %d s after SIGTERM: stopping it "
                                     "with SIGKILL",
                                     {pid, Seconds(times_.termWait)}));
            server.Signal(SIGKILL);
            if (server.Wait(std::chrono::milliseconds(5000)))
                host.Log(2, plat::Format("Firebird server (process id %d) ended with %s", {pid, ExitStatusText(server)}));
        }
    }
    // The pid file is removed only when no server was started or the server is known to have
    // ended. A server that is still alive keeps its folder marked in use.
    if (!firebirdPidFile_.empty() && (!server.Valid() || server.Ended())) {
        plat::DeleteFile(firebirdPidFile_);
        firebirdPidFile_.clear();
    }
}

void TDatabaseServers::StartPostgreSQL(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = PostgreSQLStartCommand(s);
    const std::string data = ExpandPath(s.PostgreSQLDestinationDir);
    if (CopyFailed(host, Server::PostgreSQL)) return;
    if (!CheckStartFolder(host, "PostgreSQL", data, kPostgreSQLStartBox)) return;
    MakeDataFolderPrivate(data);
    host.Log(1, plat::Format("Starting %s: %s %s", {"PostgreSQL", cmd.Program + cmd.LogParams, ""}));
    plat::UniqueFd output = OpenOutput(host, Server::PostgreSQL, "postgresql.out");
    int err = 0;
    // An invalid process here means the start failed, and err holds the reason.
    host.PostgreSQLProcess() = StartProcessHidden(cmd, true, &err, output.Get());
    if (!host.PostgreSQLProcess().Valid()) {
        host.Log(1, plat::Format("Error starting %s: %s",
                                 {"PostgreSQL", ShellExecuteErrorText(plat::StartErrorCode(err))}));
        ShowShellExecuteError(-1, kPostgreSQLStartBox);
        return;
    }
    // A port of CustomParams wins over ours, as it does for the server.
    int port = s.PostgreSQLPort;
    const std::vector<std::string> custom = plat::SplitArguments(ExpandPathMacros(s.PostgreSQLCustomParams));
    // "-p 5433" and "--port=5433" both override the setting, and the last one wins. A value that
    // is not a number keeps the port as it was.
    for (size_t i = 0; i < custom.size(); ++i) {
        if (custom[i] == "-p" && i + 1 < custom.size()) port = plat::StrToIntDef(custom[i + 1], port);
        if (custom[i].rfind("--port=", 0) == 0) port = plat::StrToIntDef(custom[i].substr(7), port);
    }
    WatchStart(host, Server::PostgreSQL, port);
}

void TDatabaseServers::StopPostgreSQL(TDatabaseHost& host) {
    host.Log(2, "Closing PostgreSQL");
    // Stopped first, so that the shutdown is not reported as an early end.
    StopWatching(Server::PostgreSQL);
    if (!Running(host, Server::PostgreSQL, "Closing")) return;
    plat::Process& server = host.PostgreSQLProcess();
    const int pid = server.Pid();
    // Fast shutdown first; then immediate shutdown, which the server recovers
    // from through its write-ahead log. SIGKILL to the postmaster would leave its
    // children and shared memory behind, so it is never sent.
    StopPgConsole(server);
    // Each stage gets its own budget, counted from its own start.
    if (WaitForEnd(host, Server::PostgreSQL, std::chrono::steady_clock::now(), times_.pgFastWait, "SIGINT")) return;
    host.Log(1, plat::Format("PostgreSQL server (process id %d) has not ended %d s after its fast shutdown: asking "
                             "for an immediate shutdown with SIGQUIT",
                             {pid, Seconds(times_.pgFastWait)}));
    server.Signal(SIGQUIT);
    if (WaitForEnd(host, Server::PostgreSQL, std::chrono::steady_clock::now(), times_.pgQuitWait, "SIGQUIT")) return;
    // Nothing more is sent after SIGQUIT times out.
    host.Log(1, plat::Format("PostgreSQL server (process id %d) has not ended %d s after SIGQUIT; it is left to end "
                             "by itself",
                             {pid, Seconds(times_.pgQuitWait)}));
}

}  // namespace zuvo
