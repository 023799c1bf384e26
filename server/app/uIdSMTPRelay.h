#pragma once
// The SMTP client with which the server sends one message: either through one
// SMTP server the caller connects to, or as a relay straight to the mail
// exchangers of each recipient's domain, found by an MX query to a given DNS
// server.
//
// Each relay transaction offers only the recipients of the current recipient's
// domain; an exchanger that cannot be reached passes to the next one; no DATA
// is sent unless a recipient was accepted; exchangers whose addresses belong to
// this machine are never used (that would send the mail back to ourselves).
#include <string>
#include <vector>

#include "server/app/IdMessage.h"
#include "server/app/IdSMTP.h"

namespace zuvo {

enum class TIdSMTPRelayType { strSMTP, strRelay };

class TIdSMTPRelay : public TIdSMTP {
public:
    TIdSMTPRelay() = default;

    TIdSMTPRelayType SMTPRelayType = TIdSMTPRelayType::strSMTP;
    std::string DNSHost;
    int DNSPort = 53;
    int DNSTimeout = 6000;
    // Recipients that no server accepted in the last send.
    TIdEmailAddressList UndeliveredRecipients;

    // Port of the mail exchangers, and whether exchangers on this machine are
    // skipped; other values only for tests.
    int RelayPort = 25;
    bool SkipLocalAddresses = true;

    // strRelay: Relay. strSMTP: the client's own send on the connection the
    // caller opened; refused recipients go to UndeliveredRecipients.
    virtual void Send(const TIdMessage& msg);
    // Delivery to the mail exchangers; opens and closes its connections itself.
    // Raises when a reached exchanger refuses MAIL, DATA or the end of data.
    void Relay(const TIdMessage& msg);

    // Fills `hosts` with the mail exchangers of `domain`, lowest preference
    // first, equal ones by name without regard to case, each name once. False
    // (and an empty list) when the query fails or finds none.
    static bool GetMXHosts(const std::string& dnsHost, int dnsPort, std::vector<std::string>& hosts,
                           const std::string& domain, int timeoutMs);

private:
    // The addresses to try for a mail exchanger, those of this machine left out.
    std::vector<std::string> ExchangerAddresses(const std::string& host);
};

// The domain of an address (everything after the first "@"); empty without "@".
std::string AddressDomain(const std::string& address);

// One transaction on the relay's open connection: RSET, MAIL FROM, RCPT TO for
// each pending recipient of `domain` from the last to the first (each accepted
// one leaves `pending`), and DATA with the message when one was accepted.
// Returns the number of accepted recipients.
int SendRelayTransaction(TIdSMTPRelay& relay, const TIdMessage& msg, TIdEmailAddressList& pending,
                         const std::string& domain);

}  // namespace zuvo
