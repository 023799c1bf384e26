#include "server/http/idCGIRunner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/ChildRun.h"
#include "platform/StrUtils.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idRunnerText.h"

namespace zuvo {

namespace {

std::string EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Value of the first line whose text before its first "=" is `name` (any case),
// in a copy of the lines where every ": " became "=". A line written without a
// blank after its colon is therefore not found.
std::string EqualsValue(const std::vector<std::string>& lines, std::string_view name) {
    for (const std::string& line : lines) {
        std::string copy = plat::ReplaceTextAll(line, ": ", "=");
        size_t eq = copy.find('=');
        if (eq == std::string::npos) continue;
        if (plat::SameText(std::string_view(copy).substr(0, eq), name)) return copy.substr(eq + 1);
    }
    return {};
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

TCGIParsedOutput ParseCGIOutput(std::string_view output) {
    TCGIParsedOutput r;
    size_t blank = output.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        r.ContentType = "text/html";
        return r;
    }
    r.HasHeader = true;
    std::vector<std::string> lines = RunnerSplitLines(output.substr(0, blank + 2));
    r.Body = std::string(output.substr(blank + 4));

    r.ContentType = EqualsValue(lines, "content-type");
    std::string status = EqualsValue(lines, "status");
    r.Status = plat::StrToIntDef(status.substr(0, 3), 200);

    TIdHeaderList headers(0);
    for (const std::string& line : lines) headers.Add(line);
    r.Redirect = !headers.Values("Location").empty();

    // The engine frames the body itself, so a program's own transfer coding
    // would describe bytes that are not sent. A Status line speaks to the
    // server (it gave the status above), not to the client.
    int contentTypeLine = headers.IndexOfName("Content-Type");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (static_cast<int>(i) == contentTypeLine) continue;
        std::string_view name = TIdHeaderList::NameOf(lines[i]);
        if (plat::SameText(name, "Transfer-Encoding") || plat::SameText(name, "Status")) continue;
        r.CustomHeaders.push_back(lines[i]);
    }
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

    const bool post = request.Method == "POST";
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
    add("SERVER_NAME", plat::ReplaceTextAll(request.Host, ":" + port, ""));
    add("SERVER_PROTOCOL", request.ProtocolVersion);
    add("SERVER_PORT", port);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("REQUEST_METHOD", request.Method);
    // The URL path of the script that runs; what followed it is PATH_INFO.
    add("SCRIPT_NAME", request.DocumentPath);
    add("QUERY_STRING", post ? request.QueryString : request.CombinedParams);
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

bool TidCGIRunner::AcquireTurn(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(turnLock_);
    auto free = [this] { return running_ < std::max(1, MaxRunning); };
    if (deadline) {
        if (!turnFree_.wait_until(lock, *deadline, free)) return false;
    } else {
        turnFree_.wait(lock, free);
    }
    ++running_;
    return true;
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
    // the run's time.
    if (!AcquireTurn(deadline)) {
        ErrorAnswer(response, TimeOutMsg);
        if (AfterExecute) AfterExecute(*this);
        return response.ContentLength();
    }
    std::optional<plat::ChildRunResult> ran;
    try {
        if (deadline)
            limit = std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
        // Pipes that cannot be made raise out of here: the engine answers 500
        // with the system's text, and AfterExecute does not fire.
        ran = plat::RunChild(std::move(spawn), request.CombinedParams, limit);
    } catch (...) {
        ReleaseTurn();
        throw;
    }
    ReleaseTurn();
    plat::ChildRunResult& run = *ran;

    try {
        if (run.startError != 0 || !run.ended) {
            // Could not start, or still running at the deadline (its process group
            // has been killed and collected).
            ErrorAnswer(response, TimeOutMsg);
        } else {
            TCGIParsedOutput out = ParseCGIOutput(run.output);
            response.ContentType = out.ContentType;
            if (out.HasHeader) {
                response.SetStatus(out.Status);
                if (out.Redirect) response.SetStatus(302);
                response.CustomHeaders.Clear();
                for (std::string& line : out.CustomHeaders) response.CustomHeaders.Add(std::move(line));
                response.BodyText = std::move(out.Body);
                response.SendBody();
            }
        }
    } catch (...) {
        if (AfterExecute) AfterExecute(*this);
        throw;
    }
    if (AfterExecute) AfterExecute(*this);
    return response.ContentLength();
}

}  // namespace zuvo
