/*
 * Sends one message either through the client's own send on a connection the caller opened, or as
 * a relay that takes the first pending recipient, looks up the exchangers of its domain and runs
 * one transaction per reachable exchanger. Each send fills three result lists (delivered,
 * undelivered, deferred), a table of reasons per address and a list of addresses refused with a
 * code that is not 5xx. ClearResults empties all of these at the start of every send, so they
 * describe only the last one. NoteRefusal, which overrides the base client's hook and is also
 * called by SendRelayTransaction, feeds that refusal list, and Relay reads it to choose deferred
 * over undelivered.
 */
#include "server/app/uIdSMTPRelay.h"

#include <algorithm>
#include <exception>

#include "platform/DnsResolver.h"
#include "platform/StrUtils.h"
#include "platform/TcpClient.h"

namespace zuvo {

namespace {

// Set as MailAgent on every exchanger connection that Relay opens.
constexpr const char* kMailAgent = "Indy 9.0";

}  // namespace

// Splits at the first "@", so "a@b@c" gives "b@c"; callers compare the result with SameText, so
// its case does not matter to them.
std::string AddressDomain(const std::string& address) {
    size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

namespace {

// Compares the address only, without regard to case; display names play no part.
bool Listed(const TIdEmailAddressList& list, const std::string& address) {
    return std::any_of(list.begin(), list.end(), [&](const auto& a) { return plat::SameText(a.Address, address); });
}

// GetMXHosts, telling a failed query (`failed`) from an answer without exchangers.
bool LookUpMX(const std::string& dnsHost, int dnsPort, std::vector<std::string>& hosts, const std::string& domain,
              int timeoutMs, bool* failed) {
    // Cleared first so that every false return leaves an empty list, as GetMXHosts promises.
    hosts.clear();
    if (failed) *failed = false;
    std::vector<plat::MXRecord> records;
    try {
        records = plat::DnsQueryMX(dnsHost, dnsPort, domain, timeoutMs);
    } catch (const std::exception&) {
        // Only a thrown query counts as failed; an answer with no usable record returns false with
        // `failed` still false, which Relay treats as undelivered rather than deferred.
        if (failed) *failed = true;
        return false;
    }
    // Records with an empty host are dropped before the emptiness test, so an answer holding only
    // such records counts as no exchanger.
    std::erase_if(records, [](const plat::MXRecord& r) { return r.Host.empty(); });
    if (records.empty()) return false;
    // Example: (10,"B"), (5,"a"), (10,"b"), (10,"A") sort to a, A, B, b, because "B" and "b"
    // compare equal in lower case and the stable sort keeps their order. The loop below then keeps
    // only "a" and "B".
    std::stable_sort(records.begin(), records.end(), [](const plat::MXRecord& a, const plat::MXRecord& b) {
        if (a.Preference != b.Preference) return a.Preference < b.Preference;
        return plat::LowerCase(a.Host) < plat::LowerCase(b.Host);
    });
    for (const auto& r : records) {
        // The first spelling of a name wins, which is also the one with the lowest preference.
        bool seen = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return plat::SameText(h, r.Host); });
        if (!seen) hosts.push_back(r.Host);
    }
    return true;
}

}  // namespace

// The refusal and reason tables are reset too, so Reason and Relay's passing test see only this
// send.
void TIdSMTPRelay::ClearResults() {
    UndeliveredRecipients.clear();
    DeliveredRecipients.clear();
    DeferredRecipients.clear();
    passingRefusals_.clear();
    reasons_.clear();
}

void TIdSMTPRelay::Send(const TIdMessage& msg) {
    if (SMTPRelayType == TIdSMTPRelayType::strRelay) {
        Relay(msg);
        return;
    }
    ClearResults();
    // Without Recipients the list comes from the message's headers through AllRecipients.
    const TIdEmailAddressList all = Recipients ? *Recipients : AllRecipients(msg);
    const std::string sender = EnvelopeSender(msg);
    SendMessage(msg, &UndeliveredRecipients, &DeferredRecipients, &all, &sender);
    // Whoever SendMessage neither refused nor deferred counts as delivered; if SendMessage throws,
    // this point is never reached and DeliveredRecipients stays empty.
    TIdEmailAddressList delivered;
    for (const auto& r : all)
        if (!Listed(UndeliveredRecipients, r.Address) && !Listed(DeferredRecipients, r.Address))
            delivered.push_back(r);
    Delivered(delivered);
}

void TIdSMTPRelay::Delivered(const TIdEmailAddressList& delivered) {
    // The recipients are appended before the callback runs, so they stay listed as delivered even
    // when OnDelivered then throws; an empty list fires nothing.
    DeliveredRecipients.insert(DeliveredRecipients.end(), delivered.begin(), delivered.end());
    if (OnDelivered && !delivered.empty()) OnDelivered(delivered);
}

void TIdSMTPRelay::NoteRefusal(const std::string& address, int code, const std::string& reply) {
    // Code 0 (no reply), 4xx or any other value outside 500..599 lands here, and an address may be
    // listed more than once.
    if (code < 500 || code > 599) passingRefusals_.push_back(address);
    NoteReason(address, reply);
}

void TIdSMTPRelay::NoteReason(const std::string& address, const std::string& reason) {
    // Line breaks become spaces so the reason stays one log line; a later reason for the same
    // address replaces the earlier one, so the last cause noted wins.
    std::string line = reason;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    for (auto& [a, r] : reasons_)
        if (plat::SameText(a, address)) {
            r = std::move(line);
            return;
        }
    reasons_.emplace_back(address, std::move(line));
}

std::string TIdSMTPRelay::Reason(const std::string& address) const {
    for (const auto& [a, r] : reasons_)
        if (plat::SameText(a, address)) return r;
    return {};
}

bool TIdSMTPRelay::GetMXHosts(const std::string& dnsHost, int dnsPort, std::vector<std::string>& hosts,
                              const std::string& domain, int timeoutMs) {
    // Without a flag, a failed query and an empty answer look alike to the caller.
    return LookUpMX(dnsHost, dnsPort, hosts, domain, timeoutMs, nullptr);
}

std::vector<std::string> TIdSMTPRelay::ExchangerAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    // A numeric host is used as it stands. A name is resolved through the same DNS server and
    // timeout as the MX query, and a failed lookup gives an empty list.
    if (plat::IsNumericAddress(host)) {
        addresses.push_back(host);
    } else {
        try {
            addresses = plat::DnsResolveHost(DNSHost, DNSPort, host, DNSTimeout);
        } catch (const std::exception&) {
            return {};
        }
    }
    // This applies to numeric hosts as well, so an exchanger that names this machine yields no
    // address and Relay moves on to the next host.
    if (SkipLocalAddresses) std::erase_if(addresses, [](const std::string& ip) { return plat::IsLocalAddress(ip); });
    return addresses;
}

int SendRelayTransaction(TIdSMTPRelay& relay, const TIdMessage& msg, TIdEmailAddressList& pending,
                         const std::string& domain) {
    relay.SendCmd("RSET");
    // A MAIL FROM reply other than 250 throws to the caller before any recipient is offered.
    relay.SendCmd("MAIL FROM:<" + relay.EnvelopeSender(msg) + ">", {250});
    int accepted = 0;
    // Walking backwards lets an accepted entry be erased without shifting the unvisited ones.
    // Example: pending [a@x, b@y, c@x] with domain x, where c is accepted and a is refused with
    // 550: the result is [a@x, b@y] and the return value is 1.
    for (size_t i = pending.size(); i-- > 0;) {
        const std::string& address = pending[i].Address;
        if (address.find('@') == std::string::npos || !plat::SameText(AddressDomain(address), domain)) continue;
        try {
            relay.SendCmd("RCPT TO:<" + address + ">", {250, 251});
        } catch (const std::exception& e) {
            // Refused: it stays pending for the next exchanger.
            const auto* reply = dynamic_cast<const EIdSMTPReplyError*>(&e);
            // A failure that is not an SMTP reply error gets code 0 and so counts as passing.
            relay.NoteRefusal(address, reply ? reply->ErrorCode() : 0, e.what());
            continue;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        ++accepted;
    }
    // No DATA is sent when nothing was accepted, and a return of 0 tells the caller so.
    if (accepted > 0) relay.SendData(msg);
    return accepted;
}

void TIdSMTPRelay::Relay(const TIdMessage& msg) {
    ClearResults();
    TIdEmailAddressList pending = Recipients ? *Recipients : AllRecipients(msg);
    // True while `current` is neither accepted nor classified, since both remove it from the front
    // of `pending`.
    auto stillFirst = [&](const std::string& current) {
        return !pending.empty() && plat::SameText(pending.front().Address, current);
    };
    std::exception_ptr firstFailure;
    while (!pending.empty()) {
        if (Aborted()) {
            // Stopped: whoever is left waits for a later try.
            for (const auto& r : pending) NoteReason(r.Address, "sending was stopped");
            DeferredRecipients.insert(DeferredRecipients.end(), pending.begin(), pending.end());
            pending.clear();
            break;
        }
        const std::string current = pending.front().Address;
        if (current.find('@') == std::string::npos) {
            NoteReason(current, "no domain in the address");
            UndeliveredRecipients.push_back(pending.front());
            pending.erase(pending.begin());
            continue;
        }
        const std::string domain = AddressDomain(current);
        std::vector<std::string> hosts;
        bool queryFailed = false;
        LookUpMX(DNSHost, DNSPort, hosts, domain, DNSTimeout, &queryFailed);
        // Set by a failed query or a failed connect. A later non-5xx refusal or an abort also
        // defers the recipient, in the test at the end of the round.
        bool passing = queryFailed;  // a reason to try `current` later
        // Noted first as the fallback reason; any later note for this address replaces it.
        NoteReason(current, queryFailed ? "the MX query for " + domain + " failed" : "no mail exchanger for " + domain);
        for (const std::string& host : hosts) {
            Host = host;
            Port = RelayPort;
            // Host and Port are set anew for each exchanger, and credentials are cleared because
            // exchangers are reached without a login.
            Username.clear();
            Password.clear();
            MailAgent = kMailAgent;
            std::vector<std::string> addresses = ExchangerAddresses(host);
            // This does not make the recipient passing: if no other host works, it ends
            // undelivered.
            if (addresses.empty()) {
                NoteReason(current, host + ": no address to send to");
                continue;
            }
            try {
                ConnectTo(addresses, Port);
            } catch (const std::exception& e) {
                passing = true;
                NoteReason(current, host + ": " + e.what());
                continue;  // cannot be reached: the next exchanger
            }
            // The snapshot lets the code after the transaction see who was accepted: those missing
            // from `pending`.
            const TIdEmailAddressList before = pending;
            try {
                SendRelayTransaction(*this, msg, pending, domain);
            } catch (const std::exception& e) {
                Disconnect();
                // This domain's recipients (those just accepted included) share the
                // transaction's fate; the other domains are still tried.
                const bool transient = IsTransientSendError(e);
                // Removing these recipients from `pending` makes stillFirst false, so `current` is
                // not classified a second time; only the first such failure is kept for
                // rethrowing.
                for (const auto& r : before) {
                    if (!plat::SameText(AddressDomain(r.Address), domain)) continue;
                    NoteReason(r.Address, e.what());
                    (transient ? DeferredRecipients : UndeliveredRecipients).push_back(r);
                }
                std::erase_if(pending, [&](const auto& r) { return plat::SameText(AddressDomain(r.Address), domain); });
                if (!firstFailure) firstFailure = std::current_exception();
                break;
            }
            TIdEmailAddressList delivered;
            // Those in the snapshot but no longer pending were accepted in this transaction and
            // count as delivered.
            for (const auto& r : before)
                if (!Listed(pending, r.Address)) delivered.push_back(r);
            try {
                // An exception from OnDelivered closes the connection and ends the whole relay;
                // recipients still pending stay unclassified.
                Delivered(delivered);
            } catch (...) {
                Disconnect();
                throw;
            }
            Disconnect();
            // Once `current` is accepted the other hosts are not needed. Otherwise the next
            // exchanger is offered every pending recipient of this domain, those refused here
            // included.
            if (!stillFirst(current)) break;
        }
        if (stillFirst(current)) {
            // Example: a 450 refusal by one host and a 550 by the next leave the 450 in
            // passingRefusals_, so the recipient is deferred. A 550 alone, or no exchanger at all,
            // makes it undelivered.
            passing = passing || Aborted() ||
                      std::any_of(passingRefusals_.begin(), passingRefusals_.end(),
                                  [&](const std::string& a) { return plat::SameText(a, current); });
            (passing ? DeferredRecipients : UndeliveredRecipients).push_back(pending.front());
            pending.erase(pending.begin());
        }
    }
    // Raised only after every domain was tried, so the result lists are complete when it
    // propagates.
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace zuvo
