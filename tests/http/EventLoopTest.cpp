// The event server under load: workers hand requests to each other without
// losing any, whatever the timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "HttpTestClient.h"
#include "platform/TcpEventServer.h"

using httptest::RawClient;
using plat::TcpConnection;

namespace {

// One loop, one worker allowed: quick requests and some that take a few
// milliseconds (long enough for a second worker to be added to watch) come
// in rounds from several clients at once. After each round nothing else
// arrives, so a request that was queued without any worker noticing would
// never be answered: every answer must come while no other request is sent.
TEST(EventLoopStress, QueuedRequestsAreNeverLeftBehind) {
    std::atomic<int> served{0};
    plat::TcpEventHandlers h;
    h.headComplete = [](std::string_view b) { return b.find('\n') != std::string_view::npos; };
    h.serve = [&](TcpConnection& c) {
        std::string line = c.ReadLn(100);
        int n = ++served;
        if (n % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + (n * 7919) % 2500));
        c.Write(line + "\n");
        return true;
    };
    plat::TcpEventSettings s;
    s.loops = 1;
    s.minWorkers = 1;
    s.maxWorkers = 1;
    s.workerIdleMs = 50;  // added workers come and go all the time
    plat::TcpEventServer server;
    server.Start({{"127.0.0.1", 0}}, h, s);
    const int port = server.BoundPorts().at(0);

    constexpr int kClients = 8;
    constexpr int kRounds = 150;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port));
    std::mt19937 random(42);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->Send(std::to_string(round) + "\n"));
        for (int i = 0; i < kClients; ++i)
            ASSERT_EQ(clients[i]->ReadLine(), std::to_string(round)) << "round " << round << ", client " << i;
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    }
    EXPECT_EQ(served, kClients * kRounds);
    server.Stop();
}

}  // namespace
