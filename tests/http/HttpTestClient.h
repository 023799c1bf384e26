#pragma once
// A raw-socket client for driving the server in tests, and the framing rules a
// client reads answers by: every wait is bounded, and the bounds are long enough
// for a machine many times slower than a quiet one (a read that succeeds ends
// as soon as its bytes are there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace httptest {

// How long a read waits for an answer unless told otherwise.
inline constexpr int kReadLimitMs = 60000;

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

// Decodes the chunked body at the front of `wire` into `body`: chunk sizes in
// hexadecimal (extensions after ";" ignored), data, up to the last chunk and
// its trailer lines. Line ends may be CRLF or LF. Gives the bytes the body took
// on the wire; 0 while it is not whole; std::string::npos when it is malformed.
// Whatever was decoded so far is in `body` in every case.
inline size_t DecodeChunked(std::string_view wire, std::string& body) {
    body.clear();
    size_t at = 0;
    for (;;) {
        const size_t eol = wire.find('\n', at);
        if (eol == std::string_view::npos) return 0;
        std::string_view sizeText = wire.substr(at, eol - at);
        if (!sizeText.empty() && sizeText.back() == '\r') sizeText.remove_suffix(1);
        sizeText = sizeText.substr(0, sizeText.find(';'));
        while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
        if (sizeText.empty() || sizeText.size() > 15 ||
            sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return std::string::npos;
        const size_t size = std::strtoull(std::string(sizeText).c_str(), nullptr, 16);
        at = eol + 1;
        if (size == 0) {
            // Trailer lines up to an empty one.
            for (;;) {
                const size_t end = wire.find('\n', at);
                if (end == std::string_view::npos) return 0;
                const bool empty = end == at || (end == at + 1 && wire[at] == '\r');
                at = end + 1;
                if (empty) return at;
            }
        }
        if (wire.size() < at + size) {
            body.append(wire.substr(at));
            return 0;
        }
        body.append(wire.substr(at, size));
        at += size;
        if (wire.size() < at + 1 || (wire[at] == '\r' && wire.size() < at + 2)) return 0;
        if (wire.compare(at, 2, "\r\n") == 0) at += 2;
        else if (wire[at] == '\n') at += 1;
        else return std::string::npos;
    }
}

// One answer as a client takes it off a connection.
struct WireAnswer {
    std::string head;      // status line and header lines, each ended by CRLF; no blank line
    std::string body;      // as the client reads it: chunks decoded, Content-Length bytes, or all to the end
    std::string wire;      // the answer's bytes as they came, framing included
    bool chunked = false;  // the body came in chunks
    bool whole = false;    // false: the connection ended (or the wait did) before the framing did

    std::string StatusLine() const { return head.substr(0, head.find("\r\n")); }
    // The code of the status line; 0 when there is none.
    int Status() const { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }
    // The value of the first header line named `name` (any case), trimmed; "" when none.
    std::string Header(std::string_view name) const {
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            const size_t start = at + 2, end = head.find("\r\n", start);
            const std::string_view line =
                std::string_view(head).substr(start, (end == std::string::npos ? head.size() : end) - start);
            if (line.size() > name.size() && line[name.size()] == ':' &&
                strncasecmp(line.data(), name.data(), name.size()) == 0) {
                std::string_view v = line.substr(name.size() + 1);
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                return std::string(v);
            }
        }
        return {};
    }
    bool HasHeader(std::string_view name) const {
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
            if (head.size() > at + 2 + name.size() && head[at + 2 + name.size()] == ':' &&
                strncasecmp(head.c_str() + at + 2, name.data(), name.size()) == 0)
                return true;
        return false;
    }
};

// Takes the first answer off the front of `data` as a client frames it: no
// body after HEAD (`headOnly`) nor for 1xx, 204 and 304; else chunks when the
// last transfer coding is chunked, else Content-Length bytes, else everything
// to the end of the connection. False while more bytes are needed; once the
// connection has ended (`closed`) whatever is there is taken, with `whole`
// false when it falls short of its framing. A chunked body that is malformed
// ends the answer there, not whole.
inline bool TakeAnswer(std::string& data, WireAnswer& out, bool headOnly = false, bool closed = false) {
    out = WireAnswer{};
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (!closed || data.empty()) return false;
        out.head = data;
        out.wire = data;
        data.clear();
        return true;
    }
    out.head = data.substr(0, end + 2);
    const size_t bodyAt = end + 4;
    const int status = out.Status();
    if (headOnly || (status >= 100 && status < 200) || status == 204 || status == 304) {
        out.whole = true;
        out.wire = data.substr(0, bodyAt);
        data.erase(0, bodyAt);
        return true;
    }
    std::string coding = out.Header("Transfer-Encoding");
    for (char& c : coding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const size_t lastComma = coding.rfind(',');
    std::string_view last = std::string_view(coding).substr(lastComma == std::string::npos ? 0 : lastComma + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    size_t taken;  // bytes of the answer
    if (last == "chunked") {
        out.chunked = true;
        const size_t used = DecodeChunked(std::string_view(data).substr(bodyAt), out.body);
        if (used == 0 && !closed) return false;
        out.whole = used != 0 && used != std::string::npos;
        taken = out.whole ? bodyAt + used : data.size();
    } else if (const std::string length = out.Header("Content-Length"); !length.empty() && coding.empty()) {
        const size_t n = std::strtoull(length.c_str(), nullptr, 10);
        if (data.size() < bodyAt + n && !closed) return false;
        out.whole = data.size() >= bodyAt + n;
        taken = std::min(data.size(), bodyAt + n);
        out.body = data.substr(bodyAt, taken - bodyAt);
    } else {
        if (!closed) return false;
        out.whole = true;
        taken = data.size();
        out.body = data.substr(bodyAt);
    }
    out.wire = data.substr(0, taken);
    data.erase(0, taken);
    return true;
}

class RawClient {
public:
    // With `receiveBuffer` the socket's receive buffer is that small (set
    // before it connects), so that what a slow reader has not read stays with
    // the server.
    explicit RawClient(int port, int timeoutMs = kReadLimitMs, int receiveBuffer = 0) : timeoutMs_(timeoutMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

    // Everything until the server closes (or the time-out passes: then
    // timedOut), bytes already read but not yet handed out first.
    std::string ReadAll(bool* timedOut = nullptr) {
        std::string out = std::move(pending_);
        pending_.clear();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        char buf[65536];
        while (!ended_) {
            int r = Wait(deadline);
            if (r <= 0) {
                if (timedOut) *timedOut = true;
                return out;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                End(n);
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        if (timedOut) *timedOut = false;
        return out;
    }

    // Reads as a client on a slow link does, about `bytesPerSecond` in a piece
    // every 100 ms, until `enough` holds (looked at between pieces), keeping
    // what came for the reads that follow. False when the connection ended
    // meanwhile.
    bool ReadSlowly(int bytesPerSecond, const std::function<bool()>& enough) {
        const size_t piece = static_cast<size_t>(std::max(1, bytesPerSecond / 10));
        auto next = Clock::now();
        char buf[65536];
        while (!enough()) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);  // the reader's pace
            for (size_t got = 0; got < piece;) {
                ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, piece - got), MSG_DONTWAIT);
                if (n > 0) {
                    pending_.append(buf, static_cast<size_t>(n));
                    got += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
                End(n);
                return false;
            }
        }
        return true;
    }

    // Whether the server has ended the connection (closed or reset it) within
    // ms, seen without reading anything it sent.
    bool EndedWithin(int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) > 0 &&
                (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                return true;
            if (left <= 0) return false;
        }
    }
    // Whether the connection ended with a reset rather than an orderly close
    // (known once a read has met its end).
    bool EndedWithReset() const { return reset_; }

    // One answer's bytes as they came (header block and framed body), its end
    // found as a client finds it (see TakeAnswer); `headOnly` for the answer
    // to HEAD. Returns "" on a time-out or when the connection ends before the
    // answer is whole; a body that runs to the end of the connection is whole
    // there.
    std::string ReadResponse(bool headOnly = false) {
        WireAnswer a = ReadAnswer(headOnly);
        return a.whole ? a.wire : std::string();
    }

    // One answer as a client reads it: its head and its body with the chunks
    // decoded. `whole` is false after a time-out or an early end.
    WireAnswer ReadAnswer(bool headOnly = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        WireAnswer a;
        for (;;) {
            if (TakeAnswer(pending_, a, headOnly, false)) return a;
            if (!Fill(deadline)) break;
        }
        if (!ended_) return WireAnswer{};  // timed out: leave what came for a later look
        TakeAnswer(pending_, a, headOnly, true);
        return a;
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
            if (ended_) return true;
            if (Wait(deadline) <= 0) return false;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                End(n);
                return true;
            }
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
        if (n <= 0) {
            End(n);
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    // A read met the end: `n` is what recv gave (0 for an orderly close).
    void End(ssize_t n) {
        ended_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
    }

    int fd_ = -1;
    int timeoutMs_;
    bool ended_ = false;  // the server has ended the connection
    bool reset_ = false;  // with a reset
    std::string pending_;
};

}  // namespace httptest
