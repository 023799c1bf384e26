/*
 * Tests for HTTP server sessions: random session IDs, millisecond differences between TDateTime
 * values, the session list's lookup and expiry, and the server's cookie handling. The list tests
 * drive a session list directly with a hand-moved clock, so idle times are exact. The fixture
 * tests start a real server on a loopback port and send raw requests. Server handlers run on
 * server threads, so every handler locks the fixture's mutex before recording what it saw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "HttpTestClient.h"
#include "server/http/IdHTTPServer.h"

using namespace zuvo;
using httptest::RawClient;

namespace {

// TDateTime counts days, so one millisecond is 1/86400000 of a unit; two days come to 172800000
// ms.
constexpr double kMs = 1.0 / 86400000.0;

// A clock the test moves by hand.
struct ManualClock {
    // Atomic because the session cleaner thread can read the time while the test thread advances
    // it.
    std::atomic<double> now{EncodeDateTime(2027, 1, 3, 9, 0, 0)};
    std::function<TDateTime()> Fn() {
        return [this] { return now.load(); };
    }
    void Advance(int ms) { now = now.load() + ms * kMs; }
};

// 26 lower-case letters, 26 upper-case letters and 10 digits make the 62 characters the ID test
// expects to see.
bool InAlphabet(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// 2000 IDs give 30000 draws from 62 symbols, so every symbol should appear, and a repeated
// 15-character ID would be a failure of randomness.
TEST(SessionId, FifteenAlphabetCharactersNeverRepeating) {
    std::set<std::string> ids;
    std::set<char> used;
    for (int i = 0; i < 2000; ++i) {
        std::string id = MakeSessionID(15);
        ASSERT_EQ(id.size(), 15u);
        for (char c : id) {
            ASSERT_TRUE(InAlphabet(c)) << id;
            used.insert(c);
        }
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(used.size(), 62u);  // every character turns up
}

TEST(SessionId, ElapsedMilliseconds) {
    TDateTime a = EncodeDateTime(2027, 1, 3, 9, 0, 0);
    EXPECT_EQ(ElapsedMilliseconds(a, a + 1001 * kMs), 1001);
    EXPECT_EQ(ElapsedMilliseconds(a, a + 2.0), 172800000);
    // The result is negative when the second time is earlier than the first.
    EXPECT_EQ(ElapsedMilliseconds(a + 5 * kMs, a), -5);
}

// Idle time counts from the last lookup: b is touched at 600 ms, so at 1001 ms a has been idle
// 1001 ms and b only 401. At exactly the 1000 ms timeout a is not purged, so a session expires
// only when its idle time is greater than the timeout. IDs match regardless of case, and an empty
// address matches any address.
TEST(SessionList, FindsByIdAndAddressAndExpiresAfterTheTimeout) {
    ManualClock clock;
    TIdHTTPDefaultSessionList list;
    list.Clock = clock.Fn();
    list.SessionTimeout = 1000;
    std::vector<std::string> started, ended;
    list.OnSessionStart = [&](TIdHTTPSession& s) { started.push_back(s.ID); };
    list.OnSessionEnd = [&](TIdHTTPSession& s) { ended.push_back(s.ID); };

    auto a = list.NewSession("10.0.0.1", "AbC");
    auto b = list.NewUniqueSession("10.0.0.2");
    EXPECT_EQ(started, (std::vector<std::string>{"AbC", b->ID}));
    EXPECT_EQ(a->LastAccess, clock.now.load());
    EXPECT_EQ(list.FindSession("abc", "10.0.0.1"), a);
    EXPECT_EQ(list.FindSession("abc", ""), a);
    EXPECT_EQ(list.FindSession("abc", "10.0.0.9"), nullptr);
    EXPECT_EQ(list.FindSession("nope", ""), nullptr);

    clock.Advance(600);
    EXPECT_EQ(list.FindSession(b->ID, "10.0.0.2"), b);  // touches b
    clock.Advance(400);                                 // a idle exactly 1000 ms
    list.PurgeSessions(false);
    EXPECT_TRUE(ended.empty());
    clock.Advance(1);  // a idle 1001 ms, b 401 ms
    list.PurgeSessions(false);
    EXPECT_EQ(ended, (std::vector<std::string>{"AbC"}));
    EXPECT_EQ(list.Count(), 1u);
    // An ended session is detached from its list, which is why freeing it later reports no second
    // end.
    EXPECT_EQ(a->OwnerList, nullptr);

    list.EndAllSessions();
    EXPECT_EQ(ended, (std::vector<std::string>{"AbC", b->ID}));
    EXPECT_EQ(list.Count(), 0u);
    a.reset();
    b.reset();  // freeing ended sessions fires nothing more
    EXPECT_EQ(ended.size(), 2u);
}

// The end handler calls back into the list while a purge holds the list's lock; a lock that is not
// re-entrant would deadlock here. PurgeSessions(true) ends sessions whatever their age.
TEST(SessionList, EndEventMayUseTheListItself) {
    TIdHTTPDefaultSessionList list;
    int ends = 0;
    list.OnSessionEnd = [&](TIdHTTPSession&) {
        ++ends;
        list.FindSession("x", "");  // the lock is re-entrant
    };
    list.NewSession("", "s1");
    list.NewSession("", "s2");
    list.PurgeSessions(true);
    EXPECT_EQ(ends, 2);
}

// Input lines may end in CRLF or LF alone, and the text written back always uses CRLF, including
// after the last line.
TEST(SessionValues, TextRoundTrip) {
    TIdHTTPSession s(nullptr);
    s.SetValuesText("a=1\r\nb=2\nc=3\r\n");
    EXPECT_EQ(s.Values, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    EXPECT_EQ(s.ValuesText(), "a=1\r\nb=2\r\nc=3\r\n");
}

// ---------------------------------------------------------------------------
// sessions in the server

class SessionServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which Start reads back once the server is
        // active.
        server.Bindings = {{"127.0.0.1", 0}};
        server.SetSessionState(true);
        server.SessionTimeOut = 1000;
        server.OnCommandGet = [this](TIdPeerThread&, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& r) {
            std::lock_guard<std::mutex> lk(m);
            ++gets;
            linked.push_back(rq.LinkedSession ? rq.LinkedSession->ID : "-");
            // The request and the response carry the same linked session.
            EXPECT_EQ(rq.LinkedSession, r.LinkedSession);
            r.BodyText = "ok";
        };
        server.OnInvalidSession = [this](TIdPeerThread&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, bool& goOn,
                                         const std::string& id) {
            std::lock_guard<std::mutex> lk(m);
            invalid.push_back(id);
            // Clearing goOn for the ID "stop" tells the server not to go on to the GET handler.
            if (id == "stop") goOn = false;
        };
        server.OnSessionStart = [this](TIdHTTPSession& s) {
            std::lock_guard<std::mutex> lk(m);
            startedIds.push_back(s.ID);
        };
        server.OnSessionEnd = [this](TIdHTTPSession& s) {
            std::lock_guard<std::mutex> lk(m);
            endedIds.push_back(s.ID);
        };
    }
    void TearDown() override { server.SetActive(false); }
    void Start() {
        server.SetActive(true);
        port = server.Bindings[0].Port;
    }
    std::string Get(const std::string& headers) {
        RawClient c(port);
        // Each header passed in must end in its own CRLF; the CRLF added here ends the header
        // block.
        c.Send("GET / HTTP/1.1\r\n" + headers + "\r\n");
        return c.ReadAll();
    }

    TIdHTTPServer server;
    int port = 0;
    std::mutex m;
    int gets = 0;
    std::vector<std::string> linked, invalid, startedIds, endedIds;
};

// The cookie name matches regardless of case, and IDs are reported in the order they appear,
// across several Cookie headers. The handler still runs, with no linked session.
TEST_F(SessionServerTest, UnknownCookiesReportedInOrder) {
    Start();
    Get("Cookie: IDHTTPSESSIONID=abc\r\n");
    EXPECT_EQ(invalid, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(gets, 1);
    Get("Cookie: idhttpsessionid=one; other=1\r\nCookie: IDHTTPSESSIONID=two\r\n");
    EXPECT_EQ(invalid, (std::vector<std::string>{"abc", "one", "two"}));
    EXPECT_EQ(gets, 2);
    EXPECT_EQ(linked, (std::vector<std::string>{"-", "-"}));
}

TEST_F(SessionServerTest, ClearedContinueSkipsTheHandler) {
    Start();
    std::string got = Get("Cookie: IDHTTPSESSIONID=stop\r\n");
    EXPECT_EQ(gets, 0);
    // With the handler skipped, the answer is a bare 200 with no body.
    EXPECT_EQ(httptest::WithoutDates(got),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/9.0.14\r\n\r\n");
}

TEST_F(SessionServerTest, AutoStartSendsTheCookieAndFindsTheSessionAgain) {
    server.AutoStartSession = true;
    Start();
    std::string got = Get("");
    size_t p = got.find("Set-Cookie: IDHTTPSESSIONID=");
    ASSERT_NE(p, std::string::npos) << got;
    // 28 is the length of "Set-Cookie: IDHTTPSESSIONID=", and 43 is that plus the 15-character ID.
    std::string id = got.substr(p + 28, 15);
    EXPECT_EQ(got.substr(p + 43, 10), "; path=/\r\n");
    EXPECT_EQ(startedIds, (std::vector<std::string>{id}));
    std::string again = Get("Cookie: IDHTTPSESSIONID=" + id + "\r\n");
    EXPECT_EQ(again.find("Set-Cookie"), std::string::npos);
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(linked, (std::vector<std::string>{id, id}));

    // Stopping ends every live session once.
    server.SetActive(false);
    EXPECT_EQ(endedIds, (std::vector<std::string>{id}));
}

TEST_F(SessionServerTest, CleanerEndsIdleSessions) {
    ManualClock clock;
    // The clock is set before Start so that the cleaner and the new session both use it. Moving
    // 1001 ms past the 1000 ms timeout makes the session expire, and the loop polls for up to 60
    // seconds.
    server.Sessions().Clock = clock.Fn();
    Start();
    ASSERT_NE(server.SessionCleaner(), nullptr);
    auto s = server.Sessions().NewSession("127.0.0.1", "idle");
    clock.Advance(1001);
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard<std::mutex> lk(m);
            if (!endedIds.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(endedIds, (std::vector<std::string>{"idle"}));
}

// A zero timeout leaves session state off once the server starts, with no cleaner, so cookies are
// neither checked nor set even with AutoStartSession.
TEST_F(SessionServerTest, ZeroTimeoutTurnsSessionsOff) {
    server.SessionTimeOut = 0;
    server.AutoStartSession = true;
    Start();
    EXPECT_FALSE(server.SessionState());
    EXPECT_EQ(server.SessionCleaner(), nullptr);
    std::string got = Get("Cookie: IDHTTPSESSIONID=abc\r\n");
    EXPECT_TRUE(invalid.empty());
    EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(gets, 1);
}

TEST_F(SessionServerTest, SessionStateIsLockedWhileActive) {
    Start();
    try {
        server.SetSessionState(false);
        FAIL();
    } catch (const EIdHTTPCannotSwitchSessionStateWhenActive& e) {
        EXPECT_STREQ(e.what(), "Cannot change session state when the server is active.");
    }
    EXPECT_TRUE(server.SessionState());
}
