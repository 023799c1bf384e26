#pragma once
// Answers one HTTP request through an ISAPI-style extension: a shared object
// loaded once and kept in a cache keyed by its file name, called with an
// extension control block built from the request, answering through the
// server callbacks below. The extension's output collects in the response,
// which the engine writes when the request handler returns.
//
// One host serves every connection thread at once. An extension stays loaded
// while any call runs inside it: unloading a module that is in use takes it out
// of the cache at once and lets the last call still inside it unload it.
//
// A hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) on the calling thread
// inside an extension's entry point ends that call with status 500 and retires
// the module for the rest of the program's life; the server goes on. From then
// on the host neither loads nor unloads any module (the fault may have left the
// C library's loader locked, and a load or unload would then wait for good and
// hold the loader's other lock, which starting threads and first uses of
// thread-local data need): a request for a module not loaded yet is answered
// with 500 at once, and unloading at shutdown cannot hang. Modules loaded
// before the fault go on being served.
//
// Loads and unloads run the library's own start-up and clean-up code; they are
// contained too (plat::DynLib::LoadContained, UnloadContained). A library whose
// start-up code ends a trial load by a signal is never loaded: the request is
// answered with 500 and that module is retired, while other modules, also
// those not loaded yet, go on. A fault inside this process's own load or
// unload retires the module as a fault in an entry point does; the loader
// stays locked then, so no module is loaded or unloaded any more.
//
// The library loader never runs under the host's locks. An extension that
// answered HSE_STATUS_PENDING gets PendingTimeOut to finish, then 500.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DynLib.h"
#include "server/http/IdCustomHTTPServer.h"
#include "server/http/idEnvList.h"
#include "server/http/isapi_abi.h"

namespace zuvo {

class TIdHTTPServer;
class TidISAPIRunner;

using TOnModuleState = std::function<void(TidISAPIRunner& sender, const std::string& moduleName)>;
using TOnExecuteEvent =
    std::function<void(TidISAPIRunner& sender, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response)>;
// What a module was doing when it faulted: being loaded (its start-up code),
// running an entry point, or being unloaded (its clean-up code).
enum class TModuleStep { Loading, Running, Unloading };
// A fault (SIGSEGV and the like, by number) in a module's code; `request` is
// the request whose call faulted, null when no request's call did.
using TOnModuleFault = std::function<void(TidISAPIRunner& sender, TIdHTTPRequestInfo* request,
                                          const std::string& moduleName, int signal, TModuleStep step)>;
// A request for a module that is not loaded, refused because a module faulted
// earlier (see TidISAPIRunner::OnModuleRefused).
using TOnModuleRefused =
    std::function<void(TidISAPIRunner& sender, TIdHTTPRequestInfo& request, const std::string& moduleName)>;
using TOnLogServerMessage = std::function<void(TidISAPIRunner& sender, TIdHTTPRequestInfo& request,
                                               TIdHTTPResponseInfo& response, const std::string& message)>;

// The extension control block of one call, followed by what the callbacks need
// to reach the call. The block's ConnID is the TECB itself.
class TECB {
public:
    TECB();
    TECB(const TECB&) = delete;
    TECB& operator=(const TECB&) = delete;

    EXTENSION_CONTROL_BLOCK ECB;

    TidISAPIRunner* Runner = nullptr;
    std::string DocumentRoot;
    std::string ServerAdmin;
    TIdPeerThread* PeerThread = nullptr;
    TIdHTTPRequestInfo* Request = nullptr;
    TIdHTTPResponseInfo* Response = nullptr;
    TIdHTTPServer* Server = nullptr;

    // Auto-reset event signalled by HSE_REQ_DONE_WITH_SESSION.
    void SignalDone();
    void WaitDone();
    // Waits at most `ms` milliseconds (negative: without limit); false when
    // the signal did not come in time.
    bool WaitDone(int ms);

    // What followed the script's path in the document ("" when nothing did):
    // PATH_INFO.
    const std::string& PathInfo() const { return pathInfo_; }
    // The document root's full path followed by the path info ("" without
    // path info): PATH_TRANSLATED. The control block's lpszPathTranslated
    // names the file being run instead, and its lpszPathInfo the document as
    // the client asked for it.
    const std::string& PathTranslated() const { return pathTranslated_; }

    // A file went out with HSE_REQ_TRANSMIT_FILE: the response's header and body
    // so far are written, later output goes straight to the connection.
    bool ResponseWritten = false;

    // Held by every callback while it works on the call, and by the host while
    // it gives up a call that never finished: after that the call's request,
    // response and connection are gone (null), and the callbacks fail.
    std::mutex UseLock;
    // A body larger than the control block holds: the rest, which ReadClient
    // hands out before it reads from the connection; from the request's body
    // stream, or (without one) from its text.
    TStream* BodyRest = nullptr;
    std::string_view BodyRestText;
    int64_t BodyRestLeft = 0;

private:
    friend class TidISAPIRunner;
    // Copies the control block points to; they live as long as the TECB.
    std::string method_, query_, pathInfo_, pathTranslated_, contentType_;
    // lpszPathInfo (the document as asked, path info included) and
    // lpszPathTranslated (the full path of the file being run).
    std::string blockPathInfo_, blockPathTranslated_;
    std::vector<unsigned char> body_;
    // A call given up while the extension may still use it keeps its module.
    std::shared_ptr<void> keepModule_;

    std::mutex doneLock_;
    std::condition_variable doneCond_;
    bool done_ = false;
};

// The server callbacks put into every control block.
BOOL ISAPIGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer, LPDWORD lpdwSize);
BOOL ISAPIWriteClient(HCONN hConn, LPVOID buffer, LPDWORD lpdwBytes, DWORD dwReserved);
BOOL ISAPIReadClient(HCONN hConn, LPVOID lpvBuffer, LPDWORD lpdwSize);
BOOL ISAPIServerSupport(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                        LPDWORD lpdwDataType);

// The extra server variables the callbacks answer: a copy of the CustomEnvList
// of the host that changed it last.
TEnvList SharedCustomEnvList();

class TidISAPIRunner {
public:
    using TNotifyEvent = std::function<void(TidISAPIRunner& sender)>;
    using TListEvent = std::function<void(TEnvList& sender)>;

    TidISAPIRunner();
    // Unloads every cached module (TerminateExtension is not called).
    virtual ~TidISAPIRunner();
    TidISAPIRunner(const TidISAPIRunner&) = delete;
    TidISAPIRunner& operator=(const TidISAPIRunner&) = delete;

    // The server whose ServerSoftware answers SERVER_SOFTWARE; may be null.
    TIdHTTPServer* Server() const { return server_; }
    void SetServer(TIdHTTPServer* server) { server_ = server; }

    std::string ServerAdmin = "admin@localhost";
    TNotifyEvent BeforeExecute;
    TNotifyEvent AfterExecute;
    TOnModuleState OnModuleLoad;
    TOnModuleState OnModuleUnload;
    TOnExecuteEvent OnModuleNotFound;
    TOnExecuteEvent OnISAPIStructureError;
    TOnExecuteEvent OnVersionInfoError;
    TOnLogServerMessage OnLogServerMessage;
    // A fault inside an entry point, or while the module loads, ends that call
    // with 500 and retires the module: it is not called again, nor unloaded,
    // until the program ends. A fault while it unloads is reported here too.
    // Fires on the thread that made the call, the load or the unload.
    TOnModuleFault OnModuleFault;
    // After a fault no module is loaded any more: a request for one that is
    // not loaded gets 500 (no body) and fires this; AfterExecute does not fire.
    TOnModuleRefused OnModuleRefused;
    TListEvent OnCustomEnvListChange;
    TListEvent OnCustomEnvListChanging;

    // Longest wait of ReadClient for the client's bytes, in milliseconds.
    int ReadClientTimeOut = 30000;
    // Longest wait, in milliseconds, for an extension that answered
    // HSE_STATUS_PENDING to say it is done with the session (negative: no
    // limit). Past it the request is answered with 500; the call's control
    // block and its module stay for good, since the extension may still use
    // them, but its callbacks fail from then on.
    int PendingTimeOut = 10000;

    // name=value lines answered as server variables. Every change is copied to
    // SharedCustomEnvList.
    const TEnvList& CustomEnvList() const { return customEnvList_; }
    void SetCustomEnvList(const TEnvList& list);
    // Sets one line by name; an empty value removes it.
    void SetCustomEnvValue(const std::string& name, const std::string& value);

    // Runs the extension `dllPath` for the request. `pathInfo` is what follows
    // the script's path in the document the client asked for ("" when nothing
    // does). Nothing happens when the thread, the request or the response is
    // missing. `keepOutOfCache` leaves
    // the module out of the cache; it is unloaded when the call ends.
    virtual void RunExtension(const std::string& dllPath, TIdPeerThread* thread, TIdHTTPRequestInfo* request,
                              TIdHTTPResponseInfo* response, const std::string& documentRoot, bool keepOutOfCache,
                              const std::string& pathInfo);

    // Unloads a cached module, by file name or full path, calling its
    // TerminateExtension first when `terminate` is set (a false answer keeps it
    // loaded). True when the module is unloaded, or will be as soon as the calls
    // still inside it have ended.
    bool ReleaseModule(const std::string& moduleName, bool terminate);

    // Whether a module of that file name is in the cache.
    bool IsModuleCached(const std::string& moduleName);

    virtual void FireBeforeExecute();
    virtual void FireAfterExecute();
    virtual void FireModuleNotFound(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response);

private:
    friend BOOL ISAPIServerSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD);

    // What the modules of one host share with it.
    struct Shared {
        // Set once any module faulted: nothing is loaded or unloaded any more.
        std::atomic<bool> NoUnload{false};
        // Where a fault of an unload is reported; null once the host is going.
        std::mutex ReportLock;
        TidISAPIRunner* Host = nullptr;
    };
    struct Module {
        // Unloads the library (with its clean-up code contained) unless the
        // module or the host faulted; the last holder of the module does it.
        ~Module();
        std::string Name;  // the path it was loaded from
        plat::DynLib lib;
        std::atomic<bool> Broken{false};
        std::shared_ptr<Shared> Owner;
    };
    struct CaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    void CustomEnvListChanged();
    // Puts the request body into the call's control block.
    static void PutBody(TECB& call, TIdHTTPRequestInfo& request);
    // A call that failed answers 500, or is cut when its header went already.
    static void FailAnswer(TIdHTTPResponseInfo& response);
    // A call that answered HSE_STATUS_PENDING and did not finish in time:
    // failed as above, its callbacks cut off, the block and module kept.
    static void GiveUpPendingCall(std::unique_ptr<TECB> call, const std::shared_ptr<Module>& module,
                                  TIdHTTPResponseInfo& response);
    void Faulted(Module& module, const std::string& moduleName, int sig, TIdHTTPRequestInfo* request,
                 TModuleStep step);
    // Loads the module of `key` from `dllPath` when it is not cached; false
    // (the response set) when the request is answered without it.
    bool LoadModule(const std::string& dllPath, const std::string& key, TIdHTTPRequestInfo& request,
                    TIdHTTPResponseInfo& response, bool keepOutOfCache, std::shared_ptr<Module>& module);

    TIdHTTPServer* server_ = nullptr;
    TEnvList customEnvList_;
    // Guards the cache only: never held while a library is loaded or
    // unloaded, nor while an extension's code or an event runs.
    std::mutex moduleLock_;
    // A call holds its module while it runs; the last holder unloads it.
    std::map<std::string, std::shared_ptr<Module>, CaseLess> moduleCache_;
    // Once a module faulted, no module is loaded or unloaded any more (see Faulted).
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zuvo
