// The mail pieces below the main form: the message format, the SMTP server's
// dialogue and caps, the SMTP client and the MX relay, against a fake DNS
// server and fake SMTP peers on loopback addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/TcpClient.h"
#include "server/app/IdMessage.h"
#include "server/app/IdSMTPServer.h"
#include "server/app/uIdSMTPRelay.h"
#include "server/app/uMailQueue.h"
#include "server/util/uZuvoFiles.h"
#include "tests/app/MailFakes.h"

using namespace zuvo;
using mailtest::FakeDns;
using mailtest::FakeSmtpPeer;

namespace {

std::vector<std::string> Addresses(const TIdEmailAddressList& l) {
    std::vector<std::string> out;
    for (const auto& a : l) out.push_back(a.Address);
    return out;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A client of the SMTP server: each call returns the last line of the reply.
class Client {
public:
    explicit Client(int port) : c_(plat::TcpConnect("127.0.0.1", port, 5000)) { c_->SetReadTimeout(60000); }
    std::string Reply() {
        std::string line;
        do line = c_->ReadLn(100000);
        while (line.size() > 3 && line[3] == '-');
        return line;
    }
    std::string Cmd(const std::string& line) {
        c_->WriteLn(line);
        return Reply();
    }
    void Send(const std::string& raw) { c_->Write(raw); }
    // True when the server has closed the connection.
    bool Closed() {
        try {
            c_->ReadLn(100000);
            return false;
        } catch (const plat::EConnClosedGracefully&) {
            return true;
        } catch (const plat::ESocketError&) {
            return true;
        }
    }

private:
    std::unique_ptr<plat::TcpConnection> c_;
};

std::filesystem::path MakeStore() {
    char tmpl[] = "/tmp/zuvo-smtp-XXXXXX";
    return mkdtemp(tmpl);
}

class SMTPServerTest : public ::testing::Test {
protected:
    void Start() {
        server.Bindings = {plat::TcpBinding{"127.0.0.1", 0}};
        server.CheckUser = [this](const std::string& u, const std::string& p) {
            std::lock_guard<std::mutex> l(m);
            logins.push_back(u + "/" + p);
            return false;
        };
        server.OnCreateMessageFile = [this] { return zuvo::NewTempFileName(store.string()); };
        server.OnReceiveMessageParsed = [this](TIdMessage& msg, const TIdSMTPEnvelope& envelope) {
            if (failStore) throw plat::EFilerError("disk full");
            std::lock_guard<std::mutex> l(m);
            received.push_back(TIdMessage::Parse(msg.Text()));  // small ones: read whole
            envelopes.push_back(envelope);
            std::filesystem::remove(msg.File());
        };
        server.SetActive(true);
        port = server.BoundPorts().at(0);
    }
    std::vector<TIdMessage> Received() {
        std::lock_guard<std::mutex> l(m);
        return received;
    }
    std::vector<TIdSMTPEnvelope> Envelopes() {
        std::lock_guard<std::mutex> l(m);
        return envelopes;
    }

    void TearDown() override {
        server.SetActive(false);
        std::filesystem::remove_all(store);
    }

    TIdSMTPServer server;
    std::filesystem::path store = MakeStore();
    int port = 0;
    std::mutex m;
    std::vector<std::string> logins;
    std::vector<TIdMessage> received;
    std::vector<TIdSMTPEnvelope> envelopes;
    std::atomic<bool> failStore{false};
};

}  // namespace

// --- message format ----------------------------------------------------------

TEST(MailMessage, ParseKeepsHeadersAndBody) {
    struct Case {
        const char* name;
        std::string in;
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"crlf", "From: a@x\r\nSubject: hi\r\n\r\nline 1\r\nline 2\r\n", {"From: a@x", "Subject: hi"}, "line 1\r\nline 2\r\n"},
        {"bare LF", "From: a@x\n\nbody\n", {"From: a@x"}, "body\r\n"},
        {"folded", "Subject: one\r\n two\r\n\r\nb\r\n", {"Subject: one\r\n two"}, "b\r\n"},
        {"no blank line", "From: a@x\r\nthis is body\r\n", {"From: a@x"}, "this is body\r\n"},
        {"no final line end", "From: a@x\r\n\r\nlast", {"From: a@x"}, "last\r\n"},
        {"headers only", "From: a@x\r\n", {"From: a@x"}, ""},
        // A blank or tab before the colon (RFC 5322's obsolete syntax) is still a header.
        {"blank before colon", "Bcc : c@z\r\nSubject: s\r\n\r\nb\r\n", {"Bcc : c@z", "Subject: s"}, "b\r\n"},
        {"tab before colon", "To\t: a@x\r\n\r\nb\r\n", {"To\t: a@x"}, "b\r\n"},
        {"no name", " : x\r\nb\r\n", {}, " : x\r\nb\r\n"},
    };
    for (const auto& c : cases) {
        TIdMessage m = TIdMessage::Parse(c.in);
        EXPECT_EQ(m.HeaderLines, c.headers) << c.name;
        EXPECT_EQ(m.Body, c.body) << c.name;
    }
    EXPECT_EQ(TIdMessage::Parse("Subject: one\r\n two\r\n\r\n").Header("subject"), "one two");
    EXPECT_EQ(TIdMessage::Parse("Bcc : c@z\r\n\r\n").Header("bcc"), "c@z");
}

TEST(MailMessage, AddressLists) {
    struct Case {
        std::string value;
        std::vector<std::string> want;
    } cases[] = {
        {"a@x", {"a@x"}},
        {"Ann <a@x>, b@y", {"a@x", "b@y"}},
        {"\"Last, First\" <c@z>", {"c@z"}},
        {"team: a@x, b@y;, c@z", {"a@x", "b@y", "c@z"}},
        {"undisclosed-recipients:;", {}},
        {"a@x (Ann, the boss), <b@y>", {"a@x", "b@y"}},
        {"nobody", {"nobody"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Addresses(ParseAddressList(c.value)), c.want) << c.value;
    auto l = ParseAddressList("\"Ann \\\"A\\\"\" <a@x>");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Name, "Ann \"A\"");
}

TEST(MailMessage, DataForSendingHidesBccAndStuffsDots) {
    TIdMessage m = TIdMessage::Parse("From: a@x\r\nTo: b@y\r\nBcc: c@z\r\nX-Mailer: old\r\n\r\n.dot\r\nplain\r\n");
    std::string data = m.DataForSending("Indy 9.0");
    EXPECT_FALSE(Contains(data, "Bcc")) << data;
    EXPECT_FALSE(Contains(data, "old"));
    EXPECT_TRUE(Contains(data, "X-Mailer: Indy 9.0\r\n"));
    EXPECT_TRUE(Contains(data, "\r\n..dot\r\nplain\r\n.\r\n")) << data;
    // The stored form keeps the blind copies; without a mail agent the header stays.
    EXPECT_TRUE(Contains(m.Text(), "Bcc: c@z\r\n"));
    EXPECT_TRUE(Contains(m.DataForSending(""), "X-Mailer: old\r\n"));

    // A Bcc header in the obsolete syntax, folded, goes too, and what follows
    // it is still header.
    TIdMessage old = TIdMessage::Parse("From: a@x\r\nBcc : c@z,\r\n d@z\r\nSubject: after\r\n\r\nbody\r\n");
    EXPECT_EQ(old.DataForSending(""), "From: a@x\r\nSubject: after\r\n\r\nbody\r\n.\r\n");
}

namespace {

// The form sent to a server, worked out with the in-memory header edits.
std::string SentForm(const std::string& stored, const std::string& mailAgent) {
    TIdMessage m = TIdMessage::Parse(stored);
    m.RemoveHeader("Bcc");
    m.SetHeader("X-Mailer", mailAgent);
    std::string out;
    const std::string text = m.Text();
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = text.find("\r\n", pos);
        if (text[pos] == '.') out += '.';
        out += text.substr(pos, end + 2 - pos);
        pos = end + 2;
    }
    return out + ".\r\n";
}

}  // namespace

// A message received line by line is stored as the whole text would be, and
// sent from its file as the in-memory message would be: whatever its shape,
// lines longer than the pieces it is read in included.
TEST(MailMessage, StreamedFormsMatchTheWholeText) {
    char tmpl[] = "/tmp/zuvo-stream-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string headers = "From: a@x\r\nX-Server: Indy SMTP Server\r\n\r\n";
    // A line over 1 MiB whose CR LF falls on a 64 KiB boundary of the file.
    const std::string longLine = "." + std::string(17 * 65536 - 1 - headers.size() - 1, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // as the SMTP server hands them over
    } cases[] = {
        {"plain", {"From: a@x", "To: b@y", "Bcc: c@z", "Subject: s", "", "body", ".dot", "", "end"}},
        {"no blank line", {"From: a@x", "body at once", "To: not a header"}},
        {"headers only", {"From: a@x", "Subject: s"}},
        {"nothing", {}},
        {"X-Server given twice, folded", {"X-Server: fake", " folded", "From: a@x", "X-Server: again", "", "b"}},
        {"obsolete names", {"Bcc : c@z", "\td@z", "X-Mailer : old", "Subject: s", "", "b"}},
        {"bare CR", {"Subject: s", "", "one\rtwo", "\r"}},
        {"long line", {"From: a@x", "", longLine, "end"}},
        {"empty lines", {"From: a@x", "", "", "", ".", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole;
        for (const std::string& l : c.lines) whole += l + "\r\n";
        TIdMessage expected = TIdMessage::Parse(whole);
        expected.SetHeader("X-Server", "Indy SMTP Server");

        const std::string path = dir + "/m.tmp";
        std::ofstream(path).close();
        {
            TIdMessageWriter w(path, "X-Server", "Indy SMTP Server");
            for (const std::string& l : c.lines) w.AddLine(l);
            w.Commit();
        }
        const TIdMessage loaded = TIdMessage::LoadFromFile(path);
        const std::string stored = loaded.Text();
        EXPECT_TRUE(stored == expected.Text()) << stored.substr(0, 300);
        EXPECT_EQ(loaded.FromAddress(), expected.FromAddress());
        EXPECT_EQ(loaded.Body, "");  // stays in the file
        const std::string sent = loaded.DataForSending("Indy 9.0");
        EXPECT_TRUE(sent == SentForm(stored, "Indy 9.0")) << sent.substr(0, 300);
        std::filesystem::remove(path);
    }
    // A writer that is not committed leaves nothing behind.
    std::ofstream(dir + "/cut.tmp").close();
    {
        TIdMessageWriter w(dir + "/cut.tmp", "X-Server", "Indy SMTP Server");
        w.AddLine("Subject: cut");
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/cut.tmp"));
    std::filesystem::remove_all(dir);
}

TEST(MailMessage, FileRoundTrip) {
    char tmpl[] = "/tmp/zuvo-mailmsg-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    TIdMessage m = TIdMessage::Parse("From: a@x\r\nTo: b@y\r\n\r\nbody\r\n");
    m.SetBccList({{"", "c@z"}, {"Dee", "d@z"}});
    m.SaveToFile(dir + "/m.tmp");
    TIdMessage back = TIdMessage::LoadFromFile(dir + "/m.tmp");
    EXPECT_EQ(back.Text(), m.Text());
    EXPECT_EQ(Addresses(back.BccList()), (std::vector<std::string>{"c@z", "d@z"}));
    EXPECT_THROW(TIdMessage::LoadFromFile(dir + "/missing.tmp"), plat::EFilerError);
    std::filesystem::remove_all(dir);
}

// --- the SMTP server ---------------------------------------------------------

TEST(MailServer, PeerCheck) {
    struct Case {
        const char *peer, *local;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.5", "192.168.1.5", true},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"192.168.1.5", "192.168.1.5", true},          // this machine through its own address
        {"::ffff:192.168.1.5", "192.168.1.5", true},
        {"192.168.1.9", "192.168.1.5", false},
        {"10.0.0.1", "127.0.0.1", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SMTPPeerAllowed(c.peer, c.local), c.allowed) << c.peer << " " << c.local;
}

TEST_F(SMTPServerTest, DialogueReplies) {
    Start();
    struct Step {
        std::string send;  // empty: only read (the greeting)
        std::string reply;
    };
    std::vector<std::vector<Step>> dialogues = {
        {
            {"", "220 Welcome to the INDY SMTP Server"},
            {"EHLO me", "500 Command Not Recognised"},
            {"MAIL FROM:<a@x>", "503 Polite people say HELO"},
            {"HELO", "501 Syntax Error - Command not understood: HELO"},
            {"HELO me", "250 Hello me"},
            {"RCPT TO:<b@y>", "503 Bad sequence of commands"},
            {"DATA", "503 Bad sequence of commands"},
            {"MAIL FROM:<a@x> SIZE=10", "250 a@x Address Okay"},
            {"DATA", "503 Bad sequence of commands"},
            {"RCPT b@y", "501 Syntax Error - Command not understood: RCPT b@y"},
            // An address that would put a command of its own into what is passed on.
            {"RCPT TO:<a@x\rRCPT TO:<evil@x>", "501 Syntax Error - Command not understood: RCPT TO:<a@x?RCPT TO:<evil@x>"},
            {"RCPT TO:<a>evil@x>", "501 Syntax Error - Command not understood: RCPT TO:<a>evil@x>"},
            {"RCPT TO:<b@y>", "250 b@y Address Okay"},
            {"rcpt to: c@other.example", "250 c@other.example Address Okay"},
            {"VRFY b", "500 Syntax Error"},
            {"NOOP", "250 Ok"},
            {"RSET", "250 Ok"},
            {"DATA", "503 Bad sequence of commands"},
            {"QUIT", "221 Signing Off"},
        },
        {
            // A login is refused, and mail goes through without one.
            {"", "220 Welcome to the INDY SMTP Server"},
            {"HELO me", "250 Hello me"},
            {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
            {"YWxpY2U=", "334 UGFzc3dvcmQ6"},
            {"c2VjcmV0", "535 Authentication Failed"},
            {"AUTH PLAIN AGJvYgBwdw==", "535 Authentication Failed"},
            {"AUTH CRAM-MD5", "535 Authentication Failed"},
            {"MAIL FROM:<>", "250  Address Okay"},
            {"RCPT TO:<b@y>", "250 b@y Address Okay"},
            {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
            {"Subject: t\r\n\r\nhello\r\n.", "250 Ok"},
            {"QUIT", "221 Signing Off"},
        },
    };
    for (const auto& d : dialogues) {
        Client c(port);
        for (const auto& s : d) EXPECT_EQ(s.send.empty() ? c.Reply() : c.Cmd(s.send), s.reply) << s.send;
        EXPECT_TRUE(c.Closed());
    }
    EXPECT_EQ(logins, (std::vector<std::string>{"alice/secret", "bob/pw"}));
    EXPECT_EQ(Received().size(), 1u);
}

// The message comes as written, with the envelope beside it: recipients that
// the headers do not name get no made-up Bcc header, and a recipient given
// twice is there once.
TEST_F(SMTPServerTest, ReceivedMessageComesWithItsEnvelopeAndUndoesDotStuffing) {
    Start();
    Client c(port);
    c.Reply();
    c.Cmd("HELO me");
    c.Cmd("MAIL FROM:<bounces@x>");
    for (const char* r : {"to@y", "CC@y", "hidden@z", "TO@y"})
        EXPECT_EQ(c.Cmd(std::string("RCPT TO:<") + r + ">").substr(0, 3), "250");
    c.Cmd("DATA");
    EXPECT_EQ(c.Cmd("From: a@x\r\nTo: To@y\r\nCc: <cc@y>\r\n\r\n..leading dot\r\nend\r\n."), "250 Ok");
    c.Cmd("QUIT");
    ASSERT_EQ(Received().size(), 1u);
    const TIdMessage m = Received()[0];
    EXPECT_FALSE(m.HasHeader("Bcc"));
    EXPECT_EQ(m.Header("X-Server"), "Indy SMTP Server");
    EXPECT_EQ(m.Body, ".leading dot\r\nend\r\n");
    const TIdSMTPEnvelope e = Envelopes()[0];
    EXPECT_EQ(e.Sender, "bounces@x");
    EXPECT_EQ(Addresses(e.Recipients), (std::vector<std::string>{"to@y", "CC@y", "hidden@z"}));
}

// Only CR LF "." CR LF ends the data. Whatever a client puts after a dot line
// ended or begun by a bare LF (or CR) is text of the same message: commands
// hidden there are never run, and no second message comes of them.
TEST_F(SMTPServerTest, OnlyCrlfDotCrlfEndsTheData) {
    // CR LF throughout, so it is stored as sent.
    const std::string hidden = "MAIL FROM:<evil@x>\r\nRCPT TO:<victim@y>\r\nDATA\r\nSubject: second\r\n\r\nsmuggled\r\n";
    struct Case {
        const char* name;
        std::string data;  // after DATA, up to and with the end of data
        std::string body;  // what the message's body holds
    } cases[] = {
        {"LF . LF", "first\n.\n" + hidden + ".\r\n", "first\r\n.\r\n" + hidden},
        {"CRLF . LF", "first\r\n.\n" + hidden + ".\r\n", "first\r\n\r\n" + hidden},
        {"LF . CRLF", "first\n.\r\n" + hidden + ".\r\n", "first\r\n.\r\n" + hidden},
        {"CR . CRLF", "first\r.\r\n" + hidden + ".\r\n", "first\r.\r\n" + hidden},
        {"CRLF . CR", "first\r\n.\r" + hidden + ".\r\n", "first\r\n\r" + hidden},
        // Dots: one is taken from a line that starts after CR LF, none from
        // text after a bare LF.
        {"stuffed dots", "..one\r\n...two\r\nx\n..three\r\n.\r\n", ".one\r\n..two\r\nx\r\n..three\r\n"},
    };
    Start();
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        const size_t before = Received().size();
        Client c(port);
        c.Reply();
        c.Cmd("HELO me");
        c.Cmd("MAIL FROM:<a@x>");
        c.Cmd("RCPT TO:<b@y>");
        EXPECT_EQ(c.Cmd("DATA").substr(0, 3), "354");
        c.Send("Subject: first\r\n\r\n" + t.data);
        EXPECT_EQ(c.Reply(), "250 Ok");
        EXPECT_EQ(c.Cmd("QUIT"), "221 Signing Off");  // no reply to a hidden command came first
        ASSERT_EQ(Received().size(), before + 1);
        const TIdMessage m = Received().back();
        EXPECT_EQ(m.Header("Subject"), "first");
        EXPECT_EQ(m.Body, t.body);
        EXPECT_EQ(Addresses(Envelopes().back().Recipients), std::vector<std::string>{"b@y"});
    }

    // A proper end with the next transaction right behind it: two messages.
    Client c(port);
    c.Reply();
    c.Cmd("HELO me");
    c.Cmd("MAIL FROM:<a@x>");
    c.Cmd("RCPT TO:<b@y>");
    c.Cmd("DATA");
    c.Send("Subject: one\r\n\r\nbody\r\n.\r\nMAIL FROM:<c@x>\r\nRCPT TO:<d@y>\r\nDATA\r\n");
    EXPECT_EQ(c.Reply(), "250 Ok");
    EXPECT_EQ(c.Reply(), "250 c@x Address Okay");
    EXPECT_EQ(c.Reply(), "250 d@y Address Okay");
    EXPECT_EQ(c.Reply().substr(0, 3), "354");
    EXPECT_EQ(c.Cmd("Subject: two\r\n\r\nbody\r\n."), "250 Ok");
    const auto envelopes = Envelopes();
    ASSERT_GE(envelopes.size(), 2u);
    EXPECT_EQ(envelopes.back().Sender, "c@x");
    EXPECT_EQ(Received().back().Header("Subject"), "two");
}

TEST_F(SMTPServerTest, FailedStoreIsNotConfirmed) {
    failStore = true;
    Start();
    Client c(port);
    c.Reply();
    c.Cmd("HELO me");
    c.Cmd("MAIL FROM:<a@x>");
    c.Cmd("RCPT TO:<b@y>");
    c.Cmd("DATA");
    EXPECT_EQ(c.Cmd("Subject: x\r\n\r\nbody\r\n."), "451 Requested action aborted: local error in processing");
    EXPECT_EQ(c.Cmd("NOOP"), "250 Ok");  // the session goes on
}

TEST_F(SMTPServerTest, Caps) {
    server.MaxRecipients = 2;
    server.MaxLineLength = 64;
    server.MaxMessageSize = 100;
    Start();
    {
        Client c(port);
        c.Reply();
        c.Cmd("HELO me");
        c.Cmd("MAIL FROM:<a@x>");
        EXPECT_EQ(c.Cmd("RCPT TO:<1@y>").substr(0, 3), "250");
        EXPECT_EQ(c.Cmd("RCPT TO:<2@y>").substr(0, 3), "250");
        EXPECT_EQ(c.Cmd("RCPT TO:<3@y>"), "452 Too many recipients");
        c.Cmd("DATA");
        EXPECT_EQ(c.Cmd("Subject: big\r\n\r\n" + std::string(150, 'x') + "\r\n."),
                  "552 Message size exceeds fixed maximum message size");
        // The session goes on; a small message is taken.
        c.Cmd("MAIL FROM:<a@x>");
        c.Cmd("RCPT TO:<1@y>");
        c.Cmd("DATA");
        EXPECT_EQ(c.Cmd("Subject: small\r\n\r\nok\r\n."), "250 Ok");
        EXPECT_EQ(c.Cmd("NOOP " + std::string(100, 'n')), "500 Line too long");
        EXPECT_TRUE(c.Closed());
    }
    ASSERT_EQ(Received().size(), 1u);
    EXPECT_EQ(Received()[0].Header("Subject"), "small");
}

TEST_F(SMTPServerTest, IdleClientIsDisconnected) {
    server.IdleTimeout = 200;
    Start();
    Client c(port);
    c.Reply();
    EXPECT_EQ(c.Reply(), "421 Timeout, closing connection");
    EXPECT_TRUE(c.Closed());
}

// --- the SMTP client and the MX relay -----------------------------------------

namespace {

// Peers on several loopback addresses that share one port, as mail exchangers do.
std::vector<std::unique_ptr<FakeSmtpPeer>> PeersOnOnePort(const std::vector<std::string>& ips, int& port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::unique_ptr<FakeSmtpPeer>> peers;
        try {
            peers.push_back(std::make_unique<FakeSmtpPeer>(ips.at(0)));
            port = peers[0]->Port();
            for (size_t i = 1; i < ips.size(); ++i) peers.push_back(std::make_unique<FakeSmtpPeer>(ips[i], port));
            return peers;
        } catch (const plat::ESocketError&) {
        }
    }
    throw std::runtime_error("no shared port");
}

void SetUpRelay(TIdSMTPRelay& r, const FakeDns& dns, int port) {
    r.SMTPRelayType = TIdSMTPRelayType::strRelay;
    r.DNSHost = "127.0.0.1";
    r.DNSPort = dns.Port();
    r.DNSTimeout = 2000;
    r.RelayPort = port;
    r.SkipLocalAddresses = false;
    r.ConnectTimeout = 2000;
    r.ReadTimeout = 5000;
}

bool SawData(FakeSmtpPeer& p) { return p.Saw("DATA"); }

}  // namespace

TEST(MailRelay, ExchangersInPreferenceOrder) {
    FakeDns dns;
    dns.AddMX("x.test", 20, "mx-c.x.test");
    dns.AddMX("x.test", 10, "mx-b.x.test");
    dns.AddMX("x.test", 10, "MX-A.x.test");
    dns.AddMX("x.test", 30, "mx-b.x.test");  // listed again: kept at its lowest preference
    std::vector<std::string> hosts{"stale"};
    EXPECT_TRUE(TIdSMTPRelay::GetMXHosts("127.0.0.1", dns.Port(), hosts, "x.test", 2000));
    EXPECT_EQ(hosts, (std::vector<std::string>{"MX-A.x.test", "mx-b.x.test", "mx-c.x.test"}));
    // No MX records, no such name, and a server that never answers.
    dns.AddA("plain.test", "127.0.0.2");
    EXPECT_FALSE(TIdSMTPRelay::GetMXHosts("127.0.0.1", dns.Port(), hosts, "plain.test", 2000));
    EXPECT_TRUE(hosts.empty());
    EXPECT_FALSE(TIdSMTPRelay::GetMXHosts("127.0.0.1", dns.Port(), hosts, "nowhere.test", 2000));
    dns.SetSilent(true);
    EXPECT_FALSE(TIdSMTPRelay::GetMXHosts("127.0.0.1", dns.Port(), hosts, "x.test", 300));
}

TEST(MailRelay, UnreachableOrRefusingExchangerPassesToTheNext) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2", "127.0.0.3"}, port);
    FakeSmtpPeer& refusing = *peers[0];
    FakeSmtpPeer& good = *peers[1];
    refusing.RcptReply = [](const std::string&) { return 550; };
    dns.AddMX("x.test", 5, "down.x.test");  // nothing listens there
    dns.AddA("down.x.test", "127.0.0.9");
    dns.AddMX("x.test", 10, "refusing.x.test");
    dns.AddA("refusing.x.test", "127.0.0.2");
    dns.AddMX("x.test", 20, "good.x.test");
    dns.AddA("good.x.test", "127.0.0.3");

    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: you@x.test\r\n\r\nhi\r\n"));
    EXPECT_TRUE(relay.UndeliveredRecipients.empty());
    EXPECT_FALSE(SawData(refusing));  // no DATA without an accepted recipient
    ASSERT_EQ(good.Delivered().size(), 1u);
    EXPECT_EQ(good.Delivered()[0].rcpts, std::vector<std::string>{"you@x.test"});
    EXPECT_EQ(good.Delivered()[0].from, "me@here.test");
    EXPECT_TRUE(Contains(good.Delivered()[0].data, "X-Mailer: Indy 9.0\r\n"));
}

TEST(MailRelay, EachTransactionOffersOnlyItsDomain) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2", "127.0.0.3"}, port);
    FakeSmtpPeer& px = *peers[0];
    FakeSmtpPeer& py = *peers[1];
    dns.AddMX("x.test", 10, "mx.x.test");
    dns.AddA("mx.x.test", "127.0.0.2");
    dns.AddMX("y.test", 10, "mx.y.test");
    dns.AddA("mx.y.test", "127.0.0.3");

    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: a@x.test, nobody\r\nCc: b@y.test\r\n"
                                 "Bcc: c@X.TEST\r\n\r\nhi\r\n"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"nobody"});
    ASSERT_EQ(px.Delivered().size(), 1u);
    EXPECT_EQ(px.Delivered()[0].rcpts, (std::vector<std::string>{"c@X.TEST", "a@x.test"}));  // last to first
    ASSERT_EQ(py.Delivered().size(), 1u);
    EXPECT_EQ(py.Delivered()[0].rcpts, std::vector<std::string>{"b@y.test"});
    EXPECT_FALSE(py.Saw("RCPT TO:<a@x.test>"));
    EXPECT_FALSE(px.Saw("RCPT TO:<b@y.test>"));
    EXPECT_FALSE(Contains(px.Delivered()[0].data, "Bcc"));
}

TEST(MailRelay, RecipientNoExchangerAcceptsIsUndelivered) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2"}, port);
    FakeSmtpPeer& p = *peers[0];
    // The first listed recipient is refused, the second taken; the refused one
    // is then offered alone, refused again, and never followed by DATA.
    p.RcptReply = [](const std::string& a) { return a == "first@x.test" ? 550 : 250; };
    dns.AddMX("x.test", 10, "mx.x.test");
    dns.AddA("mx.x.test", "127.0.0.2");
    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: first@x.test, second@x.test\r\n\r\nhi\r\n"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"first@x.test"});
    ASSERT_EQ(p.Delivered().size(), 1u);
    EXPECT_EQ(p.Delivered()[0].rcpts, std::vector<std::string>{"second@x.test"});
    int dataCommands = 0;
    for (const auto& c : p.Commands()) dataCommands += c == "DATA";
    EXPECT_EQ(dataCommands, 1);

    // No MX records at all: undelivered, nothing raised.
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: someone@nowhere.test\r\n\r\nhi\r\n"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"someone@nowhere.test"});
}

TEST(MailRelay, ExchangersOnThisMachineAreSkipped) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2"}, port);
    dns.AddMX("x.test", 10, "mx.x.test");
    dns.AddA("mx.x.test", "127.0.0.2");
    dns.AddMX("y.test", 10, "127.0.0.2");  // a numeric name, too
    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    relay.SkipLocalAddresses = true;
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: a@x.test, b@y.test\r\n\r\nhi\r\n"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), (std::vector<std::string>{"a@x.test", "b@y.test"}));
    EXPECT_EQ(peers[0]->Connections(), 0);
}

TEST(MailRelay, RefusedSenderEndsTheRelay) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2"}, port);
    peers[0]->MailReply = 550;
    dns.AddMX("x.test", 10, "mx.x.test");
    dns.AddA("mx.x.test", "127.0.0.2");
    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    EXPECT_THROW(relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: a@x.test\r\n\r\nhi\r\n")), EIdSMTPReplyError);
    EXPECT_FALSE(relay.Connected());
}

// After a relay every recipient is delivered, refused for good, or left for a
// later try; a domain whose transaction fails does not keep the others from
// being served, and a later try with the owed recipients reaches only them.
TEST(MailRelay, RecipientsAreDeliveredRefusedOrDeferred) {
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, port);
    FakeSmtpPeer& px = *peers[0];
    FakeSmtpPeer& pw = *peers[1];
    FakeSmtpPeer& pv = *peers[2];
    px.RcptReply = [](const std::string& a) { return a == "gone@x.test" ? 550 : a == "full@x.test" ? 452 : 250; };
    pw.MailReply = 451;                        // w.test: its sender refused for now
    dns.AddExchanger("x.test", 10, "mx.x.test", "127.0.0.2");
    dns.AddExchanger("y.test", 10, "mx.y.test", "127.0.0.9");  // y.test: its exchanger is down
    dns.AddExchanger("w.test", 10, "mx.w.test", "127.0.0.3");
    dns.AddExchanger("v.test", 10, "mx.v.test", "127.0.0.4");

    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, port);
    const TIdMessage msg = TIdMessage::Parse("From: me@here.test\r\nTo: a@x.test, gone@x.test, full@x.test\r\n"
                                             "Cc: b@y.test, c@w.test, d@v.test\r\n\r\nhi\r\n");
    EXPECT_THROW(relay.Send(msg), EIdSMTPReplyError);  // the first failure, raised at the end
    EXPECT_EQ(Addresses(relay.DeliveredRecipients), (std::vector<std::string>{"a@x.test", "d@v.test"}));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"gone@x.test"});
    EXPECT_EQ(Addresses(relay.DeferredRecipients), (std::vector<std::string>{"full@x.test", "b@y.test", "c@w.test"}));
    ASSERT_EQ(pv.Delivered().size(), 1u);

    // The later try: only the owed recipients, each once.
    px.RcptReply = [](const std::string&) { return 250; };
    pw.MailReply = 250;
    relay.Recipients = relay.DeferredRecipients;
    relay.Send(msg);
    EXPECT_EQ(Addresses(relay.DeliveredRecipients), (std::vector<std::string>{"full@x.test", "c@w.test"}));
    EXPECT_EQ(Addresses(relay.DeferredRecipients), std::vector<std::string>{"b@y.test"});
    ASSERT_EQ(px.Delivered().size(), 2u);
    EXPECT_EQ(px.Delivered()[1].rcpts, std::vector<std::string>{"full@x.test"});
    ASSERT_EQ(pw.Delivered().size(), 1u);
    EXPECT_EQ(pw.Delivered()[0].rcpts, std::vector<std::string>{"c@w.test"});
    EXPECT_EQ(pv.Delivered().size(), 1u);
}

TEST(MailClient, OwnSendOffersEveryRecipientAndSkipsRefusedOnes) {
    FakeSmtpPeer peer;
    peer.AnswerEhlo = false;  // falls back to HELO
    peer.RcptReply = [](const std::string& a) { return a == "cc@y.test" ? 550 : 250; };
    TIdSMTPRelay relay;
    relay.Host = "127.0.0.1";
    relay.Port = peer.Port();
    relay.Connect();
    relay.Send(TIdMessage::Parse("From: Me <me@here.test>\r\nTo: to@x.test\r\nCc: cc@y.test\r\nBcc: bcc@z.test\r\n"
                                 "Subject: s\r\n\r\nbody\r\n"));
    relay.Disconnect();
    EXPECT_TRUE(peer.Saw("HELO "));
    EXPECT_TRUE(peer.Saw("QUIT"));
    ASSERT_EQ(peer.Delivered().size(), 1u);
    const auto t = peer.Delivered()[0];
    EXPECT_EQ(t.from, "me@here.test");
    EXPECT_EQ(t.rcpts, (std::vector<std::string>{"to@x.test", "bcc@z.test"}));
    EXPECT_FALSE(Contains(t.data, "Bcc"));
    EXPECT_FALSE(Contains(t.data, "X-Mailer"));
    EXPECT_TRUE(Contains(t.data, "Subject: s\r\n\r\nbody\r\n"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"cc@y.test"});

    // Nobody accepted: no DATA, and the send fails.
    peer.RcptReply = [](const std::string&) { return 550; };
    relay.Connect();
    EXPECT_THROW(relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: to@x.test\r\n\r\nb\r\n")), EIdSMTPReplyError);
    relay.Disconnect();
    EXPECT_EQ(peer.Delivered().size(), 1u);
}

// MAIL FROM gives the envelope's sender, "<>" only for the null sender; the
// From header counts only for a message kept without one (an earlier version's).
TEST(MailClient, EnvelopeSenderIsWhatGoesOut) {
    struct Case {
        const char* name;
        std::optional<std::string> sender;
        std::string headers;
        std::string mailFrom;
    } cases[] = {
        {"bounce address", "bounces@site.test", "From: alice@site.test\r\n", "MAIL FROM:<bounces@site.test>"},
        {"null sender", "", "From: alice@site.test\r\n", "MAIL FROM:<>"},
        {"no From line", "script@site.test", "", "MAIL FROM:<script@site.test>"},
        {"no sender kept", std::nullopt, "From: Alice <alice@site.test>\r\n", "MAIL FROM:<alice@site.test>"},
    };
    FakeDns dns;
    int port = 0;
    auto peers = PeersOnOnePort({"127.0.0.2"}, port);
    FakeSmtpPeer& p = *peers[0];
    dns.AddExchanger("x.test", 10, "mx.x.test", "127.0.0.2");
    for (const TIdSMTPRelayType type : {TIdSMTPRelayType::strSMTP, TIdSMTPRelayType::strRelay}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == TIdSMTPRelayType::strRelay ? " (relay)" : " (smtp)"));
            const size_t before = p.Delivered().size();
            TIdSMTPRelay relay;
            SetUpRelay(relay, dns, port);
            relay.SMTPRelayType = type;
            relay.Sender = c.sender;
            if (type == TIdSMTPRelayType::strSMTP) {
                relay.Host = "127.0.0.2";
                relay.Port = port;
                relay.Connect();
            }
            relay.Send(TIdMessage::Parse(c.headers + "To: a@x.test\r\n\r\nhi\r\n"));
            relay.Disconnect();
            ASSERT_EQ(p.Delivered().size(), before + 1);
            std::string lastMail;
            for (const auto& cmd : p.Commands())
                if (cmd.rfind("MAIL", 0) == 0) lastMail = cmd;
            EXPECT_EQ(lastMail, c.mailFrom);
        }
    }
}

TEST(MailClient, ConnectFailuresRaise) {
    TIdSMTPRelay relay;
    relay.Host = "127.0.0.1";
    relay.Port = mailtest::FakeSmtpPeer().Port();  // closed again at once
    relay.ConnectTimeout = 2000;
    EXPECT_THROW(relay.Connect(), plat::ESocketError);
    EXPECT_FALSE(relay.Connected());
}

// A name server that does not answer is a passing failure: its recipients are
// left for a later try, not refused.
TEST(MailRelay, SilentNameServerDefersTheRecipients) {
    FakeDns dns;
    dns.SetSilent(true);
    TIdSMTPRelay relay;
    SetUpRelay(relay, dns, 25);
    relay.DNSTimeout = 300;
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: a@x.test, nobody\r\n\r\nhi\r\n"));
    EXPECT_EQ(Addresses(relay.DeferredRecipients), std::vector<std::string>{"a@x.test"});
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"nobody"});
    EXPECT_TRUE(relay.DeliveredRecipients.empty());
}

// A recipient whose address would put a command of its own on the line (from a
// queue that an earlier version accepted) never goes out; the others do.
TEST(MailClient, CommandsWithLineBreaksAreNeverSent) {
    FakeSmtpPeer peer;
    TIdSMTPRelay relay;
    relay.Host = "127.0.0.1";
    relay.Port = peer.Port();
    relay.Recipients = TIdEmailAddressList{{"", "a@x.test\rRCPT TO:<evil@x.test>"}, {"", "b@x.test"}};
    relay.Connect();
    relay.Send(TIdMessage::Parse("From: me@here.test\r\nTo: b@x.test\r\n\r\nhi\r\n"));
    relay.Disconnect();
    ASSERT_EQ(peer.Delivered().size(), 1u);
    EXPECT_EQ(peer.Delivered()[0].rcpts, std::vector<std::string>{"b@x.test"});
    EXPECT_FALSE(peer.Saw("RCPT TO:<evil@x.test>"));
    EXPECT_EQ(Addresses(relay.UndeliveredRecipients), std::vector<std::string>{"a@x.test\rRCPT TO:<evil@x.test>"});
}
