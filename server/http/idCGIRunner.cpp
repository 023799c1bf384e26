#include "server/http/idCGIRunner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/ChildRun.h"
#include "platform/StrUtils.h"
#include "server/http/IdHTTPFraming.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idRunnerText.h"

namespace zuvo {

namespace {

std::string EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The request target as the client sent it (path, path info and query, not
// decoded); an absolute target gives its path and query. A request made
// without a request line gives its path and query.
std::string RequestTarget(const TIdHTTPRequestInfo& request) {
    std::string_view line = request.RequestLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last <= first) {
        std::string target = request.DocumentPath;
        if (!request.QueryString.empty()) target += "?" + request.QueryString;
        return target;
    }
    std::string_view target = line.substr(first + 1, last - first - 1);
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && scheme < target.find('/')) {
        const size_t slash = target.find('/', scheme + 3);
        const size_t query = target.find('?', scheme + 3);
        if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash))
            return "/" + std::string(query == std::string_view::npos ? std::string_view() : target.substr(query));
        target.remove_prefix(slash);
    }
    return std::string(target);
}

}  // namespace

size_t CGIHeaderEnd(std::string_view output) {
    size_t pos = 0;
    while (pos <= output.size()) {
        const size_t nl = output.find('\n', pos);
        if (nl == std::string_view::npos) return std::string_view::npos;
        if (nl == pos || (nl == pos + 1 && output[pos] == '\r')) return nl + 1;
        pos = nl + 1;
    }
    return std::string_view::npos;
}

TCGIParsedOutput ParseCGIOutput(std::string_view output) {
    TCGIParsedOutput r;
    const size_t end = CGIHeaderEnd(output);
    if (end == std::string_view::npos) return r;
    r.HasHeader = true;
    r.Body = std::string(output.substr(end));

    bool typeSeen = false, statusSeen = false, lengthSeen = false, locationSeen = false;
    size_t pos = 0;
    while (pos < end) {
        const size_t nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        const std::string name = plat::Trim(line.substr(0, colon));
        const std::string value = plat::Trim(line.substr(colon + 1));
        if (plat::SameText(name, "Content-Type") && !typeSeen) {
            typeSeen = true;
            r.ContentType = value;
            continue;
        }
        if (plat::SameText(name, "Status")) {
            if (!statusSeen) {
                statusSeen = true;
                r.Status = plat::StrToIntDef(value.substr(0, 3), 200);
                if (r.Status < 100 || r.Status > 999) r.Status = 200;
                r.Reason = plat::Trim(std::string_view(value).substr(std::min<size_t>(3, value.size())));
            }
            continue;
        }
        if (plat::SameText(name, "Content-Length")) {
            // The server sends the length of what it really sends, once.
            if (!lengthSeen) {
                lengthSeen = true;
                int64_t n = -1;
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec == std::errc() && p == value.data() + value.size() && n >= 0) r.ContentLength = n;
            }
            continue;
        }
        if (plat::SameText(name, "Transfer-Encoding")) continue;
        if (plat::SameText(name, "Location") && !locationSeen) {
            locationSeen = true;
            r.Redirect = !value.empty();
        }
        r.CustomHeaders.emplace_back(line);
    }
    if (r.Redirect && !statusSeen) r.Status = 302;
    return r;
}

std::vector<std::string> TidCGIRunner::BuildEnvironment(const TCGICommand& command,
                                                        const TIdHTTPRequestInfo& request,
                                                        const std::string& localIP, int localPort,
                                                        const std::string& documentRoot,
                                                        const std::string& pathInfo,
                                                        const std::string& phpIniPath) const {
    std::vector<std::string> env;
    env.reserve(64);
    auto add = [&](std::string_view name, std::string_view value) {
        std::string e(name);
        e += '=';
        e += value;
        env.push_back(std::move(e));
    };
    const TIdHeaderList& headers = request.HeaderLines;
    auto header = [&](std::string_view name) { return headers.Values(name); };
    auto has = [&](std::string_view name) {
        return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
            return e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0;
        });
    };

    const std::string port = std::to_string(localPort);
    const std::string url = RunnerUpToExtension(request.DocumentPath, ".EXE");

    if (server_) add("SERVER_SOFTWARE", server_->ServerSoftware);
    add("CONTENT_TYPE", header("Content-Type"));
    add("URL", url);
    if (PHPSupport) {
        add("PHPRC", phpIniPath);
        add("REDIRECT_STATUS", "200");
        add("HTTP_REDIRECT_STATUS", "200");
        // With path info PATH_TRANSLATED names no script; PHP would take it for
        // the script when REDIRECT_URL were there too.
        if (pathInfo.empty()) add("REDIRECT_URL", request.DocumentPath);
    }
    add("CONTENT_LENGTH", header("Content-Length"));
    add("SERVER_NAME", request.ServerName);
    add("SERVER_PROTOCOL", request.ProtocolVersion);
    add("SERVER_PORT", port);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("REQUEST_METHOD", request.Method);
    // The URL path of the script that runs; what followed it is PATH_INFO.
    add("SCRIPT_NAME", request.DocumentPath);
    // The URL's query alone, whatever the method: a body goes to standard input.
    add("QUERY_STRING", request.QueryString);
    add("REMOTE_ADDR", request.ClientAddress);
    add("REMOTE_HOST", request.ClientAddress);
    add("REMOTE_PORT", request.ClientPort > 0 ? std::to_string(request.ClientPort) : std::string());
    add("SystemRoot", EnvValue("SystemRoot"));
    add("COMSPEC", EnvValue("COMSPEC"));
    add("WINDIR", EnvValue("WINDIR"));
    add("PATH", EnvValue("PATH"));
    if (!pathInfo.empty()) add("PATH_INFO", pathInfo);
    add("REQUEST_URI", RequestTarget(request));
    if (!pathInfo.empty()) add("PATH_TRANSLATED", RunnerFullFolderPath(documentRoot) + pathInfo);
    add("SCRIPT_FILENAME", command.ScriptFile.empty() ? command.DisplayText : command.ScriptFile);
    // Every header the client sent (those that may pass), after the fixed
    // rows: a header never replaces a variable the server sets itself, such as
    // HTTP_REDIRECT_STATUS.
    for (auto& [name, value] : RequestHeaderVariables(headers))
        if (!has(name)) add(name, value);
    add("SERVER_ADDR", localIP);
    add("DOCUMENT_ROOT", documentRoot);
    add("SERVER_ADMIN", ServerAdmin);
    for (const std::string& line : CustomEnvList) {
        std::string_view name = TEnvList::NameOf(line);
        add(name, CustomEnvList.Values(name));
    }
    return env;
}

int TidCGIRunner::DefaultMaxRunning() {
    const unsigned cores = std::thread::hardware_concurrency();
    return 4 * static_cast<int>(cores > 0 ? cores : 1);
}

TidCGIRunner::TTurn TidCGIRunner::AcquireTurn(std::optional<std::chrono::steady_clock::time_point> deadline,
                                              const std::function<bool()>& clientGone) {
    using Clock = std::chrono::steady_clock;
    // How often a run waiting for a turn looks whether its client is still there.
    constexpr auto kLookForClient = std::chrono::milliseconds(250);
    std::unique_lock lock(turnLock_);
    auto free = [this] { return running_ < std::max(1, MaxRunning); };
    while (!free()) {
        Clock::time_point until = Clock::now() + kLookForClient;
        if (deadline && *deadline < until) until = *deadline;
        if (turnFree_.wait_until(lock, until, free)) break;
        if (deadline && Clock::now() >= *deadline) return TTurn::TimedOut;
        lock.unlock();
        const bool gone = clientGone();
        lock.lock();
        if (gone) return TTurn::ClientGone;
    }
    ++running_;
    lock.unlock();
    if (clientGone()) {
        ReleaseTurn();
        return TTurn::ClientGone;
    }
    return TTurn::Taken;
}

void TidCGIRunner::ReleaseTurn() {
    {
        std::lock_guard lock(turnLock_);
        --running_;
    }
    turnFree_.notify_one();
}

void TidCGIRunner::ErrorAnswer(TIdHTTPResponseInfo& response, const std::string& message) const {
    response.BodyText = message;
    response.SetContentLength(static_cast<int64_t>(message.size()));
    response.SetStatus(500);
}

namespace {

// Longest header block a program may write; past it the run ends as one that
// gave no header.
constexpr size_t kMaxHeaderBlock = 64 * 1024;
// Longest standard error line kept whole; a longer one is logged in pieces.
constexpr size_t kMaxErrorLine = 4096;

// A program's standard error cut into lines for the runner's error sink.
class TErrorLines {
public:
    TErrorLines(const TidCGIRunner& runner, std::string script) : runner_(runner), script_(std::move(script)) {}
    void Add(std::string_view bytes) {
        if (!runner_.OnErrorLine) return;
        for (char c : bytes) {
            if (c == '\n') {
                Flush();
                continue;
            }
            partial_ += c;
            if (partial_.size() >= kMaxErrorLine) Flush();
        }
    }
    void Flush() {
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        if (!partial_.empty() && runner_.OnErrorLine) {
            try {
                runner_.OnErrorLine(script_, partial_);
            } catch (...) {
                // A log that cannot be written never stops a request.
            }
        }
        partial_.clear();
    }

private:
    const TidCGIRunner& runner_;
    std::string script_;
    std::string partial_;
};

// The answer a program's output makes, written as the output comes: the
// header block is taken apart once it is whole; a body that ends within the
// hold goes out with its length, a longer or slower one as it comes.
class TCGIAnswer {
public:
    TCGIAnswer(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response, size_t holdBytes,
               std::chrono::milliseconds holdTime)
        : request_(request), response_(response), hold_(holdBytes), holdTime_(holdTime) {}

    // Takes output bytes; false when the header block grows past its bound.
    bool Add(std::string_view bytes) {
        if (!headed_) {
            // Lines already seen whole are not looked at again.
            held_.append(bytes);
            const size_t end = CGIHeaderEnd(std::string_view(held_).substr(lineStart_));
            if (end == std::string_view::npos) {
                const size_t lastBreak = held_.rfind('\n');
                if (lastBreak != std::string::npos && lastBreak >= lineStart_) lineStart_ = lastBreak + 1;
                return held_.size() <= kMaxHeaderBlock;
            }
            const size_t bodyStart = lineStart_ + end;
            if (bodyStart > kMaxHeaderBlock) return false;
            parsed_ = ParseCGIOutput(std::string_view(held_).substr(0, bodyStart));
            if (parsed_.Status < 200) {
                // An interim status cannot end the exchange, and a program
                // gives one answer only: the client would wait for a final
                // answer that never comes.
                interim_ = parsed_.Status;
                return false;
            }
            held_.erase(0, bodyStart);
            headed_ = true;
            holdUntil_ = std::chrono::steady_clock::now() + holdTime_;
            if (held_.size() > hold_) StartStreaming();
            return true;
        }
        if (streaming_) {
            Send(bytes);
        } else {
            held_.append(bytes);
            if (held_.size() > hold_) StartStreaming();
            else Tick();
        }
        return true;
    }
    // Called now and then while the output runs: a body held too long goes.
    void Tick() {
        if (headed_ && !streaming_ && std::chrono::steady_clock::now() >= holdUntil_) StartStreaming();
    }
    bool Headed() const { return headed_; }
    // The interim (1xx) status a program gave as its answer, 0 when none.
    int Interim() const { return interim_; }
    bool Streaming() const { return streaming_; }

    // The program's output is over: a held answer goes whole with its length,
    // a streamed one gets its end.
    void Finish() {
        if (streaming_) {
            response_.EndChunks();
            return;
        }
        SetUp();
        response_.BodyText = std::move(held_);
        if (response_.BodyText.empty()) {
            // An empty body is sent as one: no page of the server's own.
            if (response_.BodyAllowed()) response_.SetContentLength(0);
            else if (request_.Method == "HEAD" && parsed_.ContentLength >= 0 && BodyStatus())
                response_.SetContentLength(parsed_.ContentLength);
            response_.SendHeader();
        } else {
            response_.SendBody();
        }
    }
    // The output broke off after the answer began: the client must not take
    // what it got for the whole body, so the connection ends with a reset.
    void Abandon() { response_.Abort(); }

private:
    bool BodyStatus() const { return !StatusForbidsBody(parsed_.Status); }
    void SetUp() {
        response_.ContentType = parsed_.ContentType;
        response_.SetStatus(parsed_.Status);
        // The program's own words for a code the server's table does not know.
        if (response_.StatusText == HTTPStatusText(0) && !parsed_.Reason.empty())
            response_.StatusText = CleanReason(parsed_.Reason);
        response_.CustomHeaders.Clear();
        for (std::string& line : parsed_.CustomHeaders) response_.CustomHeaders.Add(std::move(line));
    }
    void StartStreaming() {
        streaming_ = true;
        SetUp();
        if (request_.ProtocolVersion == "HTTP/1.1") {
            response_.SendChunkedHeader();
        } else {
            // No length and no chunks: the body ends with the connection.
            response_.SetContentLength(-1);
            response_.SetCloseFlag(true);
            response_.SendHeader();
        }
        Send(held_);
        held_.clear();
        held_.shrink_to_fit();
    }
    void Send(std::string_view bytes) {
        if (bytes.empty() || !response_.BodyAllowed()) return;
        if (request_.ProtocolVersion == "HTTP/1.1") response_.WriteChunk(bytes);
        else response_.PeerConnection->Write(bytes);
    }
    static std::string CleanReason(const std::string& reason) {
        std::string out;
        for (char c : reason)
            if (static_cast<unsigned char>(c) >= 32 && c != 127) out += c;
        return out;
    }

    TIdHTTPRequestInfo& request_;
    TIdHTTPResponseInfo& response_;
    size_t hold_;
    std::chrono::milliseconds holdTime_;
    std::chrono::steady_clock::time_point holdUntil_;
    std::string held_;
    size_t lineStart_ = 0;  // where the first line not yet whole begins
    TCGIParsedOutput parsed_;
    bool headed_ = false;
    bool streaming_ = false;
    int interim_ = 0;
};

}  // namespace

int64_t TidCGIRunner::RunCGI(const TCGICommand& command, TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response, const std::string& documentRoot,
                             const std::string& pathInfo, const std::string& phpIniPath) {
    if (BeforeExecute) BeforeExecute(*this);

    plat::TcpConnection& conn = thread.Connection();
    plat::SpawnRequest spawn;
    spawn.env = BuildEnvironment(command, request, conn.LocalIP(), conn.LocalPort(), documentRoot, pathInfo,
                                 phpIniPath);
    if (!command.Argv.empty()) {
        spawn.program = plat::ToNativePath(command.Argv[0]);
        spawn.argv = command.Argv;
        spawn.searchPath = true;
    }
    using Clock = std::chrono::steady_clock;
    std::optional<std::chrono::milliseconds> limit;
    std::optional<Clock::time_point> deadline;
    if (TimeOut >= 0) {
        limit = std::chrono::milliseconds(TimeOut);
        deadline = Clock::now() + *limit;
    }

    // A turn among the programs running at once; the wait for it is part of
    // the run's time. A request whose client has gone meanwhile runs nothing.
    switch (AcquireTurn(deadline, [&conn] { return conn.PeerGone(); })) {
    case TTurn::Taken:
        break;
    case TTurn::TimedOut:
        ErrorAnswer(response, TimeOutMsg);
        if (AfterExecute) AfterExecute(*this);
        return response.ContentLength();
    case TTurn::ClientGone:
        if (OnLogMessage) {
            try {
                OnLogMessage(request.ClientAddress, "CGI request dropped, its client has gone: " +
                                                        (command.ScriptFile.empty() ? command.DisplayText
                                                                                    : command.ScriptFile));
            } catch (...) {
            }
        }
        if (AfterExecute) AfterExecute(*this);
        throw plat::EConnClosedGracefully();
    }
    // What the client does not take at once is read ahead into a file.
    struct TSpoolScope {
        plat::TcpConnection& conn;
        ~TSpoolScope() { conn.SpoolOutput(std::string(), 0); }
    } spoolScope{conn};
    if (server_ && SpoolBytes > 0) conn.SpoolOutput(server_->SpoolFolder(), SpoolBytes);

    // Standard input: the request's body whole, whatever the method, read from
    // where the engine keeps it (a large one from its file, never all in
    // memory); nothing for a request without one.
    std::string_view text = request.FormText;
    TStream* body = request.PostedStream.get();
    if (body) body->Seek(0);
    size_t given = 0;
    plat::ChildStreams streams;
    streams.input = [&](char* buf, size_t size) -> size_t {
        if (body) return body->Read(buf, size);
        const size_t n = std::min(size, text.size() - given);
        std::memcpy(buf, text.data() + given, n);
        given += n;
        return n;
    };
    const std::string script = command.ScriptFile.empty() ? command.DisplayText : command.ScriptFile;
    TErrorLines errors(*this, script);
    streams.errors = [&](std::string_view bytes) { errors.Add(bytes); };
    TCGIAnswer answer(request, response, HoldBytes, std::chrono::milliseconds(std::max(0, HoldMs)));
    streams.output = [&](std::string_view bytes) { return answer.Add(bytes); };
    streams.tick = [&] { answer.Tick(); };
    streams.tickInterval = std::chrono::milliseconds(std::clamp(HoldMs / 4, 10, 250));

    std::optional<plat::ChildRunResult> ran;
    try {
        if (deadline)
            limit = std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
        // Pipes that cannot be made raise out of here: the engine answers 500
        // with the system's text, and AfterExecute does not fire. So does a
        // client that went away while the answer was being written.
        ran = plat::RunChildStreaming(std::move(spawn), streams, limit);
    } catch (...) {
        errors.Flush();
        ReleaseTurn();
        if (answer.Streaming()) answer.Abandon();
        throw;
    }
    ReleaseTurn();
    errors.Flush();
    plat::ChildRunResult& run = *ran;

    try {
        if (answer.Streaming()) {
            if (run.ended) answer.Finish();
            else answer.Abandon();  // the deadline cut it short
        } else if (run.startError != 0 || (!run.ended && !run.stopped)) {
            // Could not start, or still running at the deadline (its process group
            // has been killed and collected).
            ErrorAnswer(response, TimeOutMsg);
        } else if (!answer.Headed()) {
            // No header block: the program failed (crashed, killed, or wrote
            // something that is no CGI answer); what it wrote is not passed on.
            const std::string how = run.exitCode ? "exit status " + std::to_string(*run.exitCode)
                                                 : std::string("an unknown exit status");
            const std::string note =
                answer.Interim() ? "its status " + std::to_string(answer.Interim()) + " is an interim one"
                : run.stopped    ? "its header block is too long"
                                 : "it ended without a header block (" + how + ")";
            if (OnLogMessage) {
                try {
                    OnLogMessage(request.ClientAddress, "CGI program gave no answer: " + script + ": " + note);
                } catch (...) {
                }
            }
            if (OnErrorLine) {
                try {
                    OnErrorLine(script, "gave no answer: " + note);
                } catch (...) {
                }
            }
            response.SetStatus(502);
            response.ContentType = "text/html";
            response.BodyText = "<HTML><BODY><B>502 " + response.StatusText + "</B></BODY></HTML>";
            response.SetContentLength(static_cast<int64_t>(response.BodyText.size()));
        } else {
            answer.Finish();
        }
    } catch (...) {
        if (AfterExecute) AfterExecute(*this);
        throw;
    }
    if (AfterExecute) AfterExecute(*this);
    return response.ContentLength();
}

}  // namespace zuvo
