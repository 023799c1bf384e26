/*
 * Implements the blocking SMTP client declared in IdSMTP.h. Connect resolves Host and hands the
 * addresses to ConnectTo, which opens the first reachable one, reads the greeting and sends EHLO
 * or HELO. SendMessage then sends RSET, MAIL FROM and one RCPT TO per recipient, and calls
 * SendData for the message body. ReadReply stores the last code and text, which SendCmd and the
 * error reports read. connLock_ guards conn_ and awaitingDataEnd_ so that Abort and AbortNow can
 * safely run on another thread.
 */
#include "server/app/IdSMTP.h"

#include <cctype>

#include "platform/DnsResolver.h"
#include "platform/StrUtils.h"
#include "platform/TcpClient.h"

namespace zuvo {

namespace {

// Length limit passed to ReadLn for each line of a server reply.
constexpr size_t kMaxReplyLine = 4096;
// Longest wait for the QUIT reply before the connection is closed anyway.
constexpr int kQuitTimeout = 5000;

}  // namespace

TIdEmailAddressList AllRecipients(const TIdMessage& msg) {
    TIdEmailAddressList all;
    // Lists are read in To, Cc, Bcc order, and the first occurrence wins. The check is
    // case-insensitive, so "A@x" in To and "a@x" in Bcc give one entry, carrying the To item's
    // name.
    for (const TIdEmailAddressList& list : {msg.Recipients(), msg.CCList(), msg.BccList()})
        for (const auto& a : list)
            if (!ListHasAddress(all, a.Address)) all.push_back(a);
    return all;
}

bool IsTransientSendError(const std::exception& e) {
    if (auto* reply = dynamic_cast<const EIdSMTPReplyError*>(&e)) {
        const int code = reply->ErrorCode();
        // Any code outside 500–599 counts as passing. For example, 450 gives true, 550 gives
        // false, and 0 (an unreadable reply from ReadReply) gives true.
        return code < 500 || code > 599;
    }
    // Anything that is not a reply error, such as a socket failure, counts as passing.
    return true;
}

TIdSMTP::TIdSMTP() = default;

TIdSMTP::~TIdSMTP() = default;

bool TIdSMTP::Connected() const { return conn_ && conn_->Connected(); }

void TIdSMTP::Connect() {
    std::vector<std::string> addresses;
    if (plat::IsNumericAddress(Host)) {
        addresses.push_back(Host);
    } else {
        addresses = plat::DnsResolveHost("", 0, Host, ConnectTimeout);
        if (addresses.empty()) throw plat::ESocketError(0, "Host not found: " + Host);
    }
    ConnectTo(addresses, Port);
}

void TIdSMTP::Abort() {
    std::lock_guard<std::mutex> lock(connLock_);
    aborted_ = true;
    // Once "." has been sent, the connection is left open so the server's verdict can still be
    // read.
    if (conn_ && !awaitingDataEnd_) conn_->ShutdownBoth();
}

void TIdSMTP::AbortNow() {
    std::lock_guard<std::mutex> lock(connLock_);
    aborted_ = true;
    if (conn_) conn_->ShutdownBoth();
}

bool TIdSMTP::AwaitingDataEnd() const {
    std::lock_guard<std::mutex> lock(connLock_);
    return awaitingDataEnd_;
}

void TIdSMTP::ConnectTo(const std::vector<std::string>& addresses, int port) {
    {
        std::lock_guard<std::mutex> lock(connLock_);
        // The old connection is dropped under the lock so that Abort never reaches a destroyed
        // connection.
        conn_.reset();
    }
    std::string lastError = "No address to connect to";
    std::unique_ptr<plat::TcpConnection> conn;
    for (const std::string& ip : addresses) {
        // Checked before each address, so an abort stops the loop between attempts.
        if (aborted_) throw plat::ESocketError(0, "Sending was stopped");
        try {
            conn = plat::TcpConnect(ip, port, ConnectTimeout);
            break;
        } catch (const plat::ESocketError& e) {
            lastError = e.what();
        }
    }
    if (!conn) throw plat::ESocketError(0, lastError);
    {
        std::lock_guard<std::mutex> lock(connLock_);
        conn_ = std::move(conn);
        // An abort that arrived during TcpConnect found no conn_ to shut down. Shutting down here
        // makes the greeting read fail.
        if (aborted_) conn_->ShutdownBoth();
    }
    conn_->SetReadTimeout(ReadTimeout);
    conn_->SetWriteTimeout(ReadTimeout);
    try {
        int greeting = ReadReply();
        if (greeting != 220) throw EIdSMTPReplyError(greeting, lastText_);
        const std::string me = plat::LocalHostName();
        // If EHLO gets anything other than 250, HELO is sent and must get 250, or the call raises.
        if (SendCmd("EHLO " + me) != 250) SendCmd("HELO " + me, {250});
    } catch (...) {
        std::lock_guard<std::mutex> lock(connLock_);
        conn_.reset();
        throw;
    }
}

void TIdSMTP::Disconnect() {
    if (!conn_) return;
    try {
        if (conn_->Connected()) {
            // A short wait, so a silent server cannot hold Disconnect for the full ReadTimeout.
            conn_->SetReadTimeout(kQuitTimeout);
            conn_->WriteLn("QUIT");
            ReadReply();
        }
    } catch (...) {
    }
    conn_->Disconnect(0);
    std::lock_guard<std::mutex> lock(connLock_);
    conn_.reset();
}

int TIdSMTP::ReadReply() {
    lastText_.clear();
    for (;;) {
        // Lines are read until the fourth character is not "-". For example, "250-a" then "250 b"
        // store "250-a\n250 b" and return 250.
        std::string line = conn_->ReadLn(kMaxReplyLine);
        if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
            !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])))
            throw EIdSMTPReplyError(0, "Invalid SMTP reply: " + line);
        if (!lastText_.empty()) lastText_ += "\n";
        lastText_ += line;
        if (line.size() == 3 || line[3] != '-') {
            lastCode_ = std::stoi(line.substr(0, 3));
            return lastCode_;
        }
    }
}

int TIdSMTP::SendCmd(const std::string& command, std::initializer_list<int> expected) {
    if (!conn_) throw plat::ESocketError(0, "Not connected.");
    int code;
    // The view has length 3 so that the NUL is included in the search.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // It would be more than one command to the server.
        code = lastCode_ = 501;
        lastText_ = "501 Invalid character in command";
    } else {
        conn_->WriteLn(command);
        code = ReadReply();
    }
    // With no expected codes, every reply code is returned to the caller.
    if (expected.size() == 0) return code;
    for (int e : expected)
        if (e == code) return code;
    throw EIdSMTPReplyError(code, lastText_);
}

void TIdSMTP::SendData(const TIdMessage& msg) {
    SendCmd("DATA", {354});
    msg.WriteData(MailAgent, [&](std::string_view piece) { conn_->Write(piece); });
    {
        std::lock_guard<std::mutex> lock(connLock_);
        // After an abort, "." is never sent, so the server does not accept the message.
        if (aborted_) throw plat::ESocketError(0, "Sending was stopped");
        awaitingDataEnd_ = true;
    }
    // The destructor clears the flag on every exit, including a failed or timed-out ReadReply.
    struct Done {
        TIdSMTP& c;
        ~Done() {
            std::lock_guard<std::mutex> lock(c.connLock_);
            c.awaitingDataEnd_ = false;
        }
    } done{*this};
    conn_->Write(".\r\n");
    conn_->SetReadTimeout(DataEndTimeout);
    const int code = ReadReply();
    conn_->SetReadTimeout(ReadTimeout);
    if (code != 250) throw EIdSMTPReplyError(code, lastText_);
}

void TIdSMTP::NoteRefusal(const std::string&, int, const std::string&) {}

void TIdSMTP::SendMessage(const TIdMessage& msg, TIdEmailAddressList* refused, TIdEmailAddressList* deferred,
                          const TIdEmailAddressList* recipients, const std::string* sender) {
    SendCmd("RSET");
    // An empty sender string gives "MAIL FROM:<>", the null sender.
    SendCmd("MAIL FROM:<" + (sender ? *sender : msg.FromAddress()) + ">", {250});
    int accepted = 0;
    int refusal = 0;  // the last refusal's code
    // No expected codes are passed, so a refused recipient does not raise and the loop goes on.
    for (const auto& r : recipients ? *recipients : AllRecipients(msg)) {
        int code = SendCmd("RCPT TO:<" + r.Address + ">");
        if (code != 250 && code != 251) {
            refusal = code;
            NoteRefusal(r.Address, code, lastText_);
        }
        if (code == 250 || code == 251) {
            ++accepted;
        } else if (deferred && code >= 400 && code <= 499) {
            deferred->push_back(r);
        } else if (refused) {
            refused->push_back(r);
        }
    }
    if (accepted == 0) {
        SendCmd("RSET");
        // A passing refusal of any of them makes the whole failure a passing one.
        throw EIdSMTPReplyError(deferred && !deferred->empty() ? 450 : refusal, "No recipient accepted");
    }
    SendData(msg);
}

}  // namespace zuvo
