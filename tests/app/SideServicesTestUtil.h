#pragma once
// Small helpers of the service-module tests: temporary folders, scripts, a
// folder provider behind the path macros, a recording message-box sink and a
// tiny HTTP peer that records what it is asked.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "platform/Tcp.h"
#include "tests/common/WaitFor.h"

namespace svctest {

namespace fs = std::filesystem;

inline std::string MakeTempDir(const char* tag) {
    std::string tmpl = std::string("/tmp/zuvo-") + tag + "-XXXXXX";
    return mkdtemp(tmpl.data());
}

inline void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}


// Every path macro points into one test folder; the program's folder is `program`.
class TestFolders : public plat::FolderProvider {
public:
    TestFolders(std::string program, std::string root) : program_(std::move(program)), root_(std::move(root)) {}
    std::string ProgramFilesDir() override { return root_ + "/programfiles"; }
    std::string TempDir() override { return root_ + "/temp"; }
    std::string WindowsDir() override { return "/usr"; }
    std::string SystemDir() override { return "/usr/bin"; }
    std::string ProgramDir() override { return program_; }

private:
    std::string program_, root_;
};

// Installs TestFolders for the life of the object.
struct ScopedFolders {
    ScopedFolders(const std::string& program, const std::string& root) {
        plat::SetFolderProvider(std::make_shared<TestFolders>(program, root));
    }
    ~ScopedFolders() { plat::SetFolderProvider(nullptr); }
};

// Records every box instead of showing it, for the life of the object.
class BoxRecorder : public plat::MessageBoxSink {
public:
    struct Box {
        std::string text, caption;
    };
    void Show(const std::string& text, const std::string& caption, plat::MessageKind) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({text, caption});
    }
    std::vector<Box> Boxes() {
        std::lock_guard lock(mutex_);
        return boxes_;
    }

private:
    std::mutex mutex_;
    std::vector<Box> boxes_;
};

struct ScopedBoxes {
    std::shared_ptr<BoxRecorder> rec = std::make_shared<BoxRecorder>();
    ScopedBoxes() { plat::SetMessageBoxSink(rec); }
    ~ScopedBoxes() { plat::SetMessageBoxSink(nullptr); }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// A tiny HTTP peer on 127.0.0.1: records each request's head (request line and
// header lines) and answers with what `answer` gives for the request line.
class HttpPeer {
public:
    using Answer = std::function<std::string(const std::string& requestLine)>;
    explicit HttpPeer(Answer answer) : answer_(std::move(answer)) {
        server_.SetStopTimeout(3000);
        server_.Start({{"127.0.0.1", 0}}, [this](plat::TcpConnection& c) { Serve(c); });
    }
    ~HttpPeer() { server_.Stop(); }
    int Port() const { return server_.BoundPorts().at(0); }
    std::vector<std::vector<std::string>> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

private:
    void Serve(plat::TcpConnection& c) {
        c.SetReadTimeout(60000);
        std::vector<std::string> head;
        for (;;) {
            std::string line = c.ReadLn(16384);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) break;
            head.push_back(line);
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
        }
        std::string reply = answer_(head.empty() ? std::string() : head[0]);
        if (!reply.empty()) c.Write(reply);
    }

    Answer answer_;
    plat::TcpServer server_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
};

inline bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
    for (const auto& l : lines)
        if (l == want) return true;
    return false;
}

}  // namespace svctest
