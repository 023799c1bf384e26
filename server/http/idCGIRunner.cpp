#include "server/http/idCGIRunner.h"

#include <chrono>
#include <cstdlib>
#include <optional>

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
    auto header = [&](std::string_view name) { return request.HeaderLines.Values(name); };
    // Up to three tries: as written, without a leading "HTTP_", with "_" as "-".
    auto header3 = [&](std::string name) {
        std::string v = header(name);
        if (v.empty() && plat::UpperCase(name).rfind("HTTP_", 0) == 0) {
            name.erase(0, 5);
            v = header(name);
        }
        if (v.empty()) {
            for (char& c : name)
                if (c == '_') c = '-';
            v = header(name);
        }
        return v;
    };

    const bool post = request.Method == "POST";
    const std::string port = std::to_string(localPort);
    const std::string url = RunnerUpToExtension(request.DocumentPath, ".EXE");

    if (server_) add("SERVER_SOFTWARE", server_->ServerSoftware);
    add("HTTP_CONTENT_TYPE", header("Content-Type"));
    add("CONTENT_TYPE", header("Content-Type"));
    add("URL", url);
    if (PHPSupport) {
        add("PHPRC", phpIniPath);
        add("REDIRECT_STATUS", "200");
        add("HTTP_REDIRECT_STATUS", "200");
        add("REDIRECT_URL", request.DocumentPath);
    }
    add("CONTENT_LENGTH", header("Content-Length"));
    add("HTTP_CONTENT_LENGTH", header("Content-Length"));
    add("SERVER_NAME", plat::ReplaceTextAll(request.Host, ":" + port, ""));
    add("SERVER_PROTOCOL", request.ProtocolVersion);
    add("SERVER_PORT", port);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    add("REQUEST_METHOD", request.Method);
    add("SCRIPT_NAME", url);
    add("QUERY_STRING", post ? request.QueryString : request.CombinedParams);
    add("REMOTE_ADDR", request.ClientAddress);
    add("REMOTE_HOST", request.ClientAddress);
    add("SystemRoot", EnvValue("SystemRoot"));
    add("COMSPEC", EnvValue("COMSPEC"));
    add("WINDIR", EnvValue("WINDIR"));
    add("PATH", EnvValue("PATH"));
    add("PATH_INFO", pathInfo.empty() ? request.DocumentPath : pathInfo);
    if (!plat::Trim(request.QueryString).empty())
        add("REQUEST_URI",
            plat::Trim(request.DocumentPath) + "?" + (post ? request.QueryString : request.CombinedParams));
    else
        add("REQUEST_URI", request.DocumentPath);
    add("PATH_TRANSLATED", RunnerFullFolderPath(documentRoot) + request.DocumentPath);
    add("SCRIPT_FILENAME", command.DisplayText);
    add("HTTP_DATE", header3("DATE"));
    add("HTTP_CACHE_CONTROL", header3("CACHE_CONTROL"));
    add("HTTP_ACCEPT", header3("ACCEPT"));
    add("HTTP_FROM", header3("FROM"));
    add("HTTP_HOST", header3("HOST"));
    add("HTTP_IF_MODIFIED_SINCE", header3("IF-MODIFIED-SINCE"));
    add("HTTP_REFERER", header3("REFERER"));
    add("HTTP_CONTENT_ENCODING", header3("CONTENT-ENCODING"));
    add("HTTP_CONTENT_VERSION", header3("CONTENT-VERSION"));
    add("HTTP_DERIVED_FROM", header3("DERIVED-FROM"));
    add("HTTP_EXPIRES", header3("EXPIRES"));
    add("HTTP_TITLE", header3("TITLE"));
    add("HTTP_CONNECTION", header3("CONNECTION"));
    add("HTTP_AUTHORIZATION", header3("AUTHORIZATION"));
    add("HTTP_ACCEPT_LANGUAGE", header3("ACCEPT-LANGUAGE"));
    add("HTTP_ACCEPT_ENCODING", header3("ACCEPT-ENCODING"));
    add("HTTP_USER_AGENT", header("User-Agent"));
    add("HTTP_COOKIE", header("Cookie"));
    add("SERVER_ADDR", localIP);
    add("DOCUMENT_ROOT", documentRoot);
    add("SERVER_ADMIN", ServerAdmin);
    for (const std::string& line : CustomEnvList) {
        std::string_view name = TEnvList::NameOf(line);
        add(name, CustomEnvList.Values(name));
    }
    return env;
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
    std::optional<std::chrono::milliseconds> limit;
    if (TimeOut >= 0) limit = std::chrono::milliseconds(TimeOut);

    // Pipes that cannot be made raise out of here: the engine answers 500 with
    // the system's text, and AfterExecute does not fire.
    plat::ChildRunResult run = plat::RunChild(std::move(spawn), request.CombinedParams, limit);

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
