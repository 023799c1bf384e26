// Answers to clients that read slowly and to clients that take nothing. The
// write time-out counts from the last byte the client took: one that reads,
// however slowly, gets every byte, however long past the time-out that takes,
// while one that takes nothing for the time-out is given up on; and an answer
// given up on ends with a reset, so that it never passes for whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestClient.h"
#include "server/http/IdHTTPServer.h"
#include "server/http/idCGIRunner.h"
#include "tests/common/WaitFor.h"

using namespace zuvo;
using httptest::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough that the pauses a slow reader's own TCP makes (window updates
// and probes of a window that was shut) stay well within it.
constexpr int kWriteTimeOutMs = 8000;
// A steady 16 KiB/s (curl --limit-rate 16k), with a small receive buffer, so
// that what it has not read stays with the server: the server's send buffer,
// megabytes on loopback, then frees room far more slowly than the time-out.
constexpr int kSlowRate = 16 * 1024;
constexpr int kSmallWindow = 16 * 1024;
constexpr size_t kAnswerBytes = 16 << 20;

// Bytes in which a lost or repeated piece shows.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
    return s;
}

class SlowReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-slow-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        content = Pattern(kAnswerBytes);
        std::ofstream(dir + "/big.bin", std::ios::binary) << content;
        const std::string script = dir + "/cat.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec cat '"
                              << dir << "/big.bin'\n";
        chmod(script.c_str(), 0755);

        server.Bindings = {{"127.0.0.1", 0}};
        server.IdleTimeOut = kWriteTimeOutMs;
        server.TempFolder = dir;
        spooling.SetServer(&server);
        // Without a spool the program waits for its client, and its run with it.
        waiting.SetServer(&server);
        waiting.SpoolBytes = 0;
        for (TidCGIRunner* r : {&spooling, &waiting}) r->TimeOut = 300000;
        const TCGICommand cat{{script}, script, script};
        server.OnCommandGet = [this, cat](TIdPeerThread& t, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
            if (rq.DocumentPath == "/file") server.SendFile(t, r, dir + "/big.bin");
            else if (rq.DocumentPath == "/cgi") spooling.RunCGI(cat, t, rq, r, dir, "", "");
            else waiting.RunCGI(cat, t, rq, r, dir, "", "");
        };
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    void TearDown() override {
        server.SetActive(false);
        std::filesystem::remove_all(dir);
    }

    std::string dir, content;
    TIdHTTPServer server;
    TidCGIRunner spooling, waiting;
    int port = 0;
};

}  // namespace

TEST_F(SlowReaderTest, SlowReadersGetWholeAnswersThoseThatTakeNothingAreCutWithAReset) {
    struct Client {
        const char* name;
        std::string request;
        bool reads;
        std::unique_ptr<RawClient> c;
    };
    std::vector<Client> clients;
    for (bool reads : {true, false}) {
        clients.push_back({"a file, with its length", "GET /file HTTP/1.1\r\nHost: h\r\n\r\n", reads, nullptr});
        clients.push_back({"a file to an HTTP/1.0 client", "GET /file HTTP/1.0\r\n\r\n", reads, nullptr});
        clients.push_back({"spooled CGI output in chunks", "GET /cgi HTTP/1.1\r\nHost: h\r\n\r\n", reads, nullptr});
        clients.push_back({"spooled CGI output up to the close", "GET /cgi HTTP/1.0\r\n\r\n", reads, nullptr});
        clients.push_back({"CGI output the program waits to write", "GET /wait HTTP/1.0\r\n\r\n", reads, nullptr});
    }
    for (Client& k : clients) {
        k.c = std::make_unique<RawClient>(port, httptest::kReadLimitMs, kSmallWindow);
        ASSERT_TRUE(k.c->Ok());
        k.c->Send(k.request);
    }

    // The slow readers keep their pace until every client that takes nothing
    // has been given up on, and for the time-out after that.
    // Each slow reader then takes the rest at once, all of them side by side:
    // one left unread while another is drained would be given up on, rightly.
    std::atomic<bool> slowEnough{false};
    std::vector<std::thread> readers;
    std::vector<char> slowEnded(clients.size(), 0), drainTimedOut(clients.size(), 0);
    std::vector<std::string> drained(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i].reads) continue;
        readers.emplace_back([&, i] {
            slowEnded[i] = !clients[i].c->ReadSlowly(kSlowRate, [&] { return slowEnough.load(); });
            bool timedOut = false;
            drained[i] = clients[i].c->ReadAll(&timedOut);
            drainTimedOut[i] = timedOut;
        });
    }
    for (Client& k : clients) {
        if (k.reads) continue;
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(k.c->EndedWithin(static_cast<int>(std::chrono::milliseconds(kLongWait).count())));
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kWriteTimeOutMs);
    while (Clock::now() < until) std::this_thread::sleep_until(until);
    slowEnough = true;
    for (auto& t : readers) t.join();

    for (size_t i = 0; i < clients.size(); ++i) {
        Client& k = clients[i];
        SCOPED_TRACE(std::string(k.name) + (k.reads ? ", read slowly" : ", nothing taken"));
        bool timedOut = drainTimedOut[i];
        std::string data = k.reads ? std::move(drained[i]) : k.c->ReadAll(&timedOut);
        ASSERT_FALSE(timedOut);
        httptest::WireAnswer answer;
        ASSERT_TRUE(httptest::TakeAnswer(data, answer, false, true));
        EXPECT_EQ(answer.Status(), 200) << answer.head;
        if (k.reads) {
            EXPECT_FALSE(slowEnded[i]);
            EXPECT_TRUE(answer.whole);
            EXPECT_TRUE(answer.body == content) << answer.body.size() << " bytes";
            EXPECT_FALSE(k.c->EndedByReset());
        } else {
            // Cut: short of its bytes, and the connection reset, also where
            // only the close would have ended the answer.
            EXPECT_LT(answer.body.size(), content.size());
            EXPECT_TRUE(k.c->EndedByReset());
        }
    }
}
