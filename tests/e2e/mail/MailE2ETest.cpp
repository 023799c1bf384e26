// The real Zuvo with its SMTP server on: a message sent to its port is stored in
// the storage folder and arrives at the configured mail server (a sink run by
// the test), to its envelope's recipients (blind copies included and hidden) and
// from its envelope's sender.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

    // Once sent, the message stays as a ".sent" file, its envelope record gone.
    std::vector<fs::path> stored;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            stored.clear();
            for (const auto& e : fs::directory_iterator(pkg.Path("mail"))) stored.push_back(e.path());
            return stored.size() == 1 && stored[0].extension() == ".sent";
        },
        15s));
    const std::string text = e2e::ReadFile(stored[0].string());
    EXPECT_NE(text.find("Subject: e2e mail\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Bcc"), std::string::npos) << text;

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

// `sendOnShutdown` 0 or 1 is written as the key's value; -1 leaves the key out.
std::string MailIni(int smtpPort, int relayPort, int sendType, int sendOnShutdown) {
    return "[Main]\nAllowMultipleInstance=1\n[WebServer]\nStart=0\nLogLevel=2\nLogPath=##ZUVOPATH##\\log.txt\n"
           "[SMTP]\nStart=1\nIP=127.0.0.1\nPort=" + std::to_string(smtpPort) + "\nSendType=" +
           std::to_string(sendType) + "\nOnCountServer.Count=100\n" +
           (sendOnShutdown < 0 ? std::string() : "SendOnShutdown=" + std::to_string(sendOnShutdown) + "\n") +
           "ServerType=0\nServerViaSMTP.Host=127.0.0.1\nServerViaSMTP.Port=" + std::to_string(relayPort) +
           "\nStorageDir=##ZUVOPATH##\\mail\n";
}

// The subject of one message the sink got.
std::string SubjectOf(const mailtest::FakeSmtpPeer::Transaction& t) {
    const size_t at = t.data.find("Subject: ");
    return at == std::string::npos ? std::string() : t.data.substr(at + 9, t.data.find("\r\n", at) - at - 9);
}

// The subjects the sink got, sorted.
std::vector<std::string> Subjects(mailtest::FakeSmtpPeer& sink) {
    std::vector<std::string> out;
    for (const auto& t : sink.Delivered()) out.push_back(SubjectOf(t));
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

// A dot line begun or ended by a bare LF does not end the data: the commands a
// client hides behind it are text of the same message, never a second message.
// The envelope, not the headers, says who gets each message and from whom, also
// for messages that waited through a restart. The last pass at close (the key
// left out: on) runs and is logged once.
TEST(ZuvoMail, EnvelopeRoutesTheMailAndOnlyCrlfDotCrlfEndsIt) {
    mailtest::FakeSmtpPeer relay;
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    pkg.WriteIni(MailIni(smtpPort, relay.Port(), 2, 0));  // held until the next start
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    {
        auto c = plat::TcpConnect("127.0.0.1", smtpPort, 5000);
        c->SetReadTimeout(60000);
        auto cmd = [&](const std::string& line) {
            c->WriteLn(line);
            return c->ReadLn(1000);
        };
        EXPECT_EQ(c->ReadLn(1000), "220 Welcome to the INDY SMTP Server");
        cmd("HELO e2e");
        cmd("MAIL FROM:<site@example.test>");
        cmd("RCPT TO:<reader@example.test>");
        EXPECT_EQ(cmd("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
        c->Write("From: site@example.test\r\nTo: reader@example.test\r\nSubject: smuggle\r\n\r\nfirst part\n.\n"
                 "MAIL FROM:<evil@example.test>\r\nRCPT TO:<victim@example.test>\r\nDATA\r\n"
                 "Subject: hidden\r\n\r\nsecond part\r\n.\r\n");
        EXPECT_EQ(c->ReadLn(1000), "250 Ok");
        EXPECT_EQ(cmd("QUIT"), "221 Signing Off");
    }
    const std::string pair = "From: alice@example.test\r\nTo: a@example.test, b@example.test\r\nSubject: pair\r\n\r\nhi";
    ASSERT_EQ(mailtest::SubmitEnvelope(smtpPort, "bounces@example.test", {"member@example.test"},
                                       "From: alice@example.test\r\nTo: list@example.test\r\n"
                                       "Cc: other@example.test\r\nSubject: list\r\n\r\nhi"),
              "250 Ok");
    ASSERT_EQ(mailtest::SubmitEnvelope(smtpPort, "site@example.test", {"a@example.test"}, pair), "250 Ok");
    ASSERT_EQ(mailtest::SubmitEnvelope(smtpPort, "site@example.test", {"b@example.test"}, pair), "250 Ok");
    ASSERT_EQ(mailtest::SubmitEnvelope(smtpPort, "", {"c@example.test"},
                                       "From: alice@example.test\r\nTo: c@example.test\r\nSubject: null\r\n\r\nhi"),
              "250 Ok");
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_TRUE(relay.Delivered().empty());

    pkg.WriteIni(MailIni(smtpPort, relay.Port(), 2, -1));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    ASSERT_TRUE(e2e::WaitFor([&] { return relay.Delivered().size() >= 5; })) << log();
    std::this_thread::sleep_for(1000ms);  // nothing more comes
    EXPECT_EQ(Subjects(relay), (std::vector<std::string>{"list", "null", "pair", "pair", "smuggle"}));
    std::map<std::string, std::vector<mailtest::FakeSmtpPeer::Transaction>> by;
    for (const auto& t : relay.Delivered()) by[SubjectOf(t)].push_back(t);
    ASSERT_EQ(by["smuggle"].size(), 1u);
    EXPECT_EQ(by["smuggle"][0].from, "site@example.test");
    EXPECT_EQ(by["smuggle"][0].rcpts, std::vector<std::string>{"reader@example.test"});
    EXPECT_NE(by["smuggle"][0].data.find("first part\r\n"), std::string::npos) << by["smuggle"][0].data;
    EXPECT_NE(by["smuggle"][0].data.find("\r\nMAIL FROM:<evil@example.test>\r\n"), std::string::npos);
    EXPECT_NE(by["smuggle"][0].data.find("second part\r\n"), std::string::npos);
    EXPECT_FALSE(relay.Saw("RCPT TO:<victim@example.test>"));
    ASSERT_EQ(by["list"].size(), 1u);
    EXPECT_EQ(by["list"][0].from, "bounces@example.test");
    EXPECT_EQ(by["list"][0].rcpts, std::vector<std::string>{"member@example.test"});
    ASSERT_EQ(by["pair"].size(), 2u);
    std::vector<std::string> pairRcpts;
    for (const auto& t : by["pair"]) {
        EXPECT_EQ(t.rcpts.size(), 1u);
        pairRcpts.insert(pairRcpts.end(), t.rcpts.begin(), t.rcpts.end());
    }
    std::sort(pairRcpts.begin(), pairRcpts.end());
    EXPECT_EQ(pairRcpts, (std::vector<std::string>{"a@example.test", "b@example.test"}));
    ASSERT_EQ(by["null"].size(), 1u);
    EXPECT_TRUE(relay.Saw("MAIL FROM:<>"));
    EXPECT_EQ(by["null"][0].rcpts, std::vector<std::string>{"c@example.test"});

    // Held by the count; the close sends it, and says so once.
    ASSERT_EQ(mailtest::SubmitMail(smtpPort, {"last@example.test"}, "To: last@example.test\r\nSubject: last\r\n\r\nhi"),
              "250 Ok");
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_EQ(relay.Delivered().size(), 6u);
    const std::string text = log();
    size_t lines = 0;
    for (size_t at = text.find("SMTP Server sending the queued messages before shutting down");
         at != std::string::npos; at = text.find("SMTP Server sending the queued messages before shutting down", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
}

namespace {

// The peak of the program's resident memory (VmHWM), in KiB; 0 when unknown.
long PeakMemoryKiB(pid_t pid) {
    const std::string status = e2e::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

size_t FilesEndingWith(const std::string& folder, const std::string& ext) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ext;
    return n;
}

}  // namespace

// A message as large as the server takes, made of empty lines, is received,
// stored and passed on whole with memory bounded by lines, not by the message.
TEST(ZuvoMail, MessageOfShortLinesKeepsMemoryBounded) {
    mailtest::FakeSmtpPeer sink;
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    pkg.WriteIni(MailIni(smtpPort, sink.Port(), 0, 1));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    const long idle = PeakMemoryKiB(pkg.Pid());
    ASSERT_GT(idle, 0);

    const size_t emptyLines = (32u * 1024 * 1024 - 64 * 1024) / 2;
    std::string text = "From: site@example.test\r\nTo: reader@example.test\r\nSubject: empty lines\r\n\r\n";
    text.reserve(text.size() + 2 * emptyLines);
    for (size_t i = 0; i < emptyLines; ++i) text += "\r\n";
    ASSERT_EQ(mailtest::SubmitMail(smtpPort, {"reader@example.test"}, text), "250 Ok");
    ASSERT_TRUE(e2e::WaitFor([&] { return sink.Delivered().size() == 1; })) << pkg.Output();
    const long peak = PeakMemoryKiB(pkg.Pid());
    const std::string& data = sink.Delivered()[0].data;
    // As sent, with the X-Server header and the empty line before the final ".".
    EXPECT_EQ(data.size(), text.size() + std::string("X-Server: Indy SMTP Server\r\n").size() + 2);
    EXPECT_LT(peak - idle, 100 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
}

// SIGTERM while the next hop's answer to the end of data is on its way: the
// close waits for it, the message is marked as sent, and after the next start
// nobody gets a second copy.
TEST(ZuvoMail, CloseWithTheAnswerToTheEndOfDataOnItsWayGivesOneCopy) {
    mailtest::FakeSmtpPeer relay;
    relay.EndReplyDelayMs = 6000;  // longer than the close's last pass of 3 s
    e2e::Package pkg;
    const int smtpPort = e2e::FreePort();
    pkg.WriteIni(MailIni(smtpPort, relay.Port(), 0, 1));
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    ASSERT_EQ(Submit(smtpPort, "slow"), "250 Ok");
    ASSERT_TRUE(e2e::WaitFor([&] { return relay.DataEnds() == 1; })) << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    auto log = [&] { return e2e::ReadFile(pkg.Path("log.txt")); };
    EXPECT_EQ(FilesEndingWith(pkg.Path("mail"), ".sent"), 1u) << log();
    EXPECT_EQ(FilesEndingWith(pkg.Path("mail"), ".queued"), 0u) << log();

    relay.EndReplyDelayMs = 0;
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(smtpPort)) << pkg.Output();
    pkg.Signal(SIGTERM);
    ASSERT_TRUE(pkg.WaitExit());
    EXPECT_EQ(log().find("SMTP Server queued again"), std::string::npos) << log();
    EXPECT_EQ(relay.DataEnds(), 1);
    EXPECT_EQ(Subjects(relay), std::vector<std::string>{"slow"});
}
