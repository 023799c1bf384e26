// HTTP sessions: the session, the guarded session list and its cleaner thread.
#include <sys/random.h>

#include <cerrno>
#include <cmath>

#include "platform/StrUtils.h"
#include "server/http/IdCustomHTTPServer.h"

namespace zuvo {

namespace {
constexpr char kAlphabet[] = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;  // 62
// Capacity the list reserves at construction and again after EndAllSessions.
constexpr size_t kInitialRoom = 128;
}  // namespace

// Builds n characters from kernel random bytes by rejection sampling; an n of 0 or less gives "".
// Each kept byte maps to byte % 62, and since 248 is 4 × 62, each character has exactly four byte
// values.
std::string MakeSessionID(int n) {
    std::string id;
    if (n <= 0) return id;
    id.reserve(static_cast<size_t>(n));
    // Bytes of 248 and above are dropped so every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    unsigned char buf[64];
    while (id.size() < static_cast<size_t>(n)) {
        // getrandom may return fewer bytes than asked for, so the loop refills until n characters
        // are kept. An interrupted call is retried; any other failure goes to RaiseOSError with
        // errno.
        ssize_t got = getrandom(buf, sizeof buf, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            plat::RaiseOSError(errno, "getrandom");
        }
        for (ssize_t i = 0; i < got && id.size() < static_cast<size_t>(n); ++i)
            if (buf[i] < kLimit) id += kAlphabet[buf[i] % kAlphabetSize];
    }
    return id;
}

int32_t ElapsedMilliseconds(TDateTime from, TDateTime to) {
    // The difference counts days, so it is scaled by 86,400,000 ms per day and rounded: half a
    // second, 0.5/86400 days, gives 500.
    double ms = std::round((to - from) * 86400000.0);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(ms)));
}

// ---------------------------------------------------------------------------
// session

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* ownerList) : OwnerList(ownerList) {
    if (OwnerList && OwnerList->OnSessionStart) OwnerList->OnSessionStart(*this);
}

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* ownerList, std::string id, std::string clientAddress)
    : OwnerList(ownerList), ID(std::move(id)), ClientAddress(std::move(clientAddress)) {
    // A session without a list takes the local clock; one with a list takes the list's Now, the
    // same clock Expired compares against.
    LastAccess = OwnerList ? OwnerList->Now() : NowLocal();
    if (OwnerList && OwnerList->OnSessionStart) OwnerList->OnSessionStart(*this);
}

TIdHTTPSession::~TIdHTTPSession() {
    // A listed session cannot reach here (the list holds it); one that never
    // got listed still ends with its event.
    try {
        FireSessionEnd();
    } catch (...) {
    }
}

void TIdHTTPSession::FireSessionEnd() {
    if (OwnerList && OwnerList->OnSessionEnd) OwnerList->OnSessionEnd(*this);
}

bool TIdHTTPSession::Expired() const {
    // A session with no list never expires, and that includes one the list has already ended.
    if (!OwnerList) return false;
    return ElapsedMilliseconds(LastAccess, OwnerList->Now()) > OwnerList->SessionTimeout;
}

// Each value is followed by CR LF; SetValuesText reads this text back into the same values.
std::string TIdHTTPSession::ValuesText() const {
    std::string s;
    for (const auto& v : Values) {
        s += v;
        s += "\r\n";
    }
    return s;
}

void TIdHTTPSession::SetValuesText(std::string_view text) {
    Values.clear();
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find_first_of("\r\n", b);
        if (e == std::string_view::npos) {
            Values.emplace_back(text.substr(b));
            break;
        }
        Values.emplace_back(text.substr(b, e - b));
        // CR LF, LF or a lone CR each end a value: "a\r\nb\nc" gives a, b, c, and "a\n\nb" keeps
        // the empty middle value. A trailing break adds no empty value.
        b = e + ((text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ? 2 : 1);
    }
}

// ---------------------------------------------------------------------------
// list

TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList() { entries_.reserve(kInitialRoom); }

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() { EndAllSessions(); }

size_t TIdHTTPDefaultSessionList::Count() const {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    return entries_.size();
}

std::shared_ptr<TIdHTTPSession> TIdHTTPDefaultSessionList::FindSession(const std::string& id,
                                                                        const std::string& clientAddress) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (const auto& s : entries_) {
        // IDs and addresses are compared without regard to case, and an empty address matches any
        // session with the ID. A hit also refreshes LastAccess, which keeps the session from
        // expiring.
        if (plat::SameText(s->ID, id) && (clientAddress.empty() || plat::SameText(s->ClientAddress, clientAddress))) {
            s->LastAccess = Now();
            return s;
        }
    }
    return nullptr;
}

std::shared_ptr<TIdHTTPSession> TIdHTTPDefaultSessionList::NewUniqueSession(const std::string& clientAddress) {
    std::string id = MakeSessionID(15);
    while (FindSession(id, clientAddress)) id = MakeSessionID(15);
    return NewSession(clientAddress, id);
}

std::shared_ptr<TIdHTTPSession> TIdHTTPDefaultSessionList::NewSession(const std::string& clientAddress,
                                                                       const std::string& id) {
    // Built before the lock is taken, so OnSessionStart runs outside it.
    auto s = std::make_shared<TIdHTTPSession>(this, id, clientAddress);
    std::lock_guard<std::recursive_mutex> lk(lock_);
    entries_.push_back(s);
    return s;
}

void TIdHTTPDefaultSessionList::AddSession(std::shared_ptr<TIdHTTPSession> session) {
    if (!session) return;
    std::lock_guard<std::recursive_mutex> lk(lock_);
    entries_.push_back(std::move(session));
}

void TIdHTTPDefaultSessionList::UnlistSession(TIdHTTPSession& session) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->get() == &session) {
            entries_.erase(it);
            return;
        }
    }
}

void TIdHTTPDefaultSessionList::EndSessionAt(size_t index) {
    // The caller holds lock_. The copy keeps the session alive through its end event and through
    // the erase.
    std::shared_ptr<TIdHTTPSession> s = entries_[index];
    try {
        s->FireSessionEnd();
    } catch (...) {
    }
    // Clearing the owner turns the destructor's FireSessionEnd into a no-op, so the end event
    // fires only once, and Expired then returns false.
    s->OwnerList = nullptr;
    entries_.erase(entries_.begin() + static_cast<long>(index));
}

void TIdHTTPDefaultSessionList::PurgeSessions(bool all) {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    // Walks backwards so that erasing index i does not shift the entries still to be visited. The
    // lock is recursive, so end events may call back into the list.
    for (size_t i = entries_.size(); i-- > 0;) {
        if (i >= entries_.size()) continue;  // an event removed entries
        if (all || entries_[i]->Expired()) EndSessionAt(i);
    }
}

void TIdHTTPDefaultSessionList::EndAllSessions() {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    std::vector<std::shared_ptr<TIdHTTPSession>> ending;
    // The entries are moved out first so that end events see an empty list; each ended session is
    // then unhooked from the list.
    ending.swap(entries_);
    for (size_t i = ending.size(); i-- > 0;) {
        try {
            ending[i]->FireSessionEnd();
        } catch (...) {
        }
        ending[i]->OwnerList = nullptr;
    }
    // Drops any session an end event listed in the meantime, then restores the reserved room.
    entries_.clear();
    entries_.reserve(kInitialRoom);
}

// ---------------------------------------------------------------------------
// cleaner

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList& list, int intervalMs)
    : list_(list), intervalMs_(intervalMs), thread_([this] { Run(); }) {}

TIdHTTPSessionCleanerThread::~TIdHTTPSessionCleanerThread() { TerminateAndWait(); }

void TIdHTTPSessionCleanerThread::TerminateAndWait() {
    {
        std::lock_guard<std::mutex> lk(m_);
        // Set under m_ so that the wait predicate in Run cannot miss it between its check and its
        // sleep.
        terminated_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TIdHTTPSessionCleanerThread::Run() {
    bool last = false;
    while (!last) {
        {
            std::unique_lock<std::mutex> lk(m_);
            // Wakes after intervalMs_ or as soon as terminated_ is set; the pass that follows
            // termination ends every session instead of only the expired ones.
            cv_.wait_for(lk, std::chrono::milliseconds(intervalMs_), [this] { return terminated_; });
            last = terminated_;
        }
        try {
            // Exceptions from end events are swallowed so that one failing pass does not stop the
            // cleaner.
            list_.PurgeSessions(last);
        } catch (...) {
        }
    }
    try {
        // One more full purge after the loop ends any session listed since the last pass.
        list_.PurgeSessions(true);
    } catch (...) {
    }
}

}  // namespace zuvo
