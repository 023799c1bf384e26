#pragma once
// The database servers that travel with the site: the data copies of MySQL,
// Firebird, SQLite, MS Access and PostgreSQL, and the start and stop of the
// MySQL, Firebird and PostgreSQL server programs.
//
// The servers are Debian's programs. The settings were written for servers
// that take other parameters, so the commands are mapped here, in one place:
//
//   MySQL start   <DaemonPath> --no-defaults --basedir=<BaseDir> --datadir=<data>
//                 --port=<Port> --socket=<data>/mysqld.sock <CustomParams>
//                 (MariaDB rejects the old "--standalone", which is dropped, and
//                 reads no option file; the socket lives inside the data folder)
//   MySQL stop    <BinDir>/mysqladmin --no-defaults --protocol=TCP --host=127.0.0.1
//                 --port=<Port> --user=<Username> shutdown
//                 (the password travels in the child's MYSQL_PWD, never on the
//                 command line; the log line shows a mask in its place)
//   Firebird      <copied base>/<DaemonPath below BaseDir>, run in its own folder
//                 with FIREBIRD=<copied base> (so it reads the copy's firebird.conf)
//                 and FIREBIRD_LOCK=<copied base>/lock; the old "-a" is dropped
//   PostgreSQL    see uPostgreSQL.h
//
// A program named with ".exe" that does not exist is looked for without it, so
// settings written for the old servers keep working once the folders are right.
// Servers start in a session of their own, standard input on /dev/null, standard
// output and error appended to a file of their own in the log folder
// (mysql.out, firebird.out, postgresql.out, mode 0600; mysqladmin writes to
// mysql.out too).
//
// Every server we start is held by its pidfd:
// - one that ends within 10 s of its start is reported: a log line with its exit
//   status and its last lines of output, and an error box naming the file;
// - at shutdown, when the stop command fails (mysqladmin cannot start, ends with
//   a non-zero status or does not end) or our server has not ended within 15 s
//   of it, the server gets SIGTERM, and SIGKILL 10 s later; each step is logged.
//   Firebird's stop is the SIGTERM itself. Only a child of ours that has not been
//   collected is ever signalled.
//
// Safe forms: a destination folder that is empty or a file-system root is
// refused; a data folder in use by a live server (a "*.pid" file in it names a
// running process) is neither copied over nor started on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ExitWatch.h"
#include "platform/Process.h"
#include "server/app/uServices.h"

namespace zuvo {

class THTTPIni;

// A server command as it is run.
struct TServerCommand {
    std::string Program;            // the program file
    std::vector<std::string> Args;  // arguments after the program's own name
    std::vector<std::string> Env;   // NAME=value entries set for the child on top of ours
    std::string LogParams;          // the parameters as the log line shows them
};

// The mask that stands for the MySQL password in the log.
inline constexpr std::string_view PasswordMask = "********";

// `path` itself, or without its ".exe" (any case) when only that file exists.
std::string ServerProgramPath(std::string_view path);

// Whether a data or destination folder is refused: empty, or a file-system root.
bool IsRefusedDataFolder(std::string_view folder);

// The process id named by a "*.pid" file directly inside `folder` when that
// process runs; 0 when there is none.
int LiveServerPid(const std::string& folder);

// Folder for a server's Unix socket called `socketName`: `dataFolder` when the
// socket's path fits the system's limit, else the user's private temporary folder.
std::string SocketFolder(const std::string& dataFolder, std::string_view socketName);

// Data folder of the MySQL server: the destination when the data is copied, else DataDir.
std::string MySQLDataFolder(const THTTPIni& s);
TServerCommand MySQLStartCommand(const THTTPIni& s);
TServerCommand MySQLStopCommand(const THTTPIni& s);

// `destination` + the text of `dataDir` below `baseDir` (both as written,
// "\" read as "/", compared without regard to case), with a trailing "/".
std::string FirebirdDataFolder(std::string_view destination, std::string_view dataDir,
                               std::string_view baseDir);
TServerCommand FirebirdStartCommand(const THTTPIni& s);

// Starts a server program: in its own session, standard handles on /dev/null
// when `hidden`, `workDir` as working folder (ours when empty), our environment
// with the command's entries. Standard output and error go to `outputFd` when
// it is an open descriptor. Returns 0 with the child in `out`, or the errno value.
int StartServerProgram(const TServerCommand& cmd, const std::string& workDir, bool hidden,
                       plat::Process& out, int outputFd = -1);

// The file in the log folder (the folder of [WebServer] LogPath; the private
// temporary folder when that names none) that takes a server's output.
std::string ServerOutputFile(const THTTPIni& s, std::string_view fileName);

// "exit status N" of an ended child ("an unknown exit status" when it is not known).
std::string ExitStatusText(const plat::Process& p);

class TDatabaseHost;
// Work handed to the GUI thread; it runs there with a host of its own.
using TDatabasePost = std::function<void(std::function<void(TDatabaseHost&)>)>;

// What the database steps need from the main form.
class TDatabaseHost {
public:
    virtual ~TDatabaseHost() = default;
    virtual const THTTPIni& Settings() const = 0;
    // One line of the server's own events (address "0.0.0.0").
    virtual void Log(int level, const std::string& text) = 0;
    virtual void ErrorBox(const std::string& text) = 0;
    // The wait window around a copy, and its progress callback (may be empty).
    virtual CopyProgress BeginCopyWindow(const std::string& caption) = 0;
    virtual void EndCopyWindow() = 0;
    virtual std::string& FirebirdDataFolder() = 0;
    virtual std::string& SQLiteDataFolder() = 0;
    virtual std::string& MsAccessDataFolder() = 0;
    virtual plat::Process& FirebirdProcess() = 0;
    virtual plat::Process& PostgreSQLProcess() = 0;
    // A poster that may be kept and called from any thread while the steps'
    // object lives; work posted after the close request has begun may be dropped.
    virtual TDatabasePost Poster() = 0;
};

// How long the starts are watched and the stops waited for.
struct TServerTimes {
    std::chrono::milliseconds startWatch{10000};  // an end this soon after the start is reported
    std::chrono::milliseconds stopWait{15000};    // for the server's end after its stop command
    std::chrono::milliseconds termWait{10000};    // from SIGTERM to SIGKILL
};

// The copy, start and stop steps. One object serves one run of the program.
class TDatabaseServers {
public:
    explicit TDatabaseServers(TServerTimes times = {}) : times_(times) {}
    ~TDatabaseServers();
    TDatabaseServers(const TDatabaseServers&) = delete;
    TDatabaseServers& operator=(const TDatabaseServers&) = delete;

    void CopyMySQLData(TDatabaseHost& host);
    void StartMySQL(TDatabaseHost& host);
    void CopyFirebirdData(TDatabaseHost& host);
    void StartFirebird(TDatabaseHost& host);
    void CopySQLiteData(TDatabaseHost& host);
    void CopyMsAccessData(TDatabaseHost& host);
    void CopyPostgreSQLData(TDatabaseHost& host);
    void StartPostgreSQL(TDatabaseHost& host);
    void StopMySQL(TDatabaseHost& host);
    void StopFirebird(TDatabaseHost& host);
    void StopPostgreSQL(TDatabaseHost& host);

    // The MySQL server we started (invalid when none was).
    plat::Process& MySQLProcess() { return mySQL_; }

private:
    struct CopyJob;
    enum class Server { MySQL, Firebird, PostgreSQL };
    struct Run {
        explicit Run(std::string n) : name(std::move(n)) {}
        std::string name;        // "MySQL", ...
        std::string outputFile;  // where its output goes ("" when nowhere)
        int64_t outputStart = 0; // size of that file at the start
        std::unique_ptr<plat::ExitWatch> watch;
        bool stopping = false;
    };
    plat::Process& ProcessOf(TDatabaseHost& host, Server which);
    Run& RunOf(Server which);
    // Opens the server's output file (a log line when it cannot be opened).
    plat::UniqueFd OpenOutput(TDatabaseHost& host, Server which, const std::string& fileName);
    void WatchStart(TDatabaseHost& host, Server which);
    void ReportEarlyEnd(TDatabaseHost& host, Server which);
    void StopWatching(Server which);
    // After the stop command (sent at `sent`): waits for our server's end and, when
    // `failed` or when it has not ended by `sent` + stopWait, SIGTERM then SIGKILL.
    // `termSent`: the stop command was SIGTERM, so SIGKILL follows directly.
    void EndServer(TDatabaseHost& host, Server which, bool failed, std::chrono::steady_clock::time_point sent,
                   bool termSent = false);

    void CopyData(TDatabaseHost& host, const CopyJob& job);
    // False (after the log line and, once per folder, the box) when `folder`
    // may not be started on.
    bool CheckStartFolder(TDatabaseHost& host, const std::string& name, const std::string& folder,
                          const std::string& boxText);
    // True the first time a folder in use is reported (its box is then shown).
    bool ReportInUse(const std::string& folder);

    TServerTimes times_;
    std::set<std::string> reportedInUse_;
    bool mySQLNotStarted_ = false;  // its data folder was refused or another server's
    std::string firebirdPidFile_;
    plat::Process mySQL_;
    Run runs_[3] = {Run("MySQL"), Run("Firebird"), Run("PostgreSQL")};
};

class TfrmZuvo;

// The steps as the main form calls them.
class TZuvoDatabases : public DatabaseSteps {
public:
    void CopyMySQLData(TfrmZuvo& frm) override;
    void StartMySQL(TfrmZuvo& frm) override;
    void CopyFirebirdData(TfrmZuvo& frm) override;
    void StartFirebird(TfrmZuvo& frm) override;
    void CopySQLiteData(TfrmZuvo& frm) override;
    void CopyMsAccessData(TfrmZuvo& frm) override;
    void CopyPostgreSQLData(TfrmZuvo& frm) override;
    void StartPostgreSQL(TfrmZuvo& frm) override;
    void StopMySQL(TfrmZuvo& frm) override;
    void StopFirebird(TfrmZuvo& frm) override;
    void StopPostgreSQL(TfrmZuvo& frm) override;

private:
    TDatabaseServers servers_;
};

}  // namespace zuvo
