#include "server/app/uDatabases.h"

#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>

#include "platform/FileHandle.h"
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

// The last non-empty lines (at most `count`, each cut to a bounded length) that
// `path` holds from byte `from` on.
std::vector<std::string> LastOutputLines(const std::string& path, int64_t from, size_t count) {
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(from)) return {};
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        if (line.size() > 300) line.resize(300);
        lines.push_back(std::move(line));
        if (lines.size() > count) lines.pop_front();
    }
    return {lines.begin(), lines.end()};
}

long Seconds(std::chrono::milliseconds ms) { return static_cast<long>(ms.count() / 1000); }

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

std::string ServerOutputFile(const THTTPIni& s, std::string_view fileName) {
    std::string folder = plat::ExtractFilePath(plat::ToNativePath(ExpandPathMacros(s.WebServerLogPath)));
    if (folder.empty()) folder = GetTempDir();
    return plat::IncludeTrailingPathDelimiter(folder) + std::string(fileName);
}

std::string ExitStatusText(const plat::Process& p) {
    if (!p.ExitCode()) return "an unknown exit status";
    return "exit status " + std::to_string(*p.ExitCode());
}

int StartServerProgram(const TServerCommand& cmd, const std::string& workDir, bool hidden, plat::Process& out,
                       int outputFd) {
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
    if (outputFd >= 0)
        req.fdActions = {plat::FdAction::Dup(outputFd, 1), plat::FdAction::Dup(outputFd, 2)};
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

// --- Server runs ---------------------------------------------------------------------

TDatabaseServers::~TDatabaseServers() {
    // The watch threads go first: nothing may call back into a half-gone object.
    for (Run& r : runs_) r.watch.reset();
}

plat::Process& TDatabaseServers::ProcessOf(TDatabaseHost& host, Server which) {
    switch (which) {
        case Server::MySQL: return mySQL_;
        case Server::Firebird: return host.FirebirdProcess();
        case Server::PostgreSQL: break;
    }
    return host.PostgreSQLProcess();
}

TDatabaseServers::Run& TDatabaseServers::RunOf(Server which) { return runs_[static_cast<int>(which)]; }

plat::UniqueFd TDatabaseServers::OpenOutput(TDatabaseHost& host, Server which, const std::string& fileName) {
    Run& run = RunOf(which);
    run.outputFile = ServerOutputFile(host.Settings(), fileName);
    int err = 0;
    plat::UniqueFd fd = plat::OpenAppendFile(run.outputFile, &err);
    if (!fd.Valid()) {
        host.Log(1, plat::Format("The output of %s cannot be written to %s: %s",
                                 {run.name, run.outputFile, std::string(std::strerror(err))}));
        run.outputFile.clear();
        return fd;
    }
    auto place = plat::DescribeOpenFile(fd.Get());
    run.outputStart = place ? place->size : 0;
    return fd;
}

void TDatabaseServers::WatchStart(TDatabaseHost& host, Server which) {
    Run& run = RunOf(which);
    run.stopping = false;
    TDatabasePost post = host.Poster();
    run.watch = std::make_unique<plat::ExitWatch>(ProcessOf(host, which), times_.startWatch, [this, which, post] {
        post([this, which](TDatabaseHost& h) { ReportEarlyEnd(h, which); });
    });
}

void TDatabaseServers::StopWatching(Server which) {
    Run& run = RunOf(which);
    run.stopping = true;
    run.watch.reset();
}

void TDatabaseServers::ReportEarlyEnd(TDatabaseHost& host, Server which) {
    Run& run = RunOf(which);
    plat::Process& p = ProcessOf(host, which);
    if (run.stopping || !p.Valid() || p.Running()) return;
    const std::string where = run.outputFile.empty() ? std::string("nowhere") : run.outputFile;
    host.Log(1, plat::Format("Error starting %s: the server ended right after its start with %s; its output is in %s",
                             {run.name, ExitStatusText(p), where}));
    if (!run.outputFile.empty())
        for (const std::string& line : LastOutputLines(run.outputFile, run.outputStart, 5))
            host.Log(1, run.name + " output: " + line);
    host.ErrorBox(plat::Format("WARNING! %s Server ended right after its start with %s.\r\nIts output is in %s.",
                               {run.name, ExitStatusText(p), where}));
}

void TDatabaseServers::EndServer(TDatabaseHost& host, Server which, bool failed,
                                 std::chrono::steady_clock::time_point sent, bool termSent) {
    const std::string& name = RunOf(which).name;
    plat::Process& p = ProcessOf(host, which);
    if (!p.Valid()) return;
    const int pid = p.Pid();
    auto ended = [&] {
        host.Log(2, plat::Format("%s server (process id %d) ended with %s", {name, pid, ExitStatusText(p)}));
    };
    if (!failed) {
        const auto budget = termSent ? times_.termWait : times_.stopWait;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + budget -
                                                                          std::chrono::steady_clock::now());
        if (p.Wait(std::max(left, std::chrono::milliseconds(0)))) return ended();
        if (!termSent)
            host.Log(1, plat::Format("%s server (process id %d) has not ended %d s after its stop command",
                                     {name, pid, Seconds(budget)}));
    } else if (!p.Running()) {
        return ended();
    }
    if (!termSent) {
        host.Log(1, plat::Format("Stopping %s server (process id %d) with SIGTERM", {name, pid}));
        p.Signal(SIGTERM);
        if (p.Wait(times_.termWait)) return ended();
    }
    host.Log(1, plat::Format("%s server (process id %d) has not ended %d s after SIGTERM: stopping it with SIGKILL",
                             {name, pid, Seconds(times_.termWait)}));
    p.Signal(SIGKILL);
    if (p.Wait(std::chrono::milliseconds(5000))) return ended();
    host.Log(1, plat::Format("%s server (process id %d) has not ended after SIGKILL", {name, pid}));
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
    plat::UniqueFd output = OpenOutput(host, Server::MySQL, "mysql.out");
    if (int err = StartServerProgram(cmd, {}, true, mySQL_, output.Get())) {
        ReportStartError(host, "MySQL", err, kMySQLStartBox);
        return;
    }
    WatchStart(host, Server::MySQL);
}

void TDatabaseServers::StopMySQL(TDatabaseHost& host) {
    // A server that we left alone because its data folder was another's is not ours to stop.
    if (mySQLNotStarted_) return;
    StopWatching(Server::MySQL);
    const TServerCommand cmd = MySQLStopCommand(host.Settings());
    host.Log(1, plat::Format("Shutting down %s: %s %s", {"MySQL", cmd.Program, cmd.LogParams}));
    const auto sent = std::chrono::steady_clock::now();
    plat::UniqueFd output = OpenOutput(host, Server::MySQL, "mysql.out");
    plat::Process admin;
    if (int err = StartServerProgram(cmd, {}, true, admin, output.Get())) {
        const int code = plat::StartErrorCode(err);
        host.Log(1, plat::Format("Error shutting down %s: %s", {"MySQL", ShellExecuteErrorText(code)}));
        EndServer(host, Server::MySQL, true, sent);
        ShowShellExecuteError(code, kMySQLStopBox);
        return;
    }
    std::string failure;
    if (!admin.Wait(times_.stopWait)) {
        admin.Terminate();
        failure = plat::Format("%s did not end within %d s", {cmd.Program, Seconds(times_.stopWait)});
    } else if (admin.ExitCode() != 0) {
        failure = plat::Format("%s ended with %s", {cmd.Program, ExitStatusText(admin)});
    }
    if (failure.empty()) {
        EndServer(host, Server::MySQL, false, sent);
        return;
    }
    const std::string& out = RunOf(Server::MySQL).outputFile;
    if (!out.empty()) failure += "; its output is in " + out;
    host.Log(1, plat::Format("Error shutting down %s: %s", {"MySQL", failure}));
    EndServer(host, Server::MySQL, true, sent);
    host.ErrorBox(std::string(kMySQLStopBox) + "\r\n" + failure);
}

void TDatabaseServers::StartFirebird(TDatabaseHost& host) {
    const THTTPIni& s = host.Settings();
    const TServerCommand cmd = FirebirdStartCommand(s);
    const std::string base = ExpandPath(s.FirebirdDestinationDir);
    if (!CheckStartFolder(host, "Firebird", base, kFirebirdStartBox)) return;
    host.Log(1, plat::Format("Starting %s: %s %s", {"Firebird", cmd.Program, cmd.LogParams}));
    plat::Process& server = host.FirebirdProcess();
    plat::UniqueFd output = OpenOutput(host, Server::Firebird, "firebird.out");
    if (int err = StartServerProgram(cmd, plat::ExtractFilePath(cmd.Program), true, server, output.Get())) {
        ReportStartError(host, "Firebird", err, kFirebirdStartBox);
        return;
    }
    WatchStart(host, Server::Firebird);
    const std::string pidFile = plat::IncludeTrailingPathDelimiter(base) + kFirebirdPidFile;
    std::ofstream out(pidFile, std::ios::trunc);
    if (out << server.Pid() << '\n') firebirdPidFile_ = pidFile;
}

void TDatabaseServers::StopFirebird(TDatabaseHost& host) {
    host.Log(2, "Closing Firebird");
    StopWatching(Server::Firebird);
    plat::Process& server = host.FirebirdProcess();
    if (!server.Valid()) return;  // never started, or the start failed
    // The stop is the termination itself: SIGTERM, and SIGKILL when it is not enough.
    const bool sent = server.Signal(SIGTERM);
    EndServer(host, Server::Firebird, !sent, std::chrono::steady_clock::now(), true);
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
    plat::UniqueFd output = OpenOutput(host, Server::PostgreSQL, "postgresql.out");
    int err = 0;
    host.PostgreSQLProcess() = StartProcessHidden(cmd, true, &err, output.Get());
    if (!host.PostgreSQLProcess().Valid()) {
        host.Log(1, plat::Format("Error starting %s: %s",
                                 {"PostgreSQL", ShellExecuteErrorText(plat::StartErrorCode(err))}));
        ShowShellExecuteError(-1, kPostgreSQLStartBox);
        return;
    }
    WatchStart(host, Server::PostgreSQL);
}

void TDatabaseServers::StopPostgreSQL(TDatabaseHost& host) {
    host.Log(2, "Closing PostgreSQL");
    StopWatching(Server::PostgreSQL);
    plat::Process& server = host.PostgreSQLProcess();
    if (!server.Valid()) return;  // not started by us
    const bool sent = StopPgConsole(server);
    EndServer(host, Server::PostgreSQL, !sent, std::chrono::steady_clock::now());
}

}  // namespace zuvo
