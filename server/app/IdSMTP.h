#pragma once
// A blocking SMTP client: connects to one server, introduces itself, sends
// commands and reads their replies, and sends a message. Every wait is bounded
// by the client's time-outs.
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Tcp.h"
#include "server/app/IdMessage.h"

namespace zuvo {

// A server reply other than the one a command needed.
class EIdSMTPReplyError : public plat::Exception {
public:
    EIdSMTPReplyError(int code, const std::string& text) : plat::Exception(text), code_(code) {}
    int ErrorCode() const { return code_; }

private:
    int code_;
};

class TIdSMTP {
public:
    TIdSMTP();
    virtual ~TIdSMTP();  // closes a connection still open, without QUIT
    TIdSMTP(const TIdSMTP&) = delete;
    TIdSMTP& operator=(const TIdSMTP&) = delete;

    std::string Host;
    int Port = 25;
    std::string Username;
    std::string Password;
    // The "X-Mailer" header of sent messages; empty leaves the message's own.
    std::string MailAgent;
    // Longest wait for a connection and for each reply, in ms.
    int ConnectTimeout = 20000;
    int ReadTimeout = 60000;

    // Connects to Host (a name is looked up with the system's DNS settings) at
    // Port, expects the 220 greeting and introduces itself with EHLO, or HELO
    // when EHLO is not answered with 250. Raises on any failure, closed again.
    void Connect();
    // The same on the first of `addresses` (numeric) that accepts a connection.
    void ConnectTo(const std::vector<std::string>& addresses, int port);
    // Says QUIT (its reply and any failure ignored) and closes. Never raises.
    void Disconnect();
    bool Connected() const;

    // Sends one command line and reads its reply (all lines of a multi-line
    // reply). Raises EIdSMTPReplyError when `expected` is not empty and holds
    // not the reply's code. Returns the code.
    int SendCmd(const std::string& command, std::initializer_list<int> expected = {});
    int LastCmdResult() const { return lastCode_; }
    const std::string& LastCmdText() const { return lastText_; }

    // The client's own send on the open connection: RSET, MAIL FROM the From
    // address, RCPT TO every To, Cc and Bcc address, DATA, the message, ".".
    // Recipients that the server refuses are left out and listed in `refused`;
    // when it accepts none no DATA is sent and the send fails.
    void SendMessage(const TIdMessage& msg, TIdEmailAddressList* refused = nullptr);
    // Writes the message after a 354 reply to DATA and expects 250 for its end.
    void SendData(const TIdMessage& msg);

private:
    int ReadReply();

    std::unique_ptr<plat::TcpConnection> conn_;
    int lastCode_ = 0;
    std::string lastText_;
};

// Every address of the To, Cc and Bcc lists in this order, each address once.
TIdEmailAddressList AllRecipients(const TIdMessage& msg);

}  // namespace zuvo
