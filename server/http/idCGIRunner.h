#pragma once
// Answers one HTTP request by running a CGI/1.1 program: builds its environment
// from the request (QUERY_STRING is the URL's query), feeds it the request's
// body, whatever the method, on its standard input as the engine keeps it
// (nothing when there is none), takes its standard output
// apart into the response, which it writes itself on success (a long or slow
// output as it comes), and hands its standard error, line by line, to a sink of
// its own: it never becomes part of the answer.
//
// What callers and clients may rely on: exactly one framing per answer (the
// program's own Content-Length, else the length of a held body, or chunks for
// HTTP/1.1 clients, or the end of the connection for others); the program's
// Status is the answer's status, with 302 only for a Location without one; a
// program that gives no header block, or an interim (1xx) status as its
// answer, gets 502 and is reported. A program is held to the Content-Length it
// announces: nothing beyond it is sent (and the connection is not kept), and
// output that ends short of it gives a cut answer. An answer whose program
// does not finish it (killed by a signal, or past the time-out) is cut too: a
// cut answer never looks whole to the client (no last chunk; otherwise the
// connection ends with a reset), and each is reported.
//
// One runner serves every connection thread at once: its properties are set
// before the server starts and only read afterwards; everything that belongs to
// one request (the PHP settings folder included) comes with the call.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/IdCustomHTTPServer.h"
#include "server/http/idEnvList.h"

namespace zuvo {

class TIdHTTPServer;

// The program to run for one request. No command interpreter is involved: the
// words are given one by one.
struct TCGICommand {
    // Argv[0] is the program file; a name without a folder is looked up on PATH.
    std::vector<std::string> Argv;
    // The command line as the settings spell it (interpreter, blank, parameters);
    // it is what logs show.
    std::string DisplayText;
    // The script's file as the dispatch checked it; it becomes SCRIPT_FILENAME
    // (DisplayText does when it is empty).
    std::string ScriptFile;
};

// A CGI program's output taken apart (the response it makes, before writing).
struct TCGIParsedOutput {
    // The output held an empty line ending its header block; without one the
    // rest is unset.
    bool HasHeader = false;
    std::string ContentType;  // value of the first Content-Type line, "" when none
    // The status to answer with: the program's Status line (its first three
    // characters as a number, 200 when unreadable); without one, 302 when the
    // program sent a Location with a value, else 200.
    int Status = 200;
    std::string Reason;       // the Status line's text after the number, trimmed
    bool Redirect = false;    // a Location line with a value
    // The program's own Content-Length value, -1 when none, unreadable, or
    // given twice with different values.
    int64_t ContentLength = -1;
    // Lines sent as the program wrote them: all but the first Content-Type, the
    // Status, Content-Length and Transfer-Encoding lines (the server frames the
    // body itself) and lines without a colon.
    std::vector<std::string> CustomHeaders;
    std::string Body;
};

// Where a program's header block ends: the offset just past the first empty
// line (a line break, LF or CR LF, right after another or at the very start),
// or npos while there is none.
size_t CGIHeaderEnd(std::string_view output);

// Takes a program's output apart: header block up to its first empty line, with
// lines ended by LF or CR LF and a value after the colon with or without blanks,
// and the body byte for byte.
TCGIParsedOutput ParseCGIOutput(std::string_view output);

class TidCGIRunner {
public:
    using TNotifyEvent = std::function<void(TidCGIRunner& sender)>;

    TidCGIRunner() = default;
    virtual ~TidCGIRunner() = default;
    TidCGIRunner(const TidCGIRunner&) = delete;
    TidCGIRunner& operator=(const TidCGIRunner&) = delete;

    // The server whose ServerSoftware becomes SERVER_SOFTWARE; may be null. The
    // owner clears it before the server goes.
    TIdHTTPServer* Server() const { return server_; }
    void SetServer(TIdHTTPServer* server) { server_ = server; }

    // Longest run of a program, in milliseconds; negative waits without limit.
    int TimeOut = 5000;
    std::string TimeOutMsg = "<html><body><h1><center>Process was terminated.</body></html>";
    std::string ErrorMsg = "<html><body><h1><center>Internal Server Error</body></html>";
    std::string ServerAdmin = "admin@localhost";
    TNotifyEvent BeforeExecute;
    TNotifyEvent AfterExecute;
    // Takes the program's standard error, one line at a time (line break
    // removed, empty lines left out), with the script's file; never part of the
    // answer. Unset: standard error is dropped.
    std::function<void(const std::string& script, const std::string& line)> OnErrorLine;
    // Reports a run that went wrong in a way the log should show (a program
    // that ended without a header block, an answer cut or held to its
    // Content-Length): client address and text. Such a run is also told to
    // OnErrorLine.
    std::function<void(const std::string& address, const std::string& text)> OnLogMessage;
    // What is held before the answer is framed: a program that ends within
    // HoldBytes of body and HoldMs after its header block gets an answer with
    // its Content-Length; a longer or slower one has its output streamed as it
    // comes (so that a page that flushes is seen as it goes), framed by the
    // Content-Length the program announced, else in chunks to HTTP/1.1
    // clients and up to the close of the connection for others.
    size_t HoldBytes = 256 * 1024;
    int HoldMs = 1000;
    // Adds PHPRC, REDIRECT_STATUS, HTTP_REDIRECT_STATUS and REDIRECT_URL.
    bool PHPSupport = true;
    // Lines added at the end of every environment.
    TEnvList CustomEnvList;
    // Most programs running at once (each is a whole interpreter process). A
    // run beyond it waits for a turn; the wait counts against TimeOut, and a
    // run that gets no turn in time gets the time-out answer.
    int MaxRunning = DefaultMaxRunning();
    static int DefaultMaxRunning();
    // A request whose client has gone (reset or closed) by the time its
    // program would start, also while it waits for a turn, starts none: the
    // run ends with EConnClosedGracefully and a log line.
    //
    // Output that the client does not take as fast as the program writes it
    // is spooled to a private temporary file (the server's SpoolFolder), so
    // that the program ends and frees its turn and its worker while the
    // answer goes out from the file: at most SpoolBytes of one answer are
    // held so at once (1 GiB), within the bounds of all connections together
    // (plat::TcpConnection::SpoolOutput: 8 GiB, and 1 GiB left free); past
    // them the program waits for the client as without a spool, at most the
    // server's write time-out. 0 spools nothing.
    int64_t SpoolBytes = 1LL << 30;

    // Runs `command` for the request. `documentRoot` is the site's folder without
    // trailing separator, `pathInfo` what follows the script's path in the
    // document the client asked for ("" when nothing does), `phpIniPath` this
    // request's PHPRC. On success the whole answer is written
    // to the connection before the call returns (a body longer than HoldBytes
    // while it comes); an error answer (500; 502 for a program that gives no
    // header block or an interim status) is left in the response for the
    // engine. A pipe that cannot be made raises EOSError.
    // Returns the response's ContentLength.
    virtual int64_t RunCGI(const TCGICommand& command, TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                           TIdHTTPResponseInfo& response, const std::string& documentRoot,
                           const std::string& pathInfo, const std::string& phpIniPath);

    // The program's environment, "NAME=value" entries in the order programs see
    // them. `localIP` and `localPort` are the connection's own address.
    std::vector<std::string> BuildEnvironment(const TCGICommand& command, const TIdHTTPRequestInfo& request,
                                              const std::string& localIP, int localPort,
                                              const std::string& documentRoot, const std::string& pathInfo,
                                              const std::string& phpIniPath) const;

private:
    void ErrorAnswer(TIdHTTPResponseInfo& response, const std::string& message) const;
    enum class TTurn { Taken, TimedOut, ClientGone };
    // Takes a turn, waiting until `deadline` at most (without one: as long as
    // it takes), while `clientGone` is false; it is asked now and then while
    // the run waits, and once more when the turn is taken.
    TTurn AcquireTurn(std::optional<std::chrono::steady_clock::time_point> deadline,
                      const std::function<bool()>& clientGone);
    void ReleaseTurn();

    TIdHTTPServer* server_ = nullptr;
    std::mutex turnLock_;
    std::condition_variable turnFree_;
    int running_ = 0;
};

}  // namespace zuvo
