#pragma once
// A raw-socket client for driving the server in tests, and the framing rules a
// client reads answers by: every wait is bounded, and the bounds are long enough
// for a machine many times slower than a quiet one (a read that succeeds ends
// as soon as its bytes are there). An answer is read as a client reads it, its
// body decoded (AnswerReader); the bytes as they came are asked for by name
// (ReadWire, WireAnswer::wire) where a test looks at the framing itself.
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

// Decodes a chunked body piece by piece as its bytes come: chunk sizes in
// hexadecimal (extensions after ";" ignored), data, up to the last chunk and
// its trailer lines. Line ends may be CRLF or LF.
class ChunkDecoder {
public:
    using Sink = std::function<void(std::string_view)>;

    // Takes the next bytes of the body and hands the data in them to `sink`;
    // gives how many bytes it took: all of them, or fewer once the body has
    // ended (the rest follows the body).
    size_t Feed(std::string_view wire, const Sink& sink) {
        size_t at = 0;
        while (at < wire.size() && state_ != kDone && state_ != kMalformed) {
            if (state_ == kData) {
                const size_t n = std::min(left_, wire.size() - at);
                sink(wire.substr(at, n));
                at += n;
                left_ -= n;
                if (left_ == 0) state_ = kDataEnd;
                continue;
            }
            const size_t eol = wire.find('\n', at);
            const size_t end = eol == std::string_view::npos ? wire.size() : eol;
            line_.append(wire.substr(at, end - at));
            at = end == wire.size() ? end : end + 1;
            // After the data only its line end may come.
            if (state_ == kDataEnd && !line_.empty() && line_ != "\r") state_ = kMalformed;
            else if (eol != std::string_view::npos) LineEnded();
            else if (line_.size() > kLongestLine) state_ = kMalformed;
        }
        return at;
    }
    bool Done() const { return state_ == kDone; }
    bool Malformed() const { return state_ == kMalformed; }

private:
    static constexpr size_t kLongestLine = 64 * 1024;

    void LineEnded() {
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        switch (state_) {
        case kSize: {
            line = line.substr(0, line.find(';'));
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
            if (line.empty() || line.size() > 15 ||
                line.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
                state_ = kMalformed;
                break;
            }
            left_ = std::strtoull(std::string(line).c_str(), nullptr, 16);
            state_ = left_ == 0 ? kTrailer : kData;
            break;
        }
        case kDataEnd: state_ = kSize; break;
        case kTrailer:
            if (line.empty()) state_ = kDone;
            break;
        default: break;
        }
        line_.clear();
    }

    enum State { kSize, kData, kDataEnd, kTrailer, kDone, kMalformed } state_ = kSize;
    std::string line_;  // the line read so far
    size_t left_ = 0;   // data bytes of the chunk still to come
};

// Decodes the chunked body at the front of `wire` into `body` (see
// ChunkDecoder). Gives the bytes the body took on the wire; 0 while it is not
// whole; std::string::npos when it is malformed. Whatever was decoded so far
// is in `body` in every case.
inline size_t DecodeChunked(std::string_view wire, std::string& body) {
    body.clear();
    ChunkDecoder chunks;
    const size_t used = chunks.Feed(wire, [&](std::string_view data) { body.append(data); });
    return chunks.Done() ? used : chunks.Malformed() ? std::string::npos : 0;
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

// Takes one answer off a connection as its bytes come, framed as a client
// frames it: no body after HEAD (`headOnly`) nor for 1xx, 204 and 304; else
// chunks when the last transfer coding is chunked, else Content-Length bytes,
// else everything to the end of the connection. The body goes to `sink` piece
// by piece, chunks decoded, so that an answer larger than memory can be
// checked and a reader can pace itself. A chunked body that is malformed ends
// the answer there, not whole.
class AnswerReader {
public:
    using Sink = ChunkDecoder::Sink;
    explicit AnswerReader(Sink sink, bool headOnly = false) : sink_(std::move(sink)), headOnly_(headOnly) {}

    // Takes the bytes that came next; gives how many of them are this
    // answer's (the rest are the next answer's). Takes none once Over().
    size_t Feed(std::string_view data) {
        if (over_) return 0;
        size_t taken = 0;
        if (!headDone_) {
            const size_t before = head_.size();
            head_.append(data);
            const size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
            if (end == std::string::npos) return data.size();
            taken = end + 4 - before;
            head_.resize(end + 2);
            answer_.head = head_;
            headDone_ = true;
            ChooseFraming();
            data.remove_prefix(taken);
        }
        return taken + FeedBody(data);
    }
    // The connection has ended: the answer ends with what came, whole only
    // when it runs to the end of the connection.
    void End() {
        if (over_) return;
        over_ = true;
        if (!headDone_) answer_.head = head_;
        answer_.whole = headDone_ && framing_ == kToEnd;
    }
    bool Over() const { return over_; }
    // Whether anything of the answer came at all.
    bool Begun() const { return !head_.empty(); }
    // The answer as far as it came: head, chunked, whole (no body, no wire).
    const WireAnswer& Answer() const { return answer_; }

private:
    void ChooseFraming() {
        const int status = answer_.Status();
        if (headOnly_ || (status >= 100 && status < 200) || status == 204 || status == 304) {
            framing_ = kNone;
            return;
        }
        std::string coding = answer_.Header("Transfer-Encoding");
        for (char& c : coding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const size_t lastComma = coding.rfind(',');
        std::string_view last = std::string_view(coding).substr(lastComma == std::string::npos ? 0 : lastComma + 1);
        while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
        if (last == "chunked") {
            framing_ = kChunked;
            answer_.chunked = true;
        } else if (const std::string length = answer_.Header("Content-Length"); !length.empty() && coding.empty()) {
            framing_ = kLength;
            left_ = std::strtoull(length.c_str(), nullptr, 10);
        } else {
            framing_ = kToEnd;
        }
    }
    size_t FeedBody(std::string_view data) {
        size_t taken = data.size();
        switch (framing_) {
        case kNone: taken = 0; break;
        case kChunked:
            taken = chunks_.Feed(data, sink_);
            if (chunks_.Malformed()) taken = data.size();
            else if (!chunks_.Done()) return taken;
            break;
        case kLength:
            taken = std::min(left_, data.size());
            if (taken > 0) sink_(data.substr(0, taken));
            left_ -= taken;
            if (left_ > 0) return taken;
            break;
        case kToEnd:
            if (!data.empty()) sink_(data);
            return taken;
        }
        over_ = true;
        answer_.whole = !chunks_.Malformed();
        return taken;
    }

    Sink sink_;
    bool headOnly_;
    bool headDone_ = false, over_ = false;
    std::string head_;  // the head so far; once whole, without its blank line
    WireAnswer answer_;
    enum Framing { kNone, kChunked, kLength, kToEnd } framing_ = kToEnd;
    ChunkDecoder chunks_;
    size_t left_ = 0;  // Content-Length bytes still to come
};

// Takes the first answer off the front of `data` as a client frames it (see
// AnswerReader). False while more bytes are needed; once the connection has
// ended (`closed`) whatever is there is taken, with `whole` false when it
// falls short of its framing.
inline bool TakeAnswer(std::string& data, WireAnswer& out, bool headOnly = false, bool closed = false) {
    out = WireAnswer{};
    std::string body;
    AnswerReader reader([&](std::string_view piece) { body.append(piece); }, headOnly);
    const size_t used = reader.Feed(data);
    if (!reader.Over()) {
        if (!closed || data.empty()) return false;
        reader.End();
    }
    out = reader.Answer();
    out.body = std::move(body);
    out.wire = data.substr(0, used);
    data.erase(0, used);
    return true;
}

// Whether the peer still holds the connection `s`: it has neither closed nor
// reset it (whatever it has sent and this side has not read yet).
inline bool StillHeld(int s) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

// The first answer of the bytes a connection brought up to its end, framed as
// a client frames it (see AnswerReader): its body decoded.
inline WireAnswer FirstAnswer(std::string data, bool headOnly = false) {
    WireAnswer a;
    TakeAnswer(data, a, headOnly, true);
    return a;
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
                NoteEnd(n);
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        if (timedOut) *timedOut = false;
        return out;
    }
    // Whether the server ended the connection with a reset rather than an
    // orderly close (seen by a read that met the end).
    bool EndedByReset() const { return reset_; }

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
                NoteEnd(n);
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

    // One answer as a client reads it (see AnswerReader): its head and its
    // body with the chunks decoded, and the bytes as they came. `headOnly`
    // for the answer to HEAD. `whole` is false after an early end; after a
    // time-out nothing is taken (an empty answer) and what came stays for a
    // later look.
    WireAnswer ReadAnswer(bool headOnly = false) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
        std::string body, wire;
        AnswerReader reader([&](std::string_view piece) { body.append(piece); }, headOnly);
        for (;;) {
            const size_t used = reader.Feed(pending_);
            wire.append(pending_, 0, used);
            pending_.erase(0, used);
            if (reader.Over() || !Fill(deadline)) break;
        }
        if (!reader.Over()) {
            if (!ended_ || !reader.Begun()) {
                pending_.insert(0, wire);
                return WireAnswer{};
            }
            reader.End();
        }
        WireAnswer a = reader.Answer();
        a.body = std::move(body);
        a.wire = std::move(wire);
        return a;
    }

    // The bytes of one answer as they came, framing included, for tests that
    // look at the framing itself (see ReadAnswer); "" unless it is whole.
    std::string ReadWire(bool headOnly = false) {
        WireAnswer a = ReadAnswer(headOnly);
        return a.whole ? a.wire : std::string();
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
                NoteEnd(n);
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
            NoteEnd(n);
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    void NoteEnd(ssize_t received) {
        ended_ = true;
        if (received < 0 && errno == ECONNRESET) reset_ = true;
    }

    int fd_ = -1;
    int timeoutMs_;
    bool ended_ = false;  // the server has ended the connection
    bool reset_ = false;  // with a reset
    std::string pending_;
};

}  // namespace httptest
