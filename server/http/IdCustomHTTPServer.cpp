// The HTTP server component: activation, the connection loop and the file sender.
#include "server/http/IdCustomHTTPServer.h"

#include <algorithm>
#include <chrono>

#include "platform/Folders.h"
#include "platform/Memory.h"
#include "platform/StrUtils.h"
#include "server/http/IdHTTPFraming.h"
#include "server/http/IdHTTPRules.h"
#include "server/http/IdInternetDate.h"

namespace zuvo {

namespace {

// Basic credentials of the Authorization header into AuthUser and AuthPass,
// HasAuthorization telling that there were some. Any other scheme (Bearer,
// Digest, ...) and Basic that cannot be decoded leave them empty: the header
// still reaches the handler and the programs, which may know the scheme.
void ReadBasicCredentials(TIdHTTPRequestInfo& request) {
    const std::string authorization = request.HeaderLines.Values("Authorization");
    const size_t blank = authorization.find(' ');
    if (blank == std::string::npos || !plat::SameText(std::string_view(authorization).substr(0, blank), "Basic"))
        return;
    std::string decoded;
    try {
        decoded = plat::DecodeBase64(plat::Trim(authorization.substr(blank + 1)));
    } catch (const plat::EConvertError&) {
        return;
    }
    const size_t colon = decoded.find(':');
    request.HasAuthorization = true;
    request.AuthUser = decoded.substr(0, colon);
    request.AuthPass = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
}

// Longest request or header line, in characters.
constexpr size_t kMaxLineLength = 16384;
// Bytes of a body held in memory while it arrives; more go to the file at once,
// so that many bodies stopping half-way cost little memory.
constexpr size_t kCollectInMemory = 64 * 1024;
// After a request whose body passed this size, freed memory goes back to the system.
constexpr int64_t kLargeBody = 256 * 1024;

// The request line is longer than a line may be (414), or a header line or
// the whole head is too large (431): answered with that status, then closed.
class EHeaderTooLarge : public plat::Exception {
public:
    explicit EHeaderTooLarge(int status) : plat::Exception("Request header too large."), Status(status) {}
    int Status;
};

// An error answer with a default page after which the connection closes.
void SendRefusal(plat::TcpConnection& conn, int code, const std::string& serverSoftware) {
    TIdHTTPResponseInfo response(&conn);
    response.SetStatus(code);
    response.SetCloseFlag(true);
    if (!plat::Trim(serverSoftware).empty()) response.Server = serverSoftware;
    response.BodyText = "<HTML><BODY><B>" + std::to_string(code) + " " + response.StatusText + "</B></BODY></HTML>";
    response.SendBody();
}

// The status that refuses a request before its body is read, 0 for none: a
// method the server does not know (501), Host lines or an absolute target's
// host against the rules (400, when the server asks for them), a path that
// cannot be decoded or holds a NUL (400).
int RequestRefusal(const TIdHTTPRequestInfo& request, const std::string& target, const std::string& version,
                   bool requireHost) {
    if (!IsKnownMethod(request.Method)) return 501;
    if (requireHost) {
        if (const int code = HostRefusal(request.HeaderLines, version)) return code;
        if (!TargetHostValid(target)) return 400;
    }
    if (TargetPathMalformed(target)) return 400;
    return 0;
}

// The host of an absolute target wins over the Host line, also in the lines
// that handlers and scripts read; the server name is that host without port.
// `fromTarget`: Host was just taken from the target (otherwise it is still
// the Host line's value).
void SettleHost(TIdHTTPRequestInfo& request, const plat::TcpConnection& conn, bool fromTarget) {
    if (fromTarget && request.HeaderLines.Values("Host") != request.Host)
        request.HeaderLines.SetValue("Host", request.Host);
    request.ServerName = HostWithoutPort(request.Host);
    if (request.ServerName.empty()) {
        const std::string ip = conn.LocalIP();
        request.ServerName = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    }
}


// The decoded path of a request target (query already cut off), decoded
// whole: "=" has no meaning in a path. An absolute target contributes only its
// path, and its host (with any port) becomes `host`; a "#" and what follows it
// in its last segment are dropped.
std::string DocumentPathOf(std::string target, std::string& host) {
    if (target == "*") return "*";
    if (target.empty()) return std::string();
    std::replace(target.begin(), target.end(), '\\', '/');
    std::string path = std::move(target);
    const size_t sep = path.find("://");
    if (sep != std::string::npos) {
        std::string rest = path.substr(sep + 3);
        const size_t slash = rest.find('/');
        const std::string authority = rest.substr(0, slash);
        path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
        const size_t at = authority.rfind('@');
        std::string name = authority.substr(at == std::string::npos ? 0 : at + 1);
        if (!name.empty()) host = std::move(name);
        const size_t hash = path.find('#', path.rfind('/'));
        if (hash != std::string::npos) path.resize(hash);
    }
    // The request rules refused a path with a malformed escape.
    if (path.find('%') == std::string::npos) return path;
    return DecodeURLPart(path);
}

bool IsQuietSocketError(int err) { return plat::IsPeerGoneError(err) || err == ETIMEDOUT; }

// What a client gets whose request head did not arrive in time, with the
// time it is sent, as every answer.
std::string RequestTimeoutReply(const std::string& serverSoftware) {
    const std::string text = HTTPStatusText(408);
    const std::string body = "<HTML><BODY><B>408 " + text + "</B></BODY></HTML>";
    std::string server = plat::Trim(serverSoftware).empty() ? std::string("Indy/9.0.14") : serverSoftware;
    return "HTTP/1.1 408 " + text + "\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nServer: " + server + "\r\nDate: " + HttpDateNow() + "\r\n\r\n" +
           body;
}

}  // namespace

// ---------------------------------------------------------------------------
// life cycle

TIdCustomHTTPServer::TIdCustomHTTPServer() = default;

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TIdCustomHTTPServer::SetSessionState(bool value) {
    if (active_) throw EIdHTTPCannotSwitchSessionStateWhenActive();
    sessionState_ = value;
}

void TIdCustomHTTPServer::StopCleaner() {
    if (cleaner_) {
        cleaner_->TerminateAndWait();
        cleaner_.reset();
    }
}

void TIdCustomHTTPServer::SetActive(bool value) {
    if (value == active_) return;
    if (value) {
        if (SessionTimeOut != 0) sessions_.SessionTimeout = SessionTimeOut;
        else sessionState_ = false;
        sessions_.OnSessionStart = OnSessionStart;
        sessions_.OnSessionEnd = OnSessionEnd;
        if (sessionState_) cleaner_ = std::make_unique<TIdHTTPSessionCleanerThread>(sessions_);
        active_ = true;
        try {
            if (Bindings.empty()) Bindings.push_back({"", DefaultPort});
            plat::TcpEventSettings settings;
            settings.headTimeoutMs = HeadTimeOut;
            settings.bodyTimeoutMs = BodyTimeOut;
            settings.idleTimeoutMs = KeepAliveTimeOut;
            settings.writeTimeoutMs = IdleTimeOut;
            settings.maxConnections = MaxConnections;
            // Room for the longest head the request parse accepts, so that the
            // parse, not the wait, refuses a longer one.
            settings.maxHeadBytes = static_cast<size_t>(std::max(0, MaxHeaderBytes)) + kMaxLineLength + 2;
            settings.maxWorkers = MaxWorkers;
            settings.stopTimeoutMs = StopTimeOut;
            plat::TcpEventHandlers handlers;
            handlers.headComplete = RequestHeadComplete;
            handlers.collect = [this](plat::TcpConnection& c) { return Collect(c); };
            bodyFolder_ = TempFolder;
            if (bodyFolder_.empty()) {
                try {
                    bodyFolder_ = plat::Folders()->TempDir();
                } catch (const std::exception&) {
                    // Without a private folder, bodies beyond memory are refused (500).
                }
            }
            plat::KeepHeapSmall();
            handlers.serve = [this](plat::TcpConnection& c) { return ServeReady(c); };
            handlers.connected = [this](plat::TcpConnection& c) { Connected(c); };
            handlers.closed = [this](plat::TcpConnection& c) { Closed(c); };
            handlers.transfer = [this](plat::TcpConnection& c, bool on) { Transferring(c, on); };
            handlers.headTimeoutReply = [software = ServerSoftware] { return RequestTimeoutReply(software); };
            tcp_.Start(Bindings, std::move(handlers), settings);
            std::vector<int> ports = tcp_.BoundPorts();
            for (size_t i = 0; i < ports.size() && i < Bindings.size(); ++i) Bindings[i].Port = ports[i];
        } catch (...) {
            SetActive(false);
            throw;
        }
    } else {
        StopCleaner();
        sessions_.EndAllSessions();
        tcp_.SetStopTimeout(StopTimeOut);
        tcp_.Stop();
        active_ = false;
    }
}

void TIdCustomHTTPServer::StopAccepting(const std::function<void(int requests)>& waiting) {
    if (!active_) return;
    tcp_.SetStopTimeout(StopTimeOut);
    tcp_.Stop(waiting);
}

// ---------------------------------------------------------------------------
// events

void TIdCustomHTTPServer::FireCreateSession(TIdPeerThread& thread, std::shared_ptr<TIdHTTPSession>& session) {
    session = nullptr;
    if (OnCreateSession) OnCreateSession(thread, session);
}

void TIdCustomHTTPServer::FireInvalidSession(TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                                             TIdHTTPResponseInfo& response, bool& continueProcessing,
                                             const std::string& invalidSessionID) {
    if (OnInvalidSession) OnInvalidSession(thread, request, response, continueProcessing, invalidSessionID);
}

void TIdCustomHTTPServer::FireCommandOther(TIdPeerThread& thread, const std::string& command, const std::string& data,
                                           const std::string& version) {
    if (OnCommandOther) OnCommandOther(thread, command, data, version);
}

void TIdCustomHTTPServer::FireCommandGet(TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                                         TIdHTTPResponseInfo& response) {
    if (OnCommandGet) OnCommandGet(thread, request, response);
}

void TIdCustomHTTPServer::FireCreatePostStream(TIdPeerThread& thread, std::unique_ptr<TStream>& postStream) {
    if (OnCreatePostStream) OnCreatePostStream(thread, postStream);
}

// ---------------------------------------------------------------------------
// sessions

std::shared_ptr<TIdHTTPSession> TIdCustomHTTPServer::FindCookieSession(TIdPeerThread& thread,
                                                                       TIdHTTPRequestInfo& request,
                                                                       TIdHTTPResponseInfo& response,
                                                                       bool& continueProcessing) {
    continueProcessing = true;
    std::shared_ptr<TIdHTTPSession> session;
    if (sessionState_) {
        for (const auto& cookie : request.RequestCookies) {
            if (session) break;
            if (!plat::SameText(cookie.Name, SessionCookieName)) continue;
            session = sessions_.FindSession(cookie.Value, request.ClientAddress);
            if (!session) FireInvalidSession(thread, request, response, continueProcessing, cookie.Value);
        }
        if (AutoStartSession && continueProcessing && !session) session = BeginSession(thread, response, request);
    }
    request.LinkedSession = session;
    response.LinkedSession = session;
    return session;
}

std::shared_ptr<TIdHTTPSession> TIdCustomHTTPServer::BeginSession(TIdPeerThread& thread,
                                                                  TIdHTTPResponseInfo& response,
                                                                  TIdHTTPRequestInfo& request) {
    if (!sessionState_) return nullptr;
    std::shared_ptr<TIdHTTPSession> session;
    FireCreateSession(thread, session);
    if (session) sessions_.AddSession(session);
    else session = sessions_.NewUniqueSession(request.ClientAddress);
    TIdCookie cookie;
    cookie.Name = SessionCookieName;
    cookie.Value = session->ID;
    cookie.Path = "/";
    response.ResponseCookies.Add(std::move(cookie));
    request.LinkedSession = session;
    response.LinkedSession = session;
    return session;
}

// ---------------------------------------------------------------------------
// connection loop

size_t RequestHeadEnd(std::string_view received, TRequestHeadScan& scan) {
    constexpr size_t npos = std::string_view::npos;
    if (scan.start == npos) {
        scan.start = received.find_first_not_of("\r\n", scan.scanned);
        if (scan.start == npos) {
            scan.scanned = received.size();
            return npos;
        }
        scan.scanned = scan.start;
    }
    if (!scan.firstLineSeen) {
        // A first line without a blank is no request line: the parse refuses it at once.
        size_t lineEnd = received.find('\n', scan.scanned);
        if (lineEnd == npos) {
            scan.scanned = received.size();
            return npos;
        }
        if (received.substr(scan.start, lineEnd - scan.start).find(' ') == npos) return lineEnd + 1;
        scan.firstLineSeen = true;
    }
    // The empty line: LF LF or LF CR LF, possibly begun in bytes looked at before.
    size_t from = std::max(scan.start, scan.scanned >= 2 ? scan.scanned - 2 : 0);
    for (size_t i = received.find('\n', from); i != npos; i = received.find('\n', i + 1)) {
        if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
        if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
    }
    scan.scanned = received.size();
    return npos;
}

bool RequestHeadComplete(std::string_view received) {
    TRequestHeadScan scan;
    return RequestHeadEnd(received, scan) != std::string_view::npos;
}

namespace {

// A request as the event loop collects it, kept with its connection until a
// worker takes it up.
struct TCollected {
    TRequestHeadScan scan;
    size_t headEnd = std::string_view::npos;  // the head is whole: its length in the read buffer
    int64_t remaining = 0;                    // body bytes still to come (by length)
    std::unique_ptr<TChunkedDecoder> chunked;  // decoding a chunked body
    std::unique_ptr<TSpoolStream> body;       // collected here, when not null
    bool failed = false;                      // the body could not be kept
};

// The thread object kept with each connection for its whole life, and the
// request being collected.
struct PeerAttachment : plat::TcpConnection::Attachment {
    explicit PeerAttachment(plat::TcpConnection& connection) : thread(connection) {}
    TIdPeerThread thread;
    TCollected collected;
    // A body collected beyond memory holds its file.
    int Descriptors() const override { return collected.body && !collected.body->InMemory() ? 1 : 0; }
};

PeerAttachment& AttachmentOf(plat::TcpConnection& connection) {
    if (auto* a = connection.Attached()) return *static_cast<PeerAttachment*>(a);
    auto a = std::make_unique<PeerAttachment>(connection);
    PeerAttachment& got = *a;
    connection.Attach(std::move(a));
    return got;
}

TIdPeerThread& PeerOf(plat::TcpConnection& connection) { return AttachmentOf(connection).thread; }

// Whether a head may announce a body: a line that starts with the name
// Content-Length or Transfer-Encoding (any case). Most heads have neither,
// and then need not be parsed here.
bool MayAnnounceBody(std::string_view head) {
    for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        std::string_view rest = head.substr(at + 1);
        for (std::string_view name : {std::string_view("content-length"), std::string_view("transfer-encoding")})
            if (rest.size() >= name.size() && plat::SameText(rest.substr(0, name.size()), name)) return true;
    }
    return false;
}

// The request line and header lines of a whole head, read as the connection
// loop reads them; false when the first line is no request line.
bool ParseHead(std::string_view head, std::string& method, std::string& version, TIdHeaderList& lines) {
    auto nextLine = [&head]() {
        size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::string_view first = nextLine();
    size_t lastBlank = first.rfind(' ');
    if (lastBlank == std::string_view::npos) return false;
    version = first.substr(lastBlank + 1);
    std::string_view rest = first.substr(0, lastBlank);
    method = rest.substr(0, rest.find(' '));
    while (!head.empty()) {
        std::string_view line = nextLine();
        if (line.empty()) break;
        lines.Add(std::string(line));
    }
    return true;
}

}  // namespace

plat::TcpReadiness TIdCustomHTTPServer::Collect(plat::TcpConnection& connection) {
    using plat::TcpReadiness;
    TCollected& c = AttachmentOf(connection).collected;
    std::string_view buffered = connection.Buffered();
    if (c.headEnd == std::string_view::npos) {
        size_t end = RequestHeadEnd(buffered, c.scan);
        if (end == std::string_view::npos) return TcpReadiness::Head;
        c.headEnd = end;
        // A body is collected here; without one (or with a refused one, or for
        // another method) the worker takes the request at once.
        if (!MayAnnounceBody(buffered.substr(0, end))) return TcpReadiness::Serve;
        std::string method, version;
        TIdHeaderList lines;
        if (!ParseHead(buffered.substr(0, end), method, version, lines)) return TcpReadiness::Serve;
        // A request whose method is refused, or that no handler takes, gets no body read.
        if (!IsKnownMethod(method) || !OnCommandGet) return TcpReadiness::Serve;
        const TRequestFraming framing = RequestFramingOf(lines, method, version, MaxBodySize);
        const bool body = framing.Refusal == 0 && (framing.Kind == TBodyFraming::Chunked ||
                                                   (framing.Kind == TBodyFraming::Length && framing.Length > 0));
        if (!body) return TcpReadiness::Serve;
        if (version == "HTTP/1.1") {
            const std::string expect = lines.Values("Expect");
            if (!expect.empty() && !plat::SameText(expect, "100-continue")) return TcpReadiness::Serve;  // 417
            // The client waits for this before it sends the body.
            if (!expect.empty()) connection.TrySend("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (framing.Kind == TBodyFraming::Chunked) c.chunked = std::make_unique<TChunkedDecoder>(MaxBodySize);
        else c.remaining = framing.Length;
        c.body = std::make_unique<TSpoolStream>(bodyFolder_, std::min(BodyMemoryLimit, kCollectInMemory));
    }
    if (!c.body || c.failed) return TcpReadiness::Serve;
    std::string_view arrived = buffered.substr(c.headEnd);
    try {
        size_t took;
        if (c.chunked) {
            took = c.chunked->Feed(arrived, [&c](const char* p, size_t n) { c.body->Write(p, n); });
        } else {
            took = static_cast<size_t>(std::min<int64_t>(c.remaining, static_cast<int64_t>(arrived.size())));
            c.body->Write(arrived.data(), took);
            c.remaining -= static_cast<int64_t>(took);
        }
        connection.DropBuffered(c.headEnd, took);
    } catch (const std::exception&) {
        c.failed = true;
        return TcpReadiness::Serve;
    }
    const bool whole = c.chunked ? c.chunked->Result() != TChunkedDecoder::State::More : c.remaining == 0;
    return whole ? TcpReadiness::Serve : TcpReadiness::Body;
}

void TIdCustomHTTPServer::Report(TIdPeerThread& thread, const std::exception& error) {
    if (!OnException) return;
    try {
        OnException(thread, error);
    } catch (...) {
    }
}

void TIdCustomHTTPServer::Connected(plat::TcpConnection& connection) {
    TIdPeerThread& thread = PeerOf(connection);
    if (!OnConnect) return;
    try {
        OnConnect(thread);
    } catch (const std::exception& e) {
        Report(thread, e);
    } catch (...) {
    }
}

void TIdCustomHTTPServer::Closed(plat::TcpConnection& connection) {
    if (!OnDisconnect) return;
    try {
        OnDisconnect(PeerOf(connection));
    } catch (...) {
    }
}

void TIdCustomHTTPServer::Transferring(plat::TcpConnection& connection, bool transferring) {
    if (!OnTransfer) return;
    try {
        OnTransfer(PeerOf(connection), transferring);
    } catch (...) {
    }
}

bool TIdCustomHTTPServer::ServeReady(plat::TcpConnection& connection) {
    // Writes keep a per-wait time-out; heads and bodies are waited for by deadline.
    connection.SetReadTimeout(IdleTimeOut);
    connection.SetWriteTimeout(IdleTimeOut);
    TIdPeerThread& thread = PeerOf(connection);
    try {
        return ServeConnection(thread);
    } catch (const plat::EConnClosedGracefully&) {
    } catch (const plat::EReadTimeout&) {
    } catch (const EHeaderTooLarge&) {
    } catch (const plat::ESocketError& e) {
        if (!IsQuietSocketError(e.ErrorCode())) Report(thread, e);
    } catch (const std::exception& e) {
        Report(thread, e);
    } catch (...) {
    }
    connection.Disconnect();
    return false;
}

bool TIdCustomHTTPServer::ServeConnection(TIdPeerThread& thread) {
    plat::TcpConnection& connection = thread.Connection();
    // Each request decides whether another may follow on this connection; the
    // event loop then collects the next one (which may have arrived already).
    bool close;
    try {
        close = ServeRequest(thread);
    } catch (const EHeaderTooLarge& e) {
        SendRefusal(connection, e.Status, ServerSoftware);
        close = true;
    } catch (...) {
        connection.Disconnect();
        throw;
    }
    if (!close) return true;
    connection.Disconnect();
    return false;
}

bool TIdCustomHTTPServer::ServeRequest(TIdPeerThread& thread) {
    plat::TcpConnection& conn = thread.Connection();
    // After a large body, once the request is gone, its memory goes back.
    struct TrimAfter {
        bool wanted = false;
        ~TrimAfter() {
            if (wanted) plat::ReturnFreedMemory();
        }
    } trim;
    // What the event loop collected of this request; the next one starts afresh.
    TCollected collected = std::move(AttachmentOf(conn).collected);
    AttachmentOf(conn).collected = TCollected{};
    int64_t headerBytes = 0;
    auto readLine = [&](std::string& line) {
        try {
            conn.ReadLn(line, kMaxLineLength);
        } catch (const plat::ELineTooLong&) {
            throw EHeaderTooLarge(headerBytes == 0 ? 414 : 431);
        }
        headerBytes += static_cast<int64_t>(line.size()) + 1;
        if (headerBytes > MaxHeaderBytes) throw EHeaderTooLarge(431);
    };

    // 1-4: the request line
    std::string line;
    readLine(line);
    size_t lastBlank = line.rfind(' ');
    if (lastBlank == std::string::npos) throw EIdHTTPErrorParsingCommand();
    std::string version = line.substr(lastBlank + 1);
    std::string_view rest(line.data(), lastBlank);
    size_t firstBlank = rest.find(' ');
    // Methods are case-sensitive: "get" is no GET, and is refused as unknown.
    std::string method(rest.substr(0, firstBlank));
    std::string target = firstBlank == std::string_view::npos ? std::string() : std::string(rest.substr(firstBlank + 1));

    // 5: without a handler nothing is answered, and as nothing of the request
    // is read beyond its line, the connection cannot go on either. A method
    // the server does not know is reported too, and refused below.
    if (!IsKnownMethod(method) || !OnCommandGet) {
        FireCommandOther(thread, method, target, version);
        if (!OnCommandGet) return true;
    }

    // 6-7: request object and header lines
    TIdHTTPRequestInfo request;
    request.RequestLine = std::move(line);
    request.ClientAddress = conn.PeerIP();
    request.ClientPort = conn.PeerPort();
    request.Method = method;
    request.HeaderLines.Lines().reserve(16);
    std::string headerLine;
    for (;;) {
        readLine(headerLine);
        if (headerLine.empty()) break;
        if (headerLine.size() >= 2 && headerLine[0] == '.' && headerLine[1] == '.') headerLine.erase(0, 1);
        request.HeaderLines.Add(std::move(headerLine));
        headerLine.clear();
    }
    request.ParseHeaderLines();

    // 8: body, framed by the rules of IdHTTPFraming; a request whose framing is
    // ambiguous or unsupported is refused and the connection closed, since
    // where its body ends (and the next request begins) is unknown.
    auto refuse = [&](int code) {
        SendRefusal(conn, code, ServerSoftware);
        return true;
    };
    if (const int code = RequestRefusal(request, target, version, RequireHost)) return refuse(code);
    const TRequestFraming framing = RequestFramingOf(request.HeaderLines, method, version, MaxBodySize);
    if (framing.Refusal != 0) return refuse(framing.Refusal);
    // An expectation other than the one to go on with the body cannot be met.
    if (version == "HTTP/1.1") {
        const std::string expect = request.HeaderLines.Values("Expect");
        if (!expect.empty() && !plat::SameText(expect, "100-continue")) return refuse(417);
    }
    if (collected.failed) return refuse(500);
    std::unique_ptr<TStream> postStream;
    FireCreatePostStream(thread, postStream);
    // The body stays where the event loop collected it (what it did not, is
    // read on): in memory up to BodyMemoryLimit, past it in a private
    // temporary file.
    std::unique_ptr<TSpoolStream> spool = std::move(collected.body);
    if (!spool && framing.Kind != TBodyFraming::None)
        spool = std::make_unique<TSpoolStream>(bodyFolder_, std::min(BodyMemoryLimit, kCollectInMemory));
    auto sink = [&](const char* p, size_t n) { spool->Write(p, n); };
    // What is read here keeps to the deadline of a body the event loop
    // collects: each wait ends by then, counted from now and lengthened by
    // what has arrived. Once it has passed, the next wait fails at once.
    const auto bodyStart = std::chrono::steady_clock::now();
    auto bodyWaitFor = [&](int64_t received) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            plat::WaitingConnections::BodyDeadline(bodyStart, std::chrono::milliseconds(BodyTimeOut), received) -
            std::chrono::steady_clock::now());
        conn.SetReadTimeout(static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX)));
    };
    switch (framing.Kind) {
    case TBodyFraming::None:
        break;
    case TBodyFraming::Length:
        request.SetContentLength(framing.Length);
        if (spool->Size() < framing.Length) {
            int64_t received = 0;
            bodyWaitFor(received);
            try {
                conn.ReadExact(framing.Length - spool->Size(), [&](const char* p, size_t n) {
                    sink(p, n);
                    bodyWaitFor(received += static_cast<int64_t>(n));
                });
            } catch (const plat::EReadTimeout&) {
                return refuse(408);
            }
        }
        break;
    case TBodyFraming::Chunked: {
        int64_t decoded = 0;
        TChunkedResult result;
        if (collected.chunked) {
            // Decoded while it arrived.
            decoded = collected.chunked->Length();
            switch (collected.chunked->Result()) {
            case TChunkedDecoder::State::TooLarge: result = TChunkedResult::TooLarge; break;
            case TChunkedDecoder::State::Malformed: result = TChunkedResult::Malformed; break;
            default: result = TChunkedResult::Ok; break;
            }
        } else {
            try {
                result = ReadChunkedBody(conn, sink, MaxBodySize, decoded, bodyWaitFor);
            } catch (const plat::EReadTimeout&) {
                return refuse(408);
            }
        }
        switch (result) {
        case TChunkedResult::Ok: break;
        case TChunkedResult::TooLarge: return refuse(413);
        case TChunkedResult::Malformed: return refuse(400);
        }
        // From here on the body is a plain one of known length, for the
        // handler, the CGI environment and the ISAPI host alike.
        auto& lines = request.HeaderLines.Lines();
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) {
                                       return plat::SameText(TIdHeaderList::NameOf(l), "Transfer-Encoding");
                                   }),
                    lines.end());
        request.HeaderLines.Add("Content-Length: " + std::to_string(decoded));
        request.SetContentLength(decoded);
        break;
    }
    }
    conn.SetReadTimeout(IdleTimeOut);
    trim.wanted = request.ContentLength() >= kLargeBody;
    if (postStream && spool) {
        // The handler's own stream gets the body.
        spool->Seek(0);
        char chunk[65536];
        while (size_t n = spool->Read(chunk, sizeof chunk)) postStream->Write(chunk, n);
        spool.reset();
    }
    if (postStream) {
        if (auto* text = dynamic_cast<TStringStream*>(postStream.get())) {
            request.FormText = text->DataString();
            request.CombinedParams = request.FormText;
        }
        request.PostedStream = std::move(postStream);
    } else if (spool && spool->Size() <= static_cast<int64_t>(BodyMemoryLimit)) {
        request.FormText = spool->InMemory() ? spool->TakeMemoryData() : spool->ReadAll();
        request.CombinedParams = request.FormText;
    } else if (spool) {
        // Too large to be held as text: only the stream has it.
        spool->Seek(0);
        request.PostedStream = std::move(spool);
    }

    // 9: query
    size_t q = target.find('?');
    if (q != std::string::npos) {
        request.QueryString = target.substr(q + 1);
        target.resize(q);
    }
    if (!request.QueryString.empty()) {
        if (request.CombinedParams.empty()) request.CombinedParams = request.QueryString;
        else request.CombinedParams += "&" + request.QueryString;
    }

    // 10: parameters
    if (ParseParams) {
        if (plat::SameText(request.ContentType, "application/x-www-form-urlencoded"))
            request.SplitParams(request.CombinedParams);
        else
            request.SplitParams(request.QueryString);
    }

    // 11: cookies
    std::vector<std::string> cookieValues;
    request.HeaderLines.Extract("Cookie", cookieValues);
    request.RequestCookies.AddCookieLines(cookieValues);

    // 12-13
    request.ProtocolVersion = version;
    std::string targetHost;
    request.DocumentPath = DocumentPathOf(std::move(target), targetHost);
    const bool fromTarget = !targetHost.empty();
    if (fromTarget) request.Host = std::move(targetHost);
    SettleHost(request, conn, fromTarget);

    // 14: Basic credentials
    ReadBasicCredentials(request);

    // 15-17: response, session, server name
    TIdHTTPResponseInfo response(&conn);
    // With KeepAlive on, the connection stays open unless the client asks to
    // close (HTTP/1.1 keeps by default, HTTP/1.0 only on request). A handler may
    // add a close but never keep a connection that the client or the request's
    // framing wants closed.
    const bool clientCloses = ClientAsksToClose(version, request.HeaderLines);
    response.SetCloseFlag(!KeepAlive || clientCloses);
    response.closeRequired_ = clientCloses || framing.CloseAfter;
    response.headRequest_ = method == "HEAD";
    response.ifModifiedSince_ = IfModifiedSinceOf(request.HeaderLines, method);
    bool goOn = true;
    FindCookieSession(thread, request, response, goOn);
    if (!plat::TrimmedView(ServerSoftware).empty()) response.Server = ServerSoftware;

    // A cut answer gets nothing more. Without chunks the client could take
    // what came for the whole body when the connection ends in order, so it
    // ends with a reset once what was written has gone.
    auto endCut = [&] {
        if (!response.chunked_) conn.ResetOnClose();
    };
    try {
        // 18: the handler
        if (goOn) {
            try {
                FireCommandGet(thread, request, response);
            } catch (const plat::ESocketError&) {
                throw;
            } catch (const plat::EConnClosedGracefully&) {
                throw;
            } catch (const plat::EReadTimeout&) {
                throw;
            } catch (const std::exception& e) {
                response.SetStatus(500);
                response.BodyText = e.what();
            } catch (...) {
                response.SetStatus(500);
                response.BodyText = "Unknown exception";
            }
        }

        if (response.AnswerCut()) {
            endCut();
            return true;
        }

        // 19: what is still unwritten, header and body in one send where possible
        if (!conn.Aborted()) {
            conn.Buffered([&] {
                // With a body to send, SendBody writes the header, knowing what follows
                // it. The header build itself may add a body (the 401 page).
                const bool body = !response.BodyText.empty() || response.BodyStream();
                if (!body && !response.HeaderSent()) response.SendHeader();
                if (!response.BodyText.empty() || response.BodyStream()) response.SendBody();
            });
        }
    } catch (...) {
        // An answer broken off by an error once its header went (its client
        // stopped taking it, say) must not look whole: the connection is
        // reset at once.
        if (response.HeaderSent()) conn.Abort();
        throw;
    }

    // What was really written against what the header announced: an answer
    // that fell short of its length or lacks its last chunk (or ran past its
    // length) is cut. One that runs to the close cannot be judged here: who
    // writes it cuts it (CutAnswer) when it breaks off.
    const int64_t body = conn.BytesQueued() - response.bodyStart_;
    const bool untilClose = response.BodyAllowed() && !response.chunked_ && response.sentLength_ < 0;
    const bool framed = !response.BodyAllowed() ? body == 0
                        : response.chunked_     ? response.chunksEnded_
                                                : response.sentLength_ >= 0 && body == response.sentLength_;
    if (!framed && !untilClose) {
        response.CutAnswer();
        endCut();
    }
    // The header promised to keep the connection; hold to it only when what
    // was really written matches what it announced.
    return response.CloseFlag() || conn.Aborted() || !framed || response.sentClose_;
}

// ---------------------------------------------------------------------------
// file sender

int64_t TIdCustomHTTPServer::SendFile(TIdPeerThread& thread, TIdHTTPResponseInfo& response,
                                      const std::string& fileName, const struct stat* known) {
    if (response.ContentType.empty()) response.ContentType = contentTypeTable_.GetFileMIMEType(fileName);
    plat::TcpConnection& conn = thread.Connection();
    // The answer may carry no body (HEAD, 304, ...): then only the header goes.
    // A GET or HEAD whose If-Modified-Since is not older than the file gets 304.
    int64_t sent = 0;
    int64_t modified = 0;
    if (const std::string* data = smallFiles_.Get(fileName, &modified, known)) {
        // Header and content leave in one write.
        response.SetFileDate(modified);
        response.SetContentLength(static_cast<int64_t>(data->size()));
        conn.Buffered([&] {
            response.SendHeader();
            if (response.BodyAllowed()) {
                conn.Write(*data);
                sent = static_cast<int64_t>(data->size());
            }
        });
        return sent;
    }
    plat::ReadOnlyFile file(fileName);
    response.SetFileDate(file.Modified());
    response.SetContentLength(file.Size());
    conn.Buffered([&] {
        response.SendHeader();
        if (response.BodyAllowed()) sent = conn.WriteFile(file.Handle(), 0, file.Size());
    });
    return sent;
}

}  // namespace zuvo
