// The real Zuvo with its SMTP server on: a message sent to its port is stored in
// the storage folder and arrives at the configured mail server (a sink run by
// the test), blind copies included and hidden.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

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
    ASSERT_TRUE(pkg.WaitListening(smtpPort, 10s)) << pkg.Output();

    auto c = plat::TcpConnect("127.0.0.1", smtpPort, 5000);
    c->SetReadTimeout(10000);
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

    ASSERT_TRUE(WaitFor([&] { return sink.Delivered().size() == 1; }, 15s)) << pkg.Output();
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
    ASSERT_TRUE(pkg.WaitExit(15s));
    const std::string log = e2e::ReadFile(pkg.Path("log.txt"));
    EXPECT_NE(log.find("Starting SMTP Server"), std::string::npos) << log;
    EXPECT_NE(log.find("SMTP Server sending all messages"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down SMTP Server"), std::string::npos) << log;
}
