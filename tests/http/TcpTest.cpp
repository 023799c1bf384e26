// The TCP layer under the engine: line and body reads, writes, files, stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "HttpTestClient.h"
#include "platform/Tcp.h"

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
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "no result";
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
    for (int i = 0; i < 100 && inside < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
