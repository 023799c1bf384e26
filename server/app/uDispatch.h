#pragma once
// The request dispatch: the handlers of the HTTP server's events. For every
// request HTTPServerCommandGet maps the URL path below the document folder and
// answers with a redirect, a HEAD answer, a run through a CGI interpreter, an
// ISAPI extension or a stand-alone CGI program, the file itself, 403, 404, or
// the shutdown URL; the other handlers write one log line. A method other than
// GET, HEAD and POST runs a script like a POST (with its own method), gets 404
// for a path that names nothing, as any method does, and 405 from anything
// else.
// The handler only ever adds a close to the response (from [WebServer]
// Disconnect, and for the shutdown URL); whether the client may keep the
// connection is the engine's decision.
//
// A runner gets the path that was checked, never the document as written: the
// request's DocumentPath becomes the script's URL path below the root, the
// command names the script's normalised file, and the path info argument is
// what followed the script in the document.
//
// HEAD runs a script as GET does (the script sees the method, the engine
// leaves out the body); a file sent as it is gets its own HEAD answer, its
// type and length.
//
// Every handler runs in the thread of its connection, many at once. The
// dispatcher keeps nothing between requests: what it reads of the settings is
// taken once when it is made.
#include <string>
#include <string_view>
#include <vector>

#include "server/app/uUrlMapping.h"
#include "server/http/IdCustomHTTPServer.h"

namespace zuvo {

class THTTPIni;
class TidCGIRunner;
class TidISAPIRunner;
struct TCGICommand;

// What the dispatcher needs of the main form. Every method may be called from
// any connection thread.
class TDispatchHost {
public:
    virtual ~TDispatchHost() = default;
    // Whether a line of that level (1 or 2) would be written; checked before
    // a line is formatted, so logging off costs no formatting.
    virtual bool LogEnabled(int level) const = 0;
    virtual void Log(int level, const std::string& address, const std::string& text) = 0;
    // Let the idle countdown count anew from now (carried out on the GUI thread).
    virtual void RestartIdleCountdown() = 0;
    // A request begins and ends, while the idle countdown is on: the countdown
    // counts anew from each, and no idle close happens while a request runs.
    // A body still arriving before its request runs, and an answer the client
    // is still taking after it, count as running requests too.
    virtual void RequestStarted() { RestartIdleCountdown(); }
    virtual void RequestEnded() {}
    // Close the program `ms` milliseconds from now (carried out on the GUI thread).
    virtual void ScheduleClose(int ms) = 0;
};

// What the dispatcher works with; all of it outlives the dispatcher and is not
// changed while the HTTP server runs.
struct TDispatchParts {
    const THTTPIni& Settings;
    std::string DocumentRoot;                   // the www folder, no trailing separator
    std::vector<std::string> DefaultDocuments;  // in settings order
    TIdCustomHTTPServer& HTTPServer;
    TidCGIRunner& CGIRunner;
    TidISAPIRunner& ISAPIRunner;
};

// The built-in answer of the shutdown URL.
inline constexpr std::string_view ShutdownPage =
    "<html><head><title>ZuvoPro Shutdown</title></head> <body><h1>ZuvoPro is shutting down. <br><br>Please "
    "wait ...</h1></body></html>";
// The access-denied page.
inline constexpr std::string_view AccessDeniedPage =
    "<html><head><title>Error</title></head><body><h1>Access denied</h1>\r"
    "You do not have sufficient priviligies to access this document.</body></html>";

// The interpreter's command for one script: the parameter format is cut into
// words first (Windows command-line rules) and "%s" is then replaced inside
// each word, so the script path is always one argument whatever it holds.
// Argv: the interpreter, then the words (none when the format is blank).
// DisplayText: interpreter, blank, the formatted parameters trimmed (the
// interpreter alone when they are empty). ScriptFile: the script's path. A format that is not a format of
// one text argument raises EConvertError.
TCGICommand MakeCGICommand(const std::string& interpreter, const std::string& paramsFormat,
                           const std::string& scriptPath);

// Request-derived texts in log lines (paths, methods, header values) are cut
// at LogTextMax bytes, never inside a UTF-8 sequence, and end with LogCutMark
// when cut, so that no client can make the log grow by more than a bounded
// amount per request.
inline constexpr size_t LogTextMax = 2048;
inline constexpr std::string_view LogCutMark = "...[cut]";
std::string CutLogText(std::string_view text, size_t max = LogTextMax);

// The Location of the redirect for a folder named without its trailing "/":
// `document` (which ends with that "/") as a path on this server. Leading "/"
// and "\" collapse into one "/", so it never names another host; the
// characters that a request path cannot hold as they are (blanks, "%", "?",
// "#", bytes above 126, ...) are percent-encoded. The dispatch adds the
// request's query after it.
std::string FolderLocation(std::string_view document);

// Whether an address text names the loopback interface (127.0.0.0/8, ::1, or
// an IPv4-mapped 127 address).
bool IsLoopbackAddress(std::string_view address);
// Whether a request came through a proxy: it carries Forwarded,
// X-Forwarded-For or Via. Such a request is not taken for one of this machine
// for the shutdown URL, whatever address it comes from.
bool ComesThroughProxy(const TIdHeaderList& lines);
// Whether a Host value names this machine's loopback interface: "localhost"
// (any case), an IPv4 address 127.x.x.x or "[::1]", each with or without a port.
bool IsLoopbackHost(std::string_view host);
// Whether a browser made the request for a page of another site: a
// Sec-Fetch-Site other than "none" (typed in, bookmark) or "same-origin", or
// an Origin other than "http://" and the request's own Host (the default port
// 80 written or not).
bool MadeForAnotherSite(const TIdHeaderList& lines);
// The request target exactly as the request line carries it, not decoded;
// empty when the line has none.
std::string_view RawRequestTarget(const TIdHTTPRequestInfo& request);
// Whether a request may stop the program through the shutdown URL: a GET whose
// raw target is exactly ShutdownURL (a query after it allowed, no other
// spelling: no percent-encoding, "\" or absolute form), from a loopback client
// and not through a proxy, with a Host line that names a loopback host (a
// request without one is refused, HTTP/1.0 too), and not made by a browser
// for another site. The method is compared as sent: "get" is no GET. For any other request
// the URL is an ordinary path.
bool ShutdownRequestAllowed(const TIdHTTPRequestInfo& request, std::string_view clientAddress);

class TZuvoDispatcher {
public:
    // Make it after the default documents are known and before the HTTP server
    // starts; the file-system probe defaults to the real file system.
    TZuvoDispatcher(TDispatchHost& host, TDispatchParts parts, const TFileProbe* probe = nullptr);
    TZuvoDispatcher(const TZuvoDispatcher&) = delete;
    TZuvoDispatcher& operator=(const TZuvoDispatcher&) = delete;

    // OnCommandGet: the dispatch.
    void HTTPServerCommandGet(TIdPeerThread& thread, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
    // OnCommandOther: logs "Command other: " and the method; no answer.
    void HTTPServerCommandOther(TIdPeerThread& thread, const std::string& command, const std::string& data,
                                const std::string& version);
    // OnConnect / OnDisconnect: "Client connected" / "Client disconnected".
    void HTTPServerConnect(TIdPeerThread& thread);
    void HTTPServerDisconnect(TIdPeerThread& thread);
    // OnException: "Exception %s at %s" (message, time of day).
    void HTTPServerException(TIdPeerThread& thread, const std::exception& error);
    // OnInvalidSession: "Invalid session %s at %s"; the request goes on.
    void HTTPServerInvalidSession(TIdPeerThread& thread, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                                  bool& continueProcessing, const std::string& invalidSessionID);

    // A fault inside an ISAPI extension: one log line naming the module.
    void ISAPIModuleFault(TIdHTTPRequestInfo* request, const std::string& module, int signal);
    // A module not loaded, refused after such a fault: one log line saying why.
    void ISAPIModuleRefused(TIdHTTPRequestInfo& request, const std::string& module);

    // Assigns the handlers above to the server's events, and the fault and
    // refusal handlers to the ISAPI host's.
    void AttachTo(TIdCustomHTTPServer& server);

    const TUrlMapping& Mapping() const { return mapping_; }

private:
    void Log(TIdPeerThread& thread, const std::string& text);
    void SendAccessDenied(TIdHTTPResponseInfo& response);
    // 405 with "Allow: GET, HEAD, POST", for a method beyond those to anything
    // but a script.
    void SendMethodNotAllowed(TIdHTTPResponseInfo& response);
    void ServeShutdown(TIdPeerThread& thread, TIdHTTPResponseInfo& response, const std::string& address);
    // Whether a CGI, ISAPI or stand-alone CGI mapping may list the extension.
    bool MayBeHandled(std::string_view ext) const;

    TDispatchHost& host_;
    const THTTPIni& settings_;
    TIdCustomHTTPServer& server_;
    TidCGIRunner& cgi_;
    TidISAPIRunner& isapi_;
    TStatProbe statProbe_;
    const TFileProbe& probe_;
    TUrlMapping mapping_;
    // Settings read once.
    bool disconnect_;
    bool restartIdle_;
    std::string shutdownPagePath_;  // normalised, empty when the setting is blank
    // Every extension the three look-ups could match, in their compare form.
    std::vector<std::string> handledExtensions_;
};

}  // namespace zuvo
