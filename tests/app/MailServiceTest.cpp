// The mail service inside the main form: receipt into the storage folder, the
// queue, the send timer by send type, sending through a configured server or the
// mail exchangers, and the start-up and shutdown steps.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "platform/TcpClient.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/Timer.h"
#include "server/app/uMain.h"
#include "server/app/uZuvoMail.h"
#include "server/util/uHTTPLogFile.h"
#include "tests/app/MailFakes.h"

using namespace zuvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The Subject header's value in a message's text.
std::string SubjectOf(const std::string& data) {
    const size_t at = data.find("Subject: ");
    return at == std::string::npos ? std::string() : data.substr(at + 9, data.find("\r\n", at) - at - 9);
}

int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

mode_t ModeOf(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string SendOne(int port, const std::vector<std::string>& rcpts, const std::string& text) {
    return mailtest::SubmitMail(port, rcpts, text);
}

class MailServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "mail_service_tests";
        static char* argv[] = {name, nullptr};
        plat::gui::InitApplication(argc, argv, "ZuvoTest");
    }

    void SetUp() override {
        char tmpl[] = "/tmp/zuvo-mail-XXXXXX";
        dir = mkdtemp(tmpl);
        MakeForm("log.txt", [&](THTTPIni& s) {
            s.SMTPServerType = 0;
            s.SMTPSendType = 0;
            s.SMTPServerViaSMTPPort = sink.Port();
        });
    }

    void TearDown() override {
        form.reset();
        fs::remove_all(dir);
    }

    // Binding and start, as the start-up sequence runs them.
    int Start() {
        form->SideServices->BindSMTP(*form);
        form->SideServices->StartSMTP(*form);
        return mail->SMTPServer.BoundPorts().at(0);
    }

    // Runs the GUI thread's events until `pred` holds or the time is up.
    static bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLongWait) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    std::string Log() { return ReadAll(dir + "/log.txt"); }

    // The next run of the program on the same storage folder, with SetUp's
    // settings changed by `configure`, and its own log file.
    void Reopen(const std::string& logName, const std::function<void(THTTPIni&)>& configure) {
        form.reset();
        MakeForm(logName, configure);
    }

    // A program whose SMTP server listens on an ephemeral port of 127.0.0.1
    // and stores in the test's folder, with `configure`'s changes and the log
    // file `logName` there.
    void MakeForm(const std::string& logName, const std::function<void(THTTPIni&)>& configure) {
        auto m = std::make_unique<TZuvoMail>();
        mail = m.get();
        form = std::make_unique<TfrmZuvo>("/nonexistent/http.ini", nullptr, std::move(m));
        THTTPIni& s = form->Settings;
        s.WebServerLogLevel = 2;
        s.SMTPStart = true;
        s.SMTPIP = "127.0.0.1";
        s.SMTPPort = 0;
        s.SMTPStorageDir = dir + "/store/new";
        s.SMTPServerViaSMTPHost = "127.0.0.1";
        configure(s);
        form->LogFile = std::make_unique<THTTPLogFile>();
        form->LogFile->FileName = dir + "/" + logName;
        form->LogFile->OpenLog();
    }

    std::string dir;
    mailtest::FakeSmtpPeer sink;
    TZuvoMail* mail = nullptr;
    std::unique_ptr<TfrmZuvo> form;
};

}  // namespace

TEST_F(MailServiceTest, StoresPrivatelyAndSendsBothMessagesInOnePass) {
    int port = Start();
    EXPECT_EQ(ModeOf(dir + "/store"), 0700u);
    EXPECT_EQ(ModeOf(dir + "/store/new"), 0700u);

    // "Bcc :" (a blank before the colon) is a header like "Bcc:", and is never passed on.
    EXPECT_EQ(SendOne(port, {"to@x.test", "hidden@z.test"},
                      "From: script@site.test\r\nTo: to@x.test\r\nBcc : hidden@z.test\r\nMessage-Id: <1@site.test>\r\n"
                      "Subject: one\r\n\r\nfirst"),
              "250 Ok");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(SendOne(port, {"to@x.test"}, "From: script@site.test\r\nTo: to@x.test\r\nSubject: two\r\n\r\nsecond"),
              "250 Ok");
    std::vector<std::string> files = mail->QueuedFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const auto& f : files) {
        EXPECT_EQ(fs::path(f).parent_path(), fs::path(dir + "/store/new"));
        EXPECT_EQ(ModeOf(f), 0600u);
    }
    const std::string stored = ReadAll(files[0]);
    EXPECT_EQ(stored, "From: script@site.test\r\nTo: to@x.test\r\nBcc : hidden@z.test\r\nMessage-Id: <1@site.test>\r\n"
                      "Subject: one\r\nX-Server: Indy SMTP Server\r\n\r\nfirst\r\n");
    // The envelope is kept beside the message, as privately, with room for the
    // mark that some recipients have it.
    const std::string record = files[0].substr(0, files[0].size() - 7) + ".rcpt";
    EXPECT_EQ(ReadAll(record), "MAIL FROM:<script@site.test>" + std::string(15, ' ') + "\nto@x.test\nhidden@z.test\n");
    EXPECT_EQ(ModeOf(record), 0600u);

    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 2; })) << Log();
    auto d = sink.Delivered();
    EXPECT_EQ(d[0].rcpts, (std::vector<std::string>{"to@x.test", "hidden@z.test"}));
    EXPECT_EQ(d[0].data.find("hidden"), std::string::npos) << d[0].data;
    EXPECT_NE(d[0].data.find("\r\nSubject: one\r\n"), std::string::npos) << d[0].data;
    EXPECT_NE(d[0].data.find("\r\n\r\nfirst\r\n"), std::string::npos) << d[0].data;
    EXPECT_EQ(d[1].rcpts, std::vector<std::string>{"to@x.test"});
    EXPECT_TRUE(Pump([&] { return !form->SMTPTimer->Enabled(); }));
    // Marked as sent once the peer's last reply is in, a moment after it took the data.
    EXPECT_TRUE(Pump([&] { return mail->QueuedFiles().empty(); }));
    // The server never deletes stored mail: a sent message's file is marked as sent.
    for (const auto& f : files) {
        EXPECT_EQ(fs::path(f).extension(), ".queued");
        EXPECT_FALSE(fs::exists(f));
        EXPECT_TRUE(fs::exists(f.substr(0, f.size() - 7) + ".sent")) << f;
    }
    const std::string log = Log();
    EXPECT_EQ(Count(log, "SMTP Server sending all messages"), 1) << log;
    EXPECT_NE(log.find("Starting SMTP Server"), std::string::npos);
    EXPECT_NE(log.find("SMTP Server sending message from  (<1@site.test>)"), std::string::npos) << log;
}

TEST_F(MailServiceTest, CountSendTypeWaitsForTheCount) {
    form->Settings.SMTPSendType = 2;
    form->Settings.SMTPOnCountServerCount = 3;
    int port = Start();
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\n1");
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\n2");
    Pump([] { return false; }, 800ms);
    EXPECT_FALSE(form->SMTPTimer->Enabled());
    EXPECT_TRUE(sink.Delivered().empty());
    EXPECT_EQ(mail->QueuedFiles().size(), 2u);
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\n3");
    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 3; }));
    EXPECT_EQ(Count(Log(), "SMTP Server sending all messages"), 1);
}

TEST_F(MailServiceTest, IntervalSendTypeKeepsTheTimerRunning) {
    form->Settings.SMTPSendType = 1;
    form->Settings.SMTPOnTimeoutServerTimeout = 300;
    int port = Start();
    EXPECT_TRUE(form->SMTPTimer->Enabled());
    EXPECT_EQ(form->SMTPTimer->Interval(), 300);
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody");
    EXPECT_EQ(form->SMTPTimer->Interval(), 300);  // a receipt does not re-arm it
    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 1; }));
    ASSERT_TRUE(Pump([&] { return Count(Log(), "SMTP Server sending all messages") >= 2; }));  // empty passes too
    EXPECT_TRUE(form->SMTPTimer->Enabled());
}

TEST_F(MailServiceTest, UnreadableOrUnsendableMessagesAreLoggedAndNotRetried) {
    form->Settings.SMTPSendType = 9;  // nothing arms the timer: the test runs the passes
    int port = Start();
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\nSubject: lost\r\n\r\n1");
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\nSubject: kept\r\n\r\n2");
    auto files = mail->QueuedFiles();
    ASSERT_EQ(files.size(), 2u);
    fs::remove(files[0]);
    mail->SMTPTimerExecute();
    ASSERT_TRUE(Pump([&] { return mail->QueuedFiles().empty(); })) << Log();
    ASSERT_EQ(sink.Delivered().size(), 1u);
    EXPECT_NE(sink.Delivered()[0].data.find("Subject: kept"), std::string::npos);
    EXPECT_NE(Log().find("SMTP Server cannot read message " + files[0]), std::string::npos) << Log();
    EXPECT_TRUE(mail->QueuedFiles().empty());

    // The configured server refuses the recipient: logged once, never re-sent.
    sink.RcptReply = [](const std::string&) { return 550; };
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\n3");
    const std::string refused = mail->QueuedFiles().at(0);
    mail->SMTPTimerExecute();
    ASSERT_TRUE(Pump([&] { return mail->QueuedFiles().empty(); })) << Log();
    mail->SMTPTimerExecute();
    Pump([] { return false; }, 300ms);
    EXPECT_EQ(Count(Log(), "SMTP Server could not deliver message " + refused + " to a@x.test (550 recipient)"), 1)
        << Log();
    EXPECT_TRUE(fs::exists(refused.substr(0, refused.size() - 7) + ".failed"));
    EXPECT_EQ(sink.Delivered().size(), 1u);
    EXPECT_TRUE(mail->QueuedFiles().empty());
}

TEST_F(MailServiceTest, MessageThatCannotBeStoredIsNotConfirmed) {
    std::ofstream(dir + "/plainfile") << "x";
    form->Settings.SMTPStorageDir = dir + "/plainfile/store";
    int port = Start();
    EXPECT_EQ(SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody"),
              "451 Requested action aborted: local error in processing");
    EXPECT_TRUE(mail->QueuedFiles().empty());
}

TEST_F(MailServiceTest, RelaysToTheMailExchangers) {
    mailtest::FakeDns dns;
    dns.AddMX("x.test", 10, "mx.x.test");
    dns.AddA("mx.x.test", "127.0.0.1");
    THTTPIni& s = form->Settings;
    s.SMTPServerType = 1;
    s.SMTPServerRelayDNSHost = "127.0.0.1";
    s.SMTPServerRelayDNSPort = dns.Port();
    s.SMTPServerRelayDNSTimeout = 2000;
    mail->OnConfigureRelay = [&](TIdSMTPRelay& r) {
        r.RelayPort = sink.Port();
        r.SkipLocalAddresses = false;
    };
    int port = Start();
    SendOne(port, {"a@x.test", "nobody"}, "From: script@site.test\r\nTo: a@x.test, nobody\r\n\r\nbody");
    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 1; }));
    EXPECT_EQ(sink.Delivered()[0].rcpts, std::vector<std::string>{"a@x.test"});
    ASSERT_TRUE(Pump([&] { return Log().find("could not deliver") != std::string::npos; }));
    EXPECT_NE(Log().find("to nobody"), std::string::npos) << Log();
}

TEST_F(MailServiceTest, BusyPortGivesTheWarningAndStopEndsTheServer) {
    plat::TcpServer taken;
    taken.Start({plat::TcpBinding{"127.0.0.1", 0}}, [](plat::TcpConnection&) {});
    form->Settings.SMTPPort = taken.BoundPorts().at(0);
    std::vector<std::string> boxes;
    int id = plat::AddMessageBoxListener(
        [&](const std::string& text, const std::string&, plat::MessageKind) { boxes.push_back(text); });
    form->SideServices->BindSMTP(*form);
    form->SideServices->StartSMTP(*form);
    plat::RemoveMessageBoxListener(id);
    EXPECT_FALSE(mail->SMTPServer.Active());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "WARNING! ZuvoPro was unable to start the SMTP Server.\r\nProbably another server was "
                        "listening on 127.0.0.1 at port " +
                            std::to_string(form->Settings.SMTPPort) + "!");
    EXPECT_NE(Log().find("Error starting SMTP Server"), std::string::npos);

    form->Settings.SMTPPort = 0;
    int port = Start();
    EXPECT_TRUE(mail->SMTPServer.Active());
    form->SideServices->StopSMTP(*form);
    EXPECT_FALSE(mail->SMTPServer.Active());
    EXPECT_THROW(plat::TcpConnect("127.0.0.1", port, 2000), plat::ESocketError);
}

namespace {

// A port on 127.0.0.1 that nothing listens on (bound once and released).
int ClosedPort() {
    int port = 0;
    plat::UniqueFd fd(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, port));
    return port;
}

std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ext) out.push_back(e.path().string());
    return out;
}

}  // namespace

// A passing failure keeps the message queued and it goes out, once, when the
// server takes it again; each failure is logged with the time of the next try.
TEST_F(MailServiceTest, PassingFailuresAreTriedAgainUntilDelivered) {
    struct Case {
        const char* title;
        bool down;       // nothing listens at first
        int mailReply;   // the server's first replies
        int endReply;
    } cases[] = {
        {"server down", true, 250, 250},
        {"sender refused for now (451)", false, 451, 250},
        {"end of data refused for now (452)", false, 250, 452},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        const int relayPort = ClosedPort();
        std::unique_ptr<mailtest::FakeSmtpPeer> relay;
        if (!c.down) relay = std::make_unique<mailtest::FakeSmtpPeer>("127.0.0.1", relayPort);
        if (relay) {
            relay->MailReply = c.mailReply;
            relay->EndReply = c.endReply;
        }
        form->Settings.SMTPServerViaSMTPPort = relayPort;
        mail->Retry.delays = {200ms, 400ms};
        int port = Start();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(SendOne(port, {"a@x.test"}, "To: a@x.test\r\nSubject: m" + std::to_string(i) + "\r\n\r\nbody"),
                      "250 Ok");
        ASSERT_TRUE(Pump([&] { return Count(Log(), "trying again in 1 s") >= 3; })) << Log();
        EXPECT_EQ(mail->QueuedFiles().size(), 3u);
        EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".queued").size(), 3u);

        // The server is back: every message arrives once.
        if (!relay) relay = std::make_unique<mailtest::FakeSmtpPeer>("127.0.0.1", relayPort);
        relay->MailReply = 250;
        relay->EndReply = 250;
        ASSERT_TRUE(Pump([&] { return relay->Delivered().size() == 3 && mail->QueuedFiles().empty(); })) << Log();
        Pump([] { return false; }, 700ms);
        std::vector<std::string> subjects;
        for (const auto& t : relay->Delivered()) subjects.push_back(t.data.substr(t.data.find("Subject: "), 11));
        std::sort(subjects.begin(), subjects.end());
        EXPECT_EQ(subjects, (std::vector<std::string>{"Subject: m0", "Subject: m1", "Subject: m2"}));
        EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".sent").size(), 3u);
        EXPECT_TRUE(FilesEndingWith(dir + "/store/new", ".queued").empty());
    }
}

// A later try goes only to the recipients still owed the message, and a message
// failing past the time limit is given up and marked.
TEST_F(MailServiceTest, LaterTriesGoOnlyToTheRecipientsStillOwedAndEndAfterTheLimit) {
    std::atomic<bool> later{false};
    sink.RcptReply = [&](const std::string& a) { return a == "busy@y.test" && !later ? 450 : 250; };
    mail->Retry.delays = {300ms};
    int port = Start();
    SendOne(port, {"a@x.test", "busy@y.test"}, "To: a@x.test, busy@y.test\r\n\r\nbody");
    ASSERT_TRUE(Pump([&] { return Count(Log(), "trying again") >= 1; })) << Log();
    const std::string file = mail->QueuedFiles().at(0);
    const std::string stem = file.substr(0, file.size() - 7);
    EXPECT_NE(Log().find("could not send message " + file + " now to busy@y.test (450 recipient); trying again in 1 s"),
              std::string::npos)
        << Log();
    // The one served is blanked out in place, and the mark is in its room.
    EXPECT_EQ(ReadAll(stem + ".rcpt"), "MAIL FROM:<script@site.test> SOME-DELIVERED\n        \nbusy@y.test\n");
    later = true;
    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 2; })) << Log();
    EXPECT_EQ(sink.Delivered()[0].rcpts, std::vector<std::string>{"a@x.test"});
    EXPECT_EQ(sink.Delivered()[1].rcpts, std::vector<std::string>{"busy@y.test"});
    ASSERT_TRUE(Pump([&] { return fs::exists(stem + ".sent"); }));
    EXPECT_FALSE(fs::exists(stem + ".rcpt"));

    // Past the limit: given up, logged, marked as failed, not tried any more.
    form->Settings.SMTPServerViaSMTPPort = ClosedPort();
    TearDown();
    SetUp();
    form->Settings.SMTPServerViaSMTPPort = ClosedPort();
    mail->Retry.delays = {100ms};
    mail->Retry.giveUpAfter = 500ms;
    port = Start();
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody");
    const std::string lost = mail->QueuedFiles().at(0);
    ASSERT_TRUE(Pump([&] { return mail->QueuedFiles().empty(); })) << Log();
    EXPECT_TRUE(fs::exists(lost.substr(0, lost.size() - 7) + ".failed"));
    EXPECT_EQ(Count(Log(), "SMTP Server gives up message " + lost + " for a@x.test after "), 1) << Log();
}

// Mail still queued when the program ends goes out after the next start (or at
// the end with SendOnShutdown), once; sent and half-written files never do.
TEST_F(MailServiceTest, QueuedMailSurvivesARestartOrGoesAtShutdown) {
    for (bool sendOnShutdown : {false, true}) {
        SCOPED_TRACE(sendOnShutdown ? "SendOnShutdown=1" : "SendOnShutdown=0");
        TearDown();
        SetUp();
        mailtest::FakeSmtpPeer relay;
        auto configure = [&] {
            form->Settings.SMTPServerViaSMTPPort = relay.Port();
            form->Settings.SMTPSendType = 2;
            form->Settings.SMTPOnCountServerCount = 10;
            form->Settings.SMTPSendOnShutdown = sendOnShutdown;
        };
        configure();
        int port = Start();
        for (int i = 0; i < 3; ++i) SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody " + std::to_string(i));
        // An earlier run's sent message, a receipt cut off by its end, and one
        // that a receipt still writes (it holds its file locked).
        std::ofstream(dir + "/store/new/Zuv00000001.sent") << "To: old@x.test\r\n\r\nold\r\n";
        std::ofstream(dir + "/store/new/Zuv00000002.tmp") << "To: half@x.test\r\n\r\nhal";
        std::ofstream(dir + "/store/new/Zuv0000000a.tmp") << "To: now@x.test\r\n\r\nno";
        plat::UniqueFd busy(::open((dir + "/store/new/Zuv0000000a.tmp").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(busy.Get(), LOCK_EX), 0);
        Pump([] { return false; }, 300ms);
        EXPECT_TRUE(relay.Delivered().empty());
        const auto began = std::chrono::steady_clock::now();
        form->SideServices->StopSMTP(*form);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        EXPECT_EQ(relay.Delivered().size(), sendOnShutdown ? 3u : 0u) << Log();

        // The next run on the same storage folder.
        form.reset();
        auto m = std::make_unique<TZuvoMail>();
        mail = m.get();
        form = std::make_unique<TfrmZuvo>("/nonexistent/http.ini", nullptr, std::move(m));
        form->Settings.WebServerLogLevel = 2;
        form->Settings.SMTPStart = true;
        form->Settings.SMTPIP = "127.0.0.1";
        form->Settings.SMTPStorageDir = dir + "/store/new";
        form->Settings.SMTPServerViaSMTPHost = "127.0.0.1";
        configure();
        form->LogFile = std::make_unique<THTTPLogFile>();
        form->LogFile->FileName = dir + "/log2.txt";
        form->LogFile->OpenLog();
        Start();
        ASSERT_TRUE(Pump([&] { return relay.Delivered().size() == 3 && mail->QueuedFiles().empty(); }))
            << ReadAll(dir + "/log2.txt");
        Pump([] { return false; }, 300ms);
        EXPECT_EQ(relay.Delivered().size(), 3u);
        EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".sent").size(), 4u);
        EXPECT_FALSE(fs::exists(dir + "/store/new/Zuv00000002.tmp"));
        EXPECT_TRUE(fs::exists(dir + "/store/new/Zuv0000000a.tmp"));
        const std::string log2 = ReadAll(dir + "/log2.txt");
        EXPECT_EQ(Count(log2, "SMTP Server removed 1 unfinished received messages left by an earlier run"), 1) << log2;
        EXPECT_EQ(Count(log2, "SMTP Server queued again"), sendOnShutdown ? 0 : 1);
    }
}

// A server that takes the connection and never answers holds neither the GUI
// thread nor the shutdown: the pass runs elsewhere, and the stop cuts it off
// within a few seconds, the message left queued for the next start.
TEST_F(MailServiceTest, ServerThatNeverAnswersHoldsNeitherTheGuiThreadNorTheShutdown) {
    int silentPort = 0;
    plat::UniqueFd silent(plat::OpenTcpListener(plat::TcpBinding{"127.0.0.1", 0}, silentPort));  // never accepts
    form->Settings.SMTPServerViaSMTPPort = silentPort;
    form->Settings.SMTPSendType = 9;
    form->Settings.SMTPSendOnShutdown = true;
    int port = Start();
    for (int i = 0; i < 2; ++i) SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody");
    auto began = std::chrono::steady_clock::now();
    mail->SMTPTimerExecute();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    ASSERT_TRUE(Pump([&] { return Log().find("SMTP Server sending message from") != std::string::npos; })) << Log();
    began = std::chrono::steady_clock::now();
    form->SideServices->StopSMTP(*form);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".queued").size(), 2u) << Log();
    EXPECT_NE(Log().find("SMTP Server leaves 2 messages queued for the next start"), std::string::npos) << Log();
}

// Who gets a message and from whom is the envelope's say, not the headers':
// header-only addresses get nothing, every accepted recipient gets it once, and
// MAIL FROM is the client's, "<>" only when the client gave "<>". The same after
// the messages waited in the storage folder through a restart, and through the
// mail exchangers as through one server.
TEST_F(MailServiceTest, EnvelopeDecidesRecipientsAndSender) {
    struct Submission {
        std::string from;
        std::vector<std::string> rcpts;
        std::string text;
    };
    const std::vector<Submission> submissions = {
        {"bounces@site.test", {"member@x.test"},
         "From: alice@site.test\r\nTo: list@x.test\r\nCc: other@y.test\r\nSubject: list\r\n\r\nbody"},
        // One transaction per recipient of a message headed for both.
        {"script@site.test", {"a@x.test"}, "From: alice@site.test\r\nTo: a@x.test, b@y.test\r\nSubject: pair\r\n\r\nbody"},
        {"script@site.test", {"b@y.test"}, "From: alice@site.test\r\nTo: a@x.test, b@y.test\r\nSubject: pair\r\n\r\nbody"},
        {"", {"c@x.test"}, "From: alice@site.test\r\nTo: c@x.test\r\nSubject: null\r\n\r\nbody"},
        {"script@site.test", {"hidden@y.test", "HIDDEN@y.test"}, "To: undisclosed-recipients:;\r\nSubject: blind\r\n\r\nbody"},
    };
    struct Delivery {
        std::string subject, from;
        std::vector<std::string> rcpts;
        bool operator<(const Delivery& o) const {
            return std::tie(subject, from, rcpts) < std::tie(o.subject, o.from, o.rcpts);
        }
        bool operator==(const Delivery& o) const = default;
    };
    const std::vector<Delivery> want = {
        {"blind", "script@site.test", {"hidden@y.test"}},
        {"list", "bounces@site.test", {"member@x.test"}},
        {"null", "", {"c@x.test"}},
        {"pair", "script@site.test", {"a@x.test"}},
        {"pair", "script@site.test", {"b@y.test"}},
    };
    for (const int serverType : {0, 1}) {
        for (const bool restart : {false, true}) {
            SCOPED_TRACE(std::string(serverType ? "exchangers" : "one server") + (restart ? ", after a restart" : ""));
            TearDown();
            SetUp();
            mailtest::FakeSmtpPeer peer;
            mailtest::FakeDns dns;
            dns.AddExchanger("x.test", 10, "mx.x.test", "127.0.0.1");
            dns.AddExchanger("y.test", 10, "mx.y.test", "127.0.0.1");
            const auto settings = [&](THTTPIni& s) {
                s.SMTPServerType = static_cast<uint8_t>(serverType);
                s.SMTPServerViaSMTPPort = peer.Port();
                s.SMTPServerRelayDNSHost = "127.0.0.1";
                s.SMTPServerRelayDNSPort = dns.Port();
                s.SMTPServerRelayDNSTimeout = 5000;
                s.SMTPSendType = restart ? 2 : 0;
                s.SMTPOnCountServerCount = 100;
                s.SMTPSendOnShutdown = false;
            };
            settings(form->Settings);
            const auto configure = [&](TIdSMTPRelay& r) {
                r.RelayPort = peer.Port();
                r.SkipLocalAddresses = false;
            };
            mail->OnConfigureRelay = configure;
            int port = Start();
            for (const Submission& m : submissions)
                ASSERT_EQ(mailtest::SubmitEnvelope(port, m.from, m.rcpts, m.text), "250 Ok");
            if (restart) {
                form->SideServices->StopSMTP(*form);
                EXPECT_TRUE(peer.Delivered().empty());
                EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".rcpt").size(), submissions.size());
                Reopen("log2.txt", settings);
                mail->OnConfigureRelay = configure;
                Start();
            }
            ASSERT_TRUE(Pump([&] { return peer.Delivered().size() >= want.size() && mail->QueuedFiles().empty(); }))
                << Log();
            Pump([] { return false; }, 500ms);  // nothing more comes
            std::vector<Delivery> got;
            for (const auto& t : peer.Delivered()) {
                got.push_back({SubjectOf(t.data), t.from, t.rcpts});
                EXPECT_EQ(t.data.find("Bcc"), std::string::npos) << t.data;
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            EXPECT_FALSE(peer.Saw("RCPT TO:<list@x.test>"));
            EXPECT_FALSE(peer.Saw("RCPT TO:<other@y.test>"));
            EXPECT_TRUE(FilesEndingWith(dir + "/store/new", ".rcpt").empty());
        }
    }
}

// Messages queued by an earlier version, which kept no envelope sender, are
// sent as that version sent them: from their From address, to the recipients
// still owed as listed beside them, or without a list to their To, Cc and Bcc
// addresses.
TEST_F(MailServiceTest, QueueOfAnEarlierVersionIsStillSent) {
    mailtest::FakeSmtpPeer peer;
    form->Settings.SMTPServerViaSMTPPort = peer.Port();
    fs::create_directories(dir + "/store/new");
    const std::string folder = dir + "/store/new/";
    std::ofstream(folder + "Zuv0000000a.queued", std::ios::binary)
        << "From: alice@site.test\r\nTo: a@x.test\r\nBcc: hidden@z.test\r\nSubject: whole\r\n\r\nbody\r\n";
    std::ofstream(folder + "Zuv0000000b.queued", std::ios::binary)
        << "From: alice@site.test\r\nTo: a@x.test, b@x.test\r\nSubject: rest\r\n\r\nbody\r\n";
    std::ofstream(folder + "Zuv0000000b.rcpt", std::ios::binary) << "b@x.test\n";
    // This version's record after a part went out.
    std::ofstream(folder + "Zuv0000000c.queued", std::ios::binary)
        << "From: alice@site.test\r\nTo: list@x.test\r\nSubject: owed\r\n\r\nbody\r\n";
    std::ofstream(folder + "Zuv0000000c.rcpt", std::ios::binary) << "MAIL FROM:<bounces@site.test> SOME-DELIVERED\nc@x.test\n";
    Start();
    ASSERT_TRUE(Pump([&] { return peer.Delivered().size() >= 3 && mail->QueuedFiles().empty(); })) << Log();
    std::map<std::string, mailtest::FakeSmtpPeer::Transaction> bySubject;
    for (const auto& t : peer.Delivered()) bySubject[SubjectOf(t.data)] = t;
    ASSERT_EQ(bySubject.size(), 3u);
    EXPECT_EQ(bySubject["whole"].from, "alice@site.test");
    EXPECT_EQ(bySubject["whole"].rcpts, (std::vector<std::string>{"a@x.test", "hidden@z.test"}));
    EXPECT_EQ(bySubject["whole"].data.find("Bcc"), std::string::npos);
    EXPECT_EQ(bySubject["rest"].from, "alice@site.test");
    EXPECT_EQ(bySubject["rest"].rcpts, std::vector<std::string>{"b@x.test"});
    EXPECT_EQ(bySubject["owed"].from, "bounces@site.test");
    EXPECT_EQ(bySubject["owed"].rcpts, std::vector<std::string>{"c@x.test"});
    ASSERT_TRUE(Pump([&] { return FilesEndingWith(folder, ".sent").size() == 3; })) << Log();
}

// The shutdown stops the mail once: a later stop (the form's destruction)
// neither runs nor logs a second last pass.
TEST_F(MailServiceTest, LastPassAtCloseRunsOnce) {
    mailtest::FakeSmtpPeer peer;
    form->Settings.SMTPServerViaSMTPPort = peer.Port();
    form->Settings.SMTPSendType = 2;
    form->Settings.SMTPOnCountServerCount = 10;
    form->Settings.SMTPSendOnShutdown = true;
    int port = Start();
    SendOne(port, {"a@x.test"}, "To: a@x.test\r\n\r\nbody");
    form->SideServices->StopSMTP(*form);
    EXPECT_EQ(peer.Delivered().size(), 1u);
    form.reset();
    EXPECT_EQ(Count(Log(), "SMTP Server sending the queued messages before shutting down"), 1) << Log();
    EXPECT_EQ(peer.Delivered().size(), 1u);
}

// The reply to the end of data may come long after the ordinary reply time (a
// hop scanning the message): it is waited for, and the message goes once.
TEST_F(MailServiceTest, SlowReplyToTheEndOfDataGivesOneCopy) {
    static_assert(TIdSMTP::kDataEndTimeout >= 10 * 60 * 1000, "RFC 5321 asks for 10 minutes");
    std::atomic<int> dataEndWait{0};
    mail->OnConfigureRelay = [&](TIdSMTPRelay& r) {
        r.ReadTimeout = 1000;  // the ordinary reply time, short for the test
        dataEndWait = r.DataEndTimeout;
    };
    mail->Retry.delays = {200ms};
    sink.EndReplyDelayMs = 2500;
    int port = Start();
    ASSERT_EQ(SendOne(port, {"a@x.test"}, "To: a@x.test\r\nSubject: scanned\r\n\r\nbody"), "250 Ok");
    ASSERT_TRUE(Pump([&] { return FilesEndingWith(dir + "/store/new", ".sent").size() == 1; })) << Log();
    EXPECT_EQ(dataEndWait, TIdSMTP::kDataEndTimeout);
    EXPECT_EQ(sink.DataEnds(), 1) << Log();
    EXPECT_EQ(Count(Log(), "trying again"), 0) << Log();
}

// At the close a message whose end of data the hop has is given time for the
// hop's reply, so that it is marked as sent and not sent again after the next
// start; past that time it is cut off, left queued and not counted as failed.
TEST_F(MailServiceTest, CloseWaitsForTheReplyToAnEndOfDataItSent) {
    struct Case {
        const char* title;
        int replyDelayMs;
        bool waitedFor;
    } cases[] = {
        {"reply within the time", 1500, true},
        {"reply after it", 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        SetUp();
        sink.EndReplyDelayMs = c.replyDelayMs;
        mail->StopWait = 200ms;
        mail->FinishWait = 2500ms;
        int port = Start();
        ASSERT_EQ(SendOne(port, {"a@x.test"}, "To: a@x.test\r\nSubject: closing\r\n\r\nbody"), "250 Ok");
        ASSERT_TRUE(Pump([&] { return sink.DataEnds() == 1; })) << Log();
        form->SideServices->StopSMTP(*form);
        EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".sent").size(), c.waitedFor ? 1u : 0u) << Log();
        EXPECT_EQ(FilesEndingWith(dir + "/store/new", ".queued").size(), c.waitedFor ? 0u : 1u) << Log();
        EXPECT_EQ(Count(Log(), "trying again"), 0) << Log();
        EXPECT_EQ(Count(Log(), "SMTP Server leaves 1 messages queued for the next start"), c.waitedFor ? 0 : 1)
            << Log();
    }
}

// An address holding a control character, a blank or ">" is refused at once,
// so nothing of it reaches the next hop; the message goes to the others.
TEST_F(MailServiceTest, AddressesThatCouldInjectAreRefusedAndNeverPassedOn) {
    mailtest::SmtpSession session(Start());
    auto cmd = [&](const std::string& line) { return session.Cmd(line); };
    cmd("HELO test");
    EXPECT_EQ(cmd(std::string("MAIL FROM:<evil@x.test\rRCPT TO:<victim@x.test>>")).substr(0, 4), "501 ");
    EXPECT_EQ(cmd("MAIL FROM:<script@site.test>"), "250 script@site.test Address Okay");
    const std::string bad[] = {
        std::string("RCPT TO:<a@x.test\rRCPT TO:<victim1@x.test>"),
        std::string("RCPT TO:<a@x.test") + '\0' + "RCPT TO:<victim2@x.test>",
        std::string("RCPT TO:<a\tvictim3@x.test>"),
        std::string("RCPT TO:<a victim4@x.test>"),
        std::string("RCPT TO:<a>victim5@x.test>"),
        std::string("RCPT TO:victim6@x.test>"),
    };
    for (const std::string& line : bad) EXPECT_EQ(cmd(line).substr(0, 4), "501 ") << line;
    EXPECT_EQ(cmd("RCPT TO:<good@x.test>"), "250 good@x.test Address Okay");
    cmd("DATA");
    EXPECT_EQ(cmd("To: good@x.test\r\n\r\nbody\r\n."), "250 Ok");
    cmd("QUIT");
    ASSERT_TRUE(Pump([&] { return sink.Delivered().size() == 1 && mail->QueuedFiles().empty(); })) << Log();
    EXPECT_EQ(sink.Delivered()[0].from, "script@site.test");
    EXPECT_EQ(sink.Delivered()[0].rcpts, std::vector<std::string>{"good@x.test"});
    for (const std::string& line : sink.Commands()) {
        EXPECT_EQ(line.find("victim"), std::string::npos) << line;
        EXPECT_EQ(line.find("evil"), std::string::npos) << line;
    }
}
