#pragma once
// The SMTP server component of the main form: listens on its bindings and runs
// the SMTP dialogue on every connection in a thread of its own. It serves only
// peers on this machine, answers HELO but not EHLO, needs no login (and refuses
// every one through CheckUser), writes each message into a file of its own as
// it arrives (never holding it whole) and hands it to OnReceiveMessageParsed
// with the envelope that the client gave.
//
// Only a line "." that follows CR LF and ends with CR LF ends a message's data.
// A bare LF or CR inside the data is data (a bare LF is stored as CR LF), so a
// client cannot end a message early and have the rest read as commands. A line
// that starts after CR LF with "." loses that dot.
//
// An address of MAIL FROM or RCPT TO that holds a control character, a blank
// or ">" is refused with 501 at once (IsSafeEnvelopeAddress), so that nothing
// accepted can put a command of its own into what is passed on.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Tcp.h"
#include "server/app/IdMessage.h"

namespace zuvo {

// Whether a client at `peerIP` that reached the listener at `localIP` may use
// the server: loopback peers, and peers that come from the listener's own address.
bool SMTPPeerAllowed(const std::string& peerIP, const std::string& localIP);

class TIdSMTPServer {
public:
    TIdSMTPServer();
    ~TIdSMTPServer();  // stops the listeners and waits for the connection threads
    TIdSMTPServer(const TIdSMTPServer&) = delete;
    TIdSMTPServer& operator=(const TIdSMTPServer&) = delete;

    // Listening addresses; with none, one binding on every address at DefaultPort.
    std::vector<plat::TcpBinding> Bindings;
    int DefaultPort = 25;
    // Longest wait for the client's next line, in ms (0 or less: 300000).
    int IdleTimeout = 300000;
    // Caps: command line length, message line length, message size in bytes,
    // recipients per message, connections at once.
    size_t MaxLineLength = 4096;
    size_t MaxDataLineLength = 1000000;
    int64_t MaxMessageSize = 32 * 1024 * 1024;
    int MaxRecipients = 100;
    int MaxConnections = 64;

    // Events, called on the connection's thread. A missing CheckUser refuses every
    // login; missing MAIL and RCPT handlers accept every address.
    std::function<bool(const std::string& user, const std::string& password)> CheckUser;
    std::function<bool(const std::string& sender)> OnCommandMAIL;
    std::function<bool(const std::string& recipient)> OnCommandRCPT;
    // Gives, when DATA comes, the path of a new empty file for the message
    // (without it: a new file in the user's temporary folder). A failure, or an
    // empty path, leaves the message unconfirmed (451 after its data).
    std::function<std::string()> OnCreateMessageFile;
    // The message has been written whole to its file and flushed to disk
    // (TIdMessage::LoadFromFile of it, the stored form plus an X-Server header)
    // and is handed over with its envelope: the recipients that RCPT accepted,
    // an address given twice once. The file is then the handler's; a handler
    // that raises leaves the message unconfirmed (451) and its file is removed.
    std::function<void(TIdMessage& msg, const TIdSMTPEnvelope& envelope)> OnReceiveMessageParsed;

    // Starts (raises ESocketError when a binding cannot be opened) or stops.
    void SetActive(bool on);
    bool Active() const { return server_.Active(); }
    // The port of every binding (useful with port 0).
    std::vector<int> BoundPorts() const { return server_.BoundPorts(); }

private:
    void Serve(plat::TcpConnection& conn);
    // Reads the data after the 354 reply up to its end, into `writer` when there
    // is one. False when it was over MaxMessageSize (read to its end all the
    // same; the writer's file is removed).
    bool ReadData(plat::TcpConnection& conn, TIdMessageWriter* writer);
    // Reads a message's data and answers its end: 250 once the handler took it.
    void ReceiveMessage(plat::TcpConnection& conn, const TIdSMTPEnvelope& envelope);

    plat::TcpServer server_;
};

}  // namespace zuvo
