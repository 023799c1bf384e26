/*
 * Records every call made on a web server object as a line of text in a shared TWebSvrRecord, so a
 * test can compare the exact order of settings and start/stop calls. TRecordingServer's setters,
 * StartServer and StopServer append to the record's calls, and its two collections append there
 * too, each prefixed with its own name. The record is held by shared pointer, so it outlives the
 * server, and the server links itself into the record only while it exists. RecordingFactory hands
 * the same record to each server it makes. RequestPage runs the page handler against a request
 * whose ServerVariables go to a separate list.
 */
#pragma once
// A stand-in for the ASP Classic component that records every call, in order,
// as text ("Port=8081", "MIMETypes.Add(.htm, text/html)", "StartServer"), and
// can raise a page event as the component would.
#include <memory>
#include <string>
#include <vector>

#include "server/app/uWebSvrASP.h"

namespace zuvo::test {

// startResult and lastError are what StartServer and LastError give back, so a test can set them
// before the start to simulate a failed start.
struct TWebSvrRecord {
    std::vector<std::string> calls;
    bool startResult = true;
    std::string lastError = "Address already in use";
    // Set in the server's constructor and reset to null in its destructor, so a non-null value
    // means the server still exists and can be used to raise a page request.
    class TRecordingServer* server = nullptr;  // the live object, while it lives
};

class TRecordingCollection : public IWebSvrCollection {
public:
    TRecordingCollection(std::shared_ptr<TWebSvrRecord> rec, std::string name)
        : rec_(std::move(rec)), name_(std::move(name)) {}
    void Add(const std::string& key, const std::string& value) override {
        rec_->calls.push_back(name_ + ".Add(" + key + ", " + value + ")");
    }

private:
    std::shared_ptr<TWebSvrRecord> rec_;
    std::string name_;
};

class TRecordingServer : public IServer {
public:
    // mime_ and dirs_ take rec_ only after rec_ has been initialized from rec, because members are
    // initialized in declaration order and rec is moved out in the first initializer.
    explicit TRecordingServer(std::shared_ptr<TWebSvrRecord> rec)
        : rec_(std::move(rec)), mime_(rec_, "MIMETypes"), dirs_(rec_, "VirtualDirs") {
        rec_->server = this;
    }
    ~TRecordingServer() override { rec_->server = nullptr; }
    void SetDefaultDirectory(const std::string& v) override { Note("DefaultDirectory=" + v); }
    void SetPort(std::int32_t v) override { Note("Port=" + std::to_string(v)); }
    void SetDefaultDocument(const std::string& v) override { Note("DefaultDocument=" + v); }
    void SetProcessDefaultFiles(bool v) override { Note(std::string("ProcessDefaultFiles=") + (v ? "1" : "0")); }
    void SetLogPath(const std::string& v) override { Note("LogPath=" + v); }
    void SetLogLevel(std::int16_t v) override { Note("LogLevel=" + std::to_string(v)); }
    IWebSvrCollection& MIMETypes() override { return mime_; }
    IWebSvrCollection& VirtualDirs() override { return dirs_; }
    bool StartServer() override {
        Note("StartServer");
        return rec_->startResult;
    }
    bool StopServer() override {
        Note("StopServer");
        return true;
    }
    std::string LastError() override { return rec_->lastError; }

    // Raises the page event with a request whose ServerVariables are recorded.
    std::vector<std::string> RequestPage() {
        // The request gets its own record, so the ServerVariables the handler adds are kept apart
        // from the server's call list and returned alone.
        struct Request : IWebSvrRequest {
            std::shared_ptr<TWebSvrRecord> vars = std::make_shared<TWebSvrRecord>();
            TRecordingCollection coll{vars, "ServerVariables"};
            IWebSvrCollection& ServerVariables() override { return coll; }
        } request;
        IWebSvrResponse response;
        // With no handler set, nothing is recorded and the result is empty.
        if (OnPageRequested) OnPageRequested(*this, request, response);
        return request.vars->calls;
    }

private:
    void Note(std::string s) { rec_->calls.push_back(std::move(s)); }
    std::shared_ptr<TWebSvrRecord> rec_;
    TRecordingCollection mime_;
    TRecordingCollection dirs_;
};

// The lambda copies the shared pointer, so every server the factory makes writes to the same
// record, even one made after the test's own copy is gone.
inline TServerFactory RecordingFactory(std::shared_ptr<TWebSvrRecord> rec) {
    return [rec] { return std::make_unique<TRecordingServer>(rec); };
}

}  // namespace zuvo::test
