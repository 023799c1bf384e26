#include "server/app/IdSMTPServer.h"

#include <memory>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "platform/TcpClient.h"
#include "server/util/uZuvoFiles.h"

namespace zuvo {

namespace {

constexpr const char* kServerName = "Indy SMTP Server";
constexpr int kDefaultIdleTimeout = 300000;

// The connection ends at once (line too long, time-out, peer gone).
struct EndOfSession {};

void Reply(plat::TcpConnection& conn, int code, const std::string& text) {
    conn.WriteLn(std::to_string(code) + " " + text);
}

// Runs a read of the session; a line over the limit or the idle time-out is
// answered and ends the session, as does the peer closing.
template <class Read>
auto Guarded(plat::TcpConnection& conn, Read&& read) {
    try {
        return read();
    } catch (const plat::ELineTooLong&) {
        Reply(conn, 500, "Line too long");
        throw EndOfSession{};
    } catch (const plat::EReadTimeout&) {
        Reply(conn, 421, "Timeout, closing connection");
        throw EndOfSession{};
    } catch (const plat::EConnClosedGracefully&) {
        throw EndOfSession{};
    }
}

// Reads one command line (ended by LF, a CR before it dropped).
std::string ReadLine(plat::TcpConnection& conn, size_t maxLen) {
    return Guarded(conn, [&] { return conn.ReadLn(maxLen); });
}

// Reads one line of message data into `line`, without its ending; true when it
// ended with CR LF, false for a bare LF (a CR elsewhere in it stays).
bool ReadDataLine(plat::TcpConnection& conn, size_t maxLen, std::string& line) {
    return Guarded(conn, [&] {
        for (;;) {
            const std::string_view buffered = conn.Buffered();
            const size_t lf = buffered.find('\n');
            if (lf != std::string_view::npos) {
                const bool crlf = lf > 0 && buffered[lf - 1] == '\r';
                conn.ReadLn(line, maxLen);  // takes that same line
                return crlf;
            }
            if (buffered.size() > maxLen + 1) throw plat::ELineTooLong();
            conn.ReadMore();
        }
    });
}

// "FROM:<addr> params" or "TO:<addr>": the address between the brackets, where
// only blanks and parameters may follow the closing one, or the first word when
// there are none. False for anything else, and for an address that may not be
// passed on (IsSafeEnvelopeAddress).
bool ParsePath(const std::string& arg, std::string_view keyword, std::string& address) {
    if (arg.size() < keyword.size() || !plat::SameText(std::string_view(arg).substr(0, keyword.size()), keyword))
        return false;
    std::string rest = plat::TrimLeft(std::string_view(arg).substr(keyword.size()));
    if (!rest.empty() && rest[0] == '<') {
        size_t gt = rest.find('>');
        if (gt == std::string::npos) return false;
        if (gt + 1 < rest.size() && rest[gt + 1] != ' ') return false;  // a ">" inside the address
        address = rest.substr(1, gt - 1);
    } else {
        address = rest.substr(0, rest.find(' '));
    }
    return IsSafeEnvelopeAddress(address);
}

// A client's line as a reply quotes it: control characters shown as "?", so
// that the reply stays one line whatever the client sent.
std::string Quoted(std::string_view line) {
    std::string out(line);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The texts of the login exchange; text that is not base64 gives nothing, and the
// login then fails like any other wrong one.
std::string Base64Decode(std::string_view in) {
    try {
        return plat::DecodeBase64(plat::Trim(in));
    } catch (const plat::EConvertError&) {
        return {};
    }
}

}  // namespace

bool SMTPPeerAllowed(const std::string& peerIP, const std::string& localIP) {
    return plat::IsLoopbackAddress(peerIP) || plat::SameAddress(peerIP, localIP);
}

TIdSMTPServer::TIdSMTPServer() = default;

TIdSMTPServer::~TIdSMTPServer() { server_.Stop(); }

void TIdSMTPServer::SetActive(bool on) {
    if (on == server_.Active()) return;
    if (!on) {
        server_.Stop();
        return;
    }
    std::vector<plat::TcpBinding> bindings = Bindings;
    if (bindings.empty()) bindings.push_back({"", DefaultPort});
    server_.SetMaxConnections(MaxConnections);
    server_.SetStopTimeout(5000);
    server_.Start(bindings, [this](plat::TcpConnection& conn) { Serve(conn); });
}

void TIdSMTPServer::Serve(plat::TcpConnection& conn) {
    const int idle = IdleTimeout > 0 ? IdleTimeout : kDefaultIdleTimeout;
    conn.SetReadTimeout(idle);
    conn.SetWriteTimeout(idle);
    try {
        if (!SMTPPeerAllowed(conn.PeerIP(), conn.LocalIP())) {
            Reply(conn, 554, "Access denied");
            conn.Disconnect(0);
            return;
        }
        Reply(conn, 220, "Welcome to the INDY SMTP Server");
        bool greeted = false, haveSender = false;
        TIdSMTPEnvelope envelope;
        auto resetEnvelope = [&] {
            haveSender = false;
            envelope = TIdSMTPEnvelope{};
        };
        for (;;) {
            const std::string line = ReadLine(conn, MaxLineLength);
            const size_t blank = line.find(' ');
            const std::string cmd = plat::UpperCase(line.substr(0, blank));
            const std::string arg = blank == std::string::npos ? std::string() : plat::Trim(line.substr(blank + 1));
            const std::string syntaxError = plat::Format("Syntax Error - Command not understood: %s", {Quoted(line)});

            if (cmd == "HELO") {
                if (arg.empty()) {
                    Reply(conn, 501, syntaxError);
                    continue;
                }
                greeted = true;
                resetEnvelope();
                Reply(conn, 250, plat::Format("Hello %s", {arg}));
            } else if (cmd == "EHLO") {
                Reply(conn, 500, "Command Not Recognised");
            } else if (cmd == "MAIL") {
                std::string address;
                if (!greeted) {
                    Reply(conn, 503, "Polite people say HELO");
                } else if (!ParsePath(arg, "FROM:", address)) {
                    Reply(conn, 501, syntaxError);
                } else if (OnCommandMAIL && !OnCommandMAIL(address)) {
                    Reply(conn, 550, plat::Format("%s Address Error", {address}));
                } else {
                    resetEnvelope();
                    haveSender = true;
                    envelope.Sender = address;
                    Reply(conn, 250, plat::Format("%s Address Okay", {address}));
                }
            } else if (cmd == "RCPT") {
                std::string address;
                if (!greeted) {
                    Reply(conn, 503, "Polite people say HELO");
                } else if (!haveSender) {
                    Reply(conn, 503, "Bad sequence of commands");
                } else if (!ParsePath(arg, "TO:", address) || address.empty()) {
                    Reply(conn, 501, syntaxError);
                } else if (ListHasAddress(envelope.Recipients, address)) {
                    Reply(conn, 250, plat::Format("%s Address Okay", {address}));  // once is enough
                } else if (static_cast<int>(envelope.Recipients.size()) >= MaxRecipients) {
                    Reply(conn, 452, "Too many recipients");
                } else if (OnCommandRCPT && !OnCommandRCPT(address)) {
                    Reply(conn, 550, plat::Format("%s Address Error", {address}));
                } else {
                    envelope.Recipients.push_back({"", address});
                    Reply(conn, 250, plat::Format("%s Address Okay", {address}));
                }
            } else if (cmd == "DATA") {
                if (!greeted) {
                    Reply(conn, 503, "Polite people say HELO");
                    continue;
                }
                if (!haveSender || envelope.Recipients.empty()) {
                    Reply(conn, 503, "Bad sequence of commands");
                    continue;
                }
                const TIdSMTPEnvelope given = std::move(envelope);
                resetEnvelope();
                ReceiveMessage(conn, given);
            } else if (cmd == "RSET") {
                resetEnvelope();
                Reply(conn, 250, "Ok");
            } else if (cmd == "NOOP") {
                Reply(conn, 250, "Ok");
            } else if (cmd == "QUIT") {
                Reply(conn, 221, "Signing Off");
                conn.Disconnect(0);
                return;
            } else if (cmd == "AUTH") {
                // No login is needed; an attempt runs its exchange and is refused.
                const size_t sp = arg.find(' ');
                const std::string mech = plat::UpperCase(arg.substr(0, sp));
                const std::string initial = sp == std::string::npos ? std::string() : plat::Trim(arg.substr(sp + 1));
                std::string user, password;
                bool asked = false;
                if (mech == "LOGIN") {
                    if (initial.empty()) {
                        Reply(conn, 334, "VXNlcm5hbWU6");
                        user = Base64Decode(ReadLine(conn, MaxLineLength));
                    } else {
                        user = Base64Decode(initial);
                    }
                    Reply(conn, 334, "UGFzc3dvcmQ6");
                    password = Base64Decode(ReadLine(conn, MaxLineLength));
                    asked = true;
                } else if (mech == "PLAIN") {
                    std::string response = initial;
                    if (response.empty()) {
                        conn.WriteLn("334 ");
                        response = ReadLine(conn, MaxLineLength);
                    }
                    // authorization id NUL user NUL password
                    std::string decoded = Base64Decode(response);
                    size_t a = decoded.find('\0');
                    size_t b = a == std::string::npos ? a : decoded.find('\0', a + 1);
                    if (b != std::string::npos) {
                        user = decoded.substr(a + 1, b - a - 1);
                        password = decoded.substr(b + 1);
                    }
                    asked = true;
                }
                if (asked && CheckUser && CheckUser(user, password))
                    Reply(conn, 235, "Authentication successful");
                else
                    Reply(conn, 535, "Authentication Failed");
            } else {
                Reply(conn, 500, "Syntax Error");
            }
        }
    } catch (const EndOfSession&) {
    } catch (const std::exception&) {
        // A peer that has gone, or a write that timed out: the session ends.
    }
    conn.Disconnect(0);
}

void TIdSMTPServer::ReceiveMessage(plat::TcpConnection& conn, const TIdSMTPEnvelope& envelope) {
    std::unique_ptr<TIdMessageWriter> writer;
    std::string file;
    try {
        file = OnCreateMessageFile ? OnCreateMessageFile() : NewTempFileName("");
        if (!file.empty()) writer = std::make_unique<TIdMessageWriter>(file, "X-Server", kServerName);
    } catch (const std::exception&) {
        // Read all the same; its end is answered as a failure.
        if (!file.empty()) plat::DeleteFile(file);
    }
    Reply(conn, 354, "Start mail input; end with <CRLF>.<CRLF>");
    if (!ReadData(conn, writer.get())) {
        Reply(conn, 552, "Message size exceeds fixed maximum message size");
        return;
    }
    bool stored = false;
    try {
        if (writer) {
            writer->Commit();
            TIdMessage msg = TIdMessage::LoadFromFile(writer->Path());
            if (OnReceiveMessageParsed) OnReceiveMessageParsed(msg, envelope);
            stored = true;
        }
    } catch (...) {
    }
    if (stored) {
        Reply(conn, 250, "Ok");
    } else {
        if (writer) writer->Discard();
        Reply(conn, 451, "Requested action aborted: local error in processing");
    }
}

bool TIdSMTPServer::ReadData(plat::TcpConnection& conn, TIdMessageWriter* writer) {
    int64_t size = 0;
    bool tooBig = false;
    bool lineStart = true;  // what came so far ends with CR LF (or nothing came)
    std::string line;
    for (;;) {
        const bool crlf = ReadDataLine(conn, MaxDataLineLength, line);
        if (lineStart && crlf && line == ".") break;
        // The client doubled a leading dot of every line; a bare LF starts no line.
        std::string_view text = line;
        if (lineStart && !text.empty() && text[0] == '.') text.remove_prefix(1);
        lineStart = crlf;
        size += static_cast<int64_t>(text.size()) + 2;
        if (size > MaxMessageSize && !tooBig) {
            // Read on to the end of the data, keeping nothing.
            tooBig = true;
            if (writer) writer->Discard();
        }
        if (!tooBig && writer) writer->AddLine(text);
    }
    return !tooBig;
}

}  // namespace zuvo
