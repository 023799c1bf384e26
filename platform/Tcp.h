#pragma once
// TCP server and connection: blocking sockets, one listener thread per binding and
// one thread per accepted connection; a connection can also be run without
// blocking on writes (deferred writes) by an event loop that finishes them.
// Product code reaches sockets only through here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SpoolFile.h"

namespace plat {

// A socket call failed; ErrorCode() is the errno value.
class ESocketError : public EOSError {
public:
    using EOSError::EOSError;
};

// The peer closed its side while we waited for data.
class EConnClosedGracefully : public Exception {
public:
    EConnClosedGracefully() : Exception("Connection Closed Gracefully.") {}
};

// A line longer than the limit given to ReadLn.
class ELineTooLong : public Exception {
public:
    ELineTooLong() : Exception("Max line length exceeded.") {}
};

// No byte arrived within the connection's read time-out.
class EReadTimeout : public Exception {
public:
    EReadTimeout() : Exception("Read timed out.") {}
};

// True for the errors that only mean "the peer has gone": reset, broken pipe.
bool IsPeerGoneError(int err);

// One connected socket, used by one thread at a time. Reads are buffered; writes go
// straight out unless a write buffer is open, which collects them until it is closed.
class TcpConnection {
public:
    // Takes ownership of a connected socket descriptor.
    explicit TcpConnection(int fd);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // --- reading -------------------------------------------------------------
    // Read time-out in milliseconds for every wait for incoming bytes; 0 waits forever.
    void SetReadTimeout(int ms);
    int ReadTimeout() const { return readTimeoutMs_; }
    // Longest wait for the peer to take written bytes, in milliseconds; 0 waits
    // forever. With deferred writes it counts from the last byte the peer took
    // (BytesTaken), so a peer that reads however slowly is never given up on,
    // and one that takes nothing for this long is; a blocking socket has the
    // system's send time-out.
    void SetWriteTimeout(int ms);

    // Reads one line ending with LF into `line` (LF and a CR before it dropped).
    // A line longer than maxLen characters raises ELineTooLong; the peer closing
    // first raises EConnClosedGracefully, a time-out EReadTimeout.
    void ReadLn(std::string& line, size_t maxLen);
    std::string ReadLn(size_t maxLen);

    // Reads up to `size` bytes (buffered ones first, else one receive); 0 means the
    // peer closed. Raises on errors and time-outs.
    size_t ReadSome(char* buf, size_t size);

    // Reads exactly `count` bytes, handing them to `sink` piece by piece.
    // The peer closing first raises EConnClosedGracefully.
    void ReadExact(int64_t count, const std::function<void(const char*, size_t)>& sink);
    void ReadExact(int64_t count, std::string& appendTo);

    // Reads until the peer closes. Returns false when more than `limit` bytes came
    // (reading then stops, with at most limit + one buffer of bytes handed over).
    bool ReadUntilClose(const std::function<void(const char*, size_t)>& sink, int64_t limit);

    // Waits for more bytes and adds them to the read buffer (Buffered()). The
    // peer closing first raises EConnClosedGracefully, a time-out EReadTimeout.
    void ReadMore();

    // Bytes already received and buffered but not yet read.
    size_t BufferedInput() const { return rend_ - rpos_; }
    std::string_view Buffered() const {
        return rbuf_ ? std::string_view(rbuf_.get() + rpos_, rend_ - rpos_) : std::string_view();
    }
    // Adds to the read buffer, without waiting, what has arrived, keeping at
    // most `limit` bytes buffered. Returns the bytes added, 0 when the peer has
    // closed or the socket failed, -1 when nothing was there or the buffer is full.
    int64_t ReadAvailable(size_t limit);
    // Removes `n` unread bytes from the read buffer, starting `from` bytes into
    // them (a body taken out from behind its head, to be kept elsewhere).
    void DropBuffered(size_t from, size_t n);
    // Frees the read buffer when it holds nothing, and the write buffer's room,
    // so that a connection waiting for a request costs no buffers.
    void ReleaseBuffers();

    // --- writing -------------------------------------------------------------
    void Write(std::string_view data);
    void WriteLn(std::string_view data);
    // Writes bytes the caller gives away: with deferred writes, what the peer
    // does not take at once is kept as it is, without a copy and without
    // waiting (the memory is spent already).
    void WriteOwned(std::string&& data);
    // Write buffers nest; the outermost close sends everything collected in one go.
    void OpenWriteBuffer();
    void CloseWriteBuffer();
    bool WriteBufferOpen() const { return bufferDepth_ > 0; }
    // Runs `write` inside a write buffer. The buffer is closed when `write` raises
    // too, and then that error passes on, not a failed send of what it left.
    template <class Write>
    void Buffered(Write&& write) {
        OpenWriteBuffer();
        try {
            write();
        } catch (...) {
            try {
                CloseWriteBuffer();
            } catch (...) {
            }
            throw;
        }
        CloseWriteBuffer();
    }
    // Sends whatever the write buffer holds now.
    void Flush();
    // Sends what the socket takes at once, without waiting; never raises.
    void TrySend(std::string_view data);
    // Bytes the peer has taken so far (acknowledged, whether or not its
    // program has read them yet): what was handed to the socket less what
    // still waits in its send queue. Grows as long as the peer takes
    // anything, however slowly.
    int64_t BytesTaken() const;
    // Bytes handed to the socket plus those waiting in the write buffer.
    int64_t BytesQueued() const { return bytesWritten_ + static_cast<int64_t>(wbuf_.size()); }
    // Sends `count` bytes of the open file `fd` from `offset` with sendfile, after
    // what the write buffer holds. Returns the bytes sent, which is less than count
    // only when the file ended early.
    int64_t WriteFile(int fd, int64_t offset, int64_t count);
    // Every byte handed to the socket so far (buffered bytes count once sent;
    // with deferred writes, bytes kept for later count too).
    int64_t BytesWritten() const { return bytesWritten_; }

    // --- deferred writes (a connection served from an event loop) ---------------
    // With deferred writes on, the socket does not block: what the peer does not
    // take at once is kept, up to a bound beyond which a write waits (at most
    // the write time-out) until the peer has taken enough; the rest of a file
    // being sent is kept as the file itself, not copied. Whoever owns the
    // connection finishes it with ContinueOutput when the socket is writable.
    // Disconnect then only records the wish to close: see DrainMs.
    void SetDeferredWrites(bool on);
    bool OutputPending() const { return outPos_ < out_.size() || fileFd_ >= 0 || spool_ != nullptr; }
    // With deferred writes: output that the peer does not take and that would
    // pass the bound kept in memory goes on into a private temporary file in
    // `folder` (kept output already in memory with it), so that the writer
    // does not wait; it is sent after what went before, as a kept file is.
    // At most `limit` bytes are held so for this connection at once, and all
    // connections together hold at most kSpooledOutputTotal, leaving at least
    // kSpoolDiskReserve free on the folder's file system (see SpoolBudget for
    // when it is looked at); past a bound (or
    // when the file cannot be written) the writer waits as without a spool,
    // until the peer has taken what was spooled. An empty folder ends
    // spooling for further writes; what is spooled still goes out first.
    void SpoolOutput(const std::string& folder, int64_t limit);
    // All connections together hold at most 8 GiB of spooled output,
    static constexpr int64_t kSpooledOutputTotal = 8LL << 30;
    // and spooling never leaves less than 1 GiB free where it writes.
    static constexpr int64_t kSpoolDiskReserve = 1LL << 30;
    // Bytes held in spool files by all connections now.
    static int64_t SpooledOutputTotal();
    // From now on a write waits at most a second for the peer to take more
    // (a server that stops drops peers that take nothing); any thread may call.
    void HurryWrites() { hurried_.store(true, std::memory_order_relaxed); }
    // Ends the connection with a reset (SO_LINGER 0), at once: for an answer
    // that is cut, so that the peer sees the connection broken, never an
    // orderly end it could take for the end of the answer. Output still kept
    // is dropped, nothing more is sent (writes raise ECONNRESET) and
    // Disconnect neither half-closes nor drains. Any thread may call it while
    // the descriptor is open (a server that stops cuts answers so).
    void Abort();
    bool Aborted() const { return aborted_.load(std::memory_order_relaxed); }
    // The peer has gone: it reset the connection, or ended its side with
    // nothing sent after what was read so far. A peer that has merely sent
    // all of its request and waits is not gone; one that half-closes after
    // its request looks like one that closed, and counts as gone.
    bool PeerGone() const;
    enum class Output { Done, Blocked, Failed };
    // Sends what is kept, without waiting: Done when nothing is left, Blocked
    // when the peer takes no more now, Failed when the connection is broken.
    Output ContinueOutput();
    // With deferred writes, after Disconnect: how long the owner is to read and
    // drop what the peer still sends after the end of the output; -1 when
    // Disconnect was not called.
    int DrainMs() const { return drainMs_; }
    // Ends the output (half-close) once nothing is pending; idempotent.
    void EndOutput();
    // Reads and drops what has arrived, without waiting: the bytes dropped,
    // 0 when the peer has closed (or the socket failed), -1 when nothing was there.
    int64_t DropAvailable();

    // --- addresses and state ---------------------------------------------------
    std::string PeerIP() const;
    int PeerPort() const;
    std::string LocalIP() const;
    int LocalPort() const;
    int Handle() const { return fd_; }
    bool Connected() const { return fd_ >= 0 && !disconnected_; }

    // What a server keeps with a connection for its lifetime.
    struct Attachment {
        virtual ~Attachment() = default;
        // Descriptors it holds besides the socket (the file of a body being
        // collected, say), which count against the server's limit.
        virtual int Descriptors() const { return 0; }
    };
    // Descriptors this connection holds: its socket, a file or spool of
    // output kept for the peer, and its attachment's.
    int Descriptors() const;
    Attachment* Attached() const { return attachment_.get(); }
    void Attach(std::unique_ptr<Attachment> a) { attachment_ = std::move(a); }

    // Graceful end: sends what is buffered, half-closes our side and reads (and
    // drops) what the peer still sends for at most `drainMs` milliseconds, so that
    // unread input does not turn the close into a reset. The descriptor stays
    // open until Close() or destruction. Never raises.
    void Disconnect(int drainMs = 2000);
    // The output was cut short: the connection is to end with a reset, never
    // with an orderly end that a peer reading up to the close could take for
    // the end of a whole answer. What is kept still goes out first; from now
    // on Disconnect neither half-closes nor drains, and Close resets
    // (SO_LINGER 0).
    void ResetOnClose() { resetOnClose_ = true; }
    // Closes the descriptor.
    void Close();
    // Wakes a thread blocked on this socket (used when the server stops).
    void ShutdownBoth();

private:
    void SendAll(const char* data, size_t size, bool more);
    void SendOrKeep(const char* data, size_t size);
    // Sends kept output, waiting as writes do, until no file or spool is
    // kept and at most `limit` bytes are.
    void WaitForKeptOutput(size_t limit);
    // Puts bytes behind the kept output into the spool (see SpoolOutput);
    // false when they may not go there.
    bool KeepInSpool(const char* data, size_t size);
    void DropSpool();
    void DropKeptOutput();
    // Raises when nothing can be written any more (closed, or aborted).
    void CheckWritable() const;
    // Waits until the socket is writable or readable, within the write time-out
    // (from the last byte the peer took) or the read time-out; raises on time-out.
    void AwaitSocket(short events);
    size_t Receive(char* buf, size_t size);
    // A read buffer of `capacity` bytes holding the unread bytes at its start.
    void SetReadCapacity(size_t capacity);
    // Moves the unread bytes to the start of the read buffer.
    void CompactReadBuffer();
    void FetchAddresses() const;

    int fd_;
    bool disconnected_ = false;
    int readTimeoutMs_ = 0;
    int writeTimeoutMs_ = 0;
    std::unique_ptr<char[]> rbuf_;
    size_t rcap_ = 0;
    size_t rpos_ = 0;
    size_t rend_ = 0;
    std::string wbuf_;
    int bufferDepth_ = 0;
    int64_t bytesWritten_ = 0;
    int64_t handed_ = 0;  // bytes the socket has taken from us
    std::atomic<bool> aborted_{false};
    bool deferred_ = false;
    std::string out_;  // kept output, from outPos_
    size_t outPos_ = 0;
    int fileFd_ = -1;  // kept file output: a descriptor of our own
    int64_t fileOffset_ = 0, fileLeft_ = 0;
    int outputError_ = 0;
    std::unique_ptr<SpoolFile> spool_;  // kept output after out_, from spoolSent_
    int64_t spoolSent_ = 0;
    int64_t spoolHeld_ = 0;  // taken from the bound of all connections
    std::string spoolFolder_;
    int64_t spoolLimit_ = 0;
    std::atomic<bool> hurried_{false};
    int drainMs_ = -1;
    bool outputEnded_ = false;
    bool resetOnClose_ = false;
    std::unique_ptr<Attachment> attachment_;
    mutable bool addrFetched_ = false;
    mutable std::string peerIP_, localIP_;
    mutable int peerPort_ = 0, localPort_ = 0;
};

// A regular file opened for reading, to be sent with TcpConnection::WriteFile.
// Opening a missing file, a folder or anything else that is no regular file raises
// EFilerError with "File \"<path>\" not found".
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int Handle() const { return fd_; }
    int64_t Size() const { return size_; }
    // Modification time, seconds since the Unix epoch.
    int64_t Modified() const { return modified_; }

private:
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t modified_ = 0;
};

// A listening address: an IPv4 or IPv6 address (brackets allowed) listens on
// that address alone ("0.0.0.0" every IPv4 address, "::" every IPv6 address);
// an empty IP listens on every address of both stacks (IPv4 alone on a machine
// without IPv6). IPv4 clients of a socket of both stacks have IPv4 addresses.
struct TcpBinding {
    std::string IP;
    int Port = 0;
};

// Opens a listening socket (SO_REUSEADDR, close-on-exec) for a binding; the
// port it really listens on goes to boundPort. Raises ESocketError.
int OpenTcpListener(const TcpBinding& b, int& boundPort);

// Listens on its bindings and serves every accepted connection in a thread of its own.
class TcpServer {
public:
    using Handler = std::function<void(TcpConnection&)>;

    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Most connection threads at once; further clients wait in the listen queue
    // until a thread ends. Set before Start.
    void SetMaxConnections(int n) { maxConnections_ = n > 0 ? n : 1; }
    int MaxConnections() const { return maxConnections_; }
    // Longest wait in Stop for connection threads to end, in milliseconds.
    void SetStopTimeout(int ms) { stopTimeoutMs_ = ms; }

    // Opens every binding and starts its listener. When one cannot be opened, those
    // already opened are closed and the error is raised (ESocketError).
    // The handler runs once per connection in the connection's thread; the
    // connection is closed after it returns (an exception leaving it is dropped).
    void Start(const std::vector<TcpBinding>& bindings, Handler handler);
    // Stops the listeners, shuts every live connection down and waits (bounded) for
    // their threads. Safe to call when not started.
    void Stop();
    bool Active() const { return active_; }
    // The port each binding actually listens on (useful with port 0).
    std::vector<int> BoundPorts() const { return boundPorts_; }
    // Connection threads running now.
    int ConnectionCount() const;

    struct Core;  // shared with the listener and connection threads

private:
    std::shared_ptr<Core> core_;
    std::vector<int> boundPorts_;
    bool active_ = false;
    int maxConnections_ = 1024;
    int stopTimeoutMs_ = 10000;
};

}  // namespace plat
