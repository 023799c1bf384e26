#pragma once
// The ASP Classic component (the ActiveServer Component's class "Server") as
// the program uses it. The component is a COM in-process server of another
// firm for another system and cannot run here: TServer, the object the program
// makes, takes every setting but its StartServer returns false and LastError
// says why, so the program goes on without the ASP Classic server. IServer is
// what the controller needs from any implementation (tests give a recording one).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zuvo {

// One of the component's keyed collections (MIME types, virtual folders,
// server variables of a request).
class IWebSvrCollection {
public:
    virtual ~IWebSvrCollection() = default;
    virtual void Add(const std::string& key, const std::string& value) = 0;
};

// The request object of a page event.
class IWebSvrRequest {
public:
    virtual ~IWebSvrRequest() = default;
    virtual IWebSvrCollection& ServerVariables() = 0;
};

// The response object of a page event (the program does not use it).
class IWebSvrResponse {
public:
    virtual ~IWebSvrResponse() = default;
};

class IServer;
// The page event: raised for every request before the page runs.
using TServerPageRequested =
    std::function<void(IServer& sender, IWebSvrRequest& requestObject, IWebSvrResponse& responseObject)>;

class IServer {
public:
    virtual ~IServer() = default;
    virtual void SetDefaultDirectory(const std::string& folder) = 0;
    virtual void SetPort(std::int32_t port) = 0;
    virtual void SetDefaultDocument(const std::string& name) = 0;
    virtual void SetProcessDefaultFiles(bool on) = 0;
    virtual void SetLogPath(const std::string& path) = 0;
    virtual void SetLogLevel(std::int16_t level) = 0;
    virtual IWebSvrCollection& MIMETypes() = 0;
    virtual IWebSvrCollection& VirtualDirs() = 0;
    // True once the component listens on its port.
    virtual bool StartServer() = 0;
    virtual bool StopServer() = 0;
    // Why the last start failed.
    virtual std::string LastError() = 0;

    TServerPageRequested OnPageRequested;
};

// Makes the component's server object; raises when it cannot be made.
using TServerFactory = std::function<std::unique_ptr<IServer>()>;

// The component's server object on this system (see above).
class TServer : public IServer {
public:
    void SetDefaultDirectory(const std::string&) override {}
    void SetPort(std::int32_t) override {}
    void SetDefaultDocument(const std::string&) override {}
    void SetProcessDefaultFiles(bool) override {}
    void SetLogPath(const std::string&) override {}
    void SetLogLevel(std::int16_t) override {}
    IWebSvrCollection& MIMETypes() override { return dropped_; }
    IWebSvrCollection& VirtualDirs() override { return dropped_; }
    bool StartServer() override { return false; }
    bool StopServer() override { return true; }
    std::string LastError() override;

private:
    class Dropped : public IWebSvrCollection {
    public:
        void Add(const std::string&, const std::string&) override {}
    } dropped_;
};

// The factory the program uses: a TServer.
std::unique_ptr<IServer> CreateWebSvrServer();

}  // namespace zuvo
