#include "server/http/idISAPIRunner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/FaultGuard.h"
#include "platform/FileHandle.h"
#include "platform/HostLookup.h"
#include "platform/StrUtils.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idRunnerText.h"

// The last error of the calling thread, exported for extensions.
namespace {
thread_local DWORD lastError = 0;
}

extern "C" __attribute__((visibility("default"))) DWORD GetLastError(void) { return lastError; }
extern "C" __attribute__((visibility("default"))) void SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

namespace zuvo {

namespace {

// Every call ends with this pause on the connection's thread.
constexpr auto kPauseAfterCall = std::chrono::milliseconds(75);

// Most bytes of a request body the control block holds itself; ReadClient
// hands out the rest.
constexpr int64_t kBodyInBlock = 1 << 20;

std::mutex sharedEnvLock;
TEnvList& SharedEnv() {
    static TEnvList list;
    return list;
}

void SetSharedCustomEnvList(const TEnvList& list) {
    std::lock_guard lock(sharedEnvLock);
    SharedEnv() = list;
}

std::string CacheKey(const std::string& path) { return plat::ExtractFileName(plat::ToNativePath(path)); }

char* Text(std::string& s) { return s.data(); }

// The header variables the table of server variables names: they answer for a
// header sent empty too; other header names answer only with a value.
bool IsTableHeader(std::string_view name) {
    static constexpr std::string_view rows[] = {
        "HTTP_COOKIE",     "HTTP_USER_AGENT",       "HTTP_CACHE_CONTROL",   "HTTP_DATE",
        "HTTP_ACCEPT",     "HTTP_FROM",             "HTTP_HOST",            "HTTP_IF_MODIFIED_SINCE",
        "HTTP_REFERER",    "HTTP_CONTENT_ENCODING", "HTTP_CONTENT_VERSION", "HTTP_DERIVED_FROM",
        "HTTP_EXPIRES",    "HTTP_TITLE",            "HTTP_CONNECTION",      "HTTP_AUTHORIZATION",
        "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING"};
    for (std::string_view row : rows)
        if (plat::SameText(name, row)) return true;
    return false;
}

TECB* CallOf(HCONN hConn) { return static_cast<TECB*>(hConn); }

// ALL_HTTP: every header variable as "HTTP_NAME:value", each line ended by LF.
std::string AllHttp(const std::vector<std::pair<std::string, std::string>>& vars) {
    std::string all;
    for (const auto& [name, value] : vars) {
        all += name;
        all += ':';
        all += value;
        all += '\n';
    }
    return all;
}

// The answer to a server variable, or nothing when the name is found nowhere.
std::optional<std::string> ServerVariable(TECB& call, const std::string& name) {
    TIdHTTPRequestInfo& rq = *call.Request;
    const TIdHeaderList& headers = rq.HeaderLines;
    auto header = [&](std::string_view h) { return headers.Values(h); };
    // The request's headers as variables, as CGI programs get them: only
    // headers that were sent, never Proxy nor a name with "_" in it.
    const std::vector<std::pair<std::string, std::string>> vars = RequestHeaderVariables(headers);
    auto sent = [&](std::string_view variable) -> std::optional<std::string> {
        for (const auto& [n, v] : vars)
            if (n == variable) return v;
        return std::nullopt;
    };
    auto is = [&](std::string_view n) { return plat::SameText(name, n); };
    // Path info: what followed the script's path; PATH_INFO and PATH_TRANSLATED
    // are missing without it.
    const std::string& pathInfo = call.PathInfo();

    if (is("AUTH_TYPE")) return rq.HasAuthorization ? "Basic" : "";
    if (is("AUTH_NAME")) return rq.AuthUser;
    if (is("AUTH_PASS")) return rq.AuthPass;
    if (is("CONTENT_LENGTH")) return header("content-length");
    if (is("CONTENT_TYPE")) return header("content-type");
    if (is("GATEWAY_INTERFACE")) return "ISAPI";
    if (is("PATH_INFO")) {
        if (pathInfo.empty()) return std::nullopt;
        return pathInfo;
    }
    if (is("PATH_TRANSLATED")) {
        if (call.PathTranslated().empty()) return std::nullopt;
        return call.PathTranslated();
    }
    if (is("QUERY_STRING")) return rq.QueryString;
    if (is("REMOTE_ADDR")) return rq.ClientAddress;
    if (is("REMOTE_HOST")) return plat::ReverseLookup(rq.ClientAddress).value_or(rq.ClientAddress);
    if (is("REMOTE_PORT")) return rq.ClientPort > 0 ? std::to_string(rq.ClientPort) : std::string();
    if (is("REMOTE_USER")) return rq.AuthUser;
    if (is("REQUEST_METHOD")) return rq.Method;
    if (is("SCRIPT_NAME")) return rq.DocumentPath;
    if (is("SERVER_NAME")) return rq.ServerName;
    if (is("SERVER_PORT")) return std::to_string(call.PeerThread->Connection().LocalPort());
    if (is("SERVER_PROTOCOL")) return rq.ProtocolVersion;
    if (is("SERVER_SOFTWARE")) return call.Server ? call.Server->ServerSoftware : std::string();
    if (is("URL")) return RunnerUpToExtension(rq.DocumentPath, ".DLL");
    if (is("DOCUMENT_ROOT")) return call.DocumentRoot;
    if (is("SERVER_ADMIN")) return call.ServerAdmin;
    if (is("SERVER_ADDR")) return call.PeerThread->Connection().LocalIP();
    if (is("HTTP_CLIENT_IP")) return rq.ClientAddress;
    if (is("REDIRECT_STATUS")) return "200";
    if (is("HTTP_REDIRECT_STATUS")) return "200";
    if (is("REDIRECT_URL")) return rq.DocumentPath;
    if (is("HTTP_IDSESSION")) return rq.LinkedSession ? rq.LinkedSession->ValuesText() : std::string();
    if (is("ALL_HTTP")) return AllHttp(vars);

    {
        TEnvList shared = SharedCustomEnvList();
        if (shared.Has(name)) return shared.Values(name);
    }
    // A request header, asked for as its variable (HTTP_X_FORWARDED_FOR) or by
    // its own name (X-Forwarded-For).
    std::string h = name;
    const bool prefixed = plat::UpperCase(h).rfind("HTTP_", 0) == 0;
    if (prefixed) h.erase(0, 5);
    std::optional<std::string> v = sent(HeaderVariableName(h));
    // A header the table does not name answers only with a value.
    if (!v || (v->empty() && !IsTableHeader(name))) return std::nullopt;
    return v;
}

// HSE_REQ_SEND_RESPONSE_HEADER: the header text an extension gives is read
// into the response; lines the response has no field for are dropped.
// With a Location, the status the extension gave with the header (such as
// "301 Moved Permanently") is kept; 302 only when it gave none.
void ReadResponseHeader(TIdHTTPResponseInfo& response, std::string_view text, std::string_view status) {
    if (text.size() >= 2)
        text.remove_suffix(2);
    else
        text = {};
    std::vector<std::string> lines = RunnerSplitLines(text);
    TIdHeaderList headers(0);
    for (const std::string& line : lines) {
        if (line.rfind("Set-Cookie: ", 0) == 0) response.ResponseCookies.AddCookieText(line.substr(12));
        headers.Add(line);
    }
    std::string type = headers.Values("Content-type");
    if (!type.empty()) response.ContentType = type;
    response.Location = headers.Values("Location");
    if (!response.Location.empty()) {
        const int code = plat::StrToIntDef(status.substr(0, 3), 0);
        response.SetStatus(code >= 100 && code <= 999 ? code : 302);
    }
    response.Pragma = headers.Values("Pragma");
    auto date = [&](std::string_view name, TDateTime& field) {
        if (headers.IndexOfName(name) < 0) return;
        std::optional<TDateTime> utc = StrInternetToDateTimeUTC(headers.Values(name));
        if (!utc) throw plat::EConvertError("'" + headers.Values(name) + "' is not a valid date");
        field = UTCToLocal(*utc);
    };
    date("Date", response.Date);
    date("Expires", response.Expires);
    date("Last-Modified", response.LastModified);
}

// HSE_REQ_TRANSMIT_FILE: the status line and header go out first (unless they
// already have), then what the extension wrote so far, then the file; the
// response then counts as written. The extension may write more after the
// file, so a header sent here declares no length of its own making: unless the
// extension gave one, the answer ends when the connection closes.
bool TransmitFile(TECB& call, const HSE_TF_INFO& info) {
    std::optional<plat::OpenFilePlace> place = plat::DescribeOpenFile(static_cast<int>(info.hFile));
    if (!place) return false;
    int64_t left = std::max<int64_t>(0, place->size - place->position);
    int64_t count = info.BytesToWrite ? std::min<int64_t>(info.BytesToWrite, left) : left;

    TIdHTTPResponseInfo& response = *call.Response;
    plat::TcpConnection& conn = call.PeerThread->Connection();
    std::string pending = std::move(response.BodyText);
    response.BodyText.clear();
    int64_t sent = 0;
    conn.Buffered([&] {
        if (!response.HeaderSent()) response.SendHeader();
        // An answer without a body (HEAD, 204, 304) ends with its header.
        if (!response.BodyAllowed()) return;
        conn.Write(pending);
        sent = conn.WriteFile(static_cast<int>(info.hFile), place->position, count);
    });
    plat::SetFilePosition(static_cast<int>(info.hFile), place->position + sent);
    response.ReleaseBodyStream();
    call.ResponseWritten = true;
    return true;
}

// One call of an extension's entry point, made through the fault guard: a
// plain function with nothing to destroy, since a fault leaves it by a jump.
template <typename Fn, typename Arg, typename Result>
struct EntryCall {
    Fn fn;
    Arg arg;
    Result result;
    static void Run(void* p) {
        auto* c = static_cast<EntryCall*>(p);
        c->result = c->fn(c->arg);
    }
};
using VersionCall = EntryCall<PFN_GETEXTENSIONVERSION, HSE_VERSION_INFO*, BOOL>;
using ProcCall = EntryCall<PFN_HTTPEXTENSIONPROC, EXTENSION_CONTROL_BLOCK*, DWORD>;
using TerminateCall = EntryCall<PFN_TERMINATEEXTENSION, DWORD, BOOL>;

}  // namespace

TEnvList SharedCustomEnvList() {
    std::lock_guard lock(sharedEnvLock);
    return SharedEnv();
}

// ---------------------------------------------------------------------------
// TECB

TECB::TECB() {
    std::memset(&ECB, 0, sizeof ECB);
    ECB.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
    ECB.dwVersion = HSE_VERSION;
    ECB.ConnID = this;
    ECB.dwHttpStatusCode = 0;
    std::strncpy(ECB.lpszLogData, "DEFAULT LOG DATA", HSE_LOG_BUFFER_LEN);
    ECB.GetServerVariable = ISAPIGetServerVariable;
    ECB.WriteClient = ISAPIWriteClient;
    ECB.ReadClient = ISAPIReadClient;
    ECB.ServerSupportFunction = ISAPIServerSupport;
}

void TECB::SignalDone() {
    // Notified under the lock: the waiter cannot free this object before we let go.
    std::lock_guard lock(doneLock_);
    done_ = true;
    doneCond_.notify_one();
}

void TECB::WaitDone() { WaitDone(-1); }

bool TECB::WaitDone(int ms) {
    std::unique_lock lock(doneLock_);
    if (ms < 0) {
        doneCond_.wait(lock, [this] { return done_; });
    } else if (!doneCond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; })) {
        return false;
    }
    done_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// Callbacks. None lets an exception pass into the extension; pointers the
// extension leaves null count as empty and are never written through.

BOOL ISAPIGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call) return FALSE;
    std::lock_guard use(call->UseLock);
    if (!call->PeerThread || !call->Request) return FALSE;
    DWORD capacity = (lpdwSize && lpvBuffer) ? *lpdwSize : 0;
    char* buffer = static_cast<char*>(lpvBuffer);
    try {
        std::optional<std::string> value =
            ServerVariable(*call, lpszVariableName ? std::string(lpszVariableName) : std::string());
        if (!value) {
            if (capacity >= 1) buffer[0] = 0;
            if (lpdwSize) *lpdwSize = 0;
            return FALSE;
        }
        const size_t needed = value->size() + 1;
        if (needed <= capacity) {
            std::memcpy(buffer, value->c_str(), needed);
            if (lpdwSize) *lpdwSize = static_cast<DWORD>(needed);
            return TRUE;
        }
        if (lpdwSize) *lpdwSize = static_cast<DWORD>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    } catch (...) {
        if (lpdwSize) *lpdwSize = 0;
        return FALSE;
    }
}

BOOL ISAPIWriteClient(HCONN hConn, LPVOID buffer, LPDWORD lpdwBytes, DWORD /*dwReserved*/) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call) return FALSE;
    std::lock_guard use(call->UseLock);
    if (!call->Response) return FALSE;
    if (!buffer || !lpdwBytes) return TRUE;  // nothing to write
    try {
        const char* data = static_cast<const char*>(buffer);
        if (call->ResponseWritten && call->PeerThread) {
            if (call->Response->BodyAllowed())
                call->PeerThread->Connection().Write(std::string_view(data, *lpdwBytes));
        } else {
            call->Response->BodyText.append(data, *lpdwBytes);
        }
        return TRUE;
    } catch (...) {
        *lpdwBytes = 0;
        return FALSE;
    }
}

BOOL ISAPIReadClient(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call) return FALSE;
    std::lock_guard use(call->UseLock);
    if (!call->PeerThread) return FALSE;
    if (!lpdwSize) return TRUE;
    if (!lpvBuffer) {
        *lpdwSize = 0;
        return TRUE;
    }
    if (call->BodyRestLeft > 0) {
        // What the control block could not hold of the body comes first.
        try {
            const size_t want = static_cast<size_t>(std::min<int64_t>(*lpdwSize, call->BodyRestLeft));
            size_t n = 0;
            if (call->BodyRest) {
                n = call->BodyRest->Read(static_cast<char*>(lpvBuffer), want);
            } else {
                n = call->BodyRestText.copy(static_cast<char*>(lpvBuffer), want);
                call->BodyRestText.remove_prefix(n);
            }
            if (n == 0) throw plat::EConnClosedGracefully();
            call->BodyRestLeft -= static_cast<int64_t>(n);
            *lpdwSize = static_cast<DWORD>(n);
            return TRUE;
        } catch (...) {
            *lpdwSize = 0;
            return FALSE;
        }
    }
    plat::TcpConnection& conn = call->PeerThread->Connection();
    const int previous = conn.ReadTimeout();
    const int limit = call->Runner ? call->Runner->ReadClientTimeOut : 30000;
    try {
        // The whole read, not each wait, is bounded: a client that trickles
        // bytes cannot hold the call longer either.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit > 0 ? limit : 30000);
        char* out = static_cast<char*>(lpvBuffer);
        size_t got = 0;
        while (got < *lpdwSize) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw plat::EReadTimeout();
            conn.SetReadTimeout(static_cast<int>(left.count()));
            size_t n = conn.ReadSome(out + got, *lpdwSize - got);
            if (n == 0) throw plat::EConnClosedGracefully();
            got += n;
        }
        conn.SetReadTimeout(previous);
        return TRUE;
    } catch (...) {
        conn.SetReadTimeout(previous);
        *lpdwSize = 0;
        return FALSE;
    }
}

BOOL ISAPIServerSupport(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD /*lpdwSize*/,
                        LPDWORD lpdwDataType) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call) return FALSE;
    std::lock_guard use(call->UseLock);
    auto text = [](const void* p) { return p ? std::string(static_cast<const char*>(p)) : std::string(); };
    try {
        switch (dwHSERequest) {
            case HSE_REQ_SEND_URL_REDIRECT_RESP:
            case HSE_REQ_SEND_URL:
                if (!call->Response) return FALSE;
                call->Response->RedirectTo(text(lpvBuffer));
                return TRUE;
            case HSE_REQ_SEND_RESPONSE_HEADER:
                if (!call->Response) return FALSE;
                ReadResponseHeader(*call->Response, text(lpdwDataType), text(lpvBuffer));
                return TRUE;
            case HSE_REQ_DONE_WITH_SESSION:
                call->SignalDone();
                return FALSE;
            case HSE_APPEND_LOG_PARAMETER:
                if (!call->Runner || !call->Request) return FALSE;
                if (call->Runner->OnLogServerMessage && call->Request && call->Response)
                    call->Runner->OnLogServerMessage(*call->Runner, *call->Request, *call->Response,
                                                     text(lpvBuffer));
                return TRUE;
            case HSE_REQ_TRANSMIT_FILE: {
                if (!lpvBuffer || !call->Response || !call->PeerThread) return FALSE;
                HSE_TF_INFO info;
                std::memcpy(&info, lpvBuffer, sizeof info);
                return TransmitFile(*call, info) ? TRUE : FALSE;
            }
            case HSE_REQ_IGNORED_1008:
                return TRUE;
            case HSE_REQ_SET_SESSION_VALUES:
                if (call->Request && call->Request->LinkedSession)
                    call->Request->LinkedSession->SetValuesText(text(lpvBuffer));
                return TRUE;
            default:
                return FALSE;
        }
    } catch (...) {
        return FALSE;
    }
}

// ---------------------------------------------------------------------------
// TidISAPIRunner

bool TidISAPIRunner::CaseLess::operator()(const std::string& a, const std::string& b) const {
    return plat::LowerCase(a) < plat::LowerCase(b);
}

TidISAPIRunner::TidISAPIRunner() {
    SetSharedCustomEnvList(customEnvList_);
    shared_->Host = this;
}

TidISAPIRunner::~TidISAPIRunner() {
    // From here on nothing is reported: the events may reach what is gone.
    {
        std::lock_guard lock(shared_->ReportLock);
        shared_->Host = nullptr;
    }
    decltype(moduleCache_) cache;
    {
        std::lock_guard lock(moduleLock_);
        cache.swap(moduleCache_);
    }
    // Unloaded here, without the lock; calls still running keep their module
    // until they end.
}

void TidISAPIRunner::CustomEnvListChanged() {
    if (OnCustomEnvListChange) OnCustomEnvListChange(customEnvList_);
    SetSharedCustomEnvList(customEnvList_);
}

void TidISAPIRunner::SetCustomEnvList(const TEnvList& list) {
    if (OnCustomEnvListChanging) OnCustomEnvListChanging(customEnvList_);
    customEnvList_ = list;
    CustomEnvListChanged();
    SetSharedCustomEnvList(customEnvList_);
}

void TidISAPIRunner::SetCustomEnvValue(const std::string& name, const std::string& value) {
    if (OnCustomEnvListChanging) OnCustomEnvListChanging(customEnvList_);
    customEnvList_.SetValue(name, value);
    CustomEnvListChanged();
}

void TidISAPIRunner::FireBeforeExecute() {
    if (BeforeExecute) BeforeExecute(*this);
}

void TidISAPIRunner::FireAfterExecute() {
    if (AfterExecute) AfterExecute(*this);
}

void TidISAPIRunner::FireModuleNotFound(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (OnModuleNotFound) OnModuleNotFound(*this, request, response);
}

bool TidISAPIRunner::IsModuleCached(const std::string& moduleName) {
    std::lock_guard lock(moduleLock_);
    return moduleCache_.count(CacheKey(moduleName)) > 0;
}

void TidISAPIRunner::RunExtension(const std::string& dllPath, TIdPeerThread* thread, TIdHTTPRequestInfo* request,
                                  TIdHTTPResponseInfo* response, const std::string& documentRoot,
                                  bool keepOutOfCache, const std::string& pathInfo) {
    if (!thread || !request || !response) return;
    FireBeforeExecute();

    const std::string key = CacheKey(dllPath);
    std::shared_ptr<Module> module;
    if (!LoadModule(dllPath, key, *request, *response, keepOutOfCache, module)) return;

    // From here on every way out fires AfterExecute; `module` keeps the code
    // loaded until this call lets go of it.
    try {
        auto getVersion = module->lib.Function<PFN_GETEXTENSIONVERSION>("GetExtensionVersion");
        auto extensionProc = module->lib.Function<PFN_HTTPEXTENSIONPROC>("HttpExtensionProc");
        if (module->Broken) {
            // A module that faulted is never called again.
            response->SetStatus(500);
        } else if (!getVersion || !extensionProc) {
            response->SetStatus(500);
            response->BodyText = !getVersion ? "Internal server error. GetExtensionVersion procedure not assigned"
                                             : "Internal server error. HttpExtensionProc procedure not assigned";
            if (OnISAPIStructureError) OnISAPIStructureError(*this, *request, *response);
        } else {
            HSE_VERSION_INFO version;
            std::memset(&version, 0, sizeof version);
            VersionCall versionCall{getVersion, &version, FALSE};
            if (int sig = plat::RunFaultGuarded(VersionCall::Run, &versionCall)) {
                Faulted(*module, dllPath, sig, request, TModuleStep::Running);
                response->SetStatus(500);
            } else if ((versionCall.result & 0xFF) == 0) {
                response->SetStatus(500);
                if (OnVersionInfoError) OnVersionInfoError(*this, *request, *response);
            } else {
                auto call = std::make_unique<TECB>();
                call->Runner = this;
                call->DocumentRoot = documentRoot;
                call->ServerAdmin = ServerAdmin;
                call->PeerThread = thread;
                call->Request = request;
                call->Response = response;
                call->Server = server_;

                call->method_ = request->Method;
                // The URL's query, whatever the method; a body is the body.
                call->query_ = request->QueryString;
                const std::string root = RunnerFullFolderPath(documentRoot);
                auto below = [&root](const std::string& path) {
                    std::string full = root == "/" ? std::string() : root;
                    if (path.empty() || path[0] != '/') full += '/';
                    return full + path;
                };
                // The server variables as for CGI programs: the root's full
                // path followed by the path info, nothing without path info.
                call->pathInfo_ = pathInfo;
                if (!pathInfo.empty()) call->pathTranslated_ = below(pathInfo);
                // The control block names the file being run (an extension
                // mapped to a file type opens it from there) and the document
                // as the client asked for it.
                call->blockPathInfo_ = request->DocumentPath + pathInfo;
                call->blockPathTranslated_ = below(request->DocumentPath);
                call->contentType_ = request->ContentType;
                if (request->ContentLength() > 0) PutBody(*call, *request);
                call->ECB.lpszMethod = Text(call->method_);
                call->ECB.lpszQueryString = Text(call->query_);
                call->ECB.lpszPathInfo = Text(call->blockPathInfo_);
                call->ECB.lpszPathTranslated = Text(call->blockPathTranslated_);
                call->ECB.lpszContentType = Text(call->contentType_);

                ProcCall procCall{extensionProc, &call->ECB, 0};
                try {
                    if (int sig = plat::RunFaultGuarded(ProcCall::Run, &procCall)) {
                        // The control block is freed all the same; the body
                        // keeps what the extension wrote before the fault.
                        Faulted(*module, dllPath, sig, request, TModuleStep::Running);
                        FailAnswer(*response);
                    } else if (procCall.result == HSE_STATUS_PENDING && !call->WaitDone(PendingTimeOut)) {
                        GiveUpPendingCall(std::move(call), module, *response);
                    }
                } catch (...) {
                    FailAnswer(*response);
                }
                std::this_thread::sleep_for(kPauseAfterCall);
            }
        }
    } catch (...) {
        FireAfterExecute();
        throw;
    }
    FireAfterExecute();

    if (keepOutOfCache && OnModuleUnload) OnModuleUnload(*this, key);
    // Dropping `module` unloads it when no cache entry and no other call holds it.
}

void TidISAPIRunner::PutBody(TECB& call, TIdHTTPRequestInfo& request) {
    // Never more than the body really holds: the stream the engine kept it in,
    // else its text.
    TStream* stream = request.PostedStream.get();
    const int64_t held = stream ? stream->Size() : static_cast<int64_t>(request.FormText.size());
    const int64_t total = std::min<int64_t>({request.ContentLength(), held, static_cast<int64_t>(UINT32_MAX - 1)});
    const size_t inBlock = static_cast<size_t>(std::min<int64_t>(total, kBodyInBlock));
    if (stream) {
        stream->Seek(0);
        call.body_.resize(inBlock);
        size_t got = 0;
        while (got < inBlock) {
            const size_t n = stream->Read(reinterpret_cast<char*>(call.body_.data()) + got, inBlock - got);
            if (n == 0) break;
            got += n;
        }
        call.body_.resize(got);
        if (static_cast<int64_t>(got) < total) {
            call.BodyRest = stream;
            call.BodyRestLeft = total - static_cast<int64_t>(got);
        }
    } else {
        call.body_.assign(request.FormText.begin(), request.FormText.begin() + static_cast<std::ptrdiff_t>(inBlock));
        if (static_cast<int64_t>(inBlock) < total) {
            call.BodyRestText = std::string_view(request.FormText).substr(inBlock, static_cast<size_t>(total) - inBlock);
            call.BodyRestLeft = total - static_cast<int64_t>(inBlock);
        }
    }
    const size_t available = call.body_.size();
    call.body_.push_back(0);
    call.ECB.cbTotalBytes = static_cast<DWORD>(static_cast<int64_t>(available) + call.BodyRestLeft);
    call.ECB.cbAvailable = static_cast<DWORD>(available);
    call.ECB.lpbData = call.body_.data();
}

// An answer whose header has not gone becomes a 500. One already under way
// (its header sent with a file the extension handed over, say) can only be
// cut, so that the client never takes the part that went for the whole.
void TidISAPIRunner::FailAnswer(TIdHTTPResponseInfo& response) {
    if (response.HeaderSent())
        response.CutAnswer();
    else
        response.SetStatus(500);
}

void TidISAPIRunner::GiveUpPendingCall(std::unique_ptr<TECB> call, const std::shared_ptr<Module>& module,
                                       TIdHTTPResponseInfo& response) {
    {
        std::lock_guard use(call->UseLock);
        // The signal may have come while the lock was awaited.
        if (call->WaitDone(0)) return;
        call->PeerThread = nullptr;
        call->Request = nullptr;
        call->Response = nullptr;
        call->BodyRest = nullptr;
        call->BodyRestText = {};
        call->BodyRestLeft = 0;
        call->keepModule_ = module;
    }
    response.BodyText.clear();
    FailAnswer(response);
    // The extension may still use the control block, and its code must stay
    // mapped while it does: both are kept for the rest of the program's life.
    static std::mutex keptLock;
    static auto* kept = new std::vector<std::unique_ptr<TECB>>();
    std::lock_guard lock(keptLock);
    kept->push_back(std::move(call));
}

void TidISAPIRunner::Faulted(Module& module, const std::string& moduleName, int sig, TIdHTTPRequestInfo* request,
                             TModuleStep step) {
    module.Broken = true;
    // The fault may have struck inside the C library's loader (a callback of
    // dl_iterate_phdr, say) and left its lock held: an unload would then wait
    // for ever, so this host loads and unloads nothing any more.
    shared_->NoUnload = true;
    if (OnModuleFault) OnModuleFault(*this, request, moduleName, sig, step);
}

bool TidISAPIRunner::LoadModule(const std::string& dllPath, const std::string& key, TIdHTTPRequestInfo& request,
                                TIdHTTPResponseInfo& response, bool keepOutOfCache, std::shared_ptr<Module>& module) {
    // Takes the cached module of that file name, if any.
    auto fromCache = [&] {
        std::lock_guard lock(moduleLock_);
        auto it = moduleCache_.find(key);
        if (it == moduleCache_.end()) return false;
        module = it->second;
        if (keepOutOfCache) moduleCache_.erase(it);
        return true;
    };
    if (fromCache()) return true;
    // After a fault the loader may be locked for good: a load would wait
    // with it, holding the loader's other lock, and every thread that
    // starts or first touches thread-local data would wait behind it.
    if (shared_->NoUnload || plat::LoaderFaulted()) {
        response.SetStatus(500);
        if (OnModuleRefused) OnModuleRefused(*this, request, dllPath);
        return false;
    }
    // The loader runs without the cache's lock: a library whose start-up
    // code hangs, or a loader lock left held by a fault elsewhere, must not
    // stop requests to the modules already loaded.
    int fault = 0;
    plat::DynLib lib = plat::DynLib::LoadContained(plat::ToNativePath(dllPath), nullptr, &fault);
    if (fault) {
        // Its start-up code faulted: the module is kept as retired, so that
        // later requests get their 500 at once and it is never loaded again.
        auto retired = std::make_shared<Module>();
        retired->Name = dllPath;
        retired->Owner = shared_;
        if (!keepOutOfCache) {
            std::lock_guard lock(moduleLock_);
            moduleCache_.emplace(key, retired);
        }
        // Only a fault inside this process's own loader leaves it locked.
        if (plat::LoaderFaulted()) {
            Faulted(*retired, dllPath, fault, &request, TModuleStep::Loading);
        } else {
            retired->Broken = true;
            if (OnModuleFault) OnModuleFault(*this, &request, dllPath, fault, TModuleStep::Loading);
        }
        response.SetStatus(500);
        return false;
    }
    if (!lib) {
        response.SetStatus(404);
        response.StatusText = "<H1>" + dllPath + " not found</H1>";
        FireModuleNotFound(request, response);
        return false;
    }
    auto fresh = std::make_shared<Module>();
    fresh->Name = dllPath;
    fresh->Owner = shared_;
    fresh->lib = std::move(lib);
    bool cached = false;
    // Another request may have loaded the same name meanwhile: the first
    // in the cache is the one used, and this copy goes again below.
    if (!fromCache()) {
        module = fresh;
        if (!keepOutOfCache) {
            std::lock_guard lock(moduleLock_);
            moduleCache_.emplace(key, module);
            cached = true;
        }
    }
    if (cached && OnModuleLoad) OnModuleLoad(*this, dllPath);
    return true;
}

TidISAPIRunner::Module::~Module() {
    // Code that faulted may have left threads, handlers or data behind that
    // still point into it: it is never unmapped.
    if (Broken || (Owner && Owner->NoUnload)) {
        lib.Keep();
        return;
    }
    const int sig = lib.UnloadContained();
    if (!sig || !Owner) return;
    // The library stays half unloaded and the loader locked.
    Owner->NoUnload = true;
    std::lock_guard lock(Owner->ReportLock);
    if (TidISAPIRunner* host = Owner->Host; host && host->OnModuleFault)
        host->OnModuleFault(*host, nullptr, Name, sig, TModuleStep::Unloading);
}

bool TidISAPIRunner::ReleaseModule(const std::string& moduleName, bool terminate) {
    if (OnModuleUnload) OnModuleUnload(*this, moduleName);
    const std::string key = CacheKey(moduleName);
    std::shared_ptr<Module> module;
    {
        std::lock_guard lock(moduleLock_);
        auto it = moduleCache_.find(key);
        if (it == moduleCache_.end()) return false;
        module = it->second;
    }
    // A module that faulted stays loaded and unused until the program ends.
    if (module->Broken) return false;
    // The extension's own code runs without the cache's lock.
    auto terminateExtension = module->lib.Function<PFN_TERMINATEEXTENSION>("TerminateExtension");
    if (terminate && terminateExtension) {
        TerminateCall terminateCall{terminateExtension, HSE_TERM_MUST_UNLOAD, FALSE};
        if (int sig = plat::RunFaultGuarded(TerminateCall::Run, &terminateCall)) {
            Faulted(*module, moduleName, sig, nullptr, TModuleStep::Running);
            return false;
        }
        if ((terminateCall.result & 0xFF) == 0) return false;
    }
    {
        std::lock_guard lock(moduleLock_);
        auto it = moduleCache_.find(key);
        if (it != moduleCache_.end() && it->second == module) moduleCache_.erase(it);
    }
    // Unloaded here, without the lock, unless a call still runs inside it; the
    // last such call does it.
    return true;
}

}  // namespace zuvo
