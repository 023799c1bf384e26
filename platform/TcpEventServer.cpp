#include "platform/TcpEventServer.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace plat {

namespace {

// Descriptors the process has open now; 0 when that cannot be told.
long OpenDescriptorCount() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    long n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return std::max(0L, n - 1);  // not the one that reads the folder
}

}  // namespace

long RaiseDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1L << 30) return 1L << 30;
    return static_cast<long>(rl.rlim_cur);
}

// ---------------------------------------------------------------------------
// WaitingConnections

WaitingConnections::TimePoint WaitingConnections::BodyDeadline(TimePoint headEnd,
                                                               std::chrono::milliseconds bodyTimeout,
                                                               int64_t received) {
    // Bounded so that the product cannot overflow (1 TiB buys some four years).
    const int64_t bytes = std::clamp<int64_t>(received, 0, int64_t{1} << 40);
    return headEnd + bodyTimeout + std::chrono::milliseconds(bytes * 1000 / kMinBodyRate);
}

void WaitingConnections::Add(Id id, const Wait& w) {
    Remove(id);
    const TimePoint from = w.from.value_or(w.since);
    TimePoint deadline = w.since + idleTimeout_;
    switch (w.kind) {
    case Kind::Head: deadline = from + headTimeout_; break;
    case Kind::Body: deadline = BodyDeadline(from, bodyTimeout_, w.bodyReceived); break;
    case Kind::Write: deadline = from + writeTimeout_; break;
    case Kind::Drain: deadline = from + w.drainFor; break;
    case Kind::New:
    case Kind::Idle: break;
    }
    if (w.kind == Kind::Write && w.lookAgain && *w.lookAgain < deadline) deadline = *w.lookAgain;
    const bool transfer = w.kind == Kind::Body || w.kind == Kind::Write;
    Entry e{w.kind, transfer ? w.moved.value_or(from) : w.since, deadline};
    if (spareEntries_.empty()) {
        entries_.emplace(id, e);
    } else {
        Entries::node_type node = std::move(spareEntries_.back());
        spareEntries_.pop_back();
        node.key() = id;
        node.mapped() = e;
        entries_.insert(std::move(node));
    }
    InsertKey(RankOf(w.kind), {e.order, id});
    InsertKey(deadlines_, {e.deadline, id});
}

std::set<WaitingConnections::Key>& WaitingConnections::RankOf(Kind kind) {
    switch (kind) {
    case Kind::Idle: return quiet_;
    case Kind::New:
    case Kind::Head:
    case Kind::Drain: return begun_;
    case Kind::Body:
    case Kind::Write: break;
    }
    return transfers_;
}

namespace {
// Spare nodes kept per table, enough for a loop's connections coming and going.
constexpr size_t kSpareNodes = 256;
}  // namespace

void WaitingConnections::InsertKey(std::set<Key>& keys, Key key) {
    if (spareKeys_.empty()) {
        keys.insert(key);
        return;
    }
    std::set<Key>::node_type node = std::move(spareKeys_.back());
    spareKeys_.pop_back();
    node.value() = key;
    keys.insert(std::move(node));
}

void WaitingConnections::KeepKey(std::set<Key>::node_type node) {
    if (node && spareKeys_.size() < 2 * kSpareNodes) spareKeys_.push_back(std::move(node));
}

void WaitingConnections::Erase(Entries::iterator it) {
    const Id id = it->first;
    const Entry& e = it->second;
    KeepKey(RankOf(e.kind).extract({e.order, id}));
    KeepKey(deadlines_.extract({e.deadline, id}));
    Entries::node_type node = entries_.extract(it);
    if (spareEntries_.size() < kSpareNodes) spareEntries_.push_back(std::move(node));
}

bool WaitingConnections::Remove(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    Erase(it);
    return true;
}

std::vector<std::pair<WaitingConnections::Id, WaitingConnections::Kind>> WaitingConnections::TakeExpired(
    TimePoint now) {
    std::vector<std::pair<Id, Kind>> out;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        auto it = entries_.find(deadlines_.begin()->second);
        out.emplace_back(it->first, it->second.kind);
        Erase(it);
    }
    return out;
}

std::vector<WaitingConnections::Id> WaitingConnections::TakeForShedding(size_t n, TimePoint now) {
    std::vector<Id> out;
    while (out.size() < n) {
        if (!NextToShed(now)) break;
        std::set<Key>& rank = !quiet_.empty() ? quiet_ : !begun_.empty() ? begun_ : transfers_;
        const Id id = rank.begin()->second;
        out.push_back(id);
        Erase(entries_.find(id));
    }
    return out;
}

std::optional<std::pair<int, WaitingConnections::TimePoint>> WaitingConnections::NextToShed(TimePoint now) const {
    if (!quiet_.empty()) return std::make_pair(0, quiet_.begin()->first);
    if (!begun_.empty()) return std::make_pair(1, begun_.begin()->first);
    // A transfer that moved within kStalled is never taken.
    if (!transfers_.empty() && transfers_.begin()->first + kStalled <= now)
        return std::make_pair(2, transfers_.begin()->first);
    return std::nullopt;
}

std::optional<WaitingConnections::TimePoint> WaitingConnections::NextDeadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

// ---------------------------------------------------------------------------
// TcpEventServer

namespace {

using Clock = std::chrono::steady_clock;

// epoll tags below this are not connections.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kFirstListenerTag = 1;
constexpr uint64_t kFirstConnectionId = 1u << 16;
// Longest sleep of a waiting worker, so deadlines are checked at least this often.
constexpr int kTickMs = 250;
// Longest wait in Stop for the worker monitor to end.
constexpr int kMonitorEndWaitMs = 2000;
// Connections taken from the listen queue per wake-up of one worker.
constexpr int kAcceptBatch = 64;
// Most bytes dropped while draining a closing connection.
constexpr size_t kDrainLimit = 1024 * 1024;
// Reads for one connection in a row before others get their turn.
constexpr int kReadsPerTurn = 16;

struct Conn {
    explicit Conn(int fd, uint64_t id_) : tcp(fd), id(id_) {}
    TcpConnection tcp;
    uint64_t id;
    WaitingConnections::Kind kind = WaitingConnections::Kind::New;
    Clock::time_point since;      // waiting for this head since
    Clock::time_point firstByte;  // of this head; for a body, the end of its head
    int64_t bodyBytes = 0;        // of this request's body, taken by the collect handler
    // Set by the thread that holds the connection while it re-arms it without the
    // lock; an event for it in that moment is left to that thread (eventCame).
    std::atomic<bool> arming{false};
    bool eventCame = false;  // under the lock
    size_t dropped = 0;      // bytes read and dropped while draining
    bool transferring = false;  // reported to the transfer handler as in progress
    Clock::time_point moved;    // a transfer last moved: bytes of its body came, or the peer took some answer
    int64_t taken = 0;          // of its answer, what the peer had taken when last looked at
    int descriptors = 1;        // counted against the limit: its socket and the files it holds
};

// What became of a connection after its new bytes were read.
enum class Route { Serve, Waiting, Closed };

}  // namespace

// What the event loops of one server share: the listeners and the count of
// open connections against the limit.
struct TcpEventServer::Shared {
    std::vector<int> listenFds;
    size_t capacity = 0;     // connections
    size_t fdCapacity = 0;   // descriptors that connections may hold
    std::atomic<size_t> open{0};         // connections
    std::atomic<size_t> descriptors{0};  // held by them
    // Whether `more` further connections of one descriptor each fit.
    bool RoomFor(size_t more) const {
        return open.load() + more <= capacity && descriptors.load() + more <= fdCapacity;
    }
    std::atomic<size_t> nextLoop{0};
    std::vector<TcpEventServer::Core*> loops;

    // A loop whose last watching worker took up a request asks for another;
    // the monitor gives it one when, a moment later, none has come back, so a
    // handler that blocks costs a thread while quick ones do not.
    std::mutex mm;
    std::condition_variable mcv;
    bool wake = false;
    bool monitorStop = false;
    bool monitorEnded = false;
    std::condition_variable monitorEndedCv;
    void WakeMonitor() {
        {
            std::lock_guard<std::mutex> lk(mm);
            wake = true;
        }
        mcv.notify_one();
    }
    void Monitor();

    ~Shared() {
        for (int fd : listenFds) ::close(fd);
    }
};

// One event loop: its own epoll set, lock, waiting connections and workers, so
// that loops on several processors do not contend. Every loop listens on every
// binding (the kernel wakes one loop per new connection); new connections are
// dealt out to the loops in turn and stay with theirs.
struct TcpEventServer::Core : std::enable_shared_from_this<TcpEventServer::Core> {
    TcpEventHandlers h;
    TcpEventSettings s;
    std::shared_ptr<Shared> shared;
    int ep = -1;
    int wakeFd = -1;

    std::mutex m;
    std::condition_variable changed;  // a handler or a worker ended
    bool stopping = false;
    std::atomic<bool> stoppingFlag{false};
    uint64_t nextId = kFirstConnectionId;
    std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;  // open, not being closed
    WaitingConnections waiting;
    std::deque<Conn*> ready;  // whole heads waiting for a free worker
    // Counted without the lock, which every request would otherwise take twice more.
    std::atomic<int> polling{0};  // workers waiting on the epoll set (or about to)
    std::atomic<int> serving{0};  // workers running a handler
    int threads = 0;              // under the lock
    // Workers back from a handler while another already watches the set wait
    // here instead, so that one worker per loop takes every event: events for
    // a set watched by several sleeping workers would wake one per request.
    std::condition_variable spareCv;
    int spares = 0;      // under the lock: workers parked
    int spareCalls = 0;  // under the lock: parked workers asked to watch again
    std::atomic<bool> starved{false};  // asked the monitor for a worker
    std::atomic<uint64_t> progress{0};  // handler calls finished
    bool listenersArmed = true;
    std::atomic<int64_t> nextSweep{0};

    Core(const TcpEventSettings& settings, std::shared_ptr<Shared> sh)
        : s(settings),
          shared(std::move(sh)),
          waiting(std::chrono::milliseconds(settings.headTimeoutMs), std::chrono::milliseconds(settings.idleTimeoutMs),
                  std::chrono::milliseconds(settings.bodyTimeoutMs), std::chrono::milliseconds(settings.writeTimeoutMs)) {}
    ~Core() {
        if (wakeFd >= 0) ::close(wakeFd);
        if (ep >= 0) ::close(ep);
    }

    void Arm(Conn& c) {
        epoll_event ev{};
        ev.events = (c.kind == WaitingConnections::Kind::Write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
        ev.data.u64 = c.id;
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, c.tcp.Handle(), &ev) != 0)
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c.tcp.Handle(), &ev);
    }
    // Listening is switched off while the limit is reached (and on again).
    void ArmListeners() {
        for (size_t i = 0; i < shared->listenFds.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLEXCLUSIVE;
            ev.data.u64 = kFirstListenerTag + i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, shared->listenFds[i], &ev);
        }
    }
    void DisarmListeners() {
        for (int fd : shared->listenFds) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    }

    // Tells the transfer handler when a connection begins or ends a transfer
    // (see TcpEventHandlers::transfer); by the thread that holds it.
    void NoteTransfer(Conn& c, bool on) {
        if (c.transferring == on) return;
        c.transferring = on;
        if (!h.transfer) return;
        try {
            h.transfer(c.tcp, on);
        } catch (...) {
        }
    }

    // Closes a connection already taken out of `conns`; outside the lock.
    // Whatever it still had to send or drain is dropped.
    void Close(std::unique_ptr<Conn> c, std::string_view reply = {}) {
        NoteTransfer(*c, false);
        // An answer not yet all handed to the socket is cut: its peer must see
        // a reset, not an end it could take for the end of the answer.
        if (c->tcp.OutputPending()) c->tcp.Abort();
        if (!reply.empty()) c->tcp.TrySend(reply);
        c->tcp.Disconnect(0);
        if (h.closed) {
            try {
                h.closed(c->tcp);
            } catch (...) {
            }
        }
        c->tcp.Close();
        c.reset();
        bool rearm = false;
        {
            std::lock_guard<std::mutex> lk(m);
            if (!listenersArmed && !stopping && shared->RoomFor(1)) rearm = listenersArmed = true;
        }
        if (rearm) ArmListeners();
        changed.notify_all();
    }
    std::unique_ptr<Conn> Detach(uint64_t id) {  // under the lock
        auto it = conns.find(id);
        if (it == conns.end()) return nullptr;
        std::unique_ptr<Conn> c = std::move(it->second);
        conns.erase(it);
        waiting.Remove(id);
        --shared->open;
        shared->descriptors -= static_cast<size_t>(c->descriptors);
        return c;
    }
    void CloseAll(std::vector<std::unique_ptr<Conn>>& victims, std::string_view reply = {}) {
        for (auto& v : victims) Close(std::move(v), reply);
        victims.clear();
    }

    // The thread holding a connection puts it back to wait for (the rest of) its
    // next request, of which `readiness` tells what it lacks. It is armed before
    // it is listed as waiting, so nobody can close it meanwhile; false when its
    // next bytes came in that moment and the thread still holds it. When it
    // went back and `next` is given, a head queued for a free worker is handed
    // out under the same lock.
    bool Rewait(Conn& c, TcpReadiness readiness, Conn** next) {
        using Kind = WaitingConnections::Kind;
        Clock::time_point now = Clock::now();
        if (readiness == TcpReadiness::Body) {
            if (c.kind != Kind::Body) {
                c.kind = Kind::Body;
                c.firstByte = now;
                c.moved = now;
            }
        } else if (c.tcp.BufferedInput() > 0 && c.kind != Kind::Head) {
            c.kind = Kind::Head;
            c.firstByte = now;
        }
        return Park(c, next);
    }
    // Arms the connection for what its kind waits for and lists it as waiting
    // (see Rewait).
    bool Park(Conn& c, Conn** next) {
        // Every wait of a connection passes here: one for more of a body, or
        // for the peer to take more of an answer (whatever the kept output
        // is), is a transfer in progress; any other ends one.
        NoteTransfer(c, c.kind == WaitingConnections::Kind::Body || c.kind == WaitingConnections::Kind::Write);
        c.tcp.ReleaseBuffers();
        Recount(c);
        c.arming.store(true);
        Arm(c);
        std::lock_guard<std::mutex> lk(m);
        c.arming.store(false);
        if (c.eventCame) {
            c.eventCame = false;
            return false;
        }
        waiting.Add(c.id, WaitFor(c, Clock::now()));
        if (next && !ready.empty() && !stopping) {
            *next = ready.front();
            ready.pop_front();
        }
        return true;
    }
    // What a connection that goes back to waiting waits for.
    WaitingConnections::Wait WaitFor(const Conn& c, Clock::time_point now) const {
        WaitingConnections::Wait w;
        w.kind = c.kind;
        w.since = c.since;
        w.from = c.firstByte;
        w.drainFor = std::chrono::milliseconds(std::max(0, c.tcp.DrainMs()));
        w.bodyReceived = c.bodyBytes;
        w.moved = c.moved;
        if (c.kind == WaitingConnections::Kind::Write) w.lookAgain = now + WriteLook();
        return w;
    }
    // How often a connection whose answer waits for its peer is looked at:
    // whether the peer took more (which no event may tell, see WritingGoesOn).
    std::chrono::milliseconds WriteLook() const {
        return std::clamp(std::chrono::milliseconds(s.writeTimeoutMs / 8), std::chrono::milliseconds(100),
                          std::chrono::milliseconds(2000));
    }
    // Looks whether the peer took more of the answer, and whether the
    // connection may go on waiting: only a peer that took nothing for the
    // write time-out is given up on. The socket counts as writable again only
    // once much of its buffer is free, which a slow reader of a large buffer
    // may take minutes to free, so its progress is looked at, not waited for.
    bool WritingGoesOn(Conn& c, Clock::time_point now) {
        if (const int64_t t = c.tcp.BytesTaken(); t > c.taken) {
            c.taken = t;
            c.moved = now;
        }
        c.firstByte = c.moved;
        return now < c.moved + std::chrono::milliseconds(s.writeTimeoutMs);
    }
    // Brings the descriptors counted for a connection up to date; by the
    // thread that holds it.
    void Recount(Conn& c) {
        const int n = c.tcp.Descriptors();
        if (n == c.descriptors) return;
        shared->descriptors += static_cast<size_t>(n);
        shared->descriptors -= static_cast<size_t>(c.descriptors);
        c.descriptors = n;
    }
    // A head queued for a free worker, or none; then the calling worker stops
    // serving, under the same lock, so that no head is queued unseen meanwhile.
    Conn* NextReadyOrLeave() {
        std::lock_guard<std::mutex> lk(m);
        if (ready.empty() || stopping) {
            --serving;
            return nullptr;
        }
        Conn* c = ready.front();
        ready.pop_front();
        return c;
    }

    void Sweep() {
        int64_t now = Clock::now().time_since_epoch().count();
        int64_t due = nextSweep.load(std::memory_order_relaxed);
        if (now < due) return;
        if (!nextSweep.compare_exchange_strong(due, now + std::chrono::nanoseconds(std::chrono::milliseconds(kTickMs)).count()))
            return;
        std::vector<std::unique_ptr<Conn>> quiet, timedOut;
        bool rearm = false;
        {
            std::lock_guard<std::mutex> lk(m);
            const Clock::time_point now = Clock::now();
            for (auto [id, kind] : waiting.TakeExpired(now)) {
                // An answer waiting for its peer is looked at now and then:
                // as long as the peer takes some, it waits on (still armed).
                if (kind == WaitingConnections::Kind::Write) {
                    auto it = conns.find(id);
                    if (it != conns.end() && WritingGoesOn(*it->second, now)) {
                        waiting.Add(id, WaitFor(*it->second, now));
                        continue;
                    }
                }
                auto c = Detach(id);
                if (!c) continue;
                bool started = kind == WaitingConnections::Kind::Head || kind == WaitingConnections::Kind::Body;
                (started ? timedOut : quiet).push_back(std::move(c));
            }
            // Listening paused for want of room: accepting tries again, as
            // waiting connections may be shed by now.
            if (!listenersArmed && !stopping) rearm = listenersArmed = true;
        }
        CloseAll(quiet);
        const std::string reply = timedOut.empty() || !h.headTimeoutReply ? std::string() : h.headTimeoutReply();
        CloseAll(timedOut, reply);
        if (rearm) ArmListeners();
    }

    // Closes up to n waiting connections of any loop to make room: those without
    // a complete head that waited longest, then the longest idle. Returns how many.
    size_t Shed(size_t n);
    void Accept(int lfd);
    // What the buffered bytes make of the connection's next request.
    TcpReadiness Judge(Conn& c);
    // A connection whose handler has returned: finishes its answer and, when
    // it closes, the drain, waiting in the loop whenever the peer is slow;
    // then it waits for its next request as ReadAndRoute does.
    Route Finish(Conn& c, bool keep, Conn** next);
    // Goes on with a connection waiting to write or drain.
    Route Continue(Conn& c);
    // Closes a connection this thread holds.
    void CloseHeld(Conn& c) {
        std::unique_ptr<Conn> gone;
        {
            std::lock_guard<std::mutex> lk(m);
            gone = Detach(c.id);
        }
        if (gone) Close(std::move(gone));
    }
    // Reads what has arrived for a connection this thread holds, then sends it
    // on: to be served, back to waiting, or closed. `served`: it comes from a
    // handler that kept it, and its next request starts now; `next` as in Rewait.
    Route ReadAndRoute(Conn& c, bool served, Conn** next);
    // False when the calling worker is to end.
    bool OnReadable(uint64_t id);
    bool Serve(Conn* c);
    // Back from handlers: watches the set again when no other worker does,
    // else parks until the monitor calls it. False when the worker is to end.
    bool Rejoin();
    // Under the lock: calls a parked worker, or counts a new one and returns
    // true, and the caller then starts it with StartWorker once the lock is
    // released. No thread is created under a loop's lock: creating one can wait
    // on the C library's own locks, which a faulted extension may have left held.
    bool ClaimWorker();
    void StartWorker();
    void WorkerMain();
};

bool TcpEventServer::Core::ClaimWorker() {
    ++polling;
    if (spares > spareCalls) {
        ++spareCalls;
        spareCv.notify_one();
        return false;
    }
    ++threads;
    return true;
}

void TcpEventServer::Core::StartWorker() {
    try {
        // The thread keeps the core alive; it may outlive a bounded Stop.
        std::thread([self = shared_from_this()] { self->WorkerMain(); }).detach();
    } catch (...) {
        std::lock_guard<std::mutex> lk(m);
        --threads;
        --polling;
    }
}

bool TcpEventServer::Core::Rejoin() {
    int none = 0;
    if (polling.compare_exchange_strong(none, 1)) return true;
    std::unique_lock<std::mutex> lk(m);
    ++spares;
    for (;;) {
        bool called = spareCv.wait_for(lk, std::chrono::milliseconds(s.workerIdleMs),
                                       [&] { return stopping || spareCalls > 0; });
        if (!stopping && spareCalls > 0) {
            // ClaimWorker counted it as watching already.
            --spareCalls;
            --spares;
            return true;
        }
        if (stopping || (!called && threads > std::max(1, s.minWorkers))) {
            --spares;
            --threads;
            changed.notify_all();
            return false;
        }
    }
}

size_t TcpEventServer::Core::Shed(size_t n) {
    size_t shed = 0;
    const Clock::time_point now = Clock::now();
    for (; shed < n; ++shed) {
        Core* best = nullptr;
        std::pair<int, Clock::time_point> bestKey;
        for (Core* loop : shared->loops) {
            std::lock_guard<std::mutex> lk(loop->m);
            auto key = loop->waiting.NextToShed(now);
            if (key && (!best || *key < bestKey)) {
                best = loop;
                bestKey = *key;
            }
        }
        if (!best) break;
        std::unique_ptr<Conn> victim;
        {
            std::lock_guard<std::mutex> lk(best->m);
            for (uint64_t id : best->waiting.TakeForShedding(1, now)) victim = best->Detach(id);
        }
        if (victim) best->Close(std::move(victim));
    }
    return shed;
}

void TcpEventServer::Core::Accept(int lfd) {
    // Listening pauses while no room can be made; the sweep tries again every tick.
    auto pause = [this] {
        std::lock_guard<std::mutex> lk(m);
        if (listenersArmed) {
            listenersArmed = false;
            DisarmListeners();
        }
    };
    for (int i = 0; i < kAcceptBatch; ++i) {
        // At the limit a waiting connection makes room for each new one (see
        // WaitingConnections::TakeForShedding); when none may go, new clients
        // wait in the listen queue until room is made.
        if (!shared->RoomFor(1)) {
            // Room is made only for a client that is there.
            pollfd waiting{lfd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) return;
            while (!shared->RoomFor(1))
                if (Shed(1) == 0) return pause();
        }
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors below the limit (files, pipes, children): make room.
                if (Shed(8) > 0) continue;
                return pause();
            }
            return;  // EAGAIN, or the listener is shut down
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_unique<Conn>(fd, 0);
        conn->tcp.SetDeferredWrites(true);
        if (h.connected) {
            try {
                h.connected(conn->tcp);
            } catch (...) {
            }
        }
        // New connections are dealt out to the loops in turn.
        Core& to = *shared->loops[shared->nextLoop.fetch_add(1) % shared->loops.size()];
        std::unique_ptr<Conn> refused;
        {
            std::lock_guard<std::mutex> lk(to.m);
            if (to.stopping) {
                refused = std::move(conn);
            } else {
                Conn* c = conn.get();
                c->id = to.nextId++;
                c->kind = WaitingConnections::Kind::New;
                c->since = Clock::now();
                to.waiting.Add(c->id, c->kind, c->since);
                to.conns.emplace(c->id, std::move(conn));
                ++shared->open;
                ++shared->descriptors;
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
                ev.data.u64 = c->id;
                ::epoll_ctl(to.ep, EPOLL_CTL_ADD, fd, &ev);
            }
        }
        if (refused) Close(std::move(refused));
    }
}

TcpReadiness TcpEventServer::Core::Judge(Conn& c) {
    TcpReadiness r = TcpReadiness::Head;
    if (h.collect) {
        const size_t before = c.tcp.BufferedInput();
        try {
            r = h.collect(c.tcp);
        } catch (...) {
            r = TcpReadiness::Serve;
        }
        // What the handler took out of the read buffer is body that arrived.
        if (const size_t after = c.tcp.BufferedInput(); after < before) {
            c.bodyBytes += static_cast<int64_t>(before - after);
            c.moved = Clock::now();
        }
    } else {
        std::string_view buffered = c.tcp.Buffered();
        if (!buffered.empty() && h.headComplete(buffered)) r = TcpReadiness::Serve;
    }
    // A head that fills the buffer goes to the handler, which finds it too large.
    if (r == TcpReadiness::Head && c.tcp.BufferedInput() >= s.maxHeadBytes) r = TcpReadiness::Serve;
    return r;
}

Route TcpEventServer::Core::ReadAndRoute(Conn& c, bool served, Conn** next) {
    if (served) {
        c.since = Clock::now();
        c.kind = WaitingConnections::Kind::Idle;
        c.bodyBytes = 0;
        // Nothing of the next request yet (the usual case): straight back to waiting.
        if (c.tcp.BufferedInput() == 0 && Rewait(c, TcpReadiness::Head, next)) return Route::Waiting;
    }
    for (int reads = 0;; ++reads) {
        int64_t n = c.tcp.ReadAvailable(s.maxHeadBytes);
        TcpReadiness r = Judge(c);
        if (r == TcpReadiness::Serve) return Route::Serve;
        if (n == 0 || stoppingFlag.load()) {
            CloseHeld(c);
            return Route::Closed;
        }
        if (n > 0 && reads < kReadsPerTurn) continue;
        if (Rewait(c, r, next)) return Route::Waiting;
    }
}

Route TcpEventServer::Core::Finish(Conn& c, bool keep, Conn** next) {
    // A connection whose answer was cut goes, whatever its handler said.
    if (c.tcp.Aborted()) keep = false;
    // A handler that ends a connection without closing it asks for the usual drain.
    if (!keep && c.tcp.DrainMs() < 0) c.tcp.Disconnect(2000);
    if (keep && !c.tcp.OutputPending()) return ReadAndRoute(c, true, next);
    c.since = Clock::now();
    c.firstByte = c.since;
    c.moved = c.since;
    c.taken = c.tcp.BytesTaken();
    c.kind = WaitingConnections::Kind::Write;
    return Continue(c);
}

Route TcpEventServer::Core::Continue(Conn& c) {
    using Kind = WaitingConnections::Kind;
    for (;;) {
        if (stoppingFlag.load()) {
            CloseHeld(c);
            return Route::Closed;
        }
        if (c.kind == Kind::Write) {
            switch (c.tcp.ContinueOutput()) {
            case TcpConnection::Output::Failed:
                CloseHeld(c);
                return Route::Closed;
            case TcpConnection::Output::Blocked:
                // The write deadline counts from the last byte the peer took.
                if (!WritingGoesOn(c, Clock::now())) {
                    CloseHeld(c);
                    return Route::Closed;
                }
                if (Park(c, nullptr)) return Route::Waiting;
                continue;
            case TcpConnection::Output::Done:
                break;
            }
            if (c.tcp.DrainMs() < 0) return ReadAndRoute(c, true, nullptr);
            if (c.tcp.DrainMs() == 0) {
                CloseHeld(c);
                return Route::Closed;
            }
            c.tcp.EndOutput();
            c.kind = Kind::Drain;
            c.firstByte = Clock::now();
        }
        // Draining: until the peer closes, the deadline passes or enough was dropped.
        int64_t n = c.tcp.DropAvailable();
        if (n > 0) c.dropped += static_cast<size_t>(n);
        if (n == 0 || c.dropped > kDrainLimit) {
            CloseHeld(c);
            return Route::Closed;
        }
        if (n < 0 && Park(c, nullptr)) return Route::Waiting;
    }
}

bool TcpEventServer::Core::OnReadable(uint64_t id) {
    Conn* c;
    {
        std::lock_guard<std::mutex> lk(m);
        auto it = conns.find(id);
        if (it == conns.end()) return true;
        c = it->second.get();
        if (!waiting.Remove(id)) {
            if (c->arming.load()) c->eventCame = true;
            return true;
        }
    }
    // Only this thread holds the connection now: it is neither waiting nor served.
    const bool finishing = c->kind == WaitingConnections::Kind::Write || c->kind == WaitingConnections::Kind::Drain;
    if ((finishing ? Continue(*c) : ReadAndRoute(*c, false, nullptr)) == Route::Serve) return Serve(c);
    return true;
}

bool TcpEventServer::Core::Serve(Conn* c) {
    if (polling.fetch_sub(1) == 1) {
        // This was the last worker watching the set. At the cap it goes on
        // watching and the head waits for a worker to come free; otherwise the
        // monitor adds a worker should this one stay away. The cap is judged
        // under the lock under which finishing workers look for queued heads,
        // so a head queued here is always seen by one of them.
        {
            std::lock_guard<std::mutex> lk(m);
            if (serving.load() >= s.maxWorkers && !stopping) {
                ready.push_back(c);
                ++polling;
                return true;
            }
            ++serving;
        }
        if (!starved.exchange(true)) shared->WakeMonitor();
    } else {
        ++serving;
    }
    while (c) {
        bool keep = false;
        NoteTransfer(*c, false);  // a body that was arriving is whole now
        try {
            keep = h.serve(c->tcp);
        } catch (...) {
        }
        progress.fetch_add(1, std::memory_order_relaxed);
        Conn* next = nullptr;
        if (stoppingFlag.load()) {
            CloseHeld(*c);
        } else if (Finish(*c, keep, &next) == Route::Serve) {
            continue;  // its next request is here already
        }
        c = next ? next : NextReadyOrLeave();
    }
    if (stoppingFlag.load()) {
        changed.notify_all();
        ++polling;
        return true;
    }
    return Rejoin();
}

void TcpEventServer::Shared::Monitor() {
    std::vector<uint64_t> seen(loops.size());
    std::unique_lock<std::mutex> lk(mm);
    for (;;) {
        mcv.wait(lk, [&] { return monitorStop || wake; });
        wake = false;
        if (monitorStop) return;
        for (size_t i = 0; i < loops.size(); ++i) seen[i] = loops[i]->progress.load();
        // A loop busy with a stream of quick requests makes progress meanwhile;
        // one whose handler blocks does not, and gets another worker.
        if (mcv.wait_for(lk, std::chrono::milliseconds(2), [&] { return monitorStop; })) return;
        lk.unlock();
        bool again = false;
        for (size_t i = 0; i < loops.size(); ++i) {
            Core* loop = loops[i];
            // Cleared before watchers are counted: a watcher that takes up a
            // request after the count sets it again and wakes the monitor.
            if (!loop->starved.exchange(false)) continue;
            if (loop->polling.load() > 0) continue;
            if (loop->progress.load() != seen[i]) {
                loop->starved.store(true);
                again = true;  // still all busy, but moving: look again
                continue;
            }
            bool start = false;
            {
                std::lock_guard<std::mutex> ll(loop->m);
                if (!loop->stopping && loop->polling.load() == 0) start = loop->ClaimWorker();
            }
            if (start) loop->StartWorker();
        }
        lk.lock();
        if (again) wake = true;
    }
}

void TcpEventServer::Core::WorkerMain() {
    pthread_setname_np(pthread_self(), "http-worker");
    auto lastWork = Clock::now();
    epoll_event ev{};
    // A worker that has just handled an event polls a few microseconds for the
    // next one before it sleeps: going to sleep and being woken costs more
    // than that, and while requests stream in the next one mostly comes within
    // it. How long adapts, as an idle processor's polling does: it grows while
    // the next event comes soon, if not soon enough for the polling, and
    // shrinks while events come later than that, so a worker whose events
    // come seldom soon stops polling.
    const auto maxSpin = std::chrono::microseconds(std::max(0, s.spinUs));
    auto spin = maxSpin / 2;
    bool justHandled = false;
    for (;;) {
        int n = 0;
        const auto began = Clock::now();
        if (justHandled && spin.count() > 0) {
            const auto until = began + spin;
            do n = ::epoll_wait(ep, &ev, 1, 0);
            while (n == 0 && Clock::now() < until && !stoppingFlag.load(std::memory_order_relaxed));
        }
        if (n == 0) {
            n = ::epoll_wait(ep, &ev, 1, kTickMs);
            if (justHandled) {
                if (n > 0 && Clock::now() - began < 2 * maxSpin)
                    spin = std::min<std::chrono::microseconds>(maxSpin, std::max(spin * 2, maxSpin / 8));
                else
                    spin /= 2;
            }
        }
        justHandled = n > 0;
        if (stoppingFlag.load(std::memory_order_relaxed)) break;
        Sweep();
        if (n <= 0) {
            if (Clock::now() - lastWork > std::chrono::milliseconds(s.workerIdleMs)) {
                std::lock_guard<std::mutex> lk(m);
                int p = polling.load();
                if (p > std::max(1, s.minWorkers) && polling.compare_exchange_strong(p, p - 1)) {
                    --threads;
                    changed.notify_all();
                    return;
                }
            }
            continue;
        }
        lastWork = Clock::now();
        uint64_t tag = ev.data.u64;
        if (tag == kWakeTag) continue;
        if (tag < kFirstConnectionId) {
            size_t i = tag - kFirstListenerTag;
            if (i < shared->listenFds.size()) Accept(shared->listenFds[i]);
            continue;
        }
        if (!OnReadable(tag)) return;
    }
    std::lock_guard<std::mutex> lk(m);
    --polling;
    --threads;
    changed.notify_all();
}

// ---------------------------------------------------------------------------

TcpEventServer::~TcpEventServer() { Stop(); }

void TcpEventServer::Start(const std::vector<TcpBinding>& bindings, TcpEventHandlers handlers,
                           TcpEventSettings settings) {
    if (!loops_.empty()) return;
    TcpConnection probe(-1);  // makes sure SIGPIPE is ignored
    long fdLimit = RaiseDescriptorLimit();
    auto shared = std::make_shared<Shared>();

    std::vector<int> ports;
    for (const auto& b : bindings) {
        int port = 0;
        shared->listenFds.push_back(OpenTcpListener(b, port));  // closed with `shared` on failure
        ports.push_back(port);
    }
    for (int fd : shared->listenFds) {
        int on = 1;
        ::ioctl(fd, FIONBIO, &on);
    }

    int count = settings.loops;
    if (count <= 0) count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    // The worker cap is shared out among the loops.
    TcpEventSettings each = settings;
    each.maxWorkers = std::max(1, (std::max(1, settings.maxWorkers) + count - 1) / count);
    each.minWorkers = std::max(1, settings.minWorkers);
    std::vector<std::shared_ptr<Core>> loops;
    for (int i = 0; i < count; ++i) {
        auto core = std::make_shared<Core>(each, shared);
        core->h = handlers;
        core->ep = ::epoll_create1(EPOLL_CLOEXEC);
        core->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (core->ep < 0 || core->wakeFd < 0) throw ESocketError(errno, SysErrorMessage(errno));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        ::epoll_ctl(core->ep, EPOLL_CTL_ADD, core->wakeFd, &ev);
        core->ArmListeners();
        shared->loops.push_back(core.get());
        loops.push_back(std::move(core));
    }
    // Connections may hold what the limit leaves beside the descriptors the
    // process holds already (its own files, listeners and event loops among
    // them), less a reserve for the files, pipes and children of requests.
    long reserve = OpenDescriptorCount() + std::max(32L, fdLimit / 8);
    long allowed = std::max(16L, fdLimit - reserve);
    shared->fdCapacity = static_cast<size_t>(allowed);
    if (settings.maxConnections > 0) allowed = std::min<long>(allowed, settings.maxConnections);
    shared->capacity = static_cast<size_t>(allowed);
    for (auto& core : loops) {
        int start = 0;
        {
            std::lock_guard<std::mutex> lk(core->m);
            for (int i = 0; i < core->s.minWorkers; ++i) start += core->ClaimWorker() ? 1 : 0;
        }
        for (int i = 0; i < start; ++i) core->StartWorker();
    }
    // The monitor holds what it uses: a stop that cannot wait for it leaves it
    // to end by itself.
    monitor_ = std::thread([sh = shared, cores = loops] {
        pthread_setname_np(pthread_self(), "http-monitor");
        sh->Monitor();
        {
            std::lock_guard<std::mutex> lk(sh->mm);
            sh->monitorEnded = true;
        }
        sh->monitorEndedCv.notify_all();
    });
    loops_ = std::move(loops);
    shared_ = std::move(shared);
    boundPorts_ = std::move(ports);
}

void TcpEventServer::Stop(const std::function<void(int running)>& waiting) {
    if (loops_.empty()) return;
    std::vector<std::shared_ptr<Core>> loops = std::move(loops_);
    loops_.clear();
    std::shared_ptr<Shared> shared = std::move(shared_);
    // The monitor ends at once unless it is starting a worker, and starting a
    // thread can wait for good on the C library's own locks (a faulted
    // extension may have left them held): the wait for it is bounded.
    bool monitorEnded = false;
    {
        std::unique_lock<std::mutex> lk(shared->mm);
        shared->monitorStop = true;
        shared->mcv.notify_all();
        monitorEnded = shared->monitorEndedCv.wait_for(lk, std::chrono::milliseconds(kMonitorEndWaitMs),
                                                        [&] { return shared->monitorEnded; });
    }
    leftRunning_.clear();
    if (monitor_.joinable()) {
        if (monitorEnded) {
            monitor_.join();
        } else {
            monitor_.detach();
            leftRunning_.push_back("the worker monitor");
        }
    }
    for (int fd : shared->listenFds) ::shutdown(fd, SHUT_RDWR);
    int stopTimeoutMs = loops.front()->s.stopTimeoutMs;
    for (auto& core : loops) {
        Core& c = *core;
        std::vector<std::unique_ptr<Conn>> waitingConns;
        {
            std::lock_guard<std::mutex> lk(c.m);
            c.stopping = true;
            c.stoppingFlag = true;
            c.spareCv.notify_all();
            // Heads that no worker has taken up yet are not running: they close too.
            c.ready.clear();
            std::vector<uint64_t> ids;
            for (auto& [id, conn] : c.conns) {
                if (c.waiting.Contains(id)) ids.push_back(id);
                // A running handler's writes no longer wait for a peer that takes nothing.
                else conn->tcp.HurryWrites();
            }
            for (uint64_t id : ids) waitingConns.push_back(c.Detach(id));
        }
        uint64_t one = 1;
        if (::write(c.wakeFd, &one, sizeof one) < 0) {
        }
        c.CloseAll(waitingConns);
    }
    // Running handlers finish within the bound; then their answers are cut
    // (reset) so that blocked reads and writes end, and stragglers get a moment more.
    int running = 0;
    for (auto& core : loops) running += core->serving.load();
    if (running > 0 && waiting) {
        try {
            waiting(running);
        } catch (...) {
        }
    }
    auto limit = Clock::now() + std::chrono::milliseconds(std::max(0, stopTimeoutMs));
    for (auto& core : loops) {
        std::unique_lock<std::mutex> lk(core->m);
        core->changed.wait_until(lk, limit, [&] { return core->threads == 0; });
    }
    for (auto& core : loops) {
        std::lock_guard<std::mutex> lk(core->m);
        for (auto& [id, conn] : core->conns) conn->tcp.Abort();
    }
    auto grace = Clock::now() + std::chrono::seconds(2);
    bool allEnded = true;
    int workersLeft = 0;
    for (auto& core : loops) {
        std::unique_lock<std::mutex> lk(core->m);
        core->changed.wait_until(lk, grace, [&] { return core->threads == 0; });
        allEnded = allEnded && core->threads == 0;
        workersLeft += core->threads;
    }
    if (workersLeft > 0)
        leftRunning_.push_back(std::to_string(workersLeft) + (workersLeft == 1 ? " worker" : " workers"));
    for (auto& core : loops) {
        std::vector<std::unique_ptr<Conn>> rest;
        {
            std::lock_guard<std::mutex> lk(core->m);
            if (core->threads != 0) continue;
            std::vector<uint64_t> ids;
            for (auto& [id, conn] : core->conns) ids.push_back(id);
            for (uint64_t id : ids) rest.push_back(core->Detach(id));
        }
        core->CloseAll(rest);
    }
    if (allEnded) {
        // The port is free again at once; loops still busy keep them until they end.
        for (int fd : shared->listenFds) ::close(fd);
        shared->listenFds.clear();
    }
}

void TcpEventServer::SetStopTimeout(int ms) {
    for (auto& core : loops_) {
        std::lock_guard<std::mutex> lk(core->m);
        core->s.stopTimeoutMs = ms;
    }
}

int TcpEventServer::ConnectionCount() const { return shared_ ? static_cast<int>(shared_->open.load()) : 0; }

int TcpEventServer::WaitingCount() const {
    int n = 0;
    for (auto& core : loops_) {
        std::lock_guard<std::mutex> lk(core->m);
        n += static_cast<int>(core->waiting.Size());
    }
    return n;
}

int TcpEventServer::WorkerCount() const {
    int n = 0;
    for (auto& core : loops_) {
        std::lock_guard<std::mutex> lk(core->m);
        n += core->threads;
    }
    return n;
}

int TcpEventServer::Capacity() const { return shared_ ? static_cast<int>(shared_->capacity) : 0; }

}  // namespace plat
