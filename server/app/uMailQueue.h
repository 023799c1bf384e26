#pragma once
// The queue of accepted mail and the thread that sends it.
//
// Every accepted message is a file of its own in the storage folder; its name
// tells its state, so that a restart knows what is still owed:
//   <name>.queued   accepted, not yet delivered to every recipient
//   <name>.sent     delivered (to some recipients at least; the others were
//                   refused for good and logged)
//   <name>.failed   refused for good, or given up after the retry time
//   <name>.rcpt     beside a ".queued" file: its envelope (TMailEnvelope), written
//                   before the message is named as queued
// Files are only ever renamed, never overwritten or deleted (the ".rcpt" record
// apart, which goes once its message is done). At start the ".queued" files are
// queued again, so no accepted message is lost and none is sent twice; the
// receipts that an earlier run left unfinished (never confirmed to their
// client) are removed. A message, its record and their names are flushed to
// disk before the client is told that the message was taken.
//
// The record always says who is still owed the message. Each transaction whose
// data a server took is noted in it before the message goes anywhere else:
// the lines of the recipients served are blanked out in place, which needs no
// disk space, so a full disk cannot make a recipient get the message twice. A
// message whose record cannot be brought up to date is not sent on until it can.
//
// A message goes to the recipients of its envelope and from its envelope's
// sender, never to or from the addresses in its headers. Only a ".queued" file
// of an earlier version, which kept no sender (see TMailEnvelope), is sent as
// that version sent it: from its From address, and without a ".rcpt" record to
// the addresses of its To, Cc and Bcc headers.
//
// Sending runs on a thread of its own, never on the GUI thread and never under
// the queue's lock. A message waits for a sending pass (the send timer releases
// it); a passing failure (connection refused, server down, time-out, 4xx reply)
// keeps it queued and it is tried again after growing delays (1, 5, 15 and 60
// minutes, then hourly) for up to 2 days from its receipt; a 5xx reply is final
// and logged. A later try goes only to the recipients still owed the message.
// The log names the next hop's reply for every recipient refused or put off.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/app/IdMessage.h"

namespace zuvo {

class TIdSMTPRelay;

// When failed messages are tried again.
struct TMailRetry {
    // Delay after the 1st, 2nd, ... failure; the last one repeats.
    std::vector<std::chrono::milliseconds> delays{std::chrono::minutes(1), std::chrono::minutes(5),
                                                  std::chrono::minutes(15), std::chrono::minutes(60)};
    // Counted from the receipt; a message still failing then is given up.
    std::chrono::milliseconds giveUpAfter{std::chrono::hours(48)};

    std::chrono::milliseconds Delay(int failures) const;
};

// The schedule, with a test seam: ZUVO_MAIL_RETRY_DELAYS ("ms,ms,...") and
// ZUVO_MAIL_GIVE_UP_AFTER (ms) in the environment replace the delays and the
// time limit, so that tests take seconds.
TMailRetry MailRetryFromEnvironment();

inline constexpr std::string_view kQueuedMailExt = ".queued";
inline constexpr std::string_view kSentMailExt = ".sent";
inline constexpr std::string_view kFailedMailExt = ".failed";
inline constexpr std::string_view kRecipientsExt = ".rcpt";

// The ".rcpt" record of a queued message, as lines:
//   MAIL FROM:<sender>[ SOME-DELIVERED]
//   recipient still owed the message, one address a line
// "<>" is the null sender; the mark says that some recipients got the message
// already. Blank lines are no recipients: a recipient no longer owed has its
// line blanked out in place, and the first line keeps blanks where the mark
// goes once it is due. A record of an earlier version has no MAIL FROM line:
// only the recipients still owed, written once some were served.
struct TMailEnvelope {
    std::optional<std::string> sender;  // none: an earlier version's record
    TIdEmailAddressList recipients;
    bool someDelivered = false;
    // Where the record holds each recipient's line (offset, length), one for
    // each of `recipients`, and where the mark may go (-1: no room for it);
    // filled by ReadMailEnvelope and WriteMailEnvelope.
    std::vector<std::pair<long long, size_t>> lines;
    long long markAt = -1;
};

// Reads a record (a missing or unreadable file gives an empty one); writes one
// in place of the old, private to the user and flushed to disk, and fills the
// envelope's layout. Write returns false on failure.
TMailEnvelope ReadMailEnvelope(const std::string& path);
bool WriteMailEnvelope(const std::string& path, TMailEnvelope& envelope);
// Notes in the record at `path` that the recipients `done` are no longer owed
// the message (and, with `delivered`, that some have it): their lines are
// blanked out and the mark goes into its room, in place and flushed to disk.
// The envelope loses them in any case; false when the record could not be written.
bool MarkMailEnvelope(const std::string& path, TMailEnvelope& envelope, const TIdEmailAddressList& done,
                      bool delivered);

// Names the stored message `file` as queued: writes its envelope record first,
// then renames the file to a ".queued" name that no other message has (its own
// name with ".queued" for its extension, or with "-2", "-3", ... added), and
// flushes the folder so that both names last. Returns the new path; empty, and
// nothing left behind, on failure.
std::string QueueStoredMessage(const std::string& file, TMailEnvelope& envelope);

// Removes the files of receipts that an earlier run left unfinished in
// `folder` ("Zuv" + 8 hexadecimal digits + ".tmp"), passing by those that a
// receipt in progress holds. Returns their number.
int RemoveUnfinishedReceipts(const std::string& folder);

// Renames `from` to `stem` + `ext` without replacing anything: when that name
// is taken, `stem` + "-2" + `ext`, "-3", ... Returns the new path, empty when
// the rename failed.
std::string RenameKeeping(const std::string& from, const std::string& stem, std::string_view ext);

// How messages leave: [SMTP] ServerType and the values it uses.
struct TMailRoute {
    int serverType = 0;  // 0 through `host`, 1 to the mail exchangers, else not at all
    std::string host;
    int port = 25;
    std::string dnsHost;
    int dnsPort = 53;
    int dnsTimeout = 6000;
    int connectTimeout = 20000;
    int replyTimeout = 60000;
};

class TMailQueue {
public:
    using LogFn = std::function<void(int level, const std::string& text)>;
    using ConfigureFn = std::function<void(TIdSMTPRelay&)>;

    TMailQueue(TMailRoute route, TMailRetry retry, LogFn log, ConfigureFn configure = {});
    // Stops the thread without a last pass (Stop(false, 3 s)).
    ~TMailQueue();
    TMailQueue(const TMailQueue&) = delete;
    TMailQueue& operator=(const TMailQueue&) = delete;

    // Queues a stored ".queued" file received now with its envelope, waiting
    // for a sending pass. Returns how many messages wait for a pass.
    size_t Add(const std::string& path, const TMailEnvelope& envelope);
    // Queues again the ".queued" files of `folder` (oldest first), due at once;
    // their age counts from the file's time. Returns their number.
    int Requeue(const std::string& folder);
    // A sending pass: every message waiting for one is due now.
    void ReleaseAll();
    // The files of the queued messages (waiting, due later, or being sent).
    std::vector<std::string> Files() const;

    // Starts the sending thread.
    void Start();
    // Whether the sending thread was started and not stopped since.
    bool Running() const { return thread_.joinable(); }
    // Ends the sending thread. With `sendFirst` every queued message is due once
    // more and the thread makes one last pass. After `limit` nothing new starts
    // and the network call in progress is cut off, unless it waits for the reply
    // to a message's end of data: that one has up to `finishLimit` more, since
    // only the reply tells whether the message was delivered. What is not sent
    // stays queued for the next start, a try cut off so not counted as failed.
    void Stop(bool sendFirst, std::chrono::milliseconds limit,
              std::chrono::milliseconds finishLimit = kFinishDeliveryWait);
    static constexpr std::chrono::milliseconds kFinishDeliveryWait{15000};

    // One pass over the due messages on the calling thread.
    void RunPass();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace zuvo
