#pragma once
// A raw-socket client for driving the server in tests: every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace httptest {

// Answers with their time-dependent lines taken out, for comparing exact
// bytes: each "Date: " line (every answer has one) and each "Last-Modified: "
// line. `dates` gets the number of Date lines removed.
inline std::string WithoutDates(std::string raw, int* dates = nullptr) {
    if (dates) *dates = 0;
    for (const std::string_view name : {"\r\nDate: ", "\r\nLast-Modified: "}) {
        for (size_t at = raw.find(name); at != std::string::npos; at = raw.find(name, at)) {
            const size_t end = raw.find("\r\n", at + 2);
            if (end == std::string::npos) break;
            raw.erase(at, end - at);
            if (dates && name == "\r\nDate: ") ++*dates;
        }
    }
    return raw;
}

class RawClient {
public:
    explicit RawClient(int port, int timeoutMs = 5000) : timeoutMs_(timeoutMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int one = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void HalfClose() { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Everything until the server closes (or the time-out passes: then timedOut).
    std::string ReadAll(bool* timedOut = nullptr) {
        std::string out;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        char buf[65536];
        for (;;) {
            int r = Wait(deadline);
            if (r <= 0) {
                if (timedOut) *timedOut = true;
                return out;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (timedOut) *timedOut = false;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // One response: its header block and a body of Content-Length bytes (or
    // until close when there is none). Returns "" on a time-out or early close.
    std::string ReadResponse(bool headOnly = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(deadline)) return std::string();
        std::string head = pending_.substr(0, end + 4);
        long long length = -1;
        size_t p = Lower(head).find("\r\ncontent-length:");
        if (p != std::string::npos) length = std::stoll(head.substr(p + 17));
        if (headOnly) length = 0;
        if (length < 0) {
            while (Fill(deadline)) {
            }
            std::string all = pending_;
            pending_.clear();
            return all;
        }
        size_t total = end + 4 + static_cast<size_t>(length);
        while (pending_.size() < total)
            if (!Fill(deadline)) return std::string();
        std::string resp = pending_.substr(0, total);
        pending_.erase(0, total);
        return resp;
    }

    // One line without its "\n"; "" on a time-out or early close.
    std::string ReadLine() {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        size_t end;
        while ((end = pending_.find('\n')) == std::string::npos)
            if (!Fill(deadline)) return std::string();
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
    }

    // Whether the server has closed: true when a read sees the end within ms.
    bool ClosedWithin(int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char buf[4096];
        for (;;) {
            if (Wait(deadline) <= 0) return false;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& Pending() const { return pending_; }

private:
    using Clock = std::chrono::steady_clock;

    static std::string Lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return s;
    }
    int Wait(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left));
    }
    bool Fill(Clock::time_point deadline) {
        if (Wait(deadline) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    int timeoutMs_;
    std::string pending_;
};

}  // namespace httptest
