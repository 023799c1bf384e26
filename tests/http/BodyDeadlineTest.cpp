// Request bodies against their deadline, over loopback with a short body
// time-out: a body that keeps coming at a fair rate arrives whole however long
// it takes; one that stops or trickles is answered 408.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "server/http/IdHTTPServer.h"

using namespace zuvo;
using httptest::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

std::string Chunk(std::string_view piece) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    return std::string(size) + "\r\n" + std::string(piece) + "\r\n";
}

TEST(BodyDeadline, ASteadyBodyOutlastsTheTimeOutAStalledOneGets408) {
    std::mutex m;
    std::map<std::string, std::string> bodies;  // by path, as the handler got them
    TIdHTTPServer server;
    server.Bindings = {{"127.0.0.1", 0}};
    server.BodyTimeOut = 1000;
    server.OnCommandGet = [&](TIdPeerThread&, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs) {
        std::string body = rq.FormText;
        if (rq.PostedStream) {
            rq.PostedStream->Seek(0);
            char buf[65536];
            while (size_t n = rq.PostedStream->Read(buf, sizeof buf)) body.append(buf, n);
        }
        rs.BodyText = "got " + std::to_string(body.size());
        std::lock_guard<std::mutex> lk(m);
        bodies[rq.DocumentPath] = std::move(body);
    };
    server.SetActive(true);
    const int port = server.Bindings[0].Port;

    // 64 KiB with the head, then 8 KiB every 50 ms for some four seconds:
    // some 20 times the minimum rate, for four times the body time-out.
    constexpr size_t kFirst = 64 * 1024, kPiece = 8 * 1024, kPieces = 80;
    const std::string body = Pattern(kFirst + kPieces * kPiece);
    struct Steady {
        const char* path;
        bool chunked;
        httptest::WireAnswer answer;
    } steady[] = {{"/length", false, {}}, {"/chunked", true, {}}};
    std::vector<std::thread> senders;
    for (auto& c : steady) {
        senders.emplace_back([&c, &body, port] {
            RawClient client(port);
            std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: h\r\n" +
                               (c.chunked ? "Transfer-Encoding: chunked\r\n"
                                          : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                               "\r\n";
            auto piece = [&](size_t at, size_t n) {
                std::string_view bytes(body.data() + at, n);
                return c.chunked ? Chunk(bytes) : std::string(bytes);
            };
            bool sent = client.Send(head + piece(0, kFirst));
            for (size_t i = 0; i < kPieces && sent; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sent = client.Send(piece(kFirst + i * kPiece, kPiece));
            }
            if (sent && c.chunked) client.Send("0\r\n\r\n");
            c.answer = client.ReadAnswer();
        });
    }

    // Meanwhile: one that stops after 8 KiB of its megabyte, and one that
    // sends a byte every 100 ms.
    const std::string timedOut = "HTTP/1.1 408 Request Timeout\r\n";
    RawClient stalled(port);
    const auto stalledFrom = Clock::now();
    stalled.Send("POST /stalled HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n" + Pattern(kPiece));
    RawClient trickle(port);
    trickle.Send("POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) closed = !trickle.Send("a") || trickle.ClosedWithin(100);
    EXPECT_TRUE(closed || trickle.ClosedWithin(httptest::kReadLimitMs));
    EXPECT_EQ(trickle.Pending().substr(0, timedOut.size()), timedOut);
    EXPECT_TRUE(stalled.ClosedWithin(httptest::kReadLimitMs));
    EXPECT_EQ(stalled.Pending().substr(0, timedOut.size()), timedOut);
    // Not before the time-out and the second that its 8 KiB bought.
    EXPECT_GE(Clock::now() - stalledFrom, std::chrono::milliseconds(1900));

    for (auto& t : senders) t.join();
    for (const auto& c : steady) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.answer.StatusLine(), "HTTP/1.1 200 OK");
        EXPECT_EQ(c.answer.body, "got " + std::to_string(body.size()));
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(bodies[c.path].size(), body.size());
        EXPECT_TRUE(bodies[c.path] == body);
    }
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(bodies.count("/stalled") + bodies.count("/trickle"), 0u);
}

}  // namespace
