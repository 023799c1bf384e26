#pragma once
// Stand-ins for the outside world of the mail tests: a DNS server answering MX
// and A queries over UDP from a table, and an SMTP peer that records what it is
// sent and refuses what a test tells it to. Both listen on loopback addresses at
// ephemeral ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/StrUtils.h"
#include "platform/Tcp.h"
#include "platform/TcpClient.h"
#include "tests/common/WaitFor.h"

namespace mailtest {


class FakeDns {
public:
    struct MX {
        int pref;
        std::string host;
    };

    FakeDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~FakeDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }

    void AddMX(const std::string& domain, int pref, const std::string& host) {
        std::lock_guard<std::mutex> l(m_);
        mx_[plat::LowerCase(domain)].push_back({pref, host});
    }
    // One mail exchanger of `domain` and its address.
    void AddExchanger(const std::string& domain, int pref, const std::string& host, const std::string& ip) {
        AddMX(domain, pref, host);
        AddA(host, ip);
    }
    void AddA(const std::string& host, const std::string& ip) {
        std::lock_guard<std::mutex> l(m_);
        a_[plat::LowerCase(host)] = ip;
    }
    // Queries are received but never answered.
    void SetSilent(bool on) { silent_ = on; }
    int Queries() const { return queries_; }

private:
    void Loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            unsigned char buf[512];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 12) continue;
            ++queries_;
            if (silent_) continue;
            std::string reply = Answer(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    static void Put16(std::string& s, unsigned v) {
        s += static_cast<char>((v >> 8) & 0xFF);
        s += static_cast<char>(v & 0xFF);
    }
    static std::string EncodeName(const std::string& name) {
        std::string out;
        size_t pos = 0;
        while (pos < name.size()) {
            size_t dot = name.find('.', pos);
            if (dot == std::string::npos) dot = name.size();
            out += static_cast<char>(dot - pos);
            out += name.substr(pos, dot - pos);
            pos = dot + 1;
        }
        out += '\0';
        return out;
    }

    std::string Answer(const std::string& q) {
        // Question: labels from offset 12, then type and class.
        size_t pos = 12;
        std::string name;
        while (pos < q.size() && q[pos] != 0) {
            size_t len = static_cast<unsigned char>(q[pos]);
            if (!name.empty()) name += '.';
            name += q.substr(pos + 1, len);
            pos += len + 1;
        }
        if (pos + 5 > q.size()) return {};
        const size_t qend = pos + 5;
        const unsigned type = (static_cast<unsigned char>(q[pos + 1]) << 8) | static_cast<unsigned char>(q[pos + 2]);
        std::vector<std::string> rdatas;
        bool known = false;
        {
            std::lock_guard<std::mutex> l(m_);
            const std::string key = plat::LowerCase(name);
            if (auto it = mx_.find(key); it != mx_.end()) {
                known = true;
                if (type == 15)
                    for (const MX& m : it->second) {
                        std::string rd;
                        Put16(rd, static_cast<unsigned>(m.pref));
                        rd += EncodeName(m.host);
                        rdatas.push_back(rd);
                    }
            }
            if (auto it = a_.find(key); it != a_.end()) {
                known = true;
                if (type == 1) {
                    in_addr addr{};
                    inet_pton(AF_INET, it->second.c_str(), &addr);
                    rdatas.emplace_back(reinterpret_cast<char*>(&addr), 4);
                }
            }
        }
        std::string r = q.substr(0, 2);                 // id
        Put16(r, known ? 0x8180 : 0x8183);              // answer, recursion; NXDOMAIN when unknown
        Put16(r, 1);
        Put16(r, static_cast<unsigned>(rdatas.size()));
        Put16(r, 0);
        Put16(r, 0);
        r += q.substr(12, qend - 12);                   // the question
        for (const std::string& rd : rdatas) {
            Put16(r, 0xC00C);                           // the question's name
            Put16(r, type);
            Put16(r, 1);
            Put16(r, 0);
            Put16(r, 60);                               // TTL
            Put16(r, static_cast<unsigned>(rd.size()));
            r += rd;
        }
        return r;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> queries_{0};
    std::mutex m_;
    std::map<std::string, std::vector<MX>> mx_;
    std::map<std::string, std::string> a_;
    std::thread thread_;
};

// An SMTP server that accepts mail for the addresses a test allows and records
// every transaction that reached the end of its data. Like a real server it
// keeps a message it is going to accept before it answers the end of data, so
// a client that stops waiting for that answer has delivered it all the same.
class FakeSmtpPeer {
public:
    struct Transaction {
        std::string from;
        std::vector<std::string> rcpts;  // accepted ones, in the order offered
        std::string data;                // as received, dot-stuffing undone
    };

    // Listens on `ip` at `port` (0: an ephemeral one).
    explicit FakeSmtpPeer(const std::string& ip = "127.0.0.1", int port = 0) {
        server_.Start({plat::TcpBinding{ip, port}}, [this](plat::TcpConnection& c) { Serve(c); });
    }
    ~FakeSmtpPeer() { server_.Stop(); }
    int Port() const { return server_.BoundPorts().at(0); }

    // Reply code for a RCPT address (default 250 for all).
    std::function<int(const std::string&)> RcptReply = [](const std::string&) { return 250; };
    std::atomic<int> MailReply{250};
    std::atomic<int> EndReply{250};
    std::atomic<bool> AnswerEhlo{true};
    // How long the answer to the end of data takes (a content filter at work).
    std::atomic<int> EndReplyDelayMs{0};
    // Messages whose end of data came, answered or not.
    int DataEnds() const { return dataEnds_; }

    std::vector<Transaction> Delivered() {
        std::lock_guard<std::mutex> l(m_);
        return delivered_;
    }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    bool Saw(const std::string& commandStart) {
        for (const auto& c : Commands())
            if (c.rfind(commandStart, 0) == 0) return true;
        return false;
    }
    int Connections() const { return connections_; }

private:
    void Serve(plat::TcpConnection& c) {
        ++connections_;
        c.SetReadTimeout(60000);  // a busy machine's client may be slow; a line that comes ends the wait
        c.WriteLn("220 fake.peer ESMTP");
        Transaction t;
        bool inMail = false;
        for (;;) {
            std::string line;
            try {
                c.ReadLn(line, 100000);
            } catch (...) {
                return;
            }
            {
                std::lock_guard<std::mutex> l(m_);
                commands_.push_back(line);
            }
            std::string cmd = plat::UpperCase(line.substr(0, 4));
            if (cmd == "EHLO") {
                if (AnswerEhlo) {
                    c.WriteLn("250-fake.peer");
                    c.WriteLn("250 8BITMIME");
                } else {
                    c.WriteLn("502 not implemented");
                }
            } else if (cmd == "HELO" || cmd == "NOOP") {
                c.WriteLn("250 ok");
            } else if (cmd == "RSET") {
                t = Transaction{};
                inMail = false;
                c.WriteLn("250 ok");
            } else if (cmd == "MAIL") {
                int code = MailReply;
                if (code == 250) {
                    t = Transaction{};
                    t.from = Between(line);
                    inMail = true;
                }
                c.WriteLn(std::to_string(code) + " sender");
            } else if (cmd == "RCPT") {
                std::string a = Between(line);
                int code = inMail ? RcptReply(a) : 503;
                if (code == 250 || code == 251) t.rcpts.push_back(a);
                c.WriteLn(std::to_string(code) + " recipient");
            } else if (cmd == "DATA") {
                if (!inMail || t.rcpts.empty()) {
                    c.WriteLn("554 no valid recipients");
                    continue;
                }
                c.WriteLn("354 go ahead");
                std::string data;
                for (;;) {
                    std::string d;
                    try {
                        c.ReadLn(d, 1000000);
                    } catch (...) {
                        return;
                    }
                    if (d == ".") break;
                    if (!d.empty() && d[0] == '.') d.erase(0, 1);
                    data += d + "\r\n";
                }
                t.data = std::move(data);
                int code = EndReply;
                if (code == 250) {
                    std::lock_guard<std::mutex> l(m_);
                    delivered_.push_back(t);
                }
                ++dataEnds_;
                t = Transaction{};
                inMail = false;
                if (EndReplyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(EndReplyDelayMs.load()));
                try {
                    c.WriteLn(std::to_string(code) + " done");
                } catch (...) {
                    return;  // the client has gone
                }
            } else if (cmd == "QUIT") {
                c.WriteLn("221 bye");
                return;
            } else {
                c.WriteLn("500 what");
            }
        }
    }
    static std::string Between(const std::string& line) {
        size_t lt = line.find('<'), gt = line.rfind('>');
        return lt == std::string::npos || gt == std::string::npos ? std::string() : line.substr(lt + 1, gt - lt - 1);
    }

    plat::TcpServer server_;
    std::mutex m_;
    std::vector<Transaction> delivered_;
    std::vector<std::string> commands_;
    std::atomic<int> connections_{0};
    std::atomic<int> dataEnds_{0};
};

// A client's SMTP session with a server on 127.0.0.1 (the greeting read): each
// command gets the one line of its reply.
class SmtpSession {
public:
    explicit SmtpSession(int port) : c_(plat::TcpConnect("127.0.0.1", port, 20000)) {
        c_->SetReadTimeout(60000);
        c_->ReadLn(1000);
    }
    std::string Cmd(const std::string& line) {
        c_->WriteLn(line);
        return c_->ReadLn(1000);
    }

private:
    std::unique_ptr<plat::TcpConnection> c_;
};

// Sends one message over SMTP with the envelope sender `from` ("" gives "<>");
// returns the reply to its end of data.
inline std::string SubmitEnvelope(int port, const std::string& from, const std::vector<std::string>& rcpts,
                                  const std::string& text) {
    SmtpSession s(port);
    s.Cmd("HELO test");
    s.Cmd("MAIL FROM:<" + from + ">");
    for (const auto& r : rcpts) s.Cmd("RCPT TO:<" + r + ">");
    s.Cmd("DATA");
    std::string end = s.Cmd(text + "\r\n.");
    s.Cmd("QUIT");
    return end;
}

// The same from "script@site.test".
inline std::string SubmitMail(int port, const std::vector<std::string>& rcpts, const std::string& text) {
    return SubmitEnvelope(port, "script@site.test", rcpts, text);
}

}  // namespace mailtest
