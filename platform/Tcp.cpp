#include "platform/Tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/Format.h"
#include "platform/SpoolBudget.h"

namespace plat {

namespace {

constexpr size_t kReadBufferSize = 32768;
// First size of a buffer filled while waiting for a request head; most heads fit.
constexpr size_t kFirstReadBuffer = 4096;
// Largest write buffer a thread keeps for its next answer.
constexpr size_t kSpareWriteCapacity = 16384;

// Buffers of connections going back to wait, kept by the thread for the next
// connection it serves: a keep-alive request would otherwise allocate and free
// both of them every time. One of each per thread, so memory stays bounded.
struct SpareBuffers {
    std::unique_ptr<char[]> read;  // kFirstReadBuffer bytes
    std::string write;             // empty, capacity at most kSpareWriteCapacity
};
thread_local SpareBuffers spares;
// Bytes at which an open write buffer is sent early, so a big body is not copied whole.
constexpr size_t kWriteFlushThreshold = 256 * 1024;
// Most bytes dropped while draining a closing connection.
constexpr size_t kDrainLimit = 1024 * 1024;
// sendfile moves at most this much per call.
constexpr int64_t kSendfileChunk = 0x7ffff000;
// Output kept for a peer that does not read, beyond which writes wait (or
// go on into a spool file).
constexpr size_t kKeptOutputLimit = 512 * 1024;
// How long a write waits for the peer once the connection is hurried, and how
// often a waiting write looks whether the peer took more or it is hurried.
constexpr std::chrono::milliseconds kHurriedWriteWait{1000};
constexpr std::chrono::milliseconds kWriteLook{100};

// What spooled output holds on disk, for all connections: the bounds of
// TcpConnection::SpoolOutput.
SpoolBudget& Spooled() {
    // Used by connections closed at exit, so never destroyed.
    static SpoolBudget* budget =
        new SpoolBudget(TcpConnection::kSpooledOutputTotal, TcpConnection::kSpoolDiskReserve);
    return *budget;
}

void IgnoreSigPipe() {
    // sendfile has no MSG_NOSIGNAL; a peer that has gone must give EPIPE, not a signal.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

[[noreturn]] void RaiseSocketError(int err, const std::string& context = {}) {
    std::string msg = SysErrorMessage(err);
    if (!context.empty()) msg = context + ": " + msg;
    throw ESocketError(err, msg);
}

void SetTimeout(int fd, int option, int ms) {
    timeval tv{};
    if (ms > 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void AddressOf(const sockaddr_storage& sa, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        // An IPv4 client of a socket that listens on both stacks is written in
        // its IPv4 form, as it would be on an IPv4 socket.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        port = 0;
    }
    ip = text;
}

}  // namespace

bool IsPeerGoneError(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN; }

// ---------------------------------------------------------------------------
// TcpConnection

TcpConnection::TcpConnection(int fd) : fd_(fd) { IgnoreSigPipe(); }

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::SetReadTimeout(int ms) {
    if (ms < 0) ms = 0;
    if (ms == readTimeoutMs_) return;
    readTimeoutMs_ = ms;
    if (fd_ >= 0) SetTimeout(fd_, SO_RCVTIMEO, ms);
}

void TcpConnection::SetWriteTimeout(int ms) {
    if (ms < 0) ms = 0;
    if (ms == writeTimeoutMs_) return;
    writeTimeoutMs_ = ms;
    if (fd_ >= 0) SetTimeout(fd_, SO_SNDTIMEO, ms);
}

size_t TcpConnection::Receive(char* buf, size_t size) {
    if (fd_ < 0) throw EConnClosedGracefully();
    for (;;) {
        ssize_t n = ::recv(fd_, buf, size, 0);
        if (n >= 0) return static_cast<size_t>(n);
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (!deferred_) throw EReadTimeout();
            AwaitSocket(POLLIN);
            continue;
        }
        RaiseSocketError(err);
    }
}

void TcpConnection::ReadLn(std::string& line, size_t maxLen) {
    if (!rbuf_) SetReadCapacity(std::max(kReadBufferSize, maxLen + 2));
    size_t scanned = 0;
    for (;;) {
        char* start = rbuf_.get() + rpos_;
        size_t have = rend_ - rpos_;
        if (void* hit = std::memchr(start + scanned, '\n', have - scanned)) {
            size_t len = static_cast<size_t>(static_cast<char*>(hit) - start);
            size_t content = (len > 0 && start[len - 1] == '\r') ? len - 1 : len;
            if (content > maxLen) throw ELineTooLong();
            line.assign(start, content);
            rpos_ += len + 1;
            if (rpos_ == rend_) rpos_ = rend_ = 0;
            return;
        }
        scanned = have;
        if (have > maxLen + 1) throw ELineTooLong();
        if (rend_ == rcap_) {
            if (rpos_ > 0) CompactReadBuffer();
            else SetReadCapacity(std::max(rcap_ * 2, maxLen + 2));  // the limit outgrew the buffer between calls
        }
        size_t n = Receive(rbuf_.get() + rend_, rcap_ - rend_);
        if (n == 0) throw EConnClosedGracefully();
        rend_ += n;
    }
}

std::string TcpConnection::ReadLn(size_t maxLen) {
    std::string line;
    ReadLn(line, maxLen);
    return line;
}

size_t TcpConnection::ReadSome(char* buf, size_t size) {
    if (size == 0) return 0;
    if (rend_ > rpos_) {
        size_t n = std::min(size, rend_ - rpos_);
        std::memcpy(buf, rbuf_.get() + rpos_, n);
        rpos_ += n;
        if (rpos_ == rend_) rpos_ = rend_ = 0;
        return n;
    }
    return Receive(buf, size);
}

void TcpConnection::SetReadCapacity(size_t capacity) {
    std::unique_ptr<char[]> nbuf;
    if (capacity == kFirstReadBuffer && spares.read) nbuf = std::move(spares.read);
    else nbuf = std::make_unique_for_overwrite<char[]>(capacity);  // only bytes received are ever read
    if (rbuf_) std::memcpy(nbuf.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    rbuf_ = std::move(nbuf);
    rcap_ = capacity;
}

void TcpConnection::CompactReadBuffer() {
    if (rpos_ == 0) return;
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
}

void TcpConnection::ReadMore() {
    if (!rbuf_) SetReadCapacity(kReadBufferSize);
    CompactReadBuffer();
    if (rend_ == rcap_) SetReadCapacity(rcap_ * 2);
    size_t n = Receive(rbuf_.get() + rend_, rcap_ - rend_);
    if (n == 0) throw EConnClosedGracefully();
    rend_ += n;
}

int64_t TcpConnection::ReadAvailable(size_t limit) {
    if (fd_ < 0) return 0;
    if (!rbuf_) SetReadCapacity(std::min(kFirstReadBuffer, std::max<size_t>(limit, 1)));
    if (rend_ == rcap_) CompactReadBuffer();
    if (rend_ == rcap_) {
        if (rcap_ >= limit) return -1;
        SetReadCapacity(std::min(std::max(rcap_ * 2, kFirstReadBuffer), limit));
    }
    for (;;) {
        ssize_t n = ::recv(fd_, rbuf_.get() + rend_, rcap_ - rend_, MSG_DONTWAIT);
        if (n > 0) {
            rend_ += static_cast<size_t>(n);
            return n;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
        return 0;
    }
}

void TcpConnection::DropBuffered(size_t from, size_t n) {
    size_t have = rend_ - rpos_;
    if (from >= have) return;
    n = std::min(n, have - from);
    char* at = rbuf_.get() + rpos_ + from;
    std::memmove(at, at + n, have - from - n);
    rend_ -= n;
    if (rpos_ == rend_) rpos_ = rend_ = 0;
}

void TcpConnection::ReleaseBuffers() {
    if (rbuf_ && rpos_ == rend_) {
        if (rcap_ == kFirstReadBuffer && !spares.read) spares.read = std::move(rbuf_);
        rbuf_.reset();
        rcap_ = rpos_ = rend_ = 0;
    }
    if (bufferDepth_ == 0 && wbuf_.empty()) {
        if (spares.write.capacity() < wbuf_.capacity() && wbuf_.capacity() <= kSpareWriteCapacity) spares.write.swap(wbuf_);
        std::string().swap(wbuf_);
    }
}

void TcpConnection::TrySend(std::string_view data) {
    if (fd_ < 0 || data.empty() || OutputPending() || Aborted()) return;
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        bytesWritten_ += n;
        handed_ += n;
    }
}

int64_t TcpConnection::BytesTaken() const {
    int queued = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) return handed_;
    return handed_ - queued;
}

int TcpConnection::Descriptors() const {
    return (fd_ >= 0 ? 1 : 0) + (fileFd_ >= 0 ? 1 : 0) + (spool_ ? 1 : 0) + (attachment_ ? attachment_->Descriptors() : 0);
}

void TcpConnection::CheckWritable() const {
    if (fd_ < 0) RaiseSocketError(ENOTCONN);
    if (Aborted()) RaiseSocketError(ECONNRESET);
}

void TcpConnection::Abort() {
    if (fd_ < 0 || aborted_.exchange(true)) return;
    linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    // Disconnecting the socket sends the reset at once and wakes whoever
    // waits on it; should that fail, the close sends it (no linger).
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    (void)::connect(fd_, &none, sizeof none);
}

void TcpConnection::ReadExact(int64_t count, const std::function<void(const char*, size_t)>& sink) {
    char chunk[16384];
    while (count > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(count, sizeof chunk));
        size_t n = ReadSome(chunk, want);
        if (n == 0) throw EConnClosedGracefully();
        sink(chunk, n);
        count -= static_cast<int64_t>(n);
    }
}

void TcpConnection::ReadExact(int64_t count, std::string& appendTo) {
    if (count <= 0) return;
    appendTo.reserve(appendTo.size() + static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    ReadExact(count, [&](const char* p, size_t n) { appendTo.append(p, n); });
}

bool TcpConnection::ReadUntilClose(const std::function<void(const char*, size_t)>& sink, int64_t limit) {
    char chunk[16384];
    int64_t total = 0;
    for (;;) {
        size_t n = ReadSome(chunk, sizeof chunk);
        if (n == 0) return true;
        total += static_cast<int64_t>(n);
        sink(chunk, n);
        if (total > limit) return false;
    }
}

void TcpConnection::SendAll(const char* data, size_t size, bool more) {
    CheckWritable();
    if (deferred_) {
        SendOrKeep(data, size);
        return;
    }
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    while (size > 0) {
        ssize_t n = ::send(fd_, data, size, flags);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) RaiseSocketError(ETIMEDOUT, "Write timed out");
            RaiseSocketError(err);
        }
        data += n;
        size -= static_cast<size_t>(n);
        bytesWritten_ += n;
        handed_ += n;
    }
}

void TcpConnection::Write(std::string_view data) {
    if (bufferDepth_ == 0) {
        SendAll(data.data(), data.size(), false);
        return;
    }
    if (wbuf_.size() + data.size() > kWriteFlushThreshold) {
        Flush();
        if (data.size() > kWriteFlushThreshold) {
            SendAll(data.data(), data.size(), false);
            return;
        }
    }
    if (wbuf_.empty() && spares.write.capacity() > wbuf_.capacity()) wbuf_.swap(spares.write);
    wbuf_.append(data);
}

void TcpConnection::WriteOwned(std::string&& data) {
    if (!deferred_ || data.size() <= kWriteFlushThreshold) {
        Write(data);
        return;
    }
    Flush();
    CheckWritable();
    size_t sent = 0;
    const int64_t total = static_cast<int64_t>(data.size());
    if (!OutputPending()) {
        while (sent < data.size()) {
            ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                RaiseSocketError(err);
            }
            sent += static_cast<size_t>(n);
            handed_ += n;
        }
        if (sent < data.size()) {
            out_ = std::move(data);
            outPos_ = sent;
        }
        bytesWritten_ += total;
        return;
    }
    WaitForKeptOutput(SIZE_MAX);
    out_.append(data);
    bytesWritten_ += static_cast<int64_t>(data.size());
}

void TcpConnection::WriteLn(std::string_view data) {
    if (bufferDepth_ > 0) {
        Write(data);
        Write("\r\n");
        return;
    }
    OpenWriteBuffer();
    try {
        Write(data);
        Write("\r\n");
    } catch (...) {
        wbuf_.clear();
        bufferDepth_ = 0;
        throw;
    }
    CloseWriteBuffer();
}

void TcpConnection::OpenWriteBuffer() { ++bufferDepth_; }

void TcpConnection::CloseWriteBuffer() {
    if (bufferDepth_ == 0) return;
    if (--bufferDepth_ == 0) Flush();
}

void TcpConnection::Flush() {
    if (wbuf_.empty()) return;
    // Cleared first: after a failed send the bytes are gone either way.
    std::string pending;
    pending.swap(wbuf_);
    try {
        SendAll(pending.data(), pending.size(), false);
    } catch (...) {
        pending.clear();
        wbuf_.swap(pending);
        throw;
    }
    pending.clear();
    wbuf_.swap(pending);  // keeps the capacity for the next response
}

int64_t TcpConnection::WriteFile(int fd, int64_t offset, int64_t count) {
    CheckWritable();
    if (count <= 0) {
        Flush();
        return 0;
    }
    if (!wbuf_.empty()) {
        // The header rides with the first file bytes.
        SendAll(wbuf_.data(), wbuf_.size(), true);
        wbuf_.clear();
    }
    if (deferred_) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) count = std::min<int64_t>(count, std::max<int64_t>(0, st.st_size - offset));
        if (count <= 0) return 0;
        // Output kept before it goes first; a file kept earlier is finished first.
        WaitForKeptOutput(SIZE_MAX);
        off_t off = static_cast<off_t>(offset);
        int64_t left = count;
        while (!OutputPending() && left > 0) {
            ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min(left, kSendfileChunk)));
            if (n < 0) {
                int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                RaiseSocketError(err);
            }
            if (n == 0) {
                count -= left;  // the file is shorter than it was
                left = 0;
                break;
            }
            left -= n;
            handed_ += n;
        }
        if (left > 0) {
            fileFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (fileFd_ < 0) RaiseSocketError(errno);
            fileOffset_ = static_cast<int64_t>(off);
            fileLeft_ = left;
        }
        bytesWritten_ += count;
        return count;
    }
    off_t off = static_cast<off_t>(offset);
    int64_t sent = 0;
    auto push = [this] {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    };
    while (sent < count) {
        size_t chunk = static_cast<size_t>(std::min(count - sent, kSendfileChunk));
        ssize_t n = ::sendfile(fd_, fd, &off, chunk);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            push();
            if (err == EAGAIN || err == EWOULDBLOCK) RaiseSocketError(ETIMEDOUT, "Write timed out");
            RaiseSocketError(err);
        }
        if (n == 0) break;  // the file is shorter than announced
        sent += n;
        bytesWritten_ += n;
        handed_ += n;
    }
    if (sent < count) push();  // nothing follows the corked header
    return sent;
}

void TcpConnection::SetDeferredWrites(bool on) {
    deferred_ = on;
    if (fd_ < 0) return;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void TcpConnection::AwaitSocket(short events) {
    using Clock = std::chrono::steady_clock;
    const bool writing = events == POLLOUT;
    const int ms = writing ? writeTimeoutMs_ : readTimeoutMs_;
    // A write's wait counts from the last byte the peer took: a peer that
    // reads, however slowly, frees room in its own time (with a large send
    // buffer the socket may not count as writable again for minutes), and
    // only one that takes nothing for the whole time-out is given up on.
    Clock::time_point since = Clock::now();
    int64_t taken = writing ? BytesTaken() : 0;
    std::optional<Clock::time_point> hurriedAt;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (writing) {
            if (const int64_t t = BytesTaken(); t > taken) {
                taken = t;
                since = now;
            }
            if (!hurriedAt && hurried_.load(std::memory_order_relaxed)) hurriedAt = now;
        }
        std::optional<Clock::time_point> deadline;
        if (ms > 0) deadline = since + std::chrono::milliseconds(ms);
        if (hurriedAt) {
            const auto soon = std::max(since, *hurriedAt) + kHurriedWriteWait;
            if (!deadline || soon < *deadline) deadline = soon;
        }
        if (deadline && now >= *deadline) {
            if (writing) RaiseSocketError(ETIMEDOUT, "Write timed out");
            throw EReadTimeout();
        }
        // A write looks now and then whether the peer took more, or it is to hurry.
        int wait = writing ? static_cast<int>(kWriteLook.count()) : -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            wait = static_cast<int>(std::max<long long>(0, wait < 0 ? left : std::min<long long>(left, wait)));
        }
        pollfd p{fd_, events, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) RaiseSocketError(errno);
        if (r > 0) return;
    }
}

void TcpConnection::SendOrKeep(const char* data, size_t size) {
    if (!OutputPending()) {
        while (size > 0) {
            ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                RaiseSocketError(err);
            }
            data += n;
            size -= static_cast<size_t>(n);
            bytesWritten_ += n;
            handed_ += n;
        }
        if (size == 0) return;
    } else if (spool_) {
        // The peer takes what it takes now; one that has gone shows here.
        if (ContinueOutput() == Output::Failed) RaiseSocketError(outputError_);
    } else {
        // Behind a kept file: that goes first.
        WaitForKeptOutput(SIZE_MAX);
    }
    if (KeepInSpool(data, size)) {
        bytesWritten_ += static_cast<int64_t>(size);
        return;
    }
    // What was spooled goes before these bytes, which wait in memory.
    WaitForKeptOutput(SIZE_MAX);
    if (outPos_ > 0 && outPos_ == out_.size()) {
        out_.clear();
        outPos_ = 0;
    }
    out_.append(data, size);
    bytesWritten_ += static_cast<int64_t>(size);
    // A peer that does not read holds up the writer beyond the bound.
    WaitForKeptOutput(kKeptOutputLimit);
}

void TcpConnection::SpoolOutput(const std::string& folder, int64_t limit) {
    spoolFolder_ = folder;
    spoolLimit_ = folder.empty() ? 0 : std::max<int64_t>(0, limit);
}

int64_t TcpConnection::SpooledOutputTotal() { return Spooled().Held(); }

bool TcpConnection::KeepInSpool(const char* data, size_t size) {
    const size_t inMemory = out_.size() - outPos_;
    if (spoolFolder_.empty() || fileFd_ >= 0) return false;
    if (!spool_ && inMemory + size <= kKeptOutputLimit) return false;
    // A new spool takes the output kept in memory first, then these bytes.
    const bool fresh = !spool_;
    const int64_t at = fresh ? 0 : spool_->Size();
    const int64_t add = static_cast<int64_t>(fresh ? inMemory + size : size);
    if (at + add > spoolLimit_ || !Spooled().Take(spoolFolder_, add)) return false;
    spoolHeld_ += add;
    try {
        if (fresh) {
            spool_ = std::make_unique<SpoolFile>(spoolFolder_);
            spoolSent_ = 0;
            spool_->WriteAt(0, out_.data() + outPos_, inMemory);
            spool_->WriteAt(static_cast<int64_t>(inMemory), data, size);
            std::string().swap(out_);
            outPos_ = 0;
        } else {
            spool_->WriteAt(at, data, size);
        }
    } catch (const std::exception&) {
        // A full disk, say: the bytes wait in memory instead, after what the
        // spool held before.
        if (fresh) {
            DropSpool();
            return false;
        }
        Spooled().Give(add);
        spoolHeld_ -= add;
        try {
            spool_->Truncate(at);
        } catch (const std::exception&) {
            // What the failed write left cannot be cut off: the answer is broken.
            DropSpool();
            RaiseSocketError(EIO);
        }
        return false;
    }
    return true;
}

void TcpConnection::DropSpool() {
    if (spoolHeld_ > 0) Spooled().Give(spoolHeld_);
    spool_.reset();
    spoolSent_ = spoolHeld_ = 0;
}

void TcpConnection::WaitForKeptOutput(size_t limit) {
    while (fileFd_ >= 0 || spool_ || out_.size() - outPos_ > limit) {
        Output o = ContinueOutput();
        if (o == Output::Failed) RaiseSocketError(outputError_);
        if (o == Output::Blocked) AwaitSocket(POLLOUT);
    }
}

TcpConnection::Output TcpConnection::ContinueOutput() {
    if (fd_ < 0) return Output::Failed;
    if (Aborted()) {
        // Cut: what was kept never goes.
        DropKeptOutput();
        outputError_ = ECONNRESET;
        return Output::Failed;
    }
    // What a send that moved nothing means: none when it is to be tried again at once.
    auto failed = [this]() -> std::optional<Output> {
        const int err = errno;
        if (err == EINTR) return std::nullopt;
        if (err == EAGAIN || err == EWOULDBLOCK) return Output::Blocked;
        outputError_ = err;
        return Output::Failed;
    };
    while (outPos_ < out_.size()) {
        ssize_t n = ::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (std::optional<Output> o = failed()) return *o;
            continue;
        }
        outPos_ += static_cast<size_t>(n);
        handed_ += n;
    }
    if (!out_.empty()) {
        std::string().swap(out_);
        outPos_ = 0;
    }
    while (spool_) {
        off_t off = static_cast<off_t>(spoolSent_);
        const int64_t left = spool_->Size() - spoolSent_;
        ssize_t n = left > 0 ? ::sendfile(fd_, spool_->Handle(), &off, static_cast<size_t>(std::min(left, kSendfileChunk))) : 0;
        if (n < 0) {
            if (std::optional<Output> o = failed()) return *o;
            continue;
        }
        spoolSent_ += n;
        handed_ += n;
        // Sent whole: the file goes, and its room with it.
        if (spoolSent_ >= spool_->Size()) DropSpool();
        else if (n == 0) {
            outputError_ = EIO;
            return Output::Failed;
        }
    }
    while (fileFd_ >= 0) {
        off_t off = static_cast<off_t>(fileOffset_);
        ssize_t n = ::sendfile(fd_, fileFd_, &off, static_cast<size_t>(std::min(fileLeft_, kSendfileChunk)));
        if (n < 0) {
            if (std::optional<Output> o = failed()) return *o;
            continue;
        }
        if (n == 0) {
            // The file shrank: the announced length cannot be met any more.
            outputError_ = EPIPE;
            return Output::Failed;
        }
        fileOffset_ += n;
        fileLeft_ -= n;
        handed_ += n;
        if (fileLeft_ == 0) {
            ::close(fileFd_);
            fileFd_ = -1;
        }
    }
    return Output::Done;
}

void TcpConnection::EndOutput() {
    if (fd_ < 0 || outputEnded_ || resetOnClose_ || Aborted()) return;
    outputEnded_ = true;
    ::shutdown(fd_, SHUT_WR);
}

int64_t TcpConnection::DropAvailable() {
    if (fd_ < 0) return 0;
    char sink[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    }
}

void TcpConnection::FetchAddresses() const {
    if (addrFetched_) return;
    addrFetched_ = true;
    if (fd_ < 0) return;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) AddressOf(sa, peerIP_, peerPort_);
    sa = {};
    len = sizeof sa;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) AddressOf(sa, localIP_, localPort_);
}

std::string TcpConnection::PeerIP() const {
    FetchAddresses();
    return peerIP_;
}
int TcpConnection::PeerPort() const {
    FetchAddresses();
    return peerPort_;
}
std::string TcpConnection::LocalIP() const {
    FetchAddresses();
    return localIP_;
}
int TcpConnection::LocalPort() const {
    FetchAddresses();
    return localPort_;
}

void TcpConnection::Disconnect(int drainMs) {
    if (fd_ < 0 || disconnected_) return;
    FetchAddresses();  // still answerable after the close
    disconnected_ = true;
    bufferDepth_ = 0;
    if (Aborted()) {
        // Already reset: nothing is sent or drained; the close follows.
        wbuf_.clear();
        DropKeptOutput();
        if (deferred_) drainMs_ = 0;
        return;
    }
    try {
        Flush();
    } catch (...) {
        wbuf_.clear();
    }
    rpos_ = rend_ = 0;
    if (deferred_) {
        // The owner finishes the output and the drain without holding a thread.
        drainMs_ = resetOnClose_ ? 0 : std::max(0, drainMs);
        if (!OutputPending()) EndOutput();
        return;
    }
    if (resetOnClose_) return;
    ::shutdown(fd_, SHUT_WR);
    if (drainMs <= 0) return;
    // Read what the peer still sends until it closes, so our close is no reset
    // that could destroy the answer before the peer has read it.
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(drainMs);
    char sink[16384];
    size_t dropped = 0;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
        if (dropped > kDrainLimit) break;
    }
}

void TcpConnection::DropKeptOutput() {
    if (fileFd_ >= 0) {
        ::close(fileFd_);
        fileFd_ = -1;
    }
    DropSpool();
    std::string().swap(out_);
    outPos_ = 0;
}

void TcpConnection::Close() {
    DropKeptOutput();
    if (fd_ >= 0) {
        FetchAddresses();
        if (resetOnClose_) {
            const linger reset{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd_);
        fd_ = -1;
    }
    disconnected_ = true;
}

bool TcpConnection::PeerGone() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (!(p.revents & POLLRDHUP) || BufferedInput() > 0) return false;
    // Its side has ended: gone, unless more came before the end.
    char c;
    ssize_t n;
    do n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void TcpConnection::ShutdownBoth() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// ReadOnlyFile

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw EFilerError(Format("File \"%s\" not found", {path}));
    }
    size_ = static_cast<int64_t>(st.st_size);
    modified_ = static_cast<int64_t>(st.st_mtim.tv_sec);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// TcpServer

struct TcpServer::Core {
    Handler handler;
    int maxConnections = 1024;
    std::mutex m;
    std::condition_variable changed;  // a connection thread ended, or stopping
    bool stopping = false;
    int live = 0;
    std::unordered_set<TcpConnection*> conns;
    std::vector<int> listenFds;
    std::vector<std::thread> listeners;
};

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() { Stop(); }

int TcpServer::ConnectionCount() const {
    if (!core_) return 0;
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->live;
}

namespace {

void ServeOne(std::shared_ptr<TcpServer::Core> core, int fd) {
    {
        TcpConnection conn(fd);
        bool stopping;
        {
            std::lock_guard<std::mutex> lk(core->m);
            core->conns.insert(&conn);
            stopping = core->stopping;
        }
        if (stopping) {
            conn.ShutdownBoth();
        } else {
            try {
                core->handler(conn);
            } catch (...) {
                // The handler reports its own errors; the thread must not die with one.
            }
        }
        conn.Disconnect();
        std::lock_guard<std::mutex> lk(core->m);
        core->conns.erase(&conn);
        conn.Close();
    }
    {
        std::lock_guard<std::mutex> lk(core->m);
        --core->live;
    }
    core->changed.notify_all();
}

void Listen(std::shared_ptr<TcpServer::Core> core, int lfd) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(core->m);
            // Beyond the limit, clients wait in the kernel's listen queue.
            core->changed.wait(lk, [&] { return core->stopping || core->live < core->maxConnections; });
            if (core->stopping) return;
        }
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            int err = errno;
            {
                std::lock_guard<std::mutex> lk(core->m);
                if (core->stopping) return;
            }
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EINVAL || err == EBADF || err == ENOTSOCK) return;
            // Out of descriptors or memory: back off instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int one = 1;
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lk(core->m);
            if (core->stopping) {
                ::close(cfd);
                return;
            }
            ++core->live;
        }
        try {
            std::thread(ServeOne, core, cfd).detach();
        } catch (...) {
            ::close(cfd);
            {
                std::lock_guard<std::mutex> lk(core->m);
                --core->live;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace

namespace {

// The socket address of a binding: an IPv4 address as given, an IPv6 address
// (with or without brackets) as given and on IPv6 alone, and for an empty
// address every address of both stacks (IPv4 alone where IPv6 is missing).
struct ListenAddress {
    sockaddr_storage sa{};
    socklen_t len = 0;
    bool dualStack = false;
};

ListenAddress ListenAddressOf(const TcpBinding& b, bool ipv6Available) {
    ListenAddress a;
    const auto port = htons(static_cast<uint16_t>(b.Port));
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.sa);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
    std::string ip = b.IP;
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    if (ip.empty() && ipv6Available) {
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = port;
        a.len = sizeof(sockaddr_in6);
        a.dualStack = true;
    } else if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
        if (ip.empty()) in4->sin_addr.s_addr = htonl(INADDR_ANY);
        in4->sin_family = AF_INET;
        in4->sin_port = port;
        a.len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        a.len = sizeof(sockaddr_in6);
    } else {
        throw ESocketError(EINVAL, "Invalid IP address: " + b.IP);
    }
    return a;
}

}  // namespace

int OpenTcpListener(const TcpBinding& b, int& boundPort) {
    if (b.Port < 0 || b.Port > 65535) throw ESocketError(EINVAL, "Invalid port: " + std::to_string(b.Port));
    ListenAddress a = ListenAddressOf(b, true);
    int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && a.dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        a = ListenAddressOf(b, false);
        fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) RaiseSocketError(errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.sa.ss_family == AF_INET6) {
        const int v6only = a.dualStack ? 0 : 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a.sa), a.len) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EADDRINUSE) throw ESocketError(err, "Could not bind socket. Address and port are already in use.");
        RaiseSocketError(err, "Could not bind socket");
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        RaiseSocketError(err, "Could not listen");
    }
    sockaddr_storage got{};
    socklen_t len = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    std::string ignored;
    AddressOf(got, ignored, boundPort);
    return fd;
}

void TcpServer::Start(const std::vector<TcpBinding>& bindings, Handler handler) {
    if (active_) return;
    IgnoreSigPipe();
    auto core = std::make_shared<Core>();
    core->handler = std::move(handler);
    core->maxConnections = maxConnections_;
    std::vector<int> ports;
    try {
        for (const auto& b : bindings) {
            int port = 0;
            core->listenFds.push_back(OpenTcpListener(b, port));
            ports.push_back(port);
        }
    } catch (...) {
        for (int fd : core->listenFds) ::close(fd);
        throw;
    }
    for (int fd : core->listenFds) core->listeners.emplace_back(Listen, core, fd);
    core_ = std::move(core);
    boundPorts_ = std::move(ports);
    active_ = true;
}

void TcpServer::Stop() {
    if (!core_) return;
    auto core = std::move(core_);
    active_ = false;
    {
        std::lock_guard<std::mutex> lk(core->m);
        core->stopping = true;
    }
    core->changed.notify_all();
    for (int fd : core->listenFds) ::shutdown(fd, SHUT_RDWR);  // wakes accept
    for (auto& t : core->listeners) t.join();
    for (int fd : core->listenFds) ::close(fd);
    core->listenFds.clear();
    std::unique_lock<std::mutex> lk(core->m);
    for (TcpConnection* c : core->conns) c->ShutdownBoth();
    // Threads still busy after the bound keep the shared core alive and end on their own.
    core->changed.wait_for(lk, std::chrono::milliseconds(stopTimeoutMs_), [&] { return core->live == 0; });
}

}  // namespace plat
