/*
 * Keeps outgoing mail on disk and delivers it from a background thread. QueueStoredMessage gives a
 * received message its queued name beside a recipient record, and Add or Requeue put it into the
 * in-memory queue. Loop runs RunPass whenever a released entry is due, and each entry goes through
 * Send, which hands it to a TIdSMTPRelay and ends in Finish (renamed to the sent or failed name)
 * or Postpone (a later due time from TMailRetry). The record is edited in place, with served
 * recipients blanked to spaces and a mark written into reserved room, so that a restart resends
 * only to those still owed. Everything the thread touches sits in a shared State guarded by one
 * mutex, and Stop raises flags, aborts the relay in progress and, past its limits, detaches the
 * thread.
 */
#include "server/app/uMailQueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"
#include "server/app/uIdSMTPRelay.h"

namespace zuvo {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;

// --- schedule ------------------------------------------------------------------

milliseconds TMailRetry::Delay(int failures) const {
    // With no delays configured, every retry waits one hour.
    if (delays.empty()) return std::chrono::hours(1);
    // Example: with delays {1 min, 5 min, 1 h}, failures 0 or 1 give 1 min, 2 gives 5 min, and 3
    // or more give 1 h, since the index is clamped to the last entry.
    const size_t i = static_cast<size_t>(std::max(1, failures) - 1);
    return delays[std::min(i, delays.size() - 1)];
}

TMailRetry MailRetryFromEnvironment() {
    TMailRetry r;
    if (const char* list = std::getenv("ZUVO_MAIL_RETRY_DELAYS")) {
        std::vector<milliseconds> delays;
        std::string item;
        std::istringstream in(list);
        // Example: "1000, x, -5, 2000" gives {1000 ms, 2000 ms}. If no item is a positive number,
        // the default delays stay.
        while (std::getline(in, item, ',')) {
            if (std::optional<int> ms = plat::TryStrToInt(plat::Trim(item)); ms && *ms > 0)
                delays.push_back(milliseconds(*ms));
        }
        if (!delays.empty()) r.delays = delays;
    }
    // Only a positive number of milliseconds replaces the default give-up limit.
    if (const char* limit = std::getenv("ZUVO_MAIL_GIVE_UP_AFTER"))
        if (std::optional<int> ms = plat::TryStrToInt(plat::Trim(limit)); ms && *ms > 0) r.giveUpAfter = milliseconds(*ms);
    return r;
}

// --- file names ------------------------------------------------------------------

namespace {

// Renames without replacing; errno tells why it failed (EEXIST: the name is taken).
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Any other error, EEXIST included, reaches the caller through errno. link also fails with
    // EEXIST when the target name is taken, so the fallback keeps the same errno rule.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a link keeps the old name safe.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::string NumberedName(const std::string& stem, int n, std::string_view ext) {
    // Example: ("Zuv1", 1, ".x") gives "Zuv1.x" and ("Zuv1", 3, ".x") gives "Zuv1-3.x".
    return stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(ext);
}

}  // namespace

std::string RenameKeeping(const std::string& from, const std::string& stem, std::string_view ext) {
    // Only EEXIST moves on to the next number; any other error returns empty with errno set, and
    // so does finding all 999 names taken.
    for (int n = 1; n < 1000; ++n) {
        const std::string to = NumberedName(stem, n, ext);
        if (RenameNoReplace(from, to)) return to;
        if (errno != EEXIST) return {};
    }
    return {};
}

namespace {

// The path comes back unchanged when it does not end in `ext` or is nothing but `ext`; callers
// compare the result with the input to test for the extension.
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

// Rounds up for the log: 1500 ms gives 2 and 0 ms gives 0.
long SecondsOf(milliseconds ms) { return static_cast<long>((ms.count() + 999) / 1000); }

constexpr std::string_view kSenderLine = "MAIL FROM:<";
constexpr std::string_view kSomeDeliveredMark = "SOME-DELIVERED";

}  // namespace

// --- envelope records ------------------------------------------------------------

namespace {

// The record's text for `env`, filling its layout.
std::string RecordText(TMailEnvelope& env) {
    // Example: sender "a@x" gives "MAIL FROM:<a@x>" (15 characters), so markAt is 15. Fifteen
    // spaces follow (the 14-character mark plus one), a newline sits at 30, and the first
    // recipient's line starts at 31.
    std::string text;
    env.lines.clear();
    env.markAt = -1;
    if (env.sender) {
        text += std::string(kSenderLine) + *env.sender + ">";
        if (env.someDelivered) {
            text += " " + std::string(kSomeDeliveredMark);
        } else {
            // The offset where the room begins, so MarkMailEnvelope can later write " " plus the
            // mark there without moving any other byte.
            env.markAt = static_cast<long long>(text.size());
            text += std::string(kSomeDeliveredMark.size() + 1, ' ');  // the mark's room
        }
        text += "\n";
    }
    for (const auto& a : env.recipients) {
        // Each recipient's offset and length are stored so its line can be blanked in place later.
        env.lines.emplace_back(static_cast<long long>(text.size()), a.Address.size());
        text += a.Address + "\n";
    }
    return text;
}

bool WriteAt(int fd, std::string_view bytes, long long at) {
    while (!bytes.empty()) {
        // Partial writes advance the offset and continue; EINTR retries, and an error or a
        // zero-byte write fails the whole call.
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

// Flushes a folder's entries (new names, renames) to disk.
bool SyncFolder(const std::string& folder) {
    // An empty folder stands for the current one. The folder itself is synced so that a rename
    // just made survives a crash.
    plat::UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Valid() && ::fsync(fd.Get()) == 0;
}

}  // namespace

// A missing or unreadable file gives empty text, and so an envelope with no sender and no
// recipients.
TMailEnvelope ReadMailEnvelope(const std::string& path) {
    TMailEnvelope env;
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t pos = 0; pos < text.size();) {
        const size_t lf = text.find('\n', pos);
        const size_t end = lf == std::string::npos ? text.size() : lf;
        const std::string_view raw(text.data() + pos, end - pos);
        std::string_view line = raw;
        // A trailing CR is ignored when parsing, but the raw span kept below still covers it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The sender holds no ">" unless it came without brackets; the last one
        // closes it, since the mark has none.
        const size_t gt = line.rfind('>');
        // Only the very first line can be the sender line; a later line with the same prefix is
        // read as a recipient.
        if (pos == 0 && line.rfind(kSenderLine, 0) == 0 && gt != std::string::npos && gt >= kSenderLine.size()) {
            env.sender = std::string(line.substr(kSenderLine.size(), gt - kSenderLine.size()));
            const std::string_view after = line.substr(gt + 1);
            env.someDelivered = plat::Trim(after) == kSomeDeliveredMark;
            // Room counts only when it is all spaces and longer than the mark, as RecordText lays
            // it out, so writing " SOME-DELIVERED" there cannot run into the next line.
            if (!env.someDelivered && after.size() > kSomeDeliveredMark.size() &&
                after.find_first_not_of(' ') == std::string_view::npos)
                env.markAt = static_cast<long long>(pos + gt + 1);
        } else if (std::string address = plat::Trim(line); !address.empty()) {
            env.recipients.push_back({"", std::move(address)});
            // The span uses the raw length, CR included, so blanking covers the whole line.
            env.lines.emplace_back(static_cast<long long>(pos), raw.size());
        }
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    // An earlier version wrote its record only once some recipients were served.
    if (!env.sender && !text.empty()) env.someDelivered = true;
    return env;
}

bool WriteMailEnvelope(const std::string& path, TMailEnvelope& env) {
    // The layout is built on a copy, so after a failed write `env` still matches the file on disk.
    TMailEnvelope laid = env;
    if (!plat::WriteFileReplacing(path, RecordText(laid), 0600)) return false;
    env = std::move(laid);
    return true;
}

bool MarkMailEnvelope(const std::string& path, TMailEnvelope& env, const TIdEmailAddressList& done,
                      bool delivered) {
    std::vector<std::pair<long long, size_t>> blank;
    // Walked backwards so that erasing index i leaves lower indices valid. A recipient with no
    // known line, such as one taken from headers, is only dropped from `env`.
    for (size_t i = env.recipients.size(); i-- > 0;) {
        if (!ListHasAddress(done, env.recipients[i].Address)) continue;
        if (i < env.lines.size()) blank.push_back(env.lines[i]);
        env.recipients.erase(env.recipients.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < env.lines.size()) env.lines.erase(env.lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The mark is written at most once: only on the first delivery after the envelope lacked it.
    const bool markDue = delivered && !env.someDelivered;
    if (delivered) env.someDelivered = true;
    // With nothing to change on disk, no file is opened.
    if (blank.empty() && !markDue) return true;
    bool ok = true;
    bool markWritten = false;
    {
        // There is no O_CREAT, so the record must already exist. Once `ok` is false the remaining
        // writes and the sync are skipped, yet `env` has already lost the done recipients and
        // gained the flag.
        plat::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        ok = fd.Valid();
        for (const auto& [at, length] : blank) ok = ok && WriteAt(fd.Get(), std::string(length, ' '), at);
        // The room from RecordText is one character longer than the mark, so " SOME-DELIVERED"
        // fills it exactly. markAt is then cleared so the mark is never written twice.
        if (markDue && env.markAt >= 0) {
            ok = ok && WriteAt(fd.Get(), " " + std::string(kSomeDeliveredMark), env.markAt);
            markWritten = true;
            env.markAt = -1;
        }
        // The data is synced before returning, so a recipient reported as served is on disk before
        // any further send.
        ok = ok && ::fdatasync(fd.Get()) == 0;
    }
    // A record of an earlier build has no room for the mark: written anew when
    // the disk allows. The mark decides only the name the file ends with.
    if (ok && markDue && !markWritten && env.sender) WriteMailEnvelope(path, env);
    return ok;
}

std::string QueueStoredMessage(const std::string& file, TMailEnvelope& envelope) {
    // The file's own extension is stripped and the numbered name is built from what is left, so
    // the record and the queued file share a stem.
    const std::string stem = file.substr(0, file.size() - plat::ExtractFileExt(file).size());
    for (int n = 1; n < 1000; ++n) {
        const std::string queued = NumberedName(stem, n, kQueuedMailExt);
        const std::string record = NumberedName(stem, n, kRecipientsExt);
        // A record there belongs to another message (or to one that was never queued).
        if (plat::PathExists(queued) || plat::PathExists(record)) continue;
        // The record is written before the message takes its queued name, so a queued file always
        // has a record, except those left by an earlier version.
        if (!WriteMailEnvelope(record, envelope)) return {};
        if (RenameNoReplace(file, queued)) {
            // If the folder cannot be synced, the rename is undone and the record removed, with
            // errno kept from the sync failure.
            if (SyncFolder(plat::ExtractFilePath(file))) return queued;
            const int err = errno;
            RenameNoReplace(queued, file);
            plat::DeleteFile(record);
            errno = err;
            return {};
        }
        // Another message took this queued name in the meantime; its record is removed and the
        // next number is tried.
        const int err = errno;
        plat::DeleteFile(record);
        if (err != EEXIST) {
            errno = err;
            return {};
        }
    }
    // Every one of the 999 names was taken.
    errno = EEXIST;
    return {};
}

int RemoveUnfinishedReceipts(const std::string& folder) {
    const std::string dir = plat::IncludeTrailingPathDelimiter(folder);
    std::vector<plat::DirEntry> entries;
    // An unreadable folder counts as nothing removed.
    if (plat::ReadDirectory(dir, entries, false) != 0) return 0;
    int removed = 0;
    for (const plat::DirEntry& d : entries) {
        // The names NewTempFileName gives: "Zuv" + 8 hexadecimal digits + ".tmp".
        if (d.type != plat::EntryType::File || d.name.size() != 15 || d.name.rfind("Zuv", 0) != 0 ||
            d.name.compare(11, 4, ".tmp") != 0 ||
            d.name.find_first_not_of("0123456789abcdefABCDEF", 3) != 11)
            continue;
        // The name test above accepts, for example, "Zuv0A1b2C3d.tmp": find_first_not_of from
        // position 3 must land on the "." at 11, so exactly eight hexadecimal digits lie in
        // between.
        const std::string path = dir + d.name;
        plat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // A receipt in progress holds its file locked.
        if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The lock is still held while the file is unlinked; a file that cannot be opened, or that
        // another holder has locked, stays.
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

// --- state shared with the thread ---------------------------------------------------

struct Entry {
    std::string path;                 // the ".queued" file
    // Wall-clock time of receipt, or the file's modification time for a requeued file; Postpone
    // measures the give-up limit from it.
    WallClock::time_point received;
    // The number of postponed tries; it picks the retry delay and appears in the give-up log.
    int failures = 0;
    bool released = false;            // taken up by a pass (a first try needs the send timer)
    // A steady-clock time, so changes to the system clock do not move retries; it only counts
    // while `released` is set.
    Clock::time_point due{};
    // Sender (none: an earlier version's file), the recipients still owed it
    // and the record's layout.
    TMailEnvelope env;
    bool recordCurrent = false;       // the record on disk owes exactly env's recipients
    bool fromHeaders = false;         // no record: an earlier version's, owed to its headers' addresses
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
    // Copies of the entries being sent in the current pass, kept so that Files and Stop's count
    // still include them.
    std::vector<Entry> inFlight;
    bool stop = false;
    // Set by Stop with sendFirst: one more pass runs after `stop` before the thread ends.
    bool lastPass = false;
    // Set when Stop's limit expires: passes skip their remaining entries and Send starts no new
    // relay.
    bool aborted = false;
    bool ended = false;
    // The relay in progress, set and cleared under `lock`, so that Stop can abort it.
    TIdSMTPRelay* current = nullptr;

    // Separate from `lock` so logging never holds the queue's mutex, and so Stop can drop `log`
    // before detaching the thread.
    std::mutex logLock;
    LogFn log;

    void Log(int level, const std::string& text) {
        std::lock_guard<std::mutex> l(logLock);
        if (log) log(level, text);
    }

    enum class Result { Done, Retry };
    Result Send(Entry& e);
    // A try that leaves `owed` owed the message: tried again later, or given up
    // past the time limit. `why` names the recipients with their reasons.
    Result Postpone(Entry& e, const TIdEmailAddressList& owed, const std::string& why);
    void Finish(Entry& e, bool delivered);
    void RunPass();
    void Loop();
};

namespace {

std::string RecordOf(const std::string& queuedPath) {
    // The record shares the stem of the queued file and carries kRecipientsExt.
    return StemOf(queuedPath, kQueuedMailExt) + std::string(kRecipientsExt);
}

// "a@x (550 no such user), b@y (...)": each address with why it was not
// delivered, the relay's reason first, else `fallback`.
std::string WithReasons(const TIdEmailAddressList& list, const TIdSMTPRelay& relay, const std::string& fallback) {
    std::string text;
    for (const auto& a : list) {
        std::string reason = relay.Reason(a.Address);
        // The relay's own reason for the address is preferred; the fallback covers addresses it
        // has nothing for.
        if (reason.empty()) reason = fallback;
        for (char& c : reason)
            if (c == '\r' || c == '\n') c = ' ';
        if (!text.empty()) text += ", ";
        text += a.Address + " (" + reason + ")";
    }
    return text;
}

}  // namespace

void TMailQueue::State::Finish(Entry& e, bool delivered) {
    const std::string stem = StemOf(e.path, kQueuedMailExt);
    // A message goes to the sent name when any recipient got it, and to the failed name otherwise.
    // A numbered name is used when the plain one is taken.
    if (RenameKeeping(e.path, stem, delivered ? kSentMailExt : kFailedMailExt).empty())
        Log(1, plat::Format("SMTP Server cannot mark message %s as done; it may be sent again at the next start",
                            {e.path}));
    // The record is deleted even when the rename failed; the queued file left behind is then read
    // from its headers at the next start.
    plat::DeleteFile(stem + std::string(kRecipientsExt));
}

TMailQueue::State::Result TMailQueue::State::Postpone(Entry& e, const TIdEmailAddressList& owed,
                                                      const std::string& why) {
    // Counted before the give-up test, so the log reports this try too.
    ++e.failures;
    // Measured from `received`, so a requeued file's age includes the time before the restart.
    if (WallClock::now() - e.received >= retry.giveUpAfter) {
        // The hour count is truncated: a limit of 90 minutes is logged as 1 h.
        Log(1, plat::Format("SMTP Server gives up message %s for %s after %d tries in %d h: %s",
                            {e.path, AddressesText(owed), e.failures,
                             static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(retry.giveUpAfter).count()),
                             why}));
        Finish(e, e.env.someDelivered);
        return Result::Done;
    }
    // Example: with delays {1 min, 10 min}, the first postponement waits 1 min and every later one
    // waits 10 min.
    const milliseconds delay = retry.Delay(e.failures);
    e.due = Clock::now() + delay;
    Log(1, plat::Format("SMTP Server could not send message %s now to %s; trying again in %d s",
                        {e.path, why, SecondsOf(delay)}));
    return Result::Retry;
}

TMailQueue::State::Result TMailQueue::State::Send(Entry& e) {
    TIdMessage msg;
    try {
        msg = TIdMessage::LoadFromFile(e.path);
    } catch (const std::exception& ex) {
        Log(1, plat::Format("SMTP Server cannot read message %s: %s", {e.path, ex.what()}));
        // Done drops the entry from memory without renaming it, so the file keeps its queued name
        // and Requeue picks it up at the next start.
        return Result::Done;
    }
    TMailEnvelope& env = e.env;
    const std::string record = RecordOf(e.path);
    if (e.fromHeaders) {
        // An earlier version's message without a record: its headers name its
        // recipients and sender, noted before anything goes.
        env.sender = msg.FromAddress();
        // recordCurrent is cleared below, so these recipients are written to a record before
        // anything is sent.
        env.recipients = AllRecipients(msg);
        e.fromHeaders = false;
        e.recordCurrent = false;
    }
    if (env.recipients.empty()) {
        // An envelope that owes nobody: never fall back to the headers' addresses.
        Finish(e, env.someDelivered);
        return Result::Done;
    }
    if (!e.recordCurrent) {
        // Nothing goes before the record says who is owed it.
        if (!WriteMailEnvelope(record, env)) {
            const std::string why = plat::SysErrorMessage(errno);
            Log(1, plat::Format("SMTP Server cannot note the recipients still owed message %s: %s", {e.path, why}));
            // Counted as a failed try, so a disk that stays unwritable still reaches the give-up
            // limit.
            return Postpone(e, env.recipients, AddressesText(env.recipients) + " (its record cannot be written)");
        }
        e.recordCurrent = true;
    }
    Log(2, plat::Format("SMTP Server sending message from %s (%s)", {msg.SenderAddress(), msg.MsgId()}));
    // A snapshot, since OnDelivered removes delivered recipients from env.recipients while the
    // send runs.
    const TIdEmailAddressList attempt = env.recipients;
    TIdSMTPRelay relay;
    relay.ConnectTimeout = route.connectTimeout;
    relay.ReadTimeout = route.replyTimeout;
    relay.Recipients = attempt;
    // An envelope without a sender passes an empty optional, so the relay uses the message's From
    // address.
    relay.Sender = env.sender;
    relay.OnDelivered = [&](const TIdEmailAddressList& delivered) {
        // Noted before anything else goes, so that no one gets it twice.
        if (!MarkMailEnvelope(record, env, delivered, true)) {
            // Clearing recordCurrent makes the next try rewrite the whole record from `env`, which
            // has already dropped these recipients. The throw ends the send, and the catch below
            // then treats the rest as owed.
            e.recordCurrent = false;
            throw plat::Exception("the recipients still owed the message cannot be noted");
        }
    };
    {
        std::lock_guard<std::mutex> l(lock);
        // Stop has already given up waiting; the entry goes back to the queue untouched and with
        // no failure counted.
        if (aborted) return Result::Retry;
        current = &relay;
    }
    std::string error;
    bool transient = true;
    bool sent = true;
    try {
        switch (route.serverType) {
        // Server type 0 sends through the configured server, with connect, send and disconnect
        // done here.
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
            // Server type 1 relays to each domain's exchangers; Relay opens and closes its own
            // connections.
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
        // When the record could not be kept current, the failure is treated as passing, so no
        // recipient is refused for good for a disk error.
        transient = IsTransientSendError(ex) || relay.Aborted() || !e.recordCurrent;
    }
    {
        std::lock_guard<std::mutex> l(lock);
        current = nullptr;
    }
    // The entry leaves the in-memory queue for this run; its file stays queued on disk.
    if (!sent) return Result::Done;

    // Every recipient of this try is delivered, refused for good, or still owed.
    TIdEmailAddressList failed = relay.UndeliveredRecipients;
    TIdEmailAddressList owed = relay.DeferredRecipients;
    // Recipients that the relay put in no list take the error's kind. Example: a connect failure
    // in server type 0 leaves all lists empty, so with a transient error every recipient is owed.
    for (const auto& r : attempt) {
        if (ListHasAddress(relay.DeliveredRecipients, r.Address) || ListHasAddress(failed, r.Address) ||
            ListHasAddress(owed, r.Address))
            continue;
        (transient ? owed : failed).push_back(r);
    }
    // Used for recipients that have no reason of their own from the relay.
    const std::string fallback = error.empty() ? std::string("no server took it") : error;
    if (!failed.empty()) {
        // Refused recipients are blanked so they are never retried. delivered is false, so no mark
        // is written.
        if (!MarkMailEnvelope(record, env, failed, false)) e.recordCurrent = false;
        Log(1, plat::Format("SMTP Server could not deliver message %s to %s",
                            {e.path, WithReasons(failed, relay, fallback)}));
    }
    // Nobody is owed the message any more, so it is renamed now, even if some recipients were
    // refused.
    if (owed.empty()) {
        Finish(e, env.someDelivered);
        return Result::Done;
    }
    if (!e.recordCurrent)
        Log(1, plat::Format("SMTP Server cannot note the recipients still owed message %s; it is not sent on "
                            "until they are noted",
                            {e.path}));
    // Cut off by the stop: not a failed try; it waits for the next start.
    if (relay.Aborted()) return Result::Retry;
    // Its failure count grows; `owed` stays in env.recipients for the next try.
    return Postpone(e, owed, WithReasons(owed, relay, fallback));
}

void TMailQueue::State::RunPass() {
    std::vector<Entry> batch;
    {
        std::lock_guard<std::mutex> l(lock);
        const auto now = Clock::now();
        for (auto it = queue.begin(); it != queue.end();) {
            // Only released entries whose time has come are taken. A copy goes to inFlight so the
            // file stays visible while the lock is released for sending.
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
            // An entry skipped after a stop goes back to the queue unsent, so Stop reports it as
            // left for the next start.
            skip = aborted || (stop && !lastPass);
        }
        const Result r = skip ? Result::Retry : Send(e);
        std::lock_guard<std::mutex> l(lock);
        // Done entries disappear here; Retry entries are appended to the end of the queue.
        std::erase_if(inFlight, [&](const Entry& f) { return f.path == e.path; });
        if (r == Result::Retry) queue.push_back(std::move(e));
    }
}

void TMailQueue::State::Loop() {
    // The lock is held except while a pass runs, so Add, Requeue and Stop never wait on a network
    // call.
    std::unique_lock<std::mutex> l(lock);
    while (true) {
        if (stop) {
            // The final pass runs once. Stop has released every entry and made it due, so it
            // covers the whole queue.
            if (lastPass) {
                l.unlock();
                RunPass();
                l.lock();
            }
            break;
        }
        // Unreleased entries never count, so an Add alone does not wake the thread into a pass.
        auto next = Clock::time_point::max();
        for (const Entry& e : queue)
            if (e.released) next = std::min(next, e.due);
        if (next <= Clock::now()) {
            l.unlock();
            RunPass();
            l.lock();
            continue;
        }
        // Waits are not checked with a predicate: each wake-up simply recomputes the earliest due
        // time.
        if (next == Clock::time_point::max())
            wake.wait(l);
        else
            wake.wait_until(l, next);
    }
    // Set under the lock, before notifying, so Stop's predicate wait cannot miss the end.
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

// The destructor stops without a last pass and waits up to 3 s before cutting off any send in
// progress.
TMailQueue::~TMailQueue() { Stop(false, std::chrono::seconds(3)); }

size_t TMailQueue::Add(const std::string& path, const TMailEnvelope& envelope) {
    std::lock_guard<std::mutex> l(state_->lock);
    Entry e;
    e.path = path;
    e.received = WallClock::now();
    e.env = envelope;
    // A record written by QueueStoredMessage is taken as matching this envelope, so Send does not
    // rewrite it.
    e.recordCurrent = true;
    state_->queue.push_back(std::move(e));
    // Returns the number of entries still waiting for ReleaseAll, this one included.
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
        // The modification time stands in for the time of receipt, so the give-up limit survives
        // restarts.
        e.received = stat(e.path.c_str(), &st) == 0 ? WallClock::from_time_t(st.st_mtime) : WallClock::now();
        const std::string rcpt = RecordOf(e.path);
        if (plat::PathExists(rcpt)) {
            e.env = ReadMailEnvelope(rcpt);
            e.recordCurrent = true;
        } else {
            // A queued file without a record belongs to an earlier version; Send takes its
            // recipients and sender from its headers.
            e.fromHeaders = true;
        }
        // Requeued entries are released and due at once, so no send timer is needed for them.
        e.released = true;
        e.due = Clock::now();
        found.push_back(std::move(e));
    }
    // Oldest first, with the path breaking ties, so that passes send in the order of receipt.
    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
        return a.received != b.received ? a.received < b.received : a.path < b.path;
    });
    std::lock_guard<std::mutex> l(state_->lock);
    for (Entry& e : found) {
        // A path already in the queue is not added a second time.
        const bool known = std::any_of(state_->queue.begin(), state_->queue.end(),
                                       [&](const Entry& q) { return q.path == e.path; });
        if (!known) state_->queue.push_back(std::move(e));
    }
    state_->wake.notify_all();
    // The count covers every queued file found, those already known included.
    return static_cast<int>(found.size());
}

void TMailQueue::ReleaseAll() {
    std::lock_guard<std::mutex> l(state_->lock);
    for (Entry& e : state_->queue) {
        // Entries released earlier keep their due time, so ReleaseAll does not cut short a retry
        // delay.
        if (e.released) continue;
        e.released = true;
        e.due = Clock::now();
    }
    state_->wake.notify_all();
}

std::vector<std::string> TMailQueue::Files() const {
    std::lock_guard<std::mutex> l(state_->lock);
    std::vector<std::string> files;
    // Entries being sent are listed first, then those waiting.
    for (const Entry& e : state_->inFlight) files.push_back(e.path);
    for (const Entry& e : state_->queue) files.push_back(e.path);
    return files;
}

void TMailQueue::Start() {
    // Does nothing while the thread object is joinable, which includes a thread that has ended but
    // was never joined.
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(state_->lock);
        // Resetting the flags lets a queue that was stopped be started again.
        state_->stop = state_->lastPass = state_->aborted = state_->ended = false;
    }
    // The thread holds its own reference to State, so a detached thread keeps it alive after the
    // queue is gone.
    thread_ = std::thread([s = state_] { s->Loop(); });
}

void TMailQueue::Stop(bool sendFirst, milliseconds limit, milliseconds finishLimit) {
    State& s = *state_;
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> l(s.lock);
    s.stop = true;
    // With sendFirst, every entry, including one waiting out a retry delay, is released and made
    // due for the last pass.
    if (sendFirst) {
        s.lastPass = true;
        for (Entry& e : s.queue) {
            e.released = true;
            e.due = Clock::now();
        }
    }
    s.wake.notify_all();
    // The first limit lets the thread end on its own, with its last pass if one was asked for.
    if (!s.finished.wait_for(l, limit, [&] { return s.ended; })) {
        // Nothing new starts, and the network call in progress is cut off,
        // unless it waits for the reply to an end of data: cutting that one
        // would leave the message to go again although it may have arrived.
        s.aborted = true;
        // The first abort stops the current call; the reply to an end of data, if awaited, then
        // gets finishLimit to arrive.
        if (s.current) s.current->Abort();
        const bool finishing = s.current && s.current->AwaitingDataEnd();
        if (!s.finished.wait_for(l, finishing ? finishLimit : milliseconds(0), [&] { return s.ended; })) {
            // The hard abort is the last step; after it the thread gets at most one more second.
            if (s.current) s.current->AbortNow();
            s.finished.wait_for(l, std::chrono::seconds(1), [&] { return s.ended; });
        }
    }
    const bool ended = s.ended;
    // Entries being sent count too, since their files keep the queued name until their send ends.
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
            // The log function is cleared under logLock, so a detached thread that finishes later
            // writes nothing through the owner's logger.
            s.log = nullptr;
        }
        thread_.detach();
    }
}

// Runs one pass on the caller's thread, with the same code the background thread uses.
void TMailQueue::RunPass() { state_->RunPass(); }

}  // namespace zuvo
