#include "server/app/uMailQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "server/app/uIdSMTPRelay.h"

namespace zuvo {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

// --- schedule ------------------------------------------------------------------

milliseconds TMailRetry::Delay(int failures) const {
    if (delays.empty()) return std::chrono::hours(1);
    const size_t i = static_cast<size_t>(std::max(1, failures) - 1);
    return delays[std::min(i, delays.size() - 1)];
}

TMailRetry MailRetryFromEnvironment() {
    TMailRetry r;
    if (const char* list = std::getenv("ZUVO_MAIL_RETRY_DELAYS")) {
        std::vector<milliseconds> delays;
        std::string item;
        std::istringstream in(list);
        while (std::getline(in, item, ',')) {
            if (std::optional<int> ms = plat::TryStrToInt(plat::Trim(item)); ms && *ms > 0)
                delays.push_back(milliseconds(*ms));
        }
        if (!delays.empty()) r.delays = delays;
    }
    if (const char* limit = std::getenv("ZUVO_MAIL_GIVE_UP_AFTER"))
        if (std::optional<int> ms = plat::TryStrToInt(plat::Trim(limit)); ms && *ms > 0) r.giveUpAfter = milliseconds(*ms);
    return r;
}

// --- file names ------------------------------------------------------------------

namespace {

// Renames without replacing; errno tells why it failed (EEXIST: the name is taken).
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a link keeps the old name safe.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::string NumberedName(const std::string& stem, int n, std::string_view ext) {
    return stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(ext);
}

}  // namespace

std::string RenameKeeping(const std::string& from, const std::string& stem, std::string_view ext) {
    for (int n = 1; n < 1000; ++n) {
        const std::string to = NumberedName(stem, n, ext);
        if (RenameNoReplace(from, to)) return to;
        if (errno != EEXIST) return {};
    }
    return {};
}

namespace {

std::string StemOf(const std::string& path, std::string_view ext) {
    return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0
               ? path.substr(0, path.size() - ext.size())
               : path;
}

std::string AddressesText(const TIdEmailAddressList& list) {
    std::string text;
    for (const auto& a : list) {
        if (!text.empty()) text += ", ";
        text += a.Address;
    }
    return text;
}

long SecondsOf(milliseconds ms) { return static_cast<long>((ms.count() + 999) / 1000); }

constexpr std::string_view kSenderLine = "MAIL FROM:<";
constexpr std::string_view kSomeDeliveredMark = "SOME-DELIVERED";

}  // namespace

// --- envelope records ------------------------------------------------------------

TMailEnvelope ReadMailEnvelope(const std::string& path) {
    TMailEnvelope env;
    std::ifstream in(path, std::ios::binary);
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The sender holds no ">" unless it came without brackets; the last one
        // closes it, since the mark has none.
        const size_t gt = line.rfind('>');
        if (first && line.rfind(kSenderLine, 0) == 0 && gt != std::string::npos && gt >= kSenderLine.size()) {
            env.sender = line.substr(kSenderLine.size(), gt - kSenderLine.size());
            env.someDelivered = plat::Trim(std::string_view(line).substr(gt + 1)) == kSomeDeliveredMark;
            continue;
        }
        line = plat::Trim(line);
        if (!line.empty()) env.recipients.push_back({"", line});
    }
    // An earlier version wrote its record only once some recipients were served.
    if (!env.sender && !env.recipients.empty()) env.someDelivered = true;
    return env;
}

bool WriteMailEnvelope(const std::string& path, const TMailEnvelope& env) {
    std::string text;
    if (env.sender) {
        text += std::string(kSenderLine) + *env.sender + ">";
        if (env.someDelivered) text += " " + std::string(kSomeDeliveredMark);
        text += "\n";
    }
    for (const auto& a : env.recipients) text += a.Address + "\n";
    return plat::WriteFileReplacing(path, text, 0600);
}

std::string QueueStoredMessage(const std::string& file, const TMailEnvelope& envelope) {
    const std::string stem = file.substr(0, file.size() - plat::ExtractFileExt(file).size());
    for (int n = 1; n < 1000; ++n) {
        const std::string queued = NumberedName(stem, n, kQueuedMailExt);
        const std::string record = NumberedName(stem, n, kRecipientsExt);
        // A record there belongs to another message (or to one that was never queued).
        if (plat::PathExists(queued) || plat::PathExists(record)) continue;
        if (!WriteMailEnvelope(record, envelope)) return {};
        if (RenameNoReplace(file, queued)) return queued;
        const int err = errno;
        plat::DeleteFile(record);
        if (err != EEXIST) {
            errno = err;
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

// --- state shared with the thread ---------------------------------------------------

struct Entry {
    std::string path;                 // the ".queued" file
    WallClock::time_point received;
    int failures = 0;
    bool released = false;            // taken up by a pass (a first try needs the send timer)
    Clock::time_point due{};
    std::optional<std::string> sender;  // the envelope's; none: an earlier version's file
    TIdEmailAddressList recipients;   // still owed; empty with no sender: the headers' addresses
    bool someDelivered = false;
};

// Everything the thread touches lives here, so that a thread that cannot be
// joined in time may be left to end by itself.
struct TMailQueue::State {
    TMailRoute route;
    TMailRetry retry;
    ConfigureFn configure;

    mutable std::mutex lock;          // the queue, the flags and `current`
    std::condition_variable wake;     // work or stop for the thread
    std::condition_variable finished; // the thread has ended
    std::vector<Entry> queue;
    std::vector<Entry> inFlight;
    bool stop = false;
    bool lastPass = false;
    bool aborted = false;
    bool ended = false;
    TIdSMTPRelay* current = nullptr;

    std::mutex logLock;
    LogFn log;

    void Log(int level, const std::string& text) {
        std::lock_guard<std::mutex> l(logLock);
        if (log) log(level, text);
    }

    enum class Result { Done, Retry };
    Result Send(Entry& e);
    void Finish(Entry& e, bool delivered);
    void RunPass();
    void Loop();
};

void TMailQueue::State::Finish(Entry& e, bool delivered) {
    const std::string stem = StemOf(e.path, kQueuedMailExt);
    if (RenameKeeping(e.path, stem, delivered ? kSentMailExt : kFailedMailExt).empty())
        Log(1, plat::Format("SMTP Server cannot mark message %s as done; it may be sent again at the next start",
                            {e.path}));
    plat::DeleteFile(stem + std::string(kRecipientsExt));
}

TMailQueue::State::Result TMailQueue::State::Send(Entry& e) {
    TIdMessage msg;
    try {
        msg = TIdMessage::LoadFromFile(e.path);
    } catch (const std::exception& ex) {
        Log(1, plat::Format("SMTP Server cannot read message %s: %s", {e.path, ex.what()}));
        return Result::Done;
    }
    if (e.sender && e.recipients.empty()) {
        // An envelope that owes nobody: never fall back to the headers' addresses.
        Finish(e, e.someDelivered);
        return Result::Done;
    }
    Log(2, plat::Format("SMTP Server sending message from %s (%s)", {msg.SenderAddress(), msg.MsgId()}));
    const TIdEmailAddressList attempt = e.recipients.empty() ? AllRecipients(msg) : e.recipients;
    TIdSMTPRelay relay;
    relay.ConnectTimeout = route.connectTimeout;
    relay.ReadTimeout = route.replyTimeout;
    if (!e.recipients.empty()) relay.Recipients = e.recipients;
    relay.Sender = e.sender;
    {
        std::lock_guard<std::mutex> l(lock);
        if (aborted) return Result::Retry;
        current = &relay;
    }
    std::string error;
    bool transient = true;
    bool sent = true;
    try {
        switch (route.serverType) {
        case 0:
            relay.SMTPRelayType = TIdSMTPRelayType::strSMTP;
            relay.Host = route.host;
            relay.Port = route.port;
            if (configure) configure(relay);
            relay.Connect();
            relay.Send(msg);
            relay.Disconnect();
            break;
        case 1:
            relay.SMTPRelayType = TIdSMTPRelayType::strRelay;
            relay.DNSHost = route.dnsHost;
            relay.DNSPort = route.dnsPort;
            relay.DNSTimeout = route.dnsTimeout;
            if (configure) configure(relay);
            relay.Send(msg);
            break;
        default:
            sent = false;  // no way of sending: nothing is sent, the file stays queued
            break;
        }
    } catch (const std::exception& ex) {
        relay.Disconnect();
        error = ex.what();
        transient = IsTransientSendError(ex) || relay.Aborted();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        current = nullptr;
    }
    if (!sent) return Result::Done;

    // Every recipient of this try is delivered, refused for good, or still owed.
    TIdEmailAddressList failed = relay.UndeliveredRecipients;
    TIdEmailAddressList owed = relay.DeferredRecipients;
    for (const auto& r : attempt) {
        if (ListHasAddress(relay.DeliveredRecipients, r.Address) || ListHasAddress(failed, r.Address) ||
            ListHasAddress(owed, r.Address))
            continue;
        (transient ? owed : failed).push_back(r);
    }
    if (!relay.DeliveredRecipients.empty()) e.someDelivered = true;
    if (!failed.empty()) {
        if (!error.empty() && !transient)
            Log(1, plat::Format("SMTP Server error sending message %s: %s", {e.path, error}));
        else
            Log(1, plat::Format("SMTP Server could not deliver message %s to %s", {e.path, AddressesText(failed)}));
    }
    if (owed.empty()) {
        Finish(e, e.someDelivered);
        return Result::Done;
    }
    const std::string reason = error.empty() ? std::string("no server took it") : error;
    ++e.failures;
    if (WallClock::now() - e.received >= retry.giveUpAfter) {
        Log(1, plat::Format("SMTP Server gives up message %s for %s after %d tries in %d h: %s",
                            {e.path, AddressesText(owed), e.failures,
                             static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(retry.giveUpAfter).count()),
                             reason}));
        Finish(e, e.someDelivered);
        return Result::Done;
    }
    const milliseconds delay = retry.Delay(e.failures);
    if (e.sender || e.someDelivered || owed.size() != attempt.size() || !e.recipients.empty()) {
        e.recipients = owed;
        if (!WriteMailEnvelope(StemOf(e.path, kQueuedMailExt) + std::string(kRecipientsExt),
                               {e.sender, owed, e.someDelivered}))
            Log(1, plat::Format("SMTP Server cannot note the recipients still owed message %s", {e.path}));
    }
    e.due = Clock::now() + delay;
    Log(1, plat::Format("SMTP Server could not send message %s to %s now (%s); trying again in %d s",
                        {e.path, AddressesText(owed), reason, SecondsOf(delay)}));
    return Result::Retry;
}

void TMailQueue::State::RunPass() {
    std::vector<Entry> batch;
    {
        std::lock_guard<std::mutex> l(lock);
        const auto now = Clock::now();
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->released && it->due <= now) {
                inFlight.push_back(*it);
                batch.push_back(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Entry& e : batch) {
        bool skip;
        {
            std::lock_guard<std::mutex> l(lock);
            skip = aborted || (stop && !lastPass);
        }
        const Result r = skip ? Result::Retry : Send(e);
        std::lock_guard<std::mutex> l(lock);
        std::erase_if(inFlight, [&](const Entry& f) { return f.path == e.path; });
        if (r == Result::Retry) queue.push_back(std::move(e));
    }
}

void TMailQueue::State::Loop() {
    std::unique_lock<std::mutex> l(lock);
    while (true) {
        if (stop) {
            if (lastPass) {
                l.unlock();
                RunPass();
                l.lock();
            }
            break;
        }
        auto next = Clock::time_point::max();
        for (const Entry& e : queue)
            if (e.released) next = std::min(next, e.due);
        if (next <= Clock::now()) {
            l.unlock();
            RunPass();
            l.lock();
            continue;
        }
        if (next == Clock::time_point::max())
            wake.wait(l);
        else
            wake.wait_until(l, next);
    }
    ended = true;
    finished.notify_all();
}

// --- the queue -----------------------------------------------------------------------

TMailQueue::TMailQueue(TMailRoute route, TMailRetry retry, LogFn log, ConfigureFn configure)
    : state_(std::make_shared<State>()) {
    state_->route = std::move(route);
    state_->retry = std::move(retry);
    state_->log = std::move(log);
    state_->configure = std::move(configure);
}

TMailQueue::~TMailQueue() { Stop(false, std::chrono::seconds(3)); }

size_t TMailQueue::Add(const std::string& path, const TMailEnvelope& envelope) {
    std::lock_guard<std::mutex> l(state_->lock);
    Entry e;
    e.path = path;
    e.received = WallClock::now();
    e.sender = envelope.sender;
    e.recipients = envelope.recipients;
    e.someDelivered = envelope.someDelivered;
    state_->queue.push_back(std::move(e));
    return static_cast<size_t>(
        std::count_if(state_->queue.begin(), state_->queue.end(), [](const Entry& q) { return !q.released; }));
}

int TMailQueue::Requeue(const std::string& folder) {
    std::vector<plat::DirEntry> entries;
    if (plat::ReadDirectory(plat::IncludeTrailingPathDelimiter(folder), entries, false) != 0) return 0;
    std::vector<Entry> found;
    const std::string dir = plat::IncludeTrailingPathDelimiter(folder);
    for (const plat::DirEntry& d : entries) {
        if (d.type != plat::EntryType::File) continue;
        // Only our own files ("Zuv" and a number, as the receipt names them).
        if (d.name.rfind("Zuv", 0) != 0 || StemOf(d.name, kQueuedMailExt) == d.name) continue;
        Entry e;
        e.path = dir + d.name;
        struct stat st{};
        e.received = stat(e.path.c_str(), &st) == 0 ? WallClock::from_time_t(st.st_mtime) : WallClock::now();
        const std::string rcpt = StemOf(e.path, kQueuedMailExt) + std::string(kRecipientsExt);
        if (plat::PathExists(rcpt)) {
            TMailEnvelope env = ReadMailEnvelope(rcpt);
            e.sender = std::move(env.sender);
            e.recipients = std::move(env.recipients);
            e.someDelivered = env.someDelivered;
        }
        e.released = true;
        e.due = Clock::now();
        found.push_back(std::move(e));
    }
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.received != b.received ? a.received < b.received : a.path < b.path;
    });
    std::lock_guard<std::mutex> l(state_->lock);
    for (Entry& e : found) {
        const bool known = std::any_of(state_->queue.begin(), state_->queue.end(),
                                       [&](const Entry& q) { return q.path == e.path; });
        if (!known) state_->queue.push_back(std::move(e));
    }
    state_->wake.notify_all();
    return static_cast<int>(found.size());
}

void TMailQueue::ReleaseAll() {
    std::lock_guard<std::mutex> l(state_->lock);
    for (Entry& e : state_->queue) {
        if (e.released) continue;
        e.released = true;
        e.due = Clock::now();
    }
    state_->wake.notify_all();
}

std::vector<std::string> TMailQueue::Files() const {
    std::lock_guard<std::mutex> l(state_->lock);
    std::vector<std::string> files;
    for (const Entry& e : state_->inFlight) files.push_back(e.path);
    for (const Entry& e : state_->queue) files.push_back(e.path);
    return files;
}

void TMailQueue::Start() {
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(state_->lock);
        state_->stop = state_->lastPass = state_->aborted = state_->ended = false;
    }
    thread_ = std::thread([s = state_] { s->Loop(); });
}

void TMailQueue::Stop(bool sendFirst, milliseconds limit) {
    State& s = *state_;
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> l(s.lock);
    s.stop = true;
    if (sendFirst) {
        s.lastPass = true;
        for (Entry& e : s.queue) {
            e.released = true;
            e.due = Clock::now();
        }
    }
    s.wake.notify_all();
    if (!s.finished.wait_for(l, limit, [&] { return s.ended; })) {
        // Nobody waits longer: cut off the network call in progress.
        s.aborted = true;
        if (s.current) s.current->Abort();
        s.finished.wait_for(l, std::chrono::seconds(1), [&] { return s.ended; });
    }
    const bool ended = s.ended;
    const size_t left = s.queue.size() + s.inFlight.size();
    l.unlock();
    if (left > 0)
        s.Log(1, plat::Format("SMTP Server leaves %d messages queued for the next start", {static_cast<long>(left)}));
    if (ended) {
        thread_.join();
    } else {
        // Still inside a connection attempt or a name query: the thread ends by
        // itself later and touches nothing but its own state, which logs no more.
        {
            std::lock_guard<std::mutex> g(s.logLock);
            s.log = nullptr;
        }
        thread_.detach();
    }
}

void TMailQueue::RunPass() { state_->RunPass(); }

}  // namespace zuvo
