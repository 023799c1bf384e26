#pragma once
// A TCP server in which waiting costs no thread. Connections that wait for the
// start of a request, or sit idle between requests, wait in epoll sets (one event
// loop per processor, up to eight); one worker of each loop waits on its set
// and runs the handler itself in the thread that saw a whole request head
// arrive. Handlers may block (a CGI run waits on a child): when a loop's
// watching worker is held up by a handler that makes no progress, a monitor
// sets another to watch, up to a cap; workers back from such handlers wait
// aside while another watches, and those that stay idle end again.
//
// Callers may rely on:
// - one handler call at a time per connection, in the order the bytes arrived;
// - writes never hold a worker for a peer that does not read: what the peer does
//   not take is kept (bounded) and sent by the loop, and so is the rest of a
//   file or of a spooled output (TcpConnection::SpoolOutput); the drain before
//   a close also happens in the loop;
// - a connection's bytes read while it waited are in its read buffer when the
//   handler runs (TcpConnection::Buffered());
// - deadlines instead of per-byte time-outs: a connection that has not sent a
//   byte of its next request is closed after the idle time-out, one whose head
//   is incomplete that long after its first byte after the head time-out, one
//   whose body (collected by the `collect` handler while it waits) is
//   incomplete after the body time-out from the end of its head, lengthened
//   by what has arrived of the body (WaitingConnections::BodyDeadline), and
//   one whose answer the peer is slow to take only once the peer has taken
//   nothing for the write time-out, however long the whole answer takes;
// - a transfer in progress without a handler (a body still arriving, an answer
//   the peer has not yet taken) is reported at its start and its end;
// - the descriptor limit counts every connection's socket and the files of
//   bodies and answers that connections hold (a connection limit of the
//   settings counts connections). At either limit, waiting connections make
//   room for new ones: first those kept open after an answer with no request
//   in progress, that waited longest; then those without a whole head or
//   finishing a close; then transfers that have not moved for a while
//   (WaitingConnections::kStalled);
//   a transfer that moves is never closed for room. When no room can be
//   made, new clients wait in the listen queue;
// - an answer that is cut (its peer took nothing for the write time-out, or
//   it was still being sent when the server stopped) ends with a reset
//   (TcpConnection::Abort), never with an orderly close;
// - Stop waits (bounded) for running handlers and closes every connection;
//   meanwhile a handler's write waits no more than a second for a peer that
//   takes nothing, and answers the loop is still sending are cut.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Tcp.h"

namespace plat {

// Raises the soft limit on open descriptors to the hard limit; returns the soft
// limit in force afterwards.
long RaiseDescriptorLimit();

// The connections waiting in the event loop, with their deadlines: bookkeeping
// only, on a clock the caller passes in, so deadlines and shedding can be tested
// without sockets or waiting.
class WaitingConnections {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Id = uint64_t;

    enum class Kind {
        New,   // accepted, no byte yet: the idle deadline
        Head,  // part of a request head has arrived: the head deadline
        Body,  // the head is whole, its body is still arriving: the body deadline
        Write,  // answered; the peer has not yet taken all of it: the write deadline
        Drain,  // answered and closing: what the peer still sends is read and dropped
        Idle,  // kept open after a response, no byte of the next request yet
    };

    WaitingConnections(std::chrono::milliseconds headTimeout, std::chrono::milliseconds idleTimeout,
                       std::chrono::milliseconds bodyTimeout = std::chrono::milliseconds(60000),
                       std::chrono::milliseconds writeTimeout = std::chrono::milliseconds(60000))
        : headTimeout_(headTimeout), idleTimeout_(idleTimeout), bodyTimeout_(bodyTimeout),
          writeTimeout_(writeTimeout) {}

    // A body may take longer the more of it has arrived: its deadline is the
    // body time-out from the end of its head plus the time its bytes received
    // so far take at kMinBodyRate. So a client that keeps up that average rate
    // is never cut off, however large its body, while one that stalls, or
    // trickles well below the rate, is cut within a bound.
    // 8 KiB/s (64 kbit/s) is below any link an upload is ordinarily made over
    // (a weak mobile or busy wireless uplink still does several times that),
    // and high enough that a client sending a byte now and then gains nothing.
    static constexpr int64_t kMinBodyRate = 8 * 1024;  // bytes per second
    static TimePoint BodyDeadline(TimePoint headEnd, std::chrono::milliseconds bodyTimeout, int64_t received);

    // A transfer (Body, Write) that has not moved for this long may be shed
    // for room, after every connection kept open with no request in progress
    // and every one without a whole head; one that moved more lately never is. Bodies move with
    // every arrival; answers are looked at every few seconds (lookAgain).
    static constexpr std::chrono::seconds kStalled{15};

    // What a connection waits for.
    struct Wait {
        Kind kind = Kind::New;
        // When it began to wait for this head (accepted, or its last response
        // went out); orders the shedding of all but transfers.
        TimePoint since{};
        // A head's deadline counts from its first byte, a body's from the end
        // of its head (see BodyDeadline), a write's from the last time the
        // peer took bytes, a drain's from its start; `since` when not given.
        std::optional<TimePoint> from;
        std::chrono::milliseconds drainFor{0};  // how long a drain lasts
        int64_t bodyReceived = 0;               // a body's bytes arrived so far
        // When a transfer last moved (bytes of its body came, or the peer took
        // some of its answer); `from` when not given.
        std::optional<TimePoint> moved;
        // A write comes out of TakeExpired then already, before its deadline,
        // so that the caller can look whether the peer took more.
        std::optional<TimePoint> lookAgain;
    };

    // Starts (or restarts) waiting.
    void Add(Id id, const Wait& wait);
    void Add(Id id, Kind kind, TimePoint since, std::optional<TimePoint> firstByte = std::nullopt,
             std::chrono::milliseconds drainFor = std::chrono::milliseconds(0), int64_t bodyReceived = 0) {
        Add(id, Wait{kind, since, firstByte, drainFor, bodyReceived, std::nullopt, std::nullopt});
    }
    // False when the connection was not waiting.
    bool Remove(Id id);
    bool Contains(Id id) const { return entries_.count(id) != 0; }
    size_t Size() const { return entries_.size(); }

    // The connections whose deadline (or time to look again) has passed by
    // `now`, soonest first; they are no longer waiting.
    std::vector<std::pair<Id, Kind>> TakeExpired(TimePoint now);
    // Up to `n` connections to close for room, as of `now`: first those kept
    // open after an answer with no request in progress, that waited longest;
    // then those without a whole head (silent new ones, partial heads) or
    // finishing a close, that waited longest; then transfers stalled for
    // kStalled, longest stalled first. They are no longer waiting.
    std::vector<Id> TakeForShedding(size_t n, TimePoint now);
    std::optional<TimePoint> NextDeadline() const;
    // Which TakeForShedding would take next, as (its rank: 0, 1 or 2 in the
    // order above; since, or for a transfer when it last moved), to compare
    // between tables; none when nothing may be shed.
    std::optional<std::pair<int, TimePoint>> NextToShed(TimePoint now) const;

private:
    struct Entry {
        Kind kind;
        TimePoint order;  // where it stands in its shedding rank
        TimePoint deadline;
    };
    using Key = std::pair<TimePoint, Id>;
    using Entries = std::unordered_map<Id, Entry>;
    void Erase(Entries::iterator it);
    void InsertKey(std::set<Key>& keys, Key key);
    void KeepKey(std::set<Key>::node_type node);
    std::set<Key>& RankOf(Kind kind);

    std::chrono::milliseconds headTimeout_, idleTimeout_, bodyTimeout_, writeTimeout_;
    Entries entries_;
    std::set<Key> quiet_;      // Idle, by since
    std::set<Key> begun_;      // New, Head and Drain, by since
    std::set<Key> transfers_;  // Body and Write, by when they last moved
    std::set<Key> deadlines_;  // all, by deadline
    // Nodes of connections that stopped waiting, reused by the next Add: a
    // keep-alive connection leaves and rejoins the tables with every request.
    std::vector<Entries::node_type> spareEntries_;
    std::vector<std::set<Key>::node_type> spareKeys_;
};

struct TcpEventSettings {
    int headTimeoutMs = 20000;   // from a head's first byte to its end
    int idleTimeoutMs = 15000;   // waiting for the first byte of a request
    int bodyTimeoutMs = 60000;   // from the end of a head to the end of its body, plus what arrived of it buys
    // Longest wait for a peer to take more of an answer; the loop finishes
    // answers that a peer does not take at once, without a worker.
    int writeTimeoutMs = 60000;
    // Most connections open at once; 0: as many as the descriptor limit allows,
    // less a reserve for files, pipes and children.
    int maxConnections = 0;
    // Bytes buffered without a complete head before the handler gets them anyway
    // (and finds the head too large).
    size_t maxHeadBytes = 81920;
    // Event loops, each with its own workers; 0: one per processor, at most 8.
    int loops = 0;
    int minWorkers = 1;      // workers kept per loop when idle
    // Handlers running at once, shared out among the loops; one more worker per
    // loop keeps watching its connections.
    int maxWorkers = 256;
    int workerIdleMs = 10000;  // a worker above minWorkers idle this long ends
    // Longest a worker that has just handled an event polls for the next one
    // before it sleeps (adapted to how soon events come); 0: it never polls.
    int spinUs = 50;
    int stopTimeoutMs = 10000;  // longest wait in Stop for running handlers
};

// What the bytes a connection has buffered so far make of its next request.
enum class TcpReadiness {
    Head,   // its head is not yet whole
    Body,   // its head is whole, the rest of its body is awaited
    Serve,  // it is whole (or wrong): a worker takes it up
};

struct TcpEventHandlers {
    // Whether the bytes buffered so far hold a whole request head.
    std::function<bool(std::string_view buffered)> headComplete;
    // Used instead of headComplete when set: runs in the event loop after
    // bytes arrived and may take bytes of a body out of the read buffer to
    // keep them itself; what it takes counts as body received (see
    // WaitingConnections::BodyDeadline). Must not block or raise.
    std::function<TcpReadiness(TcpConnection&)> collect;
    // Runs in a worker once a head is complete. True keeps the connection open
    // for a further request; false means it is done (the server then closes it).
    std::function<bool(TcpConnection&)> serve;
    // Right after accepting, in the accepting worker; must not block.
    std::function<void(TcpConnection&)> connected;
    // Once per connection, when it has been shut down and before its descriptor
    // is closed, in the thread that closes it.
    std::function<void(TcpConnection&)> closed;
    // Makes what is sent, without waiting, to connections whose head or body
    // did not arrive in time (once for all that time out together).
    std::function<std::string()> headTimeoutReply;
    // A connection begins (true) or ends (false) a transfer that goes on
    // without a handler: waiting in the loop for more of a request's body, or
    // for the peer to take more of an answer (kept output, the rest of a file).
    // Called in pairs, in the thread that holds the connection; serving it, any
    // other wait and its close end the transfer. Must not block.
    std::function<void(TcpConnection&, bool transferring)> transfer;
};

class TcpEventServer {
public:
    TcpEventServer() = default;
    ~TcpEventServer();
    TcpEventServer(const TcpEventServer&) = delete;
    TcpEventServer& operator=(const TcpEventServer&) = delete;

    // Opens every binding and starts the workers. When a binding cannot be
    // opened, those already opened are closed and ESocketError is raised.
    void Start(const std::vector<TcpBinding>& bindings, TcpEventHandlers handlers, TcpEventSettings settings);
    // Stops accepting, closes the waiting connections, waits (bounded) for running
    // handlers, then closes the rest. Safe to call when not started. Threads
    // that do not end in time are left running (LeftRunning names them).
    // `waiting`, when given, is told how many handlers run as the wait for
    // them begins (not called when none runs).
    void Stop(const std::function<void(int running)>& waiting = {});
    // What the last Stop left running ("2 workers", "the worker monitor");
    // empty when every thread ended.
    const std::vector<std::string>& LeftRunning() const { return leftRunning_; }
    // Changes the stop bound of a running server.
    void SetStopTimeout(int ms);
    bool Active() const { return !loops_.empty(); }
    std::vector<int> BoundPorts() const { return boundPorts_; }

    int ConnectionCount() const;  // open connections
    int WaitingCount() const;     // of them, waiting in the event loop
    int WorkerCount() const;      // worker threads alive
    int Capacity() const;         // connections allowed before shedding starts

    struct Core;
    struct Shared;

private:
    std::vector<std::shared_ptr<Core>> loops_;
    std::shared_ptr<Shared> shared_;
    std::thread monitor_;
    std::vector<int> boundPorts_;
    std::vector<std::string> leftRunning_;
};

}  // namespace plat
