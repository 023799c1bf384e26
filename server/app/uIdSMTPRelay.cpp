#include "server/app/uIdSMTPRelay.h"

#include <algorithm>

#include "platform/DnsResolver.h"
#include "platform/StrUtils.h"
#include "platform/TcpClient.h"

namespace zuvo {

namespace {

constexpr const char* kMailAgent = "Indy 9.0";

}  // namespace

std::string AddressDomain(const std::string& address) {
    size_t at = address.find('@');
    return at == std::string::npos ? std::string() : address.substr(at + 1);
}

void TIdSMTPRelay::Send(const TIdMessage& msg) {
    if (SMTPRelayType == TIdSMTPRelayType::strRelay) {
        Relay(msg);
        return;
    }
    UndeliveredRecipients.clear();
    SendMessage(msg, &UndeliveredRecipients);
}

bool TIdSMTPRelay::GetMXHosts(const std::string& dnsHost, int dnsPort, std::vector<std::string>& hosts,
                              const std::string& domain, int timeoutMs) {
    hosts.clear();
    std::vector<plat::MXRecord> records;
    try {
        records = plat::DnsQueryMX(dnsHost, dnsPort, domain, timeoutMs);
    } catch (const std::exception&) {
        return false;
    }
    std::erase_if(records, [](const plat::MXRecord& r) { return r.Host.empty(); });
    if (records.empty()) return false;
    std::stable_sort(records.begin(), records.end(), [](const plat::MXRecord& a, const plat::MXRecord& b) {
        if (a.Preference != b.Preference) return a.Preference < b.Preference;
        return plat::LowerCase(a.Host) < plat::LowerCase(b.Host);
    });
    for (const auto& r : records) {
        bool seen = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return plat::SameText(h, r.Host); });
        if (!seen) hosts.push_back(r.Host);
    }
    return true;
}

std::vector<std::string> TIdSMTPRelay::ExchangerAddresses(const std::string& host) {
    std::vector<std::string> addresses;
    if (plat::IsNumericAddress(host)) {
        addresses.push_back(host);
    } else {
        try {
            addresses = plat::DnsResolveHost(DNSHost, DNSPort, host, DNSTimeout);
        } catch (const std::exception&) {
            return {};
        }
    }
    if (SkipLocalAddresses) std::erase_if(addresses, [](const std::string& ip) { return plat::IsLocalAddress(ip); });
    return addresses;
}

int SendRelayTransaction(TIdSMTPRelay& relay, const TIdMessage& msg, TIdEmailAddressList& pending,
                         const std::string& domain) {
    relay.SendCmd("RSET");
    relay.SendCmd("MAIL FROM:<" + msg.FromAddress() + ">", {250});
    int accepted = 0;
    for (size_t i = pending.size(); i-- > 0;) {
        const std::string& address = pending[i].Address;
        if (address.find('@') == std::string::npos || !plat::SameText(AddressDomain(address), domain)) continue;
        try {
            relay.SendCmd("RCPT TO:<" + address + ">", {250, 251});
        } catch (const std::exception&) {
            continue;  // refused: it stays pending for the next exchanger
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        ++accepted;
    }
    if (accepted > 0) relay.SendData(msg);
    return accepted;
}

void TIdSMTPRelay::Relay(const TIdMessage& msg) {
    UndeliveredRecipients.clear();
    TIdEmailAddressList pending = AllRecipients(msg);
    auto stillFirst = [&](const std::string& current) {
        return !pending.empty() && plat::SameText(pending.front().Address, current);
    };
    while (!pending.empty()) {
        const std::string current = pending.front().Address;
        if (current.find('@') == std::string::npos) {
            UndeliveredRecipients.push_back(pending.front());
            pending.erase(pending.begin());
            continue;
        }
        const std::string domain = AddressDomain(current);
        std::vector<std::string> hosts;
        GetMXHosts(DNSHost, DNSPort, hosts, domain, DNSTimeout);
        for (const std::string& host : hosts) {
            Host = host;
            Port = RelayPort;
            Username.clear();
            Password.clear();
            MailAgent = kMailAgent;
            std::vector<std::string> addresses = ExchangerAddresses(host);
            if (addresses.empty()) continue;
            try {
                ConnectTo(addresses, Port);
            } catch (const std::exception&) {
                continue;  // cannot be reached: the next exchanger
            }
            try {
                SendRelayTransaction(*this, msg, pending, domain);
            } catch (...) {
                Disconnect();
                throw;
            }
            Disconnect();
            if (!stillFirst(current)) break;
        }
        if (stillFirst(current)) {
            UndeliveredRecipients.push_back(pending.front());
            pending.erase(pending.begin());
        }
    }
}

}  // namespace zuvo
