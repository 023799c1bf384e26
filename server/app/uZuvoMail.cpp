#include "server/app/uZuvoMail.h"

#include <cerrno>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/Timer.h"
#include "server/app/uMain.h"
#include "server/config/uWinDirs.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoFiles.h"

namespace zuvo {

namespace {

constexpr const char* kInternal = "0.0.0.0";
// Stored mail and the folders made for it are the user's alone.
constexpr mode_t kFolderMode = 0700;
// The pass runs this long after the receipt that armed the timer.
constexpr int kArmInterval = 500;
// Every wait of a send is bounded.
constexpr int kConnectTimeout = 20000;
constexpr int kReplyTimeout = 60000;

}  // namespace

std::unique_ptr<SideServiceSteps> MakeMailService() { return std::make_unique<TZuvoMail>(); }

TZuvoMail::TZuvoMail() {
    SMTPServer.DefaultPort = 25;
    SMTPServer.CheckUser = [this](const std::string& u, const std::string& p) { return SMTPServerCheckUser(u, p); };
    SMTPServer.OnCommandMAIL = [this](const std::string& a) { return SMTPServerCommandMAIL(a); };
    SMTPServer.OnCommandRCPT = [this](const std::string& a) { return SMTPServerCommandRCPT(a); };
    SMTPServer.OnCreateMessageFile = [this] { return CreateMessageFile(); };
    SMTPServer.OnReceiveMessageParsed = [this](TIdMessage& m, const TIdSMTPEnvelope& e) {
        SMTPServerReceiveMessageParsed(m, e);
    };
}

TZuvoMail::~TZuvoMail() {
    *alive_ = false;
    // No connection thread may still be inside a handler once the queue goes.
    try {
        SMTPServer.SetActive(false);
    } catch (...) {
    }
    if (queue_) queue_->Stop(false, StopWait, FinishWait);
    if (form_ && form_->SMTPTimer) form_->SMTPTimer->SetOnTimer(nullptr);
}

TMailQueue& TZuvoMail::Queue() {
    if (!queue_) {
        const THTTPIni& s = form_->Settings;
        TMailRoute route;
        route.serverType = s.SMTPServerType;
        route.host = s.SMTPServerViaSMTPHost;
        route.port = s.SMTPServerViaSMTPPort;
        route.dnsHost = s.SMTPServerRelayDNSHost;
        route.dnsPort = s.SMTPServerRelayDNSPort;
        route.dnsTimeout = s.SMTPServerRelayDNSTimeout;
        route.connectTimeout = kConnectTimeout;
        route.replyTimeout = kReplyTimeout;
        TfrmZuvo* form = form_;
        queue_ = std::make_unique<TMailQueue>(
            route, Retry, [form](int level, const std::string& text) { form->Log(level, kInternal, text); },
            OnConfigureRelay);
    }
    return *queue_;
}

void TZuvoMail::Attach(TfrmZuvo& form) {
    if (form_ == &form) return;
    form_ = &form;
    form.SMTPTimer->SetOnTimer([this] { SMTPTimerExecute(); });
}

std::string TZuvoMail::StorageFolder() const {
    // An empty setting means the user's private temporary folder (NewTempFileName
    // takes an empty folder so), never the file-system root.
    return ExpandPath(form_->Settings.SMTPStorageDir);
}

// --- start-up and shutdown -------------------------------------------------

void TZuvoMail::BindSMTP(TfrmZuvo& form) {
    Attach(form);
    try {
        SMTPServer.SetActive(false);
    } catch (...) {
    }
    SMTPServer.Bindings.clear();
    SMTPServer.Bindings.push_back(plat::TcpBinding{form.Settings.SMTPIP, form.Settings.SMTPPort});
    SMTPServer.DefaultPort = form.Settings.SMTPPort;
    SMTPServer.IdleTimeout = form.Settings.SMTPTimeout;
}

void TZuvoMail::StartSMTP(TfrmZuvo& form) {
    Attach(form);
    const THTTPIni& s = form.Settings;
    if (s.SMTPSendType == 1) {
        form.SMTPTimer->SetInterval(s.SMTPOnTimeoutServerTimeout);
        form.SMTPTimer->SetEnabled(true);
    }
    try {
        std::string folder = StorageFolder();
        if (!folder.empty()) plat::ForceDirectories(folder, {}, kFolderMode);
    } catch (const std::exception&) {
        // Not reported here; a receipt that cannot store its message fails itself.
    }
    // Receipts that an earlier run never finished were never confirmed to
    // their clients, who send them again: their files go.
    const std::string store = StorageFolder().empty() ? GetTempDir() : StorageFolder();
    if (const int unfinished = RemoveUnfinishedReceipts(store); unfinished > 0)
        form.Log(1, kInternal,
                 plat::Format("SMTP Server removed %d unfinished received messages left by an earlier run",
                              {unfinished}));
    // Mail of an earlier run that was accepted but never sent goes out now
    // (with a send type that sends at all).
    if (s.SMTPSendType <= 2) {
        const int again = Queue().Requeue(store);
        if (again > 0)
            form.Log(1, kInternal, plat::Format("SMTP Server queued again %d stored messages not sent yet", {again}));
    }
    Queue().Start();
    try {
        form.Log(1, kInternal, "Starting SMTP Server");
        SMTPServer.SetActive(true);
    } catch (const std::exception&) {
        form.Log(1, kInternal, "Error starting SMTP Server");
        form.ErrorBox("WARNING! ZuvoPro was unable to start the SMTP Server.\r\nProbably another server was listening on " +
                      s.SMTPIP + " at port " + std::to_string(s.SMTPPort) + "!");
        try {
            SMTPServer.SetActive(false);
        } catch (...) {
        }
    }
}

void TZuvoMail::StopSMTP(TfrmZuvo& form) {
    SMTPServer.SetActive(false);
    if (!queue_ || !queue_->Running()) return;
    const bool last = form.Settings.SMTPSendOnShutdown && form.Settings.SMTPSendType <= 2;
    if (last) form.Log(1, kInternal, "SMTP Server sending the queued messages before shutting down");
    queue_->Stop(last, StopWait, FinishWait);
}

// --- receipt (connection threads) ------------------------------------------

bool TZuvoMail::SMTPServerCheckUser(const std::string&, const std::string&) { return false; }

bool TZuvoMail::SMTPServerCommandMAIL(const std::string&) { return true; }

bool TZuvoMail::SMTPServerCommandRCPT(const std::string&) { return true; }

std::string TZuvoMail::CreateMessageFile() {
    if (!form_) throw plat::Exception("SMTP server not set up");
    const std::string folder = StorageFolder();
    if (!folder.empty() && !plat::ForceDirectories(folder, {}, kFolderMode)) plat::RaiseOSError(errno, folder);
    const std::string file = NewTempFileName(folder);
    if (file.empty()) throw plat::EFilerError(plat::Format("Cannot create file %s", {folder}));
    return file;
}

void TZuvoMail::SMTPServerReceiveMessageParsed(TIdMessage& msg, const TIdSMTPEnvelope& envelope) {
    if (!form_) throw plat::Exception("SMTP server not set up");
    const THTTPIni& s = form_->Settings;
    // The message is in its file, whole and on disk; named as queued with its
    // envelope beside it, it is one that its client was told we took.
    TMailEnvelope stored{envelope.Sender, envelope.Recipients, false, {}, -1};
    const std::string queued = QueueStoredMessage(msg.File(), stored);
    if (queued.empty()) plat::RaiseOSError(errno, msg.File());
    const size_t waiting = Queue().Add(queued, stored);
    const bool arm = s.SMTPSendType == 0 ||
                     (s.SMTPSendType == 2 && static_cast<long long>(waiting) >= s.SMTPOnCountServerCount);
    if (!arm) return;
    // The timer belongs to the GUI thread; the arming is handed over, not awaited.
    std::weak_ptr<bool> alive = alive_;
    TfrmZuvo* form = form_;
    plat::gui::PostToGui([alive, form] {
        auto a = alive.lock();
        if (!a || !*a) return;
        form->SMTPTimer->SetInterval(kArmInterval);
        form->SMTPTimer->SetEnabled(true);
    });
}

std::vector<std::string> TZuvoMail::QueuedFiles() { return queue_ ? queue_->Files() : std::vector<std::string>{}; }

// --- sending ---------------------------------------------------------------------

void TZuvoMail::SMTPTimerExecute() {
    if (!form_) return;
    form_->Log(2, kInternal, "SMTP Server sending all messages");
    // Messages that arrive meanwhile wait for the next pass.
    Queue().ReleaseAll();
    if (form_->Settings.SMTPSendType != 1) form_->SMTPTimer->SetEnabled(false);
}

void TZuvoMail::SendQueuedMail() {
    if (form_) Queue().RunPass();
}

}  // namespace zuvo
