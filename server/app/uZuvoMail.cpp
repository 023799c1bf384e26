#include "server/app/uZuvoMail.h"

#include <cerrno>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StrUtils.h"
#include "platform/gui/GuiThread.h"
#include "platform/gui/Timer.h"
#include "server/app/uMain.h"
#include "server/config/uZuvoUtily.h"
#include "server/util/uZuvoFiles.h"

namespace zuvo {

namespace {

constexpr const char* kInternal = "0.0.0.0";
// Stored mail and the folders made for it are the user's alone.
constexpr mode_t kFolderMode = 0700;
// The pass runs this long after the receipt that armed the timer.
constexpr int kArmInterval = 500;
// Sending runs on the GUI thread: every wait is bounded.
constexpr int kConnectTimeout = 20000;
constexpr int kReplyTimeout = 60000;

std::string AddressesText(const TIdEmailAddressList& list) {
    std::string text;
    for (const auto& a : list) {
        if (!text.empty()) text += ", ";
        text += a.Address;
    }
    return text;
}

}  // namespace

std::unique_ptr<SideServiceSteps> MakeMailService() { return std::make_unique<TZuvoMail>(); }

TZuvoMail::TZuvoMail() {
    SMTPServer.DefaultPort = 25;
    SMTPServer.CheckUser = [this](const std::string& u, const std::string& p) { return SMTPServerCheckUser(u, p); };
    SMTPServer.OnCommandMAIL = [this](const std::string& a) { return SMTPServerCommandMAIL(a); };
    SMTPServer.OnCommandRCPT = [this](const std::string& a) { return SMTPServerCommandRCPT(a); };
    SMTPServer.OnReceiveMessageParsed = [this](TIdMessage& m) { SMTPServerReceiveMessageParsed(m); };
}

TZuvoMail::~TZuvoMail() {
    *alive_ = false;
    // No connection thread may still be inside a handler once the queue goes.
    try {
        SMTPServer.SetActive(false);
    } catch (...) {
    }
    if (form_ && form_->SMTPTimer) form_->SMTPTimer->SetOnTimer(nullptr);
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

void TZuvoMail::StopSMTP(TfrmZuvo&) { SMTPServer.SetActive(false); }

// --- receipt (connection threads) ------------------------------------------

bool TZuvoMail::SMTPServerCheckUser(const std::string&, const std::string&) { return false; }

bool TZuvoMail::SMTPServerCommandMAIL(const std::string&) { return true; }

bool TZuvoMail::SMTPServerCommandRCPT(const std::string&) { return true; }

void TZuvoMail::SMTPServerReceiveMessageParsed(TIdMessage& msg) {
    if (!form_) throw plat::Exception("SMTP server not set up");
    const THTTPIni& s = form_->Settings;
    std::lock_guard<std::mutex> lock(MailQueueLock);
    const std::string folder = StorageFolder();
    if (!folder.empty() && !plat::ForceDirectories(folder, {}, kFolderMode)) plat::RaiseOSError(errno, folder);
    const std::string file = NewTempFileName(folder);
    if (file.empty()) throw plat::EFilerError(plat::Format("Cannot create file %s", {folder}));
    try {
        msg.SaveToFile(file);
    } catch (...) {
        plat::DeleteFile(file);  // our own half-written file
        throw;
    }
    MailQueue.push_back(file);
    const bool arm = s.SMTPSendType == 0 ||
                     (s.SMTPSendType == 2 && static_cast<long long>(MailQueue.size()) >= s.SMTPOnCountServerCount);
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

std::vector<std::string> TZuvoMail::QueuedFiles() {
    std::lock_guard<std::mutex> lock(MailQueueLock);
    return MailQueue;
}

// --- sending (GUI thread) --------------------------------------------------

void TZuvoMail::SMTPTimerExecute() {
    if (!form_) return;
    SendQueuedMail();
    if (form_->Settings.SMTPSendType != 1) form_->SMTPTimer->SetEnabled(false);
}

void TZuvoMail::SendQueuedMail() {
    form_->Log(2, kInternal, "SMTP Server sending all messages");
    // Messages that arrive meanwhile wait in the emptied queue for the next pass.
    std::vector<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(MailQueueLock);
        batch.swap(MailQueue);
    }
    for (const std::string& path : batch) {
        TIdMessage msg;
        try {
            msg = TIdMessage::LoadFromFile(path);
        } catch (const std::exception& e) {
            form_->Log(1, kInternal, plat::Format("SMTP Server cannot read message %s: %s", {path, e.what()}));
            continue;
        }
        SendMail(msg, path);
    }
}

void TZuvoMail::SendMail(const TIdMessage& msg, const std::string& name) {
    const THTTPIni& s = form_->Settings;
    form_->Log(2, kInternal,
               plat::Format("SMTP Server sending message from %s (%s)", {msg.SenderAddress(), msg.MsgId()}));
    TIdSMTPRelay relay;
    relay.ConnectTimeout = kConnectTimeout;
    relay.ReadTimeout = kReplyTimeout;
    try {
        switch (s.SMTPServerType) {
        case 0:
            relay.SMTPRelayType = TIdSMTPRelayType::strSMTP;
            relay.Host = s.SMTPServerViaSMTPHost;
            relay.Port = s.SMTPServerViaSMTPPort;
            if (OnConfigureRelay) OnConfigureRelay(relay);
            relay.Connect();
            relay.Send(msg);
            relay.Disconnect();
            break;
        case 1:
            relay.SMTPRelayType = TIdSMTPRelayType::strRelay;
            relay.DNSHost = s.SMTPServerRelayDNSHost;
            relay.DNSPort = s.SMTPServerRelayDNSPort;
            relay.DNSTimeout = s.SMTPServerRelayDNSTimeout;
            if (OnConfigureRelay) OnConfigureRelay(relay);
            relay.Send(msg);
            break;
        default:
            return;  // no way of sending: nothing is sent
        }
        if (!relay.UndeliveredRecipients.empty())
            form_->Log(1, kInternal,
                       plat::Format("SMTP Server could not deliver message %s to %s",
                                    {name, AddressesText(relay.UndeliveredRecipients)}));
    } catch (const std::exception& e) {
        relay.Disconnect();
        form_->Log(1, kInternal, plat::Format("SMTP Server error sending message %s: %s", {name, e.what()}));
    }
}

}  // namespace zuvo
