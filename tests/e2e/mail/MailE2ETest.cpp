// The real Zuvo with its SMTP server on: a message sent to its port is stored in
// the storage folder and arrives at the configured mail server (a sink run by
// the test), blind copies included and hidden.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/Process.h"
#include "platform/Tcp.h"
#include "platform/TcpClient.h"
#include "tests/app/MailFakes.h"
#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ZuvoMail, MessageIsStoredAndArrivesAtTheSink) {
    mailtest::FakeSmtpPeer sink;
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    pkg.WriteIni("[WebServer]\nStart=0\nLogLevel=2\nLogPath=##ZUVOPATH##\\log.txt\n"
                 "[SMTP]\nStart=1\nIP=127.0.0.1\nPort=" + std::to_string(smtpPort) +
                 "\nSendType=0\nServerType=0\nServerViaSMTP.Host=127.0.0.1\nServerViaSMTP.Port=" +
                 std::to_string(sink.Port()) + "\nStorageDir=##ZUVOPATH##\\mail\n");
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();

    auto c = plat::TcpConnect("127.0.0.1", smtpPort, 5000);
    c->SetReadTimeout(60000);
    auto cmd = [&](const std::string& line) {
        c->WriteLn(line);
        return c->ReadLn(1000);
    };
    EXPECT_EQ(c->ReadLn(1000), "220 Welcome to the INDY SMTP Server");
    EXPECT_EQ(cmd("HELO e2e"), "250 Hello e2e");
    EXPECT_EQ(cmd("MAIL FROM:<site@example.test>"), "250 site@example.test Address Okay");
    EXPECT_EQ(cmd("RCPT TO:<reader@example.test>"), "250 reader@example.test Address Okay");
    EXPECT_EQ(cmd("RCPT TO:<blind@example.test>"), "250 blind@example.test Address Okay");
    EXPECT_EQ(cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    EXPECT_EQ(cmd("From: site@example.test\r\nTo: reader@example.test\r\nSubject: e2e mail\r\n\r\n"
                  "Hello from the site.\r\n..\r\n."),
              "250 Ok");
    EXPECT_EQ(cmd("QUIT"), "221 Signing Off");

    ASSERT_TRUE(WaitFor([&] { return sink.Delivered().size() == 1; })) << pkg.Output();
    const auto t = sink.Delivered()[0];
    EXPECT_EQ(t.from, "site@example.test");
    EXPECT_EQ(t.rcpts, (std::vector<std::string>{"reader@example.test", "blind@example.test"}));
    EXPECT_NE(t.data.find("Subject: e2e mail\r\n"), std::string::npos) << t.data;
    EXPECT_NE(t.data.find("\r\n\r\nHello from the site.\r\n.\r\n"), std::string::npos) << t.data;
    EXPECT_EQ(t.data.find("blind@example.test"), std::string::npos) << t.data;

    std::vector<fs::path> stored;
    for (const auto& e : fs::directory_iterator(pkg.Path("mail"))) stored.push_back(e.path());
    ASSERT_EQ(stored.size(), 1u);
    const std::string text = e2e::ReadFile(stored[0].string());
    EXPECT_NE(text.find("Subject: e2e mail\r\n"), std::string::npos);
    EXPECT_NE(text.find("Bcc: blind@example.test\r\n"), std::string::npos);

    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    const std::string log = e2e::ReadFile(pkg.Path("log.txt"));
    EXPECT_NE(log.find("Starting SMTP Server"), std::string::npos) << log;
    EXPECT_NE(log.find("SMTP Server sending all messages"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down SMTP Server"), std::string::npos) << log;
}

namespace {

// Sends one message to Zuvo's SMTP port; the reply to its end of data.
std::string Submit(int port, const std::string& subject) {
    return mailtest::SubmitMail(port, {"reader@example.test"},
                                "From: site@example.test\r\nTo: reader@example.test\r\nSubject: " + subject +
                                    "\r\n\r\nbody");
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    int port = 0;
    plat::UniqueFd fd(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, port));
    return port;
}

std::string MailIni(int smtpPort, int relayPort, int sendType, bool sendOnShutdown) {
    return "[Main]\nAllowMultipleInstance=1\n[WebServer]\nStart=0\nLogLevel=2\nLogPath=##ZUVOPATH##\\log.txt\n"
           "[SMTP]\nStart=1\nIP=127.0.0.1\nPort=" + std::to_string(smtpPort) + "\nSendType=" +
           std::to_string(sendType) + "\nOnCountServer.Count=100\nSendOnShutdown=" + (sendOnShutdown ? "1" : "0") +
           "\nServerType=0\nServerViaSMTP.Host=127.0.0.1\nServerViaSMTP.Port=" + std::to_string(relayPort) +
           "\nStorageDir=##ZUVOPATH##\\mail\n";
}

// The subjects the sink got, sorted.
std::vector<std::string> Subjects(mailtest::FakeSmtpPeer& sink) {
    std::vector<std::string> out;
    for (const auto& t : sink.Delivered()) {
        const size_t at = t.data.find("Subject: ");
        out.push_back(at == std::string::npos ? std::string() : t.data.substr(at + 9, t.data.find("\r\n", at) - at - 9));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Mail accepted while the relay is down is delivered, once each, when it is back.
TEST(ZuvoMail, MessagesSentWhileTheRelayIsDownArriveOnceWhenItIsBack) {
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    const int relayPort = ClosedPort();
    pkg.WriteIni(MailIni(smtpPort, relayPort, 0, false));
    pkg.Start({}, {"ZUVO_MAIL_RETRY_DELAYS=300,600"});
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        expected.push_back("m" + std::to_string(100 + i));
        ASSERT_EQ(Submit(smtpPort, expected.back()), "250 Ok");
    }
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return log().find("trying again in 1 s") != std::string::npos; })) << log();

    mailtest::FakeSmtpPeer relay("127.0.0.1", relayPort);
    ASSERT_TRUE(e2e::WaitFor([&] { return relay.Delivered().size() >= 20; })) << log();
    std::this_thread::sleep_for(1500ms);  // nothing comes twice
    EXPECT_EQ(Subjects(relay), expected);
    size_t sent = 0;
    for (const auto& e : fs::directory_iterator(pkg.Path("mail"))) sent += e.path().extension() == ".sent";
    EXPECT_EQ(sent, 20u);
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
}

// Mail still queued at exit goes out after the next start, or at the exit itself
// with SendOnShutdown=1; never twice.
TEST(ZuvoMail, MailQueuedAtExitIsDeliveredAfterTheNextStartOrAtExit) {
    for (bool atExit : {false, true}) {
        SCOPED_TRACE(atExit ? "SendOnShutdown=1" : "SendOnShutdown=0");
        mailtest::FakeSmtpPeer relay;
        e2e::Package pkg;
        const int smtpPort = e2e::FreePort();
        pkg.WriteIni(MailIni(smtpPort, relay.Port(), 2, atExit));
        pkg.Start();
        ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
        for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Submit(smtpPort, s), "250 Ok");
        pkg.Signal(SIGTERM);
        ASSERT_TRUE(pkg.WaitExit());
        EXPECT_EQ(relay.Delivered().size(), atExit ? 3u : 0u);

        pkg.Start();
        ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
        ASSERT_TRUE(e2e::WaitFor([&] { return relay.Delivered().size() >= 3; }))
            << e2e::ReadFile(pkg.Path("log.txt"));
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(Subjects(relay), (std::vector<std::string>{"a", "b", "c"}));
        pkg.Signal(SIGTERM);
        ASSERT_TRUE(pkg.WaitExit());
    }
}

// A relay that takes the connection and never answers does not hold SIGTERM.
TEST(ZuvoMail, RelayThatNeverAnswersDoesNotHoldTheShutdown) {
    int silentPort = 0;
    plat::UniqueFd silent(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, silentPort));  // never accepts
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    pkg.WriteIni(MailIni(smtpPort, silentPort, 0, true));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    for (const char* s : {"a", "b", "c"}) ASSERT_EQ(Submit(smtpPort, s), "250 Ok");
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return log().find("SMTP Server sending message from") != std::string::npos; }))
        << log();
    const auto began = std::chrono::steady_clock::now();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << log();
    size_t queued = 0;
    for (const auto& e : fs::directory_iterator(pkg.Path("mail"))) queued += e.path().extension() == ".queued";
    EXPECT_EQ(queued, 3u) << log();
}
