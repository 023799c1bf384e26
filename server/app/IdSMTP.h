#pragma once
// A blocking SMTP client: connects to one server, introduces itself, sends
// commands and reads their replies, and sends a message. Every wait is bounded
// by the client's time-outs.
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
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
    // Longest wait for the reply to the end of a message's data, in ms: the
    // server may be scanning the message before it answers, and a client that
    // gives up too early makes a second copy when it tries again. RFC 5321
    // (4.5.3.2.6) asks a client to wait 10 minutes there.
    static constexpr int kDataEndTimeout = 10 * 60 * 1000;
    int DataEndTimeout = kDataEndTimeout;

    // Connects to Host (a name is looked up with the system's DNS settings) at
    // Port, expects the 220 greeting and introduces itself with EHLO, or HELO
    // when EHLO is not answered with 250. Raises on any failure, closed again.
    void Connect();
    // The same on the first of `addresses` (numeric) that accepts a connection.
    void ConnectTo(const std::vector<std::string>& addresses, int port);
    // Says QUIT (its reply and any failure ignored) and closes. Never raises.
    void Disconnect();
    bool Connected() const;
    // Any thread: wakes a call blocked on the connection (it then fails), and
    // every later connection attempt and end of data fails at once. For a
    // shutdown that cannot wait for a server that never answers. A message
    // whose end of data has been sent is let alone, so that the server's reply
    // tells whether it was delivered; AbortNow cuts that wait too.
    void Abort();
    void AbortNow();
    bool Aborted() const { return aborted_; }
    // Whether the end of a message's data has been sent and its reply is awaited.
    bool AwaitingDataEnd() const;

    // Sends one command line and reads its reply (all lines of a multi-line
    // reply). Raises EIdSMTPReplyError when `expected` is not empty and holds
    // not the reply's code. Returns the code. A command holding CR, LF or NUL
    // is never sent: it is answered here with 501, as a server would.
    int SendCmd(const std::string& command, std::initializer_list<int> expected = {});
    int LastCmdResult() const { return lastCode_; }
    const std::string& LastCmdText() const { return lastText_; }

    // The client's own send on the open connection: RSET, MAIL FROM the From
    // address, RCPT TO every To, Cc and Bcc address, DATA, the message, ".".
    // Recipients that the server refuses are left out and listed in `refused`,
    // or in `deferred` (when given) for a passing refusal (4xx); when it accepts
    // none no DATA is sent and the send fails. `recipients` and `sender`, when
    // given, stand for the message's own list and From address ("" is "<>").
    void SendMessage(const TIdMessage& msg, TIdEmailAddressList* refused = nullptr,
                     TIdEmailAddressList* deferred = nullptr, const TIdEmailAddressList* recipients = nullptr,
                     const std::string* sender = nullptr);
    // Writes the message after a 354 reply to DATA, a piece at a time, and
    // expects 250 for its end, waiting DataEndTimeout for it.
    void SendData(const TIdMessage& msg);

protected:
    // A recipient that the server refused in SendMessage, with its reply.
    virtual void NoteRefusal(const std::string& address, int code, const std::string& reply);

private:
    int ReadReply();

    std::unique_ptr<plat::TcpConnection> conn_;
    mutable std::mutex connLock_;  // guards the pointer against Abort from another thread
    std::atomic<bool> aborted_{false};
    bool awaitingDataEnd_ = false;  // guarded by connLock_
    int lastCode_ = 0;
    std::string lastText_;
};

// Every address of the To, Cc and Bcc lists in this order, each address once.
TIdEmailAddressList AllRecipients(const TIdMessage& msg);

// Whether a failure to send is passing (worth a later try): a 4xx reply, a reply
// that is no reply, and any network failure (refused, down, timed out, closed);
// a 5xx reply is final.
bool IsTransientSendError(const std::exception& e);

}  // namespace zuvo
