// The TCP layer under the engine: line and body reads, writes, files, stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "HttpTestClient.h"
#include "platform/Tcp.h"
#include "platform/TcpEventServer.h"
#include "tests/common/WaitFor.h"

using httptest::RawClient;
using plat::TcpConnection;
using plat::TcpServer;
using Clock = std::chrono::steady_clock;

namespace {

// A server whose connection handler is the test's, on an ephemeral port.
struct Harness {
    explicit Harness(TcpServer::Handler h) {
        server.Start({{"127.0.0.1", 0}}, std::move(h));
        port = server.BoundPorts().at(0);
    }
    TcpServer server;
    int port = 0;
};

// Runs `body` on the server side of one connection and returns what it reported.
std::string OnServerSide(const std::function<std::string(TcpConnection&)>& body,
                         const std::function<void(RawClient&)>& client) {
    std::promise<std::string> result;
    Harness h([&](TcpConnection& c) {
        try {
            result.set_value(body(c));
        } catch (const std::exception& e) {
            result.set_value(std::string("raised: ") + e.what());
        }
    });
    RawClient c(h.port);
    client(c);
    auto f = result.get_future();
    if (f.wait_for(kLongWait) != std::future_status::ready) return "no result";
    return f.get();
}

}  // namespace

TEST(TcpConnection, ReadsLinesWithTheirLimit) {
    std::string line16k(16384, 'x');
    std::string got = OnServerSide(
        [](TcpConnection& c) {
            std::string out;
            out += c.ReadLn(16384) + "|";
            out += c.ReadLn(16384) + "|";
            out += c.ReadLn(16384).size() == 16384 ? "full|" : "short|";
            try {
                c.ReadLn(16384);
            } catch (const plat::ELineTooLong& e) {
                out += e.what();
            }
            return out;
        },
        [&](RawClient& c) { c.Send("one\r\ntwo\n" + line16k + "\r\n" + std::string(16386, 'y') + "\n"); });
    EXPECT_EQ(got, "one|two|full|Max line length exceeded.");
}

TEST(TcpConnection, PeerCloseAndTimeOutRaise) {
    EXPECT_EQ(OnServerSide([](TcpConnection& c) { return c.ReadLn(100); },
                           [](RawClient& c) {
                               c.Send("no end");
                               c.HalfClose();
                           }),
              "raised: Connection Closed Gracefully.");
    EXPECT_EQ(OnServerSide(
                  [](TcpConnection& c) {
                      c.SetReadTimeout(200);
                      return c.ReadLn(100);
                  },
                  [](RawClient&) {}),
              "raised: Read timed out.");
}

TEST(TcpConnection, ExactAndUntilCloseBodies) {
    std::string got = OnServerSide(
        [](TcpConnection& c) {
            std::string head = c.ReadLn(100);
            std::string body;
            c.ReadExact(5, body);
            std::string rest;
            bool within = c.ReadUntilClose([&](const char* p, size_t n) { rest.append(p, n); }, 1 << 20);
            return head + "|" + body + "|" + rest + (within ? "|ok" : "|over");
        },
        [](RawClient& c) {
            c.Send("head\r\n12345tail");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.Send(" more");
            c.HalfClose();
        });
    EXPECT_EQ(got, "head|12345|tail more|ok");

    got = OnServerSide(
        [](TcpConnection& c) {
            std::string all;
            bool within = c.ReadUntilClose([&](const char* p, size_t n) { all.append(p, n); }, 10);
            return within ? "ok" : "over";
        },
        [](RawClient& c) { c.Send(std::string(100, 'z')); });
    EXPECT_EQ(got, "over");
}

TEST(TcpConnection, BufferedWritesAndAddresses) {
    std::atomic<int64_t> written{0};
    std::string local;
    Harness h([&](TcpConnection& c) {
        c.OpenWriteBuffer();
        c.Write("a");
        c.OpenWriteBuffer();
        c.WriteLn("b");
        c.CloseWriteBuffer();  // inner: nothing leaves yet
        written = c.BytesWritten();
        c.CloseWriteBuffer();
        local = c.LocalIP() + ":" + std::to_string(c.LocalPort()) + " " + c.PeerIP();
    });
    RawClient c(h.port);
    EXPECT_EQ(c.ReadAll(), "ab\r\n");
    EXPECT_EQ(written, 0);
    EXPECT_EQ(local, "127.0.0.1:" + std::to_string(h.port) + " 127.0.0.1");
}

TEST(TcpConnection, WriteFileUsesSixtyFourBitOffsets) {
    char tmpl[] = "/tmp/zuvo-tcp-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/sparse";
    const int64_t offset = 3LL * 1024 * 1024 * 1024;
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "far away", 8, offset), 8);
        ::close(fd);
    }
    std::atomic<int64_t> sent{-1}, shortSent{-1};
    Harness h([&](TcpConnection& c) {
        plat::ReadOnlyFile f(path);
        c.OpenWriteBuffer();
        c.Write("[");
        sent = c.WriteFile(f.Handle(), offset, 8);
        shortSent = c.WriteFile(f.Handle(), offset + 4, 100);  // the file ends first
        c.Write("]");
        c.CloseWriteBuffer();
    });
    RawClient c(h.port);
    EXPECT_EQ(c.ReadAll(), "[far awayaway]");
    EXPECT_EQ(sent, 8);
    EXPECT_EQ(shortSent, 4);
    std::filesystem::remove_all(dir);
}

TEST(TcpConnection, MissingFileRaisesFileNotFound) {
    try {
        plat::ReadOnlyFile f("/nonexistent/zuvo");
        FAIL();
    } catch (const plat::EFilerError& e) {
        EXPECT_STREQ(e.what(), "File \"/nonexistent/zuvo\" not found");
    }
    EXPECT_THROW(plat::ReadOnlyFile("/tmp"), plat::EFilerError);
}

TEST(TcpConnection, CloseWithUnreadInputIsNoReset) {
    // The server answers without reading the request body; the client still
    // gets the answer and a normal end instead of a reset.
    Harness h([&](TcpConnection& c) {
        c.ReadLn(100);
        c.Write("answer");
        c.Disconnect();
    });
    RawClient c(h.port);
    c.Send("line\r\n" + std::string(200000, 'u'));
    bool timedOut = true;
    std::string got = c.ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(got, "answer");
}

TEST(TcpServer, StopWakesConnectionsAndJoins) {
    std::atomic<int> inside{0}, left{0};
    auto server = std::make_unique<Harness>([&](TcpConnection& c) {
        ++inside;
        try {
            c.ReadLn(100);
        } catch (...) {
        }
        ++left;
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<RawClient>(server->port));
    WaitFor([&] { return inside >= 20; });
    EXPECT_EQ(server->server.ConnectionCount(), 20);
    server->server.SetStopTimeout(60000);
    auto t0 = Clock::now();
    server->server.Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));  // woken, not waited out
    EXPECT_EQ(left, 20);
    EXPECT_FALSE(server->server.Active());
    // The port is free again.
    int port = server->port;
    server.reset();
    TcpServer again;
    again.Start({{"127.0.0.1", port}}, [](TcpConnection&) {});
    again.Stop();
}

TEST(TcpServer, BadBindingsRaiseAndOpenNothing) {
    TcpServer s;
    EXPECT_THROW(s.Start({{"not-an-ip", 0}}, [](TcpConnection&) {}), plat::ESocketError);
    EXPECT_FALSE(s.Active());
    Harness busy([](TcpConnection&) {});
    // The first binding opens, the second fails: the first is closed again.
    EXPECT_THROW(s.Start({{"127.0.0.1", 0}, {"127.0.0.1", busy.port}}, [](TcpConnection&) {}), plat::ESocketError);
    EXPECT_FALSE(s.Active());
}

// ---------------------------------------------------------------------------
// Waiting connections: deadlines and shedding on a clock of the test's own.

namespace {

using plat::WaitingConnections;
using Kind = WaitingConnections::Kind;
using std::chrono::milliseconds;

const WaitingConnections::TimePoint T0{};
WaitingConnections::TimePoint At(int ms) { return T0 + milliseconds(ms); }

}  // namespace

TEST(WaitingConnections, EachKindHasItsDeadline) {
    struct Case {
        const char* name;
        Kind kind;
        int sinceMs;
        int notYetMs;  // still waiting then
        int goneMs;    // expired then
        int fromMs = -1;  // the head's first byte, the head's end, the last write, the drain's start
        int lookAgainMs = -1;  // an answer: when to look whether its peer took more
    } cases[] = {
        {"new, no byte: idle deadline", Kind::New, 0, 14999, 15000},
        {"head started: head deadline", Kind::Head, 1000, 20999, 21000},
        {"kept open after a response: idle deadline", Kind::Idle, 5000, 19999, 20000},
        {"body: body deadline from the end of its head", Kind::Body, 0, 32999, 33000, 3000},
        {"answer not taken: write deadline from the last progress", Kind::Write, 0, 44999, 45000, 5000},
        {"closing: the drain's time", Kind::Drain, 0, 8999, 9000, 7000},
        {"answer not taken, looked at again before its deadline", Kind::Write, 0, 5999, 6000, 5000, 6000},
        {"answer not taken, a look due after its deadline", Kind::Write, 0, 44999, 45000, 5000, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingConnections w(milliseconds(20000), milliseconds(15000), milliseconds(30000), milliseconds(40000));
        if (c.fromMs < 0) {
            w.Add(7, c.kind, At(c.sinceMs));
        } else {
            WaitingConnections::Wait wait;
            wait.kind = c.kind;
            wait.since = At(c.sinceMs);
            wait.from = At(c.fromMs);
            wait.drainFor = milliseconds(2000);
            if (c.lookAgainMs >= 0) wait.lookAgain = At(c.lookAgainMs);
            w.Add(7, wait);
        }
        ASSERT_EQ(w.NextDeadline(), At(c.goneMs));
        EXPECT_TRUE(w.TakeExpired(At(c.notYetMs)).empty());
        auto gone = w.TakeExpired(At(c.goneMs));
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].first, 7u);
        EXPECT_EQ(gone[0].second, c.kind);
        EXPECT_EQ(w.Size(), 0u);
        EXPECT_FALSE(w.NextDeadline());
    }
}

TEST(WaitingConnections, ABodysDeadlineGrowsWithWhatHasArrived) {
    constexpr int64_t kRate = WaitingConnections::kMinBodyRate;
    // The body time-out from the end of the head, and a second more for
    // every kMinBodyRate bytes received.
    struct Fixed {
        const char* name;
        int64_t received;
        int64_t deadlineMs;  // the head ended at 3 s; the body time-out is 1 s
    } fixed[] = {
        {"no bytes", 0, 4000},
        {"some bytes", kRate / 2, 4500},
        {"ten seconds' worth", 10 * kRate, 14000},
        {"200 MB", 200000000, 4000 + 200000000LL * 1000 / kRate},
        {"the largest body", INT32_MAX, 4000 + int64_t{INT32_MAX} * 1000 / kRate},
    };
    for (const auto& c : fixed) {
        SCOPED_TRACE(c.name);
        WaitingConnections w(milliseconds(20000), milliseconds(15000), milliseconds(1000));
        w.Add(1, Kind::Body, At(0), At(3000), milliseconds(0), c.received);
        auto ms = [](WaitingConnections::TimePoint t) {
            return std::chrono::duration_cast<milliseconds>(t - T0).count();
        };
        ASSERT_TRUE(w.NextDeadline());
        EXPECT_EQ(ms(*w.NextDeadline()), c.deadlineMs);
        EXPECT_EQ(ms(WaitingConnections::BodyDeadline(At(3000), milliseconds(1000), c.received)), c.deadlineMs);
    }

    // A client sending at a steady rate, its body's wait renewed with what
    // arrived every 100 ms as the event loop does after each read: at the
    // minimum rate or above it is never cut off, below it is, within a bound.
    struct Steady {
        const char* name;
        int64_t bytesPerSecond;
        int cutByMs;  // 0: never cut in a minute
    } steady[] = {
        {"well above the minimum rate", 16 * kRate, 0},
        {"just above the minimum rate", kRate + kRate / 16, 0},
        {"at the minimum rate", kRate, 0},
        {"just below the minimum rate", kRate - kRate / 16, 14600},
        {"a trickle", 10, 1100},
        {"stalled", 0, 1000},
    };
    for (const auto& c : steady) {
        SCOPED_TRACE(c.name);
        WaitingConnections w(milliseconds(20000), milliseconds(15000), milliseconds(1000));
        w.Add(1, Kind::Body, At(0), At(0));
        int cutAt = 0;
        for (int t = 100; t <= 60000; t += 100) {
            if (!w.TakeExpired(At(t)).empty()) {
                cutAt = t;
                break;
            }
            w.Add(1, Kind::Body, At(0), At(0), milliseconds(0), c.bytesPerSecond * t / 1000);
        }
        if (c.cutByMs == 0) {
            EXPECT_EQ(cutAt, 0);
        } else {
            EXPECT_GE(cutAt, 1000);  // never before the body time-out
            EXPECT_LE(cutAt, c.cutByMs);
        }
    }
}

TEST(WaitingConnections, BytesDoNotExtendAHeadButAResponseStartsAfresh) {
    WaitingConnections w(milliseconds(20000), milliseconds(15000));
    w.Add(1, Kind::New, At(0));
    w.Add(1, Kind::Head, At(0), At(3000));  // first byte at 3 s
    // More bytes of the same head keep its first-byte time: re-adding with it
    // (as the loop does after each read) moves nothing.
    w.Remove(1);
    w.Add(1, Kind::Head, At(0), At(3000));
    EXPECT_TRUE(w.TakeExpired(At(22999)).empty());
    EXPECT_EQ(w.TakeExpired(At(23000)).size(), 1u);

    // Served, then idle from the end of its response.
    w.Add(2, Kind::Head, At(0));
    w.Remove(2);  // handed to a worker
    EXPECT_TRUE(w.TakeExpired(At(60000)).empty());
    w.Add(2, Kind::Idle, At(60000));
    EXPECT_TRUE(w.TakeExpired(At(74999)).empty());
    EXPECT_EQ(w.TakeExpired(At(75000)).size(), 1u);
}

TEST(WaitingConnections, ExpiredComeSoonestFirstAndOnlyOnce) {
    WaitingConnections w(milliseconds(20000), milliseconds(15000));
    w.Add(1, Kind::Head, At(0));     // 20 s
    w.Add(2, Kind::New, At(1000));   // 16 s
    w.Add(3, Kind::Idle, At(2000));  // 17 s
    w.Add(4, Kind::Idle, At(9000));  // 24 s
    auto gone = w.TakeExpired(At(20000));
    std::vector<uint64_t> ids;
    for (auto& g : gone) ids.push_back(g.first);
    EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 1}));
    EXPECT_TRUE(w.TakeExpired(At(20000)).empty());
    EXPECT_TRUE(w.Contains(4));
    EXPECT_FALSE(w.Remove(2));
}

// Room is made first from connections kept open with no request in progress,
// then from those without a whole head or finishing a close, then from
// transfers that have stalled; a transfer that moves is never taken.
TEST(WaitingConnections, SheddingTakesIdleThenHeadlessThenStalledTransfers) {
    using Wait = WaitingConnections::Wait;
    const int stalled = static_cast<int>(milliseconds(WaitingConnections::kStalled).count());
    WaitingConnections w(milliseconds(20000), milliseconds(15000));
    const int now = 60000;
    w.Add(10, Kind::Idle, At(300));
    w.Add(11, Kind::New, At(100));
    w.Add(12, Kind::Head, At(200), At(5000));  // ordered by its wait, not its first byte
    w.Add(13, Kind::Idle, At(0));
    w.Add(14, Kind::Drain, At(400), At(50000), milliseconds(60000));
    // Transfers go by when they last moved, not by when they began.
    w.Add(15, Wait{Kind::Body, At(250), At(1000), {}, 1 << 20, At(now - 1000), {}});             // moving
    w.Add(16, Wait{Kind::Write, At(260), At(now - stalled - 5000), {}, 0, {}, At(now + 1000)});  // stalled longest
    w.Add(17, Wait{Kind::Body, At(270), At(0), {}, 1 << 20, At(now - stalled - 1000), {}});      // stalled
    w.Add(18, Wait{Kind::Write, At(280), At(now - 500), {}, 0, {}, At(now + 1000)});             // moving
    struct Case {
        size_t n;
        int atMs;
        std::vector<uint64_t> want;
    } cases[] = {
        {0, now, {}},
        {3, now, {13, 10, 11}},
        {2, now, {12, 14}},
        {5, now, {16, 17}},
        {1, now, {}},  // only transfers that move are left
        {2, now - 1000 + stalled, {15}},
        {2, now - 500 + stalled, {18}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " at " << c.atMs);
        if (c.n > 0) {
            EXPECT_EQ(w.NextToShed(At(c.atMs)).has_value(), !c.want.empty());
        }
        EXPECT_EQ(w.TakeForShedding(c.n, At(c.atMs)), c.want);
    }
    EXPECT_EQ(w.Size(), 0u);
    // Shed connections no longer expire.
    EXPECT_TRUE(w.TakeExpired(At(1000000)).empty());
}

// ---------------------------------------------------------------------------
// The event server: workers for blocking handlers.

TEST(TcpEventServer, WorkersGrowForBlockingHandlersAndShrinkWhenIdle) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, most{0};
    plat::TcpEventHandlers h;
    h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
    h.serve = [&](TcpConnection& c) {
        c.ReadLn(100);
        int now = ++inside;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return release; });
        --inside;
        c.Write("done\n");
        return false;
    };
    plat::TcpEventSettings s;
    s.loops = 1;
    s.minWorkers = 1;
    s.maxWorkers = 6;
    s.workerIdleMs = 200;
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, s);
    int port = server.BoundPorts().at(0);

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->Send("go\n");
    }
    WaitFor([&] { return inside >= 6; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(inside, 6);  // the cap: the other four wait for a worker
    // A connection that sends nothing is still accepted and watched meanwhile.
    RawClient quiet(port);
    WaitFor([&] { return server.ConnectionCount() >= 11; });
    EXPECT_EQ(server.ConnectionCount(), 11);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    for (auto& c : clients) EXPECT_EQ(c->ReadAll(), "done\n");
    EXPECT_EQ(most, 6);
    WaitFor([&] { return server.WorkerCount() <= 1; });
    EXPECT_EQ(server.WorkerCount(), 1);
    server.Stop();
    EXPECT_TRUE(quiet.ClosedWithin(httptest::kReadLimitMs));
}

// Workers that come back from blocking handlers wait aside while another one
// watches the connections; when the watcher blocks in turn, one of them steps
// in, and quick requests are answered all along.
TEST(TcpEventServer, WorkersBackFromBlockingHandlersStepInAgain) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0};
    plat::TcpEventHandlers h;
    h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
    h.serve = [&](TcpConnection& c) {
        std::string line = c.ReadLn(100);
        if (line == "block") {
            ++inside;
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return release; });
            --inside;
        }
        c.Write(line + " done\n");
        return true;
    };
    plat::TcpEventSettings s;
    s.loops = 1;
    s.minWorkers = 1;
    s.maxWorkers = 6;
    s.workerIdleMs = 10000;
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, s);
    int port = server.BoundPorts().at(0);
    auto waitInside = [&](int n) {
        WaitFor([&] { return inside == n; });
        EXPECT_EQ(inside, n);
    };
    auto setRelease = [&](bool value) {
        {
            std::lock_guard<std::mutex> lk(m);
            release = value;
        }
        cv.notify_all();
    };
    RawClient quick(port);
    int grown = 0, afterFirst = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RawClient>> blocked;
        for (int i = 0; i < 3; ++i) {
            blocked.push_back(std::make_unique<RawClient>(port));
            blocked.back()->Send("block\n");
        }
        waitInside(3);
        // The blocked handlers of the second round run on the workers parked
        // after the first, no new ones. (Counted before the quick requests: on
        // a busy machine a quick handler may look blocked to the monitor for a
        // moment, and then may get a worker of its own.)
        if (round == 1) {
            EXPECT_LE(server.WorkerCount(), afterFirst);
        }
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(quick.Send("q" + std::to_string(i) + "\n"));
            EXPECT_EQ(quick.ReadLine(), "q" + std::to_string(i) + " done");
        }
        // Counted once the quick ones have been served, so that the worker
        // watching for them is in, however slowly it came.
        if (round == 0) grown = server.WorkerCount();
        setRelease(true);
        for (auto& b : blocked) EXPECT_EQ(b->ReadLine(), "block done");
        waitInside(0);
        setRelease(false);
        // Every connection back to waiting: its worker is on its way to park.
        WaitFor([&] { return server.WaitingCount() == 4; });
        if (round == 0) afterFirst = server.WorkerCount();
    }
    EXPECT_GE(grown, 4);
    server.Stop();
}

TEST(TcpEventServer, StopWaitsForRunningHandlersAndClosesTheRest) {
    std::atomic<int> started{0};
    plat::TcpEventHandlers h;
    h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
    h.serve = [&](TcpConnection& c) {
        c.ReadLn(100);
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.Write("finished\n");
        return true;  // would stay open, but the server is stopping
    };
    plat::TcpEventSettings s;
    s.stopTimeoutMs = static_cast<int>(std::chrono::milliseconds(kLongWait).count());  // ends with the handler
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, s);
    int port = server.BoundPorts().at(0);
    RawClient busy(port), idle(port);
    busy.Send("work\n");
    WaitFor([&] { return started != 0; }, kLongWait, std::chrono::milliseconds(5));
    server.Stop();
    EXPECT_EQ(busy.ReadAll(), "finished\n");
    EXPECT_TRUE(idle.ClosedWithin(httptest::kReadLimitMs));
    EXPECT_FALSE(server.Active());
    // The port is free again.
    plat::TcpEventServer again;
    again.Start({{"127.0.0.1", port}}, h, s);
    again.Stop();
}

namespace {

// A client whose receive window stays small, so that the server's writes
// back up at once.
std::unique_ptr<RawClient> SlowReader(int port) {
    auto c = std::make_unique<RawClient>(port, 30000);
    int window = 16384;
    setsockopt(c->Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    return c;
}

// Piece i of an answer: 64 KiB of one letter, so that order and gaps show.
std::string Piece(int i) { return std::string(65536, static_cast<char>('a' + i % 26)); }

}  // namespace

// Output a peer does not take goes on into a spool file within its bound: the
// handler returns before the peer reads a byte, and the loop sends the rest.
// Past the bound the writer waits as without a spool. Either way the peer gets
// every byte in order, and the spool's room is given back.
TEST(TcpEventServer, OutputThePeerDoesNotTakeIsSpooledWithinItsBound) {
    char tmpl[] = "/tmp/zuvo-spool-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    constexpr int kPieces = 320;  // 20 MiB
    struct Case {
        const char* name;
        int64_t limit;
        bool returnsUnread;
    };
    for (const Case& k : {Case{"within the bound", 64LL << 20, true}, Case{"past the bound", 2LL << 20, false},
                          Case{"no spool", 0, false}}) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> returned{false};
        plat::TcpEventHandlers h;
        h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
        h.serve = [&](TcpConnection& c) {
            c.ReadLn(100);
            c.SpoolOutput(k.limit > 0 ? dir : std::string(), k.limit);
            for (int i = 0; i < kPieces; ++i) c.Write(Piece(i));
            c.SpoolOutput(std::string(), 0);
            returned = true;
            return false;
        };
        plat::TcpEventSettings s;
        s.loops = 1;
        plat::TcpEventServer server;
        server.Start({{"127.0.0.1", 0}}, h, s);
        auto client = SlowReader(server.BoundPorts().at(0));
        client->Send("go\n");
        if (k.returnsUnread) {
            EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
            EXPECT_GT(TcpConnection::SpooledOutputTotal(), 0);
        } else {
            // Still writing: the peer has taken too little.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_FALSE(returned);
        }
        const std::string got = client->ReadAll();
        ASSERT_EQ(got.size(), static_cast<size_t>(kPieces) * 65536);
        for (int i = 0; i < kPieces; ++i)
            ASSERT_EQ(got.compare(static_cast<size_t>(i) * 65536, 65536, Piece(i)), 0) << "piece " << i;
        EXPECT_TRUE(returned);
        EXPECT_TRUE(WaitFor([] { return TcpConnection::SpooledOutputTotal() == 0; }));
        server.Stop();
    }
    std::filesystem::remove_all(dir);
}

TEST(TcpEventServer, StopDropsAPeerThatTakesNothingWithoutWaitingForIt) {
    std::atomic<bool> writing{false};
    plat::TcpEventHandlers h;
    h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
    h.serve = [&](TcpConnection& c) {
        c.ReadLn(100);
        c.SetWriteTimeout(120000);
        writing = true;
        for (int i = 0; i < 1000; ++i) c.Write(Piece(i));  // waits for the peer, which never reads
        return false;
    };
    plat::TcpEventSettings s;
    s.stopTimeoutMs = 60000;
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, s);
    auto client = SlowReader(server.BoundPorts().at(0));
    client->Send("go\n");
    ASSERT_TRUE(WaitFor([&] { return writing.load(); }));
    const auto t0 = Clock::now();
    server.Stop();
    // Neither the write time-out nor the stop bound is waited out.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    // And what the peer got cannot pass for a whole answer: the end is a reset.
    bool timedOut = true;
    client->ReadAll(&timedOut);
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(client->EndedByReset());
}

TEST(TcpConnection, PeerGoneOnlyWhenTheClientClosedOrReset) {
    struct Case {
        const char* name;
        std::function<void(RawClient&)> act;  // after the request "req\n" went
        bool hangsUp;                         // the server's side sees the end of the peer's
        bool gone;
    };
    const Case cases[] = {
        {"sent its request and waits", [](RawClient&) {}, false, false},
        {"closed", [](RawClient& c) { c.Close(); }, true, true},
        {"reset",
         [](RawClient& c) {
             linger l{1, 0};
             setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
             c.Close();
         },
         true, true},
        {"half-closed after sending a further request",
         [](RawClient& c) {
             c.Send("next\n");
             c.HalfClose();
         },
         true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> read{false}, acted{false};
        const std::string got = OnServerSide(
            [&](TcpConnection& c) {
                std::string req;
                c.ReadExact(4, req);  // leaves whatever follows in the socket
                read = true;
                if (!WaitFor([&] { return acted.load(); })) return std::string("no act");
                if (k.hangsUp) {
                    pollfd p{c.Handle(), POLLRDHUP, 0};
                    poll(&p, 1, 5000);
                }
                return std::string(c.PeerGone() ? "gone" : "there");
            },
            [&](RawClient& c) {
                c.Send("req\n");
                WaitFor([&] { return read.load(); });
                k.act(c);
                acted = true;
            });
        EXPECT_EQ(got, k.gone ? "gone" : "there");
    }
}

// A transfer that goes on without a handler is reported at its start and its
// end: a body still arriving (ended before the handler runs, or by the close
// of a client that leaves), and an answer the client has not yet taken.
TEST(TcpEventServer, TransfersWithoutAHandlerAreReportedInPairs) {
    std::mutex m;
    std::vector<std::string> events;
    auto note = [&](const char* e) {
        std::lock_guard lock(m);
        events.emplace_back(e);
    };
    auto seen = [&] {
        std::lock_guard lock(m);
        return events;
    };
    constexpr size_t kBody = 1000;
    const size_t kAnswer = 16 * 1024 * 1024;  // far beyond what socket buffers take at once
    plat::TcpEventHandlers h;
    // A head is one line; a body of kBody bytes follows it.
    h.collect = [](TcpConnection& c) {
        std::string_view b = c.Buffered();
        size_t nl = b.find('\n');
        if (nl == std::string_view::npos) return plat::TcpReadiness::Head;
        return b.size() - nl - 1 >= kBody ? plat::TcpReadiness::Serve : plat::TcpReadiness::Body;
    };
    h.serve = [&](TcpConnection& c) {
        note("serve");
        c.ReadLn(100);
        std::string body;
        c.ReadExact(kBody, body);
        c.WriteOwned(std::string(kAnswer, 'x'));
        return true;
    };
    h.transfer = [&](TcpConnection&, bool on) { note(on ? "on" : "off"); };
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, plat::TcpEventSettings{});
    const int port = server.BoundPorts().at(0);
    using V = std::vector<std::string>;
    {
        RawClient c(port, 20000);
        c.Send("go\n" + std::string(kBody / 2, 'b'));
        ASSERT_TRUE(WaitFor([&] { return seen() == V{"on"}; }));
        c.Send(std::string(kBody - kBody / 2, 'b'));
        // The answer waits for the client to read it.
        ASSERT_TRUE(WaitFor([&] { return seen() == V{"on", "off", "serve", "on"}; })) << seen().size();
        size_t got = 0;
        char buf[65536];
        while (got < kAnswer) {
            ssize_t n = ::recv(c.Fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, kAnswer);
        EXPECT_TRUE(WaitFor([&] { return seen() == V{"on", "off", "serve", "on", "off"}; })) << seen().size();
    }
    {
        // A client that leaves with its body half sent ends its transfer.
        RawClient c(port);
        c.Send("go\n" + std::string(kBody / 2, 'b'));
        ASSERT_TRUE(WaitFor([&] { return seen().size() == 6; }));
        c.Close();
        EXPECT_TRUE(WaitFor([&] { return seen() == V{"on", "off", "serve", "on", "off", "on", "off"}; }))
            << seen().size();
    }
    server.Stop();
}
