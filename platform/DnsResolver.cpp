/*
 * Runs DNS queries through c-ares with one channel per query. The public functions replace a
 * non-positive time limit, turn a server host name into an address with the system's settings,
 * build a Channel aimed at that server and start one query. The query's callback fills a result
 * struct and lowers the channel's pending_ count, and Run drives the channel until the count
 * reaches zero or its deadline cancels the query. A status of success returns the data, no data or
 * no such name returns an empty list, and anything else raises EDNSError.
 */
#include "platform/DnsResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;
// Used whenever a caller passes a time limit of 0 or less.
constexpr int kDefaultTimeoutMs = 6000;

// The library is set up once per process; its result is kept, so every later call throws again if
// that set-up failed.
void LibraryInit() {
    static std::once_flag once;
    static int rc = ARES_SUCCESS;
    std::call_once(once, [] { rc = ares_library_init(ARES_LIB_INIT_ALL); });
    if (rc != ARES_SUCCESS) throw EDNSError(std::string("DNS resolver unavailable: ") + ares_strerror(rc));
}

// `v6` is set only when the text parses; the buffer fits either address family.
bool IsNumeric(const std::string& ip, bool& v6) {
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
        v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
        v6 = true;
        return true;
    }
    return false;
}

// One c-ares channel; Run drives its queries until they end or the time is up.
class Channel {
public:
    // An empty server keeps the system's DNS settings.
    Channel(const std::string& server, int port, int timeoutMs) : timeoutMs_(timeoutMs) {
        LibraryInit();
        ares_options opts{};
        // A time limit per try in milliseconds, and a single try, so one attempt per server.
        opts.timeout = timeoutMs;
        opts.tries = 1;
        // NOSEARCH asks for the name as given, with no search domains appended.
        opts.flags = ARES_FLAG_NOSEARCH;
        // Looks in the hosts file ("f") first, then asks DNS ("b").
        char lookups[] = "fb";
        opts.lookups = lookups;
        // The mask tells c-ares which fields of `opts` to use.
        int rc = ares_init_options(&ch_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS);
        if (rc != ARES_SUCCESS) throw EDNSError(std::string("DNS resolver unavailable: ") + ares_strerror(rc));
        if (!server.empty()) {
            bool v6 = false;
            IsNumeric(server, v6);
            std::string csv = (v6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
            rc = ares_set_servers_ports_csv(ch_, csv.c_str());
            if (rc != ARES_SUCCESS) {
                // The destructor does not run when the constructor throws, so the channel is freed
                // here.
                ares_destroy(ch_);
                throw EDNSError("Bad DNS server " + server + ": " + ares_strerror(rc));
            }
        }
    }
    ~Channel() { ares_destroy(ch_); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ares_channel Get() { return ch_; }

    // Processes the channel until no query is pending; past the deadline every
    // pending query is cancelled (its callback sees ARES_ECANCELLED).
    void Run() {
        // 500 ms beyond c-ares's own limit, so its time-out normally ends the query first; 6000
        // gives a 6500 ms deadline.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_ + 500);
        for (;;) {
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            // The mask marks, for each slot, whether c-ares waits to read or to write.
            int mask = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t n = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short ev = 0;
                if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
                if (ev) fds[n++] = pollfd{socks[i], ev, 0};
            }
            timeval maxTv{};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ares_cancel(ch_);
                return;
            }
            maxTv.tv_sec = left / 1000;
            // For 1234 ms left, maxTv is 1 s and 234000 µs.
            maxTv.tv_usec = (left % 1000) * 1000;
            timeval tv{};
            // Takes the smaller of c-ares's next time-out and maxTv, so the wait never runs past
            // the deadline.
            timeval* t = ares_timeout(ch_, &maxTv, &tv);
            int waitMs = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
            // No sockets to watch and nothing pending: the query has already ended.
            if (n == 0 && pending_ == 0) return;
            int rc = ::poll(fds, n, waitMs);
            if (rc < 0 && errno != EINTR) {
                ares_cancel(ch_);
                return;
            }
            if (rc <= 0) {
                // A poll time-out or an interrupted poll still lets c-ares act on its expired
                // timers.
                ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            } else {
                for (nfds_t i = 0; i < n; ++i) {
                    if (!fds[i].revents) continue;
                    // Errors and hang-ups are passed as readable so that c-ares reads the socket
                    // and notices the failure.
                    ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
                    ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
                    ares_process_fd(ch_, r, w);
                }
            }
            if (pending_ == 0) return;
        }
    }

    // Callers set this to 1 before starting a query, and each callback lowers it, which is what
    // ends Run.
    int pending_ = 0;

private:
    ares_channel ch_ = nullptr;
    int timeoutMs_;
};

struct MXResult {
    Channel* channel = nullptr;
    // Stays ECANCELLED when no callback runs, which FailureText reports as a time-out.
    int status = ARES_ECANCELLED;
    std::vector<MXRecord> records;
};

void OnMX(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* r = static_cast<MXResult*>(arg);
    // Lowered before any parsing, so Run sees the query end even when the answer is bad.
    --r->channel->pending_;
    r->status = status;
    if (status != ARES_SUCCESS) return;
    ares_mx_reply* mx = nullptr;
    // A parse failure replaces the success status with its own.
    r->status = ares_parse_mx_reply(abuf, alen, &mx);
    // A null host becomes an empty string.
    for (ares_mx_reply* p = mx; p; p = p->next) r->records.push_back(MXRecord{p->priority, p->host ? p->host : ""});
    if (mx) ares_free_data(mx);
}

struct AddrResult {
    Channel* channel = nullptr;
    int status = ARES_ECANCELLED;
    std::vector<std::string> addresses;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* r = static_cast<AddrResult*>(arg);
    --r->channel->pending_;
    r->status = status;
    // Only IPv4 and IPv6 nodes are kept, in c-ares's order.
    if (status == ARES_SUCCESS && res) {
        for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
            char text[INET6_ADDRSTRLEN] = {0};
            if (n->ai_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
            else if (n->ai_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, text, sizeof text);
            else
                continue;
            r->addresses.push_back(text);
        }
    }
    if (res) ares_freeaddrinfo(res);
}

// Both a name without such records and a name that does not exist give an empty list.
bool NoSuchData(int status) { return status == ARES_ENODATA || status == ARES_ENOTFOUND; }

std::string FailureText(const std::string& what, int status) {
    // Queries cancelled at Run's deadline are reported as timed out.
    if (status == ARES_ECANCELLED || status == ARES_ETIMEOUT) return "DNS query for " + what + " timed out";
    return "DNS query for " + what + " failed: " + ares_strerror(status);
}

std::vector<std::string> Resolve(const std::string& server, int port, const std::string& host, int timeoutMs) {
    AddrResult r;  // outlives the channel, whose end may still call back
    Channel ch(server, port, timeoutMs);
    r.channel = &ch;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    // NOSORT keeps the addresses in the order c-ares got them.
    hints.ai_flags = ARES_AI_NOSORT;
    // Set before the query is started, so the callback's decrement brings it to 0.
    ch.pending_ = 1;
    ares_getaddrinfo(ch.Get(), host.c_str(), nullptr, &hints, OnAddrInfo, &r);
    ch.Run();
    if (r.status == ARES_SUCCESS) return r.addresses;
    if (NoSuchData(r.status)) return {};
    throw EDNSError(FailureText(host, r.status));
}

// The DNS server as a numeric address: a host name is looked up with the
// system's settings; empty stays empty (the system's servers).
std::string ServerAddress(const std::string& server, int timeoutMs) {
    if (server.empty()) return server;
    bool v6 = false;
    if (IsNumeric(server, v6)) return server;
    // An empty server keeps the system's DNS settings, so the port is not used; the first address
    // found is taken.
    std::vector<std::string> found = Resolve("", 0, server, timeoutMs);
    if (found.empty()) throw EDNSError("DNS server " + server + " not found");
    return found.front();
}

}  // namespace

std::vector<MXRecord> DnsQueryMX(const std::string& server, int port, const std::string& domain, int timeoutMs) {
    if (timeoutMs <= 0) timeoutMs = kDefaultTimeoutMs;
    MXResult r;  // outlives the channel, whose end may still call back
    // The server name is looked up before the channel is built, so the channel is aimed at a
    // numeric address.
    Channel ch(ServerAddress(server, timeoutMs), port, timeoutMs);
    r.channel = &ch;
    ch.pending_ = 1;
    ares_query(ch.Get(), domain.c_str(), 1 /* C_IN */, 15 /* T_MX */, OnMX, &r);
    ch.Run();
    if (r.status == ARES_SUCCESS) return r.records;
    if (NoSuchData(r.status)) return {};
    throw EDNSError(FailureText(domain, r.status));
}

std::vector<std::string> DnsResolveHost(const std::string& server, int port, const std::string& host,
                                        int timeoutMs) {
    if (timeoutMs <= 0) timeoutMs = kDefaultTimeoutMs;
    // The server look-up and the host look-up each get the full limit, so with 6000 ms a server
    // given by name may take about 13000 ms in all.
    return Resolve(ServerAddress(server, timeoutMs), port, host, timeoutMs);
}

}  // namespace plat
