#pragma once
// The HTTP/1.1 server: request and response objects, sessions and the server
// component with its connection loop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Tcp.h"
#include "platform/TcpEventServer.h"
#include "server/http/IdCookies.h"
#include "server/http/IdFileCache.h"
#include "server/http/IdHTTPHeaderInfo.h"
#include "server/http/IdMimeTable.h"
#include "server/http/IdStreams.h"

namespace zuvo {

// ---------------------------------------------------------------------------
// Errors

class EIdHTTPServerError : public plat::Exception {
public:
    using plat::Exception::Exception;
};

class EIdHTTPHeaderAlreadyWritten : public EIdHTTPServerError {
public:
    EIdHTTPHeaderAlreadyWritten() : EIdHTTPServerError("Header has already been written.") {}
};

class EIdHTTPErrorParsingCommand : public EIdHTTPServerError {
public:
    EIdHTTPErrorParsingCommand() : EIdHTTPServerError("Error in parsing command.") {}
};

class EIdHTTPUnsupportedAuthorisationScheme : public EIdHTTPServerError {
public:
    EIdHTTPUnsupportedAuthorisationScheme() : EIdHTTPServerError("Unsupported authorization scheme.") {}
};

class EIdHTTPCannotSwitchSessionStateWhenActive : public EIdHTTPServerError {
public:
    EIdHTTPCannotSwitchSessionStateWhenActive()
        : EIdHTTPServerError("Cannot change session state when the server is active.") {}
};

// Reason phrase of a status code; "Unknown Response Code" for codes not in the table.
const char* HTTPStatusText(int code);

// Percent decoding of URL parts: "%" and up to two hexadecimal characters give
// that byte (1 to 255); anything else after a "%" drops the "%" and those characters.
std::string DecodeURLPart(std::string_view s);

// Whether received bytes hold a whole request head: a request line and header
// lines up to an empty line (CR LF or LF ends each). Empty lines before the
// request line are skipped; a first line with no blank (no request line) is
// complete as it is.
bool RequestHeadComplete(std::string_view received);

// The same, for bytes that arrive in pieces: each call looks only at what came
// since the last one with the same `scan`. Returns the offset just past the
// head (past the first line when that is no request line), or npos while the
// head is incomplete.
struct TRequestHeadScan {
    size_t start = std::string_view::npos;  // of the first line, past blank lines
    size_t scanned = 0;                     // bytes looked at without finding the end
    bool firstLineSeen = false;
};
size_t RequestHeadEnd(std::string_view received, TRequestHeadScan& scan);

// ---------------------------------------------------------------------------
// The thread that serves one connection, as handed to every event. There is one
// per connection for its whole life; requests of one connection are handled one
// at a time, in the order they arrived, each in a worker thread.

class TIdPeerThread {
public:
    explicit TIdPeerThread(plat::TcpConnection& connection) : connection_(connection) {}
    plat::TcpConnection& Connection() const { return connection_; }

private:
    plat::TcpConnection& connection_;
};

class TIdHTTPSession;

// ---------------------------------------------------------------------------
// One parsed request.

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
public:
    TIdHTTPRequestInfo();

    bool HasAuthorization = false;
    TIdServerCookies RequestCookies;
    std::unique_ptr<TStream> PostedStream;
    std::string RequestLine;
    std::string ClientAddress;
    int ClientPort = 0;  // the client's end of the connection; 0 when unknown
    std::shared_ptr<TIdHTTPSession> LinkedSession;
    // The target's path, percent-decoded whole.
    std::string DocumentPath;
    // As the request line has it: methods are case-sensitive.
    std::string Method;
    std::string ProtocolVersion;
    std::string AuthUser;
    std::string AuthPass;
    std::string CombinedParams;
    std::string QueryString;
    std::string FormText;
    // The host the request names, without a port: from an absolute target,
    // else from the Host line, else the address the connection came in on.
    std::string ServerName;

    // Most entries that ParamList gives; the rest of the text is ignored.
    static constexpr size_t kMaxParams = 1000;
    // Sets the text of pieces between "&" that ParamList splits, each with "+"
    // turned to a blank and then percent-decoded. Nothing is split until asked.
    void SplitParams(std::string_view text);
    // The decoded name=value entries, at most kMaxParams, split on the first call.
    const std::vector<std::string>& ParamList();

private:
    std::string paramText_;
    bool paramsSplit_ = true;
    std::vector<std::string> params_;
};

// ---------------------------------------------------------------------------
// One response under construction; it writes itself to its connection.

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
public:
    explicit TIdHTTPResponseInfo(plat::TcpConnection* connection);
    ~TIdHTTPResponseInfo() override;

    std::string AuthenticationRealm;
    plat::TcpConnection* PeerConnection;
    int StatusCode = 200;
    std::string StatusText = "OK";
    TIdServerCookies ResponseCookies;
    std::string BodyText;
    std::shared_ptr<TIdHTTPSession> LinkedSession;

    // The body stream wins over BodyText. The response frees it after sending or
    // when freed itself while OwnsBodyStream is true.
    TStream* BodyStream() const { return bodyStream_; }
    void SetBodyStream(TStream* stream) { bodyStream_ = stream; }
    void SetBodyStream(std::unique_ptr<TStream> stream);
    bool OwnsBodyStream() const { return ownsBodyStream_; }
    void SetOwnsBodyStream(bool owns) { ownsBodyStream_ = owns; }
    void ReleaseBodyStream();

    bool CloseFlag() const { return closeFlag_; }
    bool HeaderSent() const { return headerSent_; }

    // Status code and its text from the table; the close flag stays as it is.
    void SetStatus(int code);
    // Connection := "close" or "keep-alive", and the close flag.
    void SetCloseFlag(bool flag);
    // 302 with Location := url.
    void RedirectTo(std::string_view url);
    // Last-Modified := a file's modification time (seconds since the Unix
    // epoch); a 200 becomes 304 when the request's If-Modified-Since is not
    // older than that time and not in the future.
    void SetFileDate(int64_t modified);

    void BuildHeaders() override;
    // Writes the status line and the header block in one piece, once. The
    // Connection line it writes says what the connection does afterwards: close
    // when the close flag is set, when the request asked for it, or when the
    // client could not tell where this answer ends.
    void SendHeader();
    // Writes the header when it is not yet written, then the body (none when
    // BodyAllowed is false).
    void SendBody();
    // Whether this answer carries a body: not for 1xx, 204 and 304, nor for HEAD.
    bool BodyAllowed() const;
    // For a body whose length is not known when the header goes (only for
    // HTTP/1.1 clients): SendChunkedHeader writes the header with
    // "Transfer-Encoding: chunked" in place of any Content-Length, WriteChunk
    // sends one piece, EndChunks the last, empty chunk. The connection is kept
    // only when EndChunks ended the body. Without a body allowed, the header
    // goes as it would otherwise and the pieces are dropped.
    void SendChunkedHeader();
    void WriteChunk(std::string_view data);
    void EndChunks();
    // The body broke off after the header went (its program died, ran out of
    // time, or wrote less than the length it announced): the connection ends
    // so that the client can tell the answer is not whole. A chunked body
    // gets no last chunk; any other ends with a reset, never an orderly
    // close, once what was written has gone out. Nothing more is written for
    // this answer, and the connection is not kept. (An error that breaks an
    // answer off, a client that takes nothing for the write time-out and the
    // server's stop reset the connection at once: plat::TcpConnection::Abort.)
    void CutAnswer();
    bool AnswerCut() const { return cut_; }

private:
    friend class TIdCustomHTTPServer;

    // bodyBytes: what SendBody writes after the header, -1 when not known here.
    void WriteHeader(int64_t bodyBytes);

    TStream* bodyStream_ = nullptr;
    bool ownsBodyStream_ = true;
    bool closeFlag_ = false;
    bool headerSent_ = false;
    // Set by the connection loop for its request.
    bool headRequest_ = false;
    std::optional<int64_t> ifModifiedSince_;  // of a GET or HEAD, seconds since the Unix epoch
    bool closeRequired_ = false;  // the client asked to close, or its request's framing demands it
    // What the written header announced, for the keep-alive decision.
    int64_t sentLength_ = -1;   // Content-Length sent, -1 when none or ambiguous
    bool sentClose_ = false;    // a Connection header said close
    bool chunked_ = false;      // the body goes in chunks
    bool chunksEnded_ = false;  // and its last chunk has been written
    bool cut_ = false;          // the body broke off (CutAnswer)
    int64_t bodyStart_ = 0;     // connection byte count at the end of the header
};

// ---------------------------------------------------------------------------
// Sessions

class TIdHTTPCustomSessionList;

using TOnSessionStartEvent = std::function<void(TIdHTTPSession& sender)>;
using TOnSessionEndEvent = std::function<void(TIdHTTPSession& sender)>;

class TIdHTTPSession {
public:
    // Fires the list's OnSessionStart.
    explicit TIdHTTPSession(TIdHTTPCustomSessionList* ownerList);
    // Sets ID, ClientAddress and LastAccess := now, then fires OnSessionStart.
    TIdHTTPSession(TIdHTTPCustomSessionList* ownerList, std::string id, std::string clientAddress);
    // Fires OnSessionEnd when the session still has its list.
    virtual ~TIdHTTPSession();
    TIdHTTPSession(const TIdHTTPSession&) = delete;
    TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

    std::vector<std::string> Values;  // the handlers' data, one line per entry
    TDateTime LastAccess = 0;
    TIdHTTPCustomSessionList* OwnerList = nullptr;
    std::string ID;
    std::string ClientAddress;

    // Values as one text, each line ended by CR LF, and back.
    std::string ValuesText() const;
    void SetValuesText(std::string_view text);

    // Idle for longer than the list's SessionTimeout.
    virtual bool Expired() const;
    virtual void FireSessionEnd();
};

class TIdHTTPCustomSessionList {
public:
    virtual ~TIdHTTPCustomSessionList() = default;

    int SessionTimeout = 0;  // milliseconds
    TOnSessionEndEvent OnSessionEnd;
    TOnSessionStartEvent OnSessionStart;
    // The clock for LastAccess and expiry; local time when not set.
    std::function<TDateTime()> Clock;
    TDateTime Now() const { return Clock ? Clock() : NowLocal(); }

    virtual void UnlistSession(TIdHTTPSession& session) = 0;
    virtual void EndAllSessions() = 0;
    virtual void PurgeSessions(bool all) = 0;
    virtual std::shared_ptr<TIdHTTPSession> NewUniqueSession(const std::string& clientAddress) = 0;
    virtual std::shared_ptr<TIdHTTPSession> NewSession(const std::string& clientAddress, const std::string& id) = 0;
    virtual std::shared_ptr<TIdHTTPSession> FindSession(const std::string& id, const std::string& clientAddress) = 0;
    virtual void AddSession(std::shared_ptr<TIdHTTPSession> session) = 0;
};

// The sessions in a list guarded by a lock of its own (re-entrant, so session
// events may use the list).
class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
public:
    TIdHTTPDefaultSessionList();
    ~TIdHTTPDefaultSessionList() override;

    void UnlistSession(TIdHTTPSession& session) override;
    void EndAllSessions() override;
    void PurgeSessions(bool all) override;
    std::shared_ptr<TIdHTTPSession> NewUniqueSession(const std::string& clientAddress) override;
    std::shared_ptr<TIdHTTPSession> NewSession(const std::string& clientAddress, const std::string& id) override;
    std::shared_ptr<TIdHTTPSession> FindSession(const std::string& id, const std::string& clientAddress) override;
    void AddSession(std::shared_ptr<TIdHTTPSession> session) override;
    size_t Count() const;

private:
    void EndSessionAt(size_t index);

    mutable std::recursive_mutex lock_;
    std::vector<std::shared_ptr<TIdHTTPSession>> entries_;
};

// Ends expired sessions once a second; on its end, every session.
class TIdHTTPSessionCleanerThread {
public:
    explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList& list, int intervalMs = 1000);
    ~TIdHTTPSessionCleanerThread();
    TIdHTTPSessionCleanerThread(const TIdHTTPSessionCleanerThread&) = delete;
    TIdHTTPSessionCleanerThread& operator=(const TIdHTTPSessionCleanerThread&) = delete;
    // Asks the thread to end and waits for its last passes.
    void TerminateAndWait();

private:
    void Run();

    TIdHTTPCustomSessionList& list_;
    int intervalMs_;
    std::mutex m_;
    std::condition_variable cv_;
    bool terminated_ = false;
    std::thread thread_;
};

// A text of n characters drawn uniformly from the session alphabet, from the
// system's cryptographic random source.
std::string MakeSessionID(int n);
// Milliseconds from one date-time to another, as a 32-bit signed number.
int32_t ElapsedMilliseconds(TDateTime from, TDateTime to);

inline constexpr const char* SessionCookieName = "IDHTTPSESSIONID";

// ---------------------------------------------------------------------------
// The server

using TIdHTTPGetEvent = std::function<void(TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                                           TIdHTTPResponseInfo& response)>;
using TIdHTTPOtherEvent = std::function<void(TIdPeerThread& thread, const std::string& command,
                                             const std::string& data, const std::string& version)>;
using TOnCreatePostStream = std::function<void(TIdPeerThread& sender, std::unique_ptr<TStream>& postStream)>;
using TOnCreateSession = std::function<void(TIdPeerThread& sender, std::shared_ptr<TIdHTTPSession>& session)>;
using TIdHTTPInvalidSessionEvent =
    std::function<void(TIdPeerThread& thread, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                       bool& continueProcessing, const std::string& invalidSessionID)>;
using TIdServerThreadEvent = std::function<void(TIdPeerThread& thread)>;
using TIdServerThreadExceptionEvent = std::function<void(TIdPeerThread& thread, const std::exception& error)>;
using TIdTransferEvent = std::function<void(TIdPeerThread& thread, bool transferring)>;

class TIdCustomHTTPServer {
public:
    TIdCustomHTTPServer();
    virtual ~TIdCustomHTTPServer();
    TIdCustomHTTPServer(const TIdCustomHTTPServer&) = delete;
    TIdCustomHTTPServer& operator=(const TIdCustomHTTPServer&) = delete;

    // Addresses to listen on (an empty IP listens on every local address). When
    // empty at start, one binding on every address at DefaultPort is added. Once
    // active, each binding's Port holds the port it really listens on.
    std::vector<plat::TcpBinding> Bindings;
    int DefaultPort = 80;
    bool AutoStartSession = false;
    bool KeepAlive = false;
    // Host lines are checked: an HTTP/1.1 request without one, a request with
    // two, or one whose value is no host gets 400 and the connection closes.
    bool RequireHost = false;
    bool ParseParams = true;
    std::string ServerSoftware;
    int SessionTimeOut = 0;  // milliseconds; 0 turns sessions off at start

    // Limits of the connection loop (set before Active). Waiting for a request
    // costs no thread: connections wait in event loops until a whole request
    // head has arrived, and a worker then serves it.
    int IdleTimeOut = 60000;        // ms: longest wait for the client to take a write, or for a byte a handler reads
    int HeadTimeOut = 20000;        // ms from a head's first byte to its end; then 408 and close
    // ms from the end of a head to the end of its body, lengthened by a second
    // for every 8 KiB of it that has arrived, so a client that keeps up that
    // average rate is never cut off (plat::WaitingConnections::BodyDeadline);
    // then 408 and close.
    int BodyTimeOut = 60000;
    // Bodies up to this size are held in memory (FormText); larger ones go to a
    // private temporary file in TempFolder (PostedStream), empty: the user's
    // private temporary folder.
    size_t BodyMemoryLimit = 1024 * 1024;
    std::string TempFolder;
    // Where bodies beyond memory, and answers that clients do not take as
    // fast as they come, are spooled while the server is active ("" when no
    // private folder could be had).
    const std::string& SpoolFolder() const { return bodyFolder_; }
    int KeepAliveTimeOut = 15000;   // ms a connection may wait for the first byte of a request; then close
    int MaxHeaderBytes = 65536;                 // request line and header lines together
    // Larger bodies get 413. Bodies beyond BodyMemoryLimit wait on disk, so
    // memory sets no bound; this one is the largest length a signed 32-bit
    // number holds (2 GiB - 1), which 32-bit programs and PHP builds read
    // CONTENT_LENGTH into and which an ISAPI control block's 32-bit
    // cbTotalBytes announces exactly.
    int64_t MaxBodySize = INT32_MAX;
    // Open connections at most; 0: as many as the descriptor limit allows, less a
    // reserve (the files of bodies and answers that connections hold count
    // against that limit too). At the limit, waiting connections are closed
    // to let new ones in: idle kept ones first, never a transfer that moves.
    int MaxConnections = 0;
    int MaxWorkers = 256;           // requests handled at once (worker threads)
    int StopTimeOut = 10000;        // longest wait for running requests at stop

    // Open connections, and those of them waiting for a request.
    int ConnectionCount() const { return tcp_.ConnectionCount(); }
    int WaitingConnectionCount() const { return tcp_.WaitingCount(); }

    bool Active() const { return active_; }
    // Starts or stops listening. A binding that cannot be opened leaves the
    // server inactive and raises plat::ESocketError.
    void SetActive(bool value);
    bool SessionState() const { return sessionState_; }
    // Stops taking new connections and requests and waits until the running
    // requests have ended (at most StopTimeOut; answers still unfinished then
    // are cut); the server stays Active until SetActive(false), which then
    // has nothing left to wait for. `waiting` is told, as the wait begins, how
    // many requests it waits for (not called when none runs).
    void StopAccepting(const std::function<void(int requests)>& waiting = {});
    // The threads the last stop could not wait for and left running
    // ("2 workers", "the worker monitor"); empty when every thread ended.
    const std::vector<std::string>& ThreadsLeftRunning() const { return tcp_.LeftRunning(); }
    // Raises EIdHTTPCannotSwitchSessionStateWhenActive while active.
    void SetSessionState(bool value);

    TIdMimeTable& ContentTypeTable() { return contentTypeTable_; }
    const TIdMimeTable& ContentTypeTable() const { return contentTypeTable_; }
    TIdHTTPDefaultSessionList& Sessions() { return sessions_; }
    // The running cleaner, nil while none runs.
    TIdHTTPSessionCleanerThread* SessionCleaner() const { return cleaner_.get(); }

    // Events; they fire in the worker serving the connection (session end also
    // in the cleaner's and in the stopping thread). OnConnect fires in the worker
    // that accepts, OnDisconnect in the one that closes; neither may block.
    TIdHTTPGetEvent OnCommandGet;
    TIdHTTPOtherEvent OnCommandOther;
    TOnCreatePostStream OnCreatePostStream;
    TOnCreateSession OnCreateSession;
    TIdHTTPInvalidSessionEvent OnInvalidSession;
    TOnSessionStartEvent OnSessionStart;
    TOnSessionEndEvent OnSessionEnd;
    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    TIdServerThreadExceptionEvent OnException;
    // A connection begins (true) or ends (false) a transfer that goes on
    // while no handler runs: a request body still arriving before its request
    // is served, or an answer the client has not yet taken after the handler
    // returned. Fires in pairs, in the event loop; must not block.
    TIdTransferEvent OnTransfer;

    // Serves the next request of a connection, whose head (and body, when the
    // event loop collected it) has arrived. True when the connection waits for
    // a further request; false when it has been disconnected. Exceptions pass on after the connection is disconnected.
    virtual bool ServeConnection(TIdPeerThread& thread);
    // Sends a file as the whole response (type by extension when ContentType is
    // empty, its length, Last-Modified, the header and the bytes); returns the
    // bytes written. A GET or HEAD whose If-Modified-Since is not older than the
    // file gets 304 without the bytes. `known`: what a stat() of the file found
    // a moment ago in this request, used instead of looking again.
    virtual int64_t SendFile(TIdPeerThread& thread, TIdHTTPResponseInfo& response, const std::string& fileName,
                             const struct stat* known = nullptr);

    std::shared_ptr<TIdHTTPSession> FindCookieSession(TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                                                      TIdHTTPResponseInfo& response, bool& continueProcessing);
    std::shared_ptr<TIdHTTPSession> BeginSession(TIdPeerThread& thread, TIdHTTPResponseInfo& response,
                                                 TIdHTTPRequestInfo& request);

protected:
    virtual void FireCreateSession(TIdPeerThread& thread, std::shared_ptr<TIdHTTPSession>& session);
    virtual void FireInvalidSession(TIdPeerThread& thread, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                                    bool& continueProcessing, const std::string& invalidSessionID);
    virtual void FireCommandOther(TIdPeerThread& thread, const std::string& command, const std::string& data,
                                  const std::string& version);
    virtual void FireCommandGet(TIdPeerThread& thread, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);
    virtual void FireCreatePostStream(TIdPeerThread& thread, std::unique_ptr<TStream>& postStream);

private:
    // The event loop's calls: a whole head has arrived; accepted; closed; a
    // transfer begins or ends.
    bool ServeReady(plat::TcpConnection& connection);
    // In the event loop, after bytes arrived: whether a request is whole. Its
    // body is collected meanwhile, so that a body still arriving costs no worker.
    plat::TcpReadiness Collect(plat::TcpConnection& connection);
    void Connected(plat::TcpConnection& connection);
    void Closed(plat::TcpConnection& connection);
    void Transferring(plat::TcpConnection& connection, bool transferring);
    void Report(TIdPeerThread& thread, const std::exception& error);
    // One request from its line to its last byte; returns whether to close.
    bool ServeRequest(TIdPeerThread& thread);
    void StopCleaner();

    plat::TcpEventServer tcp_;
    std::string bodyFolder_;  // where bodies beyond memory are spooled
    bool active_ = false;
    bool sessionState_ = false;
    TIdMimeTable contentTypeTable_;
    TSmallFileCache smallFiles_;
    TIdHTTPDefaultSessionList sessions_;
    std::unique_ptr<TIdHTTPSessionCleanerThread> cleaner_;
};

}  // namespace zuvo
