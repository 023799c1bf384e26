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
//                 (built by MySQLServerArguments, which the settings editor's
//                 preview shows too; MariaDB rejects the old "--standalone", which
//                 is dropped, and reads no option file; the socket lives inside
//                 the data folder)
//   MySQL stop    <BinDir>/mysqladmin --no-defaults --protocol=SOCKET --socket=<its socket>
//                 --user=<Username> shutdown
//                 (through the socket of the server we started, never a TCP port,
//                 so another server on the same port is never reached; the
//                 password travels in the child's MYSQL_PWD, never on the command
//                 line; the log line shows a mask in its place)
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
// - one that ends within its start time (10 s) is reported, also after it
//   listened for a moment: a log line with its exit status and its last lines
//   of output, and an error box naming the file;
//   so is one that still runs at the end of that time without listening on its
//   TCP port (a port taken by another program, for example);
// - a stop step acts only while the server we started runs; otherwise it logs
//   that there is nothing to stop (a server on the same port or data folder that
//   we did not start is never touched);
// - MySQL: a server that has not finished its start (its socket does not
//   answer and its output does not say it is ready) is waited for first, within
//   the same 5 minutes: told to stop in the middle of its start it can hang for
//   good. Then mysqladmin, waited for up to 15 s; when it fails the server gets
//   SIGTERM (its own clean shutdown). Then we wait while the server lives, up to
//   5 minutes (a large buffer pool takes long to write), with the wait window
//   shown; only past that it gets SIGKILL, logged;
// - PostgreSQL: SIGINT (fast shutdown), after 60 s SIGQUIT (immediate shutdown,
//   safe through its write-ahead log); never SIGKILL: a server that outlives
//   SIGQUIT by 15 s is logged and left to end;
// - Firebird: its stop is SIGTERM, and SIGKILL 10 s later.
// Each step is logged. Only a child of ours that has not been collected is ever
// signalled.
//
// Copies: the data of a server (MySQL, PostgreSQL, Firebird) that is copied
// into a new destination, or with Overwrite on, goes to a fresh folder
// "<destination>.copying" first; when that copy is whole the live folder becomes
// "<destination>.backup" (an older backup is removed) and the fresh one takes its
// place, so the server starts on exactly the package's data and a failed copy
// leaves the live folder as it was. With Overwrite off an existing copy of a
// server's data is left as it is (the server's own: nothing is added to it);
// SQLite, MS Access and embedded Firebird copies work in place, with Overwrite
// off adding the missing files only. A server's copy from a source on a file
// system without modes (FAT, exFAT, NTFS) is made private to the user. A copy
// that fails after it began (a file that cannot be read or written) is
// reported, and that server is not started; one that never began (a missing
// source folder) leaves the destination as it was, and the server starts.
//
// Safe forms: a destination folder that is empty or a file-system root is
// refused; a data folder in use by a live server (a "*.pid" file in it names a
// running process that is a server on that folder) is neither copied over,
// replaced nor started on.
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
// process runs and works on that folder (plat::ProcessUsesFolder); 0 when there is
// none. A stale file whose number now belongs to another process counts not.
int LiveServerPid(const std::string& folder);

// The TCP port of the Firebird server whose copied base folder is `base`: its
// firebird.conf's RemoteServicePort, 3050 when that names none.
int FirebirdPort(const std::string& base);

// Folder for a server's Unix socket called `socketName`: `dataFolder` when the
// socket's path fits the system's limit, else the user's private temporary folder.
std::string SocketFolder(const std::string& dataFolder, std::string_view socketName);

// Data folder of the MySQL server: the destination when the data is copied, else DataDir.
std::string MySQLDataFolder(const THTTPIni& s);
TServerCommand MySQLStartCommand(const THTTPIni& s);
// The Unix socket of the MySQL server: the last --socket= of CustomParams, else ours.
std::string MySQLSocketPath(const THTTPIni& s);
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
// temporary folder when that names none) that takes a server's output; when
// that folder cannot be written, the file of that name in PrivateLogFolder().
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
    std::chrono::milliseconds startWatch{10000};    // to end early or to listen on its port
    std::chrono::milliseconds adminWait{15000};     // for mysqladmin to end
    std::chrono::milliseconds mysqlEndWait{300000}; // MySQL: from its stop to SIGKILL
    std::chrono::milliseconds pgFastWait{60000};    // PostgreSQL: from SIGINT to SIGQUIT
    std::chrono::milliseconds pgQuitWait{15000};    // PostgreSQL: after SIGQUIT, then left alone
    std::chrono::milliseconds termWait{10000};      // Firebird: from SIGTERM to SIGKILL
};

// The times, with a test seam: ZUVO_DB_STOP_TIMES in the environment, five
// numbers of ms separated by commas (adminWait, mysqlEndWait, pgFastWait,
// pgQuitWait, termWait; an empty or bad item keeps its value), so that tests of
// the real program take seconds.
TServerTimes ServerTimesFromEnvironment();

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
        int port = 0;            // the TCP port it must listen on (0: not checked)
        std::unique_ptr<plat::ExitWatch> watch;
        bool stopping = false;
    };
    plat::Process& ProcessOf(TDatabaseHost& host, Server which);
    Run& RunOf(Server which);
    // Opens the server's output file (a log line when it cannot be opened).
    plat::UniqueFd OpenOutput(TDatabaseHost& host, Server which, const std::string& fileName);
    // Watches the start: an early end, or no listener on `port` (when above 0)
    // within the start time, is reported on the GUI thread.
    void WatchStart(TDatabaseHost& host, Server which, int port);
    void ReportEarlyEnd(TDatabaseHost& host, Server which);
    void ReportNotListening(TDatabaseHost& host, Server which);
    void LogLastOutput(TDatabaseHost& host, const Run& run);
    void StopWatching(Server which);
    // Whether the server we started still runs; otherwise logs "<step> <name>:
    // nothing to stop, ..." and returns false.
    bool Running(TDatabaseHost& host, Server which, const std::string& step);
    // Waits while our server lives, up to `since` + `limit`; past a second the
    // wait is logged and the wait window shows it. True (logged) when it ended.
    bool WaitForEnd(TDatabaseHost& host, Server which, std::chrono::steady_clock::time_point since,
                    std::chrono::milliseconds limit, const std::string& after);

    void CopyData(TDatabaseHost& host, const CopyJob& job);
    // Copies `source` into a fresh folder beside `destination`, then puts it in
    // place; the live folder is kept aside as the one backup.
    void CopyReplacing(TDatabaseHost& host, const CopyJob& job, const std::string& source,
                       const std::string& destination, const CopyProgress& progress);
    // True (logged) when the server's data copy failed, so it is not started.
    bool CopyFailed(TDatabaseHost& host, Server which);
    // Whether the MySQL server has finished its start: its socket answers, or
    // its output says it is ready.
    bool MySQLReady(TDatabaseHost& host);
    // False (after the log line and, once per folder, the box) when `folder`
    // may not be started on.
    bool CheckStartFolder(TDatabaseHost& host, const std::string& name, const std::string& folder,
                          const std::string& boxText);
    // True the first time a folder in use is reported (its box is then shown).
    bool ReportInUse(const std::string& folder);

    TServerTimes times_;
    std::set<std::string> reportedInUse_;
    bool copyFailed_[3] = {false, false, false};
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
    TDatabaseServers servers_{ServerTimesFromEnvironment()};
};

}  // namespace zuvo
