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
//
// After a send every recipient of it is in one of three lists: delivered,
// undelivered for good (refused with 5xx, no "@", no exchanger), or deferred
// (a passing reason: 4xx, no exchanger could be reached, the MX query failed),
// so that the caller can try the deferred ones again and nobody gets the
// message twice. A transaction that fails in the relay classifies the
// recipients of its domain by the failure; the relay then goes on with the
// other domains and raises that first failure at its end. Each recipient not
// delivered has a reason: the next hop's reply, or why no hop was asked.
//
// OnDelivered hears of every transaction whose data a server took, before the
// relay does anything else, so that the caller can note who has the message
// before a later step (or the end of the program) could make it go again.
#include <functional>
#include <optional>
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
    // Recipients of the last send that were delivered, and those left for a later try.
    TIdEmailAddressList DeliveredRecipients;
    TIdEmailAddressList DeferredRecipients;
    // When set, the recipients to send to instead of the message's own To, Cc
    // and Bcc lists: the envelope's, or on a later try those still owed it.
    std::optional<TIdEmailAddressList> Recipients;
    // When set, the MAIL FROM address instead of the message's From address;
    // empty gives the null sender "<>".
    std::optional<std::string> Sender;
    std::string EnvelopeSender(const TIdMessage& msg) const { return Sender ? *Sender : msg.FromAddress(); }

    // Port of the mail exchangers, and whether exchangers on this machine are
    // skipped; other values only for tests.
    int RelayPort = 25;
    bool SkipLocalAddresses = true;

    // Called with the recipients of each transaction whose end of data was
    // answered with 250. An exception from it ends the send and is passed on;
    // the recipients not yet served are then neither delivered nor refused.
    std::function<void(const TIdEmailAddressList& delivered)> OnDelivered;
    // Why the last send did not deliver to `address`: the next hop's reply (on
    // one line), or what kept it from being asked; empty when none is known.
    std::string Reason(const std::string& address) const;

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

    // A recipient refused with `reply` (code 0: no reply, a failure) in the
    // current send; a code other than 5xx makes it worth a later try.
    void NoteRefusal(const std::string& address, int code, const std::string& reply) override;

private:
    // The addresses to try for a mail exchanger, those of this machine left out.
    std::vector<std::string> ExchangerAddresses(const std::string& host);
    void NoteReason(const std::string& address, const std::string& reason);
    void Delivered(const TIdEmailAddressList& delivered);
    void ClearResults();
    std::vector<std::string> passingRefusals_;
    std::vector<std::pair<std::string, std::string>> reasons_;
};

// The domain of an address (everything after the first "@"); empty without "@".
std::string AddressDomain(const std::string& address);

// One transaction on the relay's open connection: RSET, MAIL FROM the relay's
// envelope sender, RCPT TO for each pending recipient of `domain` from the last
// to the first (each accepted one leaves `pending`), and DATA with the message
// when one was accepted.
// Returns the number of accepted recipients.
int SendRelayTransaction(TIdSMTPRelay& relay, const TIdMessage& msg, TIdEmailAddressList& pending,
                         const std::string& domain);

}  // namespace zuvo
