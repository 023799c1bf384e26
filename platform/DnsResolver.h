#pragma once
// DNS look-ups against one given DNS server over UDP (RFC 1035), with a bound on
// the wait, for callers that must ask a named server rather than the system's.
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace plat {

// A query that failed: time-out, refused, malformed answer, bad server address.
class EDNSError : public Exception {
public:
    using Exception::Exception;
};

struct MXRecord {
    int Preference = 0;
    std::string Host;
};

// The MX records of `domain` as the server at `server`:`port` answers them, in
// answer order, asking with recursion desired and waiting at most `timeoutMs`
// milliseconds (0 or less: 6000). A name without MX records (or no such name)
// gives an empty list; every other failure raises EDNSError. `server` may be a
// numeric address or a host name (looked up with the system's DNS settings).
std::vector<MXRecord> DnsQueryMX(const std::string& server, int port, const std::string& domain, int timeoutMs);

// The numeric addresses (IPv4 and IPv6) of `host`: the hosts file first, then the
// server at `server`:`port` (an empty `server`: the system's DNS servers), within
// `timeoutMs`. Empty when the name has none; other failures raise EDNSError.
std::vector<std::string> DnsResolveHost(const std::string& server, int port, const std::string& host,
                                        int timeoutMs);

}  // namespace plat
