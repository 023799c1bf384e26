#include "server/app/uDispatch.h"

#include <algorithm>
#include <ctime>

#include "platform/FaultGuard.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"
#include "platform/Tcp.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/http/IdHTTPRules.h"
#include "server/http/idCGIRunner.h"
#include "server/http/idISAPIRunner.h"

namespace zuvo {

namespace {

// The compare form of an extension in the settings' look-ups.
std::string ExtensionKey(std::string_view ext) { return plat::UpperCase(plat::Trim(ext)); }

// The client's address: the peer of the connection's socket, "0.0.0.0" without one.
std::string ClientAddress(TIdPeerThread& thread) {
    const plat::TcpConnection& conn = thread.Connection();
    std::string ip = conn.Handle() >= 0 ? conn.PeerIP() : std::string();
    if (ip.empty()) ip = "0.0.0.0";
    return ip;
}

// The time of day in the long time format.
std::string LongTimeNow() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

// The file-name extension of a path, with its dot; empty when the name has none.
std::string_view PathExtension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot);
}

// Characters that a request path cannot hold as they are: the engine decodes
// them, or they would end the path or break the header line.
bool NeedsPercent(unsigned char c) {
    constexpr std::string_view special = "\"#%<>?\\^`{|}";
    return c <= 0x20 || c >= 0x7F || special.find(static_cast<char>(c)) != std::string_view::npos;
}

// Text for a double-quoted HTML attribute.
std::string HtmlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string CutLogText(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    size_t n = max;
    // Not inside a UTF-8 sequence.
    for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++back) --n;
    std::string out(text.substr(0, n));
    out += LogCutMark;
    return out;
}

std::string FolderLocation(std::string_view document) {
    size_t i = 0;
    while (i < document.size() && (document[i] == '/' || document[i] == '\\')) ++i;
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "/";
    out.reserve(document.size() + 2);
    for (; i < document.size(); ++i) {
        const auto c = static_cast<unsigned char>(document[i]);
        if (NeedsPercent(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TCGICommand MakeCGICommand(const std::string& interpreter, const std::string& paramsFormat,
                           const std::string& scriptPath) {
    TCGICommand command;
    // The whole format once: it must take exactly the one text argument, and it
    // gives the command line as the settings spell it.
    const std::string params = plat::Trim(plat::Format(paramsFormat, {scriptPath}));
    command.DisplayText = params.empty() ? interpreter : interpreter + " " + params;
    command.ScriptFile = scriptPath;
    command.Argv.reserve(4);
    command.Argv.push_back(interpreter);
    for (const std::string& word : plat::SplitArguments(paramsFormat))
        command.Argv.push_back(plat::Format(word, {scriptPath}));
    return command;
}

bool ComesThroughProxy(const TIdHeaderList& lines) {
    for (const std::string_view name : {"Forwarded", "X-Forwarded-For", "Via"})
        if (lines.IndexOfName(name) >= 0) return true;
    return false;
}

namespace {

// A Host value (or the authority of an origin) split into its host, in lower
// case, and its port ("80" when none is written). False when it is no host
// with an optional port.
bool SplitHostPort(std::string_view value, std::string& host, std::string& port) {
    std::string_view rest;
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        if (close == std::string_view::npos) return false;
        host = plat::LowerCase(value.substr(0, close + 1));
        rest = value.substr(close + 1);
    } else {
        const size_t colon = value.find(':');
        host = plat::LowerCase(value.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    }
    if (host.empty()) return false;
    if (rest.empty()) {
        port = "80";
        return true;
    }
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    while (rest.size() > 1 && rest[0] == '0') rest.remove_prefix(1);
    port = rest.empty() ? "80" : std::string(rest);
    return true;
}

// Four decimal parts of at most 255 each, the first 127.
bool IsLoopbackIPv4(std::string_view host) {
    int parts = 0;
    size_t at = 0;
    for (;;) {
        const size_t dot = host.find('.', at);
        const std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

bool IsLoopbackHost(std::string_view value) {
    std::string host, port;
    if (!SplitHostPort(plat::TrimmedView(value), host, port)) return false;
    return host == "localhost" || host == "[::1]" || IsLoopbackIPv4(host);
}

bool MadeForAnotherSite(const TIdHeaderList& lines) {
    std::vector<std::string> values;
    lines.Extract("Sec-Fetch-Site", values);
    for (const std::string& v : values) {
        const std::string_view site = plat::TrimmedView(v);
        if (!plat::SameText(site, "none") && !plat::SameText(site, "same-origin")) return true;
    }
    values.clear();
    lines.Extract("Origin", values);
    if (values.empty()) return false;
    std::string ownHost, ownPort;
    if (!SplitHostPort(plat::TrimmedView(lines.Values("Host")), ownHost, ownPort)) return true;
    constexpr std::string_view scheme = "http://";
    for (const std::string& v : values) {
        std::string_view origin = plat::TrimmedView(v);
        if (origin.size() <= scheme.size() || !plat::SameText(origin.substr(0, scheme.size()), scheme)) return true;
        origin.remove_prefix(scheme.size());
        std::string host, port;
        if (!SplitHostPort(origin, host, port) || host != ownHost || port != ownPort) return true;
    }
    return false;
}

std::string_view RawRequestTarget(const TIdHTTPRequestInfo& request) {
    std::string_view line = request.RequestLine;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const size_t first = line.find(' ');
    const size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last <= first) return {};
    return line.substr(first + 1, last - first - 1);
}

bool ShutdownRequestAllowed(const TIdHTTPRequestInfo& request, std::string_view clientAddress) {
    if (request.Method != "GET") return false;
    const std::string_view target = RawRequestTarget(request);
    if (target.substr(0, target.find('?')) != ShutdownURL) return false;
    // Only a client on this machine, and not through a proxy (whose clients
    // all come from here).
    if (!IsLoopbackAddress(clientAddress) || ComesThroughProxy(request.HeaderLines)) return false;
    // A page of any site open in a browser here can make the browser ask,
    // directly or through a name that resolves to this machine: the host it
    // names and the site it comes from tell.
    // A request without a Host line (HTTP/1.0 allows one) names no host.
    std::vector<std::string> hosts;
    request.HeaderLines.Extract("Host", hosts);
    if (hosts.empty()) return false;
    for (const std::string& host : hosts)
        if (!IsLoopbackHost(host)) return false;
    return !MadeForAnotherSite(request.HeaderLines);
}

bool IsLoopbackAddress(std::string_view address) {
    if (address == "::1") return true;
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() > mapped.size() && plat::SameText(address.substr(0, mapped.size()), mapped))
        address.remove_prefix(mapped.size());
    return address.size() > 4 && address.substr(0, 4) == "127.";
}

TZuvoDispatcher::TZuvoDispatcher(TDispatchHost& host, TDispatchParts parts, const TFileProbe* probe)
    : host_(host),
      settings_(parts.Settings),
      server_(parts.HTTPServer),
      cgi_(parts.CGIRunner),
      isapi_(parts.ISAPIRunner),
      probe_(probe ? *probe : statProbe_),
      mapping_(parts.DocumentRoot, std::move(parts.DefaultDocuments)),
      disconnect_(parts.Settings.WebServerDisconnect),
      restartIdle_(parts.Settings.ShutdownShutDownOnTimeOut) {
    const std::string& page = settings_.APIShutdownShutdownFile;
    if (!plat::Trim(page).empty()) shutdownPagePath_ = NormalisePath(mapping_.DocumentRoot() + "/" + page);

    auto addKey = [this](std::string_view ext) {
        std::string key = ExtensionKey(ext);
        if (!key.empty() && std::find(handledExtensions_.begin(), handledExtensions_.end(), key) ==
                                handledExtensions_.end())
            handledExtensions_.push_back(std::move(key));
    };
    for (int i = 0; i < settings_.CGIList.Count(); ++i)
        for (const std::string& ext : settings_.CGIList.Items(i).Extensions) addKey(ext);
    for (int i = 0; i < settings_.ISAPIList.Count(); ++i)
        for (const std::string& ext : settings_.ISAPIList.Items(i).Extensions) addKey(ext);
    for (const std::string& ext : settings_.CGIBINExtensionList) addKey(ext);
}

void TZuvoDispatcher::AttachTo(TIdCustomHTTPServer& server) {
    server.OnCommandGet = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        HTTPServerCommandGet(t, rq, rs);
    };
    server.OnCommandOther = [this](TIdPeerThread& t, const std::string& c, const std::string& d,
                                   const std::string& v) { HTTPServerCommandOther(t, c, d, v); };
    server.OnConnect = [this](TIdPeerThread& t) { HTTPServerConnect(t); };
    server.OnDisconnect = [this](TIdPeerThread& t) { HTTPServerDisconnect(t); };
    server.OnException = [this](TIdPeerThread& t, const std::exception& e) { HTTPServerException(t, e); };
    server.OnTransfer = [this](TIdPeerThread&, bool transferring) {
        if (!restartIdle_) return;
        if (transferring) host_.RequestStarted();
        else host_.RequestEnded();
    };
    server.OnInvalidSession = [this](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs, bool& go,
                                     const std::string& id) { HTTPServerInvalidSession(t, rq, rs, go, id); };
    isapi_.OnModuleFault = [this](TidISAPIRunner&, TIdHTTPRequestInfo* rq, const std::string& module, int sig) {
        ISAPIModuleFault(rq, module, sig);
    };
    isapi_.OnModuleRefused = [this](TidISAPIRunner&, TIdHTTPRequestInfo& rq, const std::string& module) {
        ISAPIModuleRefused(rq, module);
    };
}

void TZuvoDispatcher::ISAPIModuleFault(TIdHTTPRequestInfo* request, const std::string& module, int signal) {
    const std::string address = request && !request->ClientAddress.empty() ? request->ClientAddress : "0.0.0.0";
    host_.Log(1, address,
              plat::Format("ISAPI extension %s faulted (%s) and is not called again until restart",
                           {module, plat::FaultSignalName(signal)}));
}

void TZuvoDispatcher::ISAPIModuleRefused(TIdHTTPRequestInfo& request, const std::string& module) {
    const std::string address = request.ClientAddress.empty() ? "0.0.0.0" : request.ClientAddress;
    host_.Log(1, address,
              plat::Format("ISAPI extension %s not loaded: an ISAPI extension faulted earlier and may have left the "
                           "library loader locked, so no further extension is loaded until Zuvo is restarted",
                           {module}));
}

bool TZuvoDispatcher::MayBeHandled(std::string_view ext) const {
    if (handledExtensions_.empty() || ext.empty()) return false;
    const std::string key = ExtensionKey(ext);
    return std::find(handledExtensions_.begin(), handledExtensions_.end(), key) != handledExtensions_.end();
}

void TZuvoDispatcher::Log(TIdPeerThread& thread, const std::string& text) {
    host_.Log(1, ClientAddress(thread), text);
}

void TZuvoDispatcher::HTTPServerCommandGet(TIdPeerThread& thread, TIdHTTPRequestInfo& request,
                                           TIdHTTPResponseInfo& response) {
    const bool logging = host_.LogEnabled(1);
    // The address is wanted only for the log and the shutdown URL.
    std::string address;
    if (logging) {
        address = ClientAddress(thread);
        host_.Log(1, address,
                  plat::Format("Command %s %s received from %s",
                               {CutLogText(request.Method), CutLogText(request.DocumentPath), address}));
    }
    struct RequestSpan {
        TDispatchHost* host;
        ~RequestSpan() {
            if (host) host->RequestEnded();
        }
    } span{restartIdle_ ? &host_ : nullptr};
    if (restartIdle_) host_.RequestStarted();

    TUrlMapResult map = mapping_.Map(request.DocumentPath, probe_);
    const std::string& root = mapping_.DocumentRoot();
    // Methods beyond GET, HEAD and POST reach scripts only; a path that names
    // nothing is 404 whatever the method.
    const bool otherMethod = !IsBasicMethod(request.Method);
    if (otherMethod && (map.Action == TUrlAction::Redirect || map.Action == TUrlAction::Forbidden))
        return SendMethodNotAllowed(response);

    switch (map.Action) {
    case TUrlAction::Redirect:
        response.SetStatus(301);
        // The folder's default page gets the query the client sent.
        response.Location = FolderLocation(map.Location);
        if (!request.QueryString.empty()) response.Location += "?" + request.QueryString;
        response.BodyText = "<html><head><title>" + response.StatusText + "</title></head><body><h1>" +
                            response.StatusText + "</h1><p>The document has moved <a href=\"" +
                            HtmlAttribute(response.Location) + "\">here</a>.</p></body></html>";
        if (disconnect_) response.SetCloseFlag(true);
        return;

    case TUrlAction::Forbidden:
        if (logging) host_.Log(1, address, "Access denied");
        SendAccessDenied(response);
        return;

    case TUrlAction::Shutdown:
        if (address.empty()) address = ClientAddress(thread);
        // For any request but the one that may stop the program, the URL is an
        // ordinary path, which names nothing.
        if (ShutdownRequestAllowed(request, address)) {
            ServeShutdown(thread, response, address);
            return;
        }
        [[fallthrough]];

    case TUrlAction::NotFound:
        if (logging)
            host_.Log(1, address, plat::Format("Error 404: file not found (%s)", {CutLogText(map.MappedPath)}));
        response.SetStatus(404);
        response.BodyText = "<html><head><title>Error</title></head><body><h1>" + response.StatusText +
                            "</h1></body></html>";
        if (disconnect_) response.SetCloseFlag(true);
        return;

    case TUrlAction::File:
        break;
    }

    const std::string& mapped = map.MappedPath;
    const std::string_view ext = PathExtension(mapped);
    // HEAD for a file that is sent as it is: its type and length, no body. A
    // script runs for HEAD as for GET (it sees the method), and the engine
    // sends its header lines without the body.
    if (plat::SameText(request.Method, "HEAD") && !MayBeHandled(ext)) {
        plat::ReadOnlyFile file(mapped);
        response.SetStatus(200);
        response.ContentType = server_.ContentTypeTable().GetFileMIMEType(mapped);
        response.SetContentLength(file.Size());
        response.SetFileDate(file.Modified());
        return;
    }

    std::string interpreter, paramsFormat, dll;
    bool cgiBin = false;
    if (MayBeHandled(ext)) {
        settings_.FindCGI(ext, interpreter, paramsFormat);
        dll = settings_.FindISAPI(ext);
        cgiBin = settings_.IsCGIBinExtension(ext);
    }
    if (otherMethod && interpreter.empty() && dll.empty() && !cgiBin) return SendMethodNotAllowed(response);

    // The runners read the checked path of the script from DocumentPath and get
    // what followed it as the path info; the log names the document as asked.
    std::string asked;
    if (map.DocumentPathChanged) {
        asked = std::move(request.DocumentPath);
        request.DocumentPath = std::move(map.DocumentPath);
    }
    const std::string& requested = map.DocumentPathChanged ? asked : request.DocumentPath;
    const std::string& pathInfo = map.PathInfo;

    // The runners and the file sender write the header themselves, so the close
    // is added before them. Disconnect only ever adds a close: a connection that
    // the client asked to close is never kept.
    if (disconnect_) response.SetCloseFlag(true);

    if (!interpreter.empty()) {
        TCGICommand command = MakeCGICommand(interpreter, paramsFormat, mapped);
        if (logging) {
            const std::string params = plat::Trim(plat::Format(paramsFormat, {mapped}));
            host_.Log(1, address,
                      plat::Format("Executing CGI %s: %s (%s)",
                                   {CutLogText(interpreter + " " + params), CutLogText(requested), root}));
        }
        cgi_.RunCGI(command, thread, request, response, root, pathInfo, plat::ExtractFilePath(interpreter));
    } else if (!dll.empty()) {
        if (logging)
            host_.Log(1, address, plat::Format("Executing ISAPI %s: %s (%s)", {dll, CutLogText(requested), root}));
        isapi_.RunExtension(dll, &thread, &request, &response, root, false, pathInfo);
    } else if (cgiBin) {
        if (logging)
            host_.Log(1, address, plat::Format("Executing stand alone CGI %s: %s (%s)",
                                                {CutLogText(mapped), CutLogText(requested), root}));
        TCGICommand command;
        command.Argv.push_back(mapped);
        command.DisplayText = mapped;
        command.ScriptFile = mapped;
        cgi_.RunCGI(command, thread, request, response, root, pathInfo, std::string());
    } else {
        if (logging) host_.Log(1, address, plat::Format("Serving static file: %s", {CutLogText(mapped)}));
        response.ContentType.clear();
        // The mapping looked at the file a moment ago; the sender need not again.
        server_.SendFile(thread, response, mapped, &probe_ == &statProbe_ ? TStatProbe::LastFileLook(mapped) : nullptr);
    }
}

void TZuvoDispatcher::ServeShutdown(TIdPeerThread& thread, TIdHTTPResponseInfo& response, const std::string& address) {
    if (host_.LogEnabled(1)) host_.Log(1, address, "Executing Shutdown API");
    // The program is about to end: the client is told not to send more here.
    response.SetCloseFlag(true);
    if (!shutdownPagePath_.empty() && probe_.Kind(shutdownPagePath_) == TPathKind::File) {
        server_.SendFile(thread, response, shutdownPagePath_);
    } else {
        response.SetStatus(200);
        response.BodyText = ShutdownPage;
    }
    host_.ScheduleClose(2000);
}

void TZuvoDispatcher::SendMethodNotAllowed(TIdHTTPResponseInfo& response) {
    response.SetStatus(405);
    response.CustomHeaders.SetValue("Allow", BasicMethodsAllow);
    response.BodyText = "<html><head><title>Error</title></head><body><h1>" + response.StatusText +
                        "</h1></body></html>";
    if (disconnect_) response.SetCloseFlag(true);
}

void TZuvoDispatcher::SendAccessDenied(TIdHTTPResponseInfo& response) {
    response.BodyText = AccessDeniedPage;
    response.SetStatus(403);
}

void TZuvoDispatcher::HTTPServerCommandOther(TIdPeerThread& thread, const std::string& command, const std::string&,
                                             const std::string&) {
    if (host_.LogEnabled(1)) Log(thread, "Command other: " + CutLogText(plat::UpperCase(command)));
}

void TZuvoDispatcher::HTTPServerConnect(TIdPeerThread& thread) {
    if (host_.LogEnabled(1)) Log(thread, "Client connected");
}

void TZuvoDispatcher::HTTPServerDisconnect(TIdPeerThread& thread) {
    if (host_.LogEnabled(1)) Log(thread, "Client disconnected");
}

void TZuvoDispatcher::HTTPServerException(TIdPeerThread& thread, const std::exception& error) {
    if (host_.LogEnabled(1)) Log(thread, plat::Format("Exception %s at %s", {CutLogText(error.what()), LongTimeNow()}));
}

void TZuvoDispatcher::HTTPServerInvalidSession(TIdPeerThread& thread, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&,
                                               bool&, const std::string& invalidSessionID) {
    if (host_.LogEnabled(1))
        Log(thread, plat::Format("Invalid session %s at %s", {CutLogText(invalidSessionID), LongTimeNow()}));
}

}  // namespace zuvo
