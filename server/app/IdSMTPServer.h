#pragma once
// The SMTP server component of the main form: listens on its bindings and runs
// the SMTP dialogue on every connection in a thread of its own. It serves only
// peers on this machine, answers HELO but not EHLO, needs no login (and refuses
// every one through CheckUser), collects each message into a TIdMessage and
// hands it to OnReceiveMessageParsed with the envelope that the client gave.
//
// Only a line "." that follows CR LF and ends with CR LF ends a message's data.
// A bare LF or CR inside the data is data (a bare LF is stored as CR LF), so a
// client cannot end a message early and have the rest read as commands. A line
// that starts after CR LF with "." loses that dot.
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
    // login; missing MAIL and RCPT handlers accept every address. A receipt
    // handler that raises leaves the message unconfirmed (451). The envelope's
    // recipients are those that RCPT accepted, an address given twice once; the
    // message itself is as the client wrote it (plus an X-Server header).
    std::function<bool(const std::string& user, const std::string& password)> CheckUser;
    std::function<bool(const std::string& sender)> OnCommandMAIL;
    std::function<bool(const std::string& recipient)> OnCommandRCPT;
    std::function<void(TIdMessage& msg, const TIdSMTPEnvelope& envelope)> OnReceiveMessageParsed;

    // Starts (raises ESocketError when a binding cannot be opened) or stops.
    void SetActive(bool on);
    bool Active() const { return server_.Active(); }
    // The port of every binding (useful with port 0).
    std::vector<int> BoundPorts() const { return server_.BoundPorts(); }

private:
    void Serve(plat::TcpConnection& conn);
    // Reads the data after the 354 reply up to its end. False when it was over
    // MaxMessageSize (read to its end all the same, nothing kept).
    bool ReadData(plat::TcpConnection& conn, std::string& text);

    plat::TcpServer server_;
};

}  // namespace zuvo
