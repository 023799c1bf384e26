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

TECB* CallOf(HCONN hConn) { return static_cast<TECB*>(hConn); }

// The answer to a server variable, or nothing when the name is found nowhere.
std::optional<std::string> ServerVariable(TECB& call, const std::string& name) {
    TIdHTTPRequestInfo& rq = *call.Request;
    const TIdHeaderList& headers = rq.HeaderLines;
    auto header = [&](std::string_view h) { return headers.Values(h); };
    // An HTTP_* row stands only for a header the client sent.
    auto sent = [&](std::string_view h) -> std::optional<std::string> {
        if (headers.IndexOfName(h) < 0) return std::nullopt;
        return headers.Values(h);
    };
    // The two tries: the name as given, then with every "_" as "-".
    auto header2 = [&](std::string h) {
        std::string v = header(h);
        if (v.empty()) {
            std::replace(h.begin(), h.end(), '_', '-');
            v = header(h);
        }
        return v;
    };
    auto sent2 = [&](std::string h) -> std::optional<std::string> {
        std::string dashed = h;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        if (headers.IndexOfName(h) < 0 && headers.IndexOfName(dashed) < 0) return std::nullopt;
        return header2(h);
    };
    auto is = [&](std::string_view n) { return plat::SameText(name, n); };
    // Path info: what followed the script's path; PATH_INFO and PATH_TRANSLATED
    // are missing without it.
    const std::string& pathInfo = call.PathInfo();

    if (is("AUTH_TYPE")) return "Basic";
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
        if (pathInfo.empty()) return std::nullopt;
        return RunnerFullFolderPath(call.DocumentRoot) + pathInfo;
    }
    if (is("QUERY_STRING")) return rq.CombinedParams;
    if (is("REMOTE_ADDR")) return rq.ClientAddress;
    if (is("REMOTE_HOST")) return plat::ReverseLookup(rq.ClientAddress).value_or(rq.ClientAddress);
    if (is("REMOTE_USER")) return rq.AuthUser;
    if (is("REQUEST_METHOD")) return rq.Method;
    if (is("SCRIPT_NAME")) return rq.DocumentPath;
    if (is("SERVER_NAME")) return rq.ServerName;
    if (is("SERVER_PORT")) return std::to_string(call.PeerThread->Connection().LocalPort());
    if (is("SERVER_PROTOCOL")) return rq.ProtocolVersion;
    if (is("SERVER_SOFTWARE")) return call.Server ? call.Server->ServerSoftware : std::string();
    if (is("HTTP_COOKIE")) return sent("cookie");
    if (is("HTTP_USER_AGENT")) return sent("User-Agent");
    if (is("URL")) return RunnerUpToExtension(rq.DocumentPath, ".DLL");
    if (is("HTTP_CACHE_CONTROL")) return sent2("CACHE_CONTROL");
    if (is("HTTP_DATE")) return sent("DATE");
    if (is("HTTP_ACCEPT")) return sent("ACCEPT");
    if (is("HTTP_FROM")) return sent("FROM");
    if (is("HTTP_HOST")) return sent("HOST");
    if (is("HTTP_IF_MODIFIED_SINCE")) return sent2("IF-MODIFIED-SINCE");
    if (is("HTTP_REFERER")) return sent("REFERER");
    if (is("HTTP_CONTENT_ENCODING")) return sent("CONTENT-ENCODING");
    if (is("HTTP_CONTENT_VERSION")) return sent("CONTENT-VERSION");
    if (is("HTTP_DERIVED_FROM")) return sent("DERIVED-FROM");
    if (is("HTTP_EXPIRES")) return sent("EXPIRES");
    if (is("HTTP_TITLE")) return sent("TITLE");
    if (is("HTTP_CONNECTION")) return sent("CONNECTION");
    if (is("HTTP_AUTHORIZATION")) return sent("AUTHORIZATION");
    if (is("DOCUMENT_ROOT")) return call.DocumentRoot;
    if (is("SERVER_ADMIN")) return call.ServerAdmin;
    if (is("SERVER_ADDR")) return rq.ClientAddress;
    if (is("HTTP_ACCEPT_LANGUAGE")) return sent("ACCEPT-LANGUAGE");
    if (is("HTTP_ACCEPT_ENCODING")) return sent("ACCEPT-ENCODING");
    if (is("HTTP_CLIENT_IP")) return rq.ClientAddress;
    if (is("REDIRECT_STATUS")) return "200";
    if (is("HTTP_REDIRECT_STATUS")) return "200";
    if (is("REDIRECT_URL")) return rq.DocumentPath;
    if (is("HTTP_IDSESSION")) return rq.LinkedSession ? rq.LinkedSession->ValuesText() : std::string();

    {
        TEnvList shared = SharedCustomEnvList();
        if (shared.Has(name)) return shared.Values(name);
    }
    std::string h = name;
    if (plat::UpperCase(h).rfind("HTTP_", 0) == 0) h.erase(0, 5);
    std::string v = header2(h);
    if (v.empty()) return std::nullopt;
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
// response then counts as written.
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
        if (!response.HeaderSent()) {
            if (response.ContentLength() < 0)
                response.SetContentLength(static_cast<int64_t>(pending.size()) + count);
            response.SendHeader();
        }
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

void TECB::WaitDone() {
    std::unique_lock lock(doneLock_);
    doneCond_.wait(lock, [this] { return done_; });
    done_ = false;
}

// ---------------------------------------------------------------------------
// Callbacks. None lets an exception pass into the extension; pointers the
// extension leaves null count as empty and are never written through.

BOOL ISAPIGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call || !call->PeerThread || !call->Request) return FALSE;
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
    if (!call || !call->Response) return FALSE;
    if (!buffer || !lpdwBytes) return TRUE;  // nothing to write
    try {
        const char* data = static_cast<const char*>(buffer);
        if (call->ResponseWritten && call->PeerThread)
            call->PeerThread->Connection().Write(std::string_view(data, *lpdwBytes));
        else
            call->Response->BodyText.append(data, *lpdwBytes);
        return TRUE;
    } catch (...) {
        *lpdwBytes = 0;
        return FALSE;
    }
}

BOOL ISAPIReadClient(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize) {
    const plat::FaultGuardPause hostCode;
    TECB* call = CallOf(hConn);
    if (!call || !call->PeerThread) return FALSE;
    if (!lpdwSize) return TRUE;
    if (!lpvBuffer) {
        *lpdwSize = 0;
        return TRUE;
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
                if (!call->Runner) return FALSE;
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

TidISAPIRunner::TidISAPIRunner() { SetSharedCustomEnvList(customEnvList_); }

TidISAPIRunner::~TidISAPIRunner() {
    std::lock_guard lock(moduleLock_);
    // Calls still running keep their module until they end.
    moduleCache_.clear();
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
    {
        std::lock_guard lock(moduleLock_);
        auto it = moduleCache_.find(key);
        if (it == moduleCache_.end()) {
            plat::DynLib lib = plat::DynLib::Load(plat::ToNativePath(dllPath));
            if (!lib) {
                response->SetStatus(404);
                response->StatusText = "<H1>" + dllPath + " not found</H1>";
                FireModuleNotFound(*request, *response);
                return;
            }
            module = std::make_shared<Module>();
            module->lib = std::move(lib);
            if (!keepOutOfCache) {
                moduleCache_.emplace(key, module);
                if (OnModuleLoad) OnModuleLoad(*this, dllPath);
            }
        } else {
            module = it->second;
            if (keepOutOfCache) moduleCache_.erase(it);
        }
    }

    // From here on every way out fires AfterExecute; `module` keeps the code
    // loaded until this call lets go of it.
    try {
        auto getVersion = module->lib.Function<PFN_GETEXTENSIONVERSION>("GetExtensionVersion");
        auto extensionProc = module->lib.Function<PFN_HTTPEXTENSIONPROC>("HttpExtensionProc");
        if (!getVersion || !extensionProc) {
            response->SetStatus(500);
            response->BodyText = !getVersion ? "Internal server error. GetExtensionVersion procedure not assigned"
                                             : "Internal server error. HttpExtensionProc procedure not assigned";
            if (OnISAPIStructureError) OnISAPIStructureError(*this, *request, *response);
        } else if (module->Broken) {
            // A module that faulted is never called again.
            response->SetStatus(500);
        } else {
            HSE_VERSION_INFO version;
            std::memset(&version, 0, sizeof version);
            VersionCall versionCall{getVersion, &version, FALSE};
            if (int sig = plat::RunFaultGuarded(VersionCall::Run, &versionCall)) {
                Faulted(*module, dllPath, sig, request);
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
                call->query_ = plat::SameText(request->Method, "GET") ? request->CombinedParams : std::string();
                call->pathInfo_ = pathInfo;
                // The script's file: the root and the checked document path,
                // joined by one separator.
                std::string root = RunnerFullFolderPath(documentRoot);
                if (!root.empty() && root.back() == '/') root.pop_back();
                if (request->DocumentPath.empty() || request->DocumentPath[0] != '/') root += '/';
                call->pathTranslated_ = root + request->DocumentPath;
                call->contentType_ = request->ContentType;
                if (!plat::SameText(request->Method, "GET") && request->ContentLength() > 0) {
                    // Never more than the body really holds.
                    const size_t n = static_cast<size_t>(std::min<int64_t>(
                        {request->ContentLength(), static_cast<int64_t>(request->FormText.size()),
                         static_cast<int64_t>(UINT32_MAX - 1)}));
                    call->body_.assign(request->FormText.begin(), request->FormText.begin() + n);
                    call->body_.push_back(0);
                    call->ECB.cbTotalBytes = static_cast<DWORD>(n);
                    call->ECB.cbAvailable = static_cast<DWORD>(n);
                    call->ECB.lpbData = call->body_.data();
                }
                call->ECB.lpszMethod = Text(call->method_);
                call->ECB.lpszQueryString = Text(call->query_);
                call->ECB.lpszPathInfo = Text(call->pathInfo_);
                call->ECB.lpszPathTranslated = Text(call->pathTranslated_);
                call->ECB.lpszContentType = Text(call->contentType_);

                ProcCall procCall{extensionProc, &call->ECB, 0};
                try {
                    if (int sig = plat::RunFaultGuarded(ProcCall::Run, &procCall)) {
                        // The control block is freed all the same; the body
                        // keeps what the extension wrote before the fault.
                        Faulted(*module, dllPath, sig, request);
                        response->SetStatus(500);
                    } else if (procCall.result == HSE_STATUS_PENDING) {
                        call->WaitDone();
                    }
                } catch (...) {
                    response->SetStatus(500);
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

void TidISAPIRunner::Faulted(Module& module, const std::string& moduleName, int sig, TIdHTTPRequestInfo* request) {
    module.Broken = true;
    if (OnModuleFault) OnModuleFault(*this, request, moduleName, sig);
}

TidISAPIRunner::Module::~Module() {
    // Code that faulted may have left threads, handlers or data behind that
    // still point into it: it is never unmapped.
    if (Broken) lib.Keep();
}

bool TidISAPIRunner::ReleaseModule(const std::string& moduleName, bool terminate) {
    if (OnModuleUnload) OnModuleUnload(*this, moduleName);
    std::shared_ptr<Module> module;
    {
        std::lock_guard lock(moduleLock_);
        auto it = moduleCache_.find(CacheKey(moduleName));
        if (it == moduleCache_.end()) return false;
        // A module that faulted stays loaded and unused until the program ends.
        if (it->second->Broken) return false;
        auto terminateExtension = it->second->lib.Function<PFN_TERMINATEEXTENSION>("TerminateExtension");
        if (terminate && terminateExtension) {
            TerminateCall terminateCall{terminateExtension, HSE_TERM_MUST_UNLOAD, FALSE};
            if (int sig = plat::RunFaultGuarded(TerminateCall::Run, &terminateCall)) {
                Faulted(*it->second, moduleName, sig, nullptr);
                return false;
            }
            if ((terminateCall.result & 0xFF) == 0) return false;
        }
        module = std::move(it->second);
        moduleCache_.erase(it);
    }
    // Unloaded here unless a call still runs inside it; the last such call does it.
    return true;
}

}  // namespace zuvo
