#pragma once
// Mail: the main form's SMTP server with its handlers, the queue of stored
// messages and the send timer's passes. Every message the SMTP server accepts
// is written to a file of its own in [SMTP] StorageDir and queued; the form's
// SMTPTimer then sends the queue through [SMTP] ServerViaSMTP or straight to the
// recipients' mail exchangers.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/app/IdMessage.h"
#include "server/app/IdSMTPServer.h"
#include "server/app/uIdSMTPRelay.h"
#include "server/app/uServices.h"

namespace zuvo {

class TZuvoMail : public SideServiceSteps {
public:
    TZuvoMail();
    ~TZuvoMail() override;  // stops the SMTP server first

    // Start-up step 17: the binding from [SMTP] IP and Port.
    void BindSMTP(TfrmZuvo& form) override;
    // Start-up step 20: the interval timer of send type 1, the storage folder,
    // and the server's start (a busy port gives the error box).
    void StartSMTP(TfrmZuvo& form) override;
    // Shutdown: deactivates the server. Queued mail is not sent.
    void StopSMTP(TfrmZuvo& form) override;

    // Handlers of the SMTP server (connection threads).
    bool SMTPServerCheckUser(const std::string& user, const std::string& password);
    bool SMTPServerCommandMAIL(const std::string& sender);
    bool SMTPServerCommandRCPT(const std::string& recipient);
    // Stores the message in a new file of the storage folder, queues its path
    // and arms the send timer when the send type asks for it. Raises when the
    // message cannot be stored; nothing is queued then.
    void SMTPServerReceiveMessageParsed(TIdMessage& msg);

    // The send timer's handler (GUI thread): one sending pass.
    void SMTPTimerExecute();
    // Sends every queued message, taken from the queue first (the queue lock is
    // never held while sending). A file that cannot be read is logged and
    // skipped.
    void SendQueuedMail();
    // Sends one message by [SMTP] ServerType; failures are logged, never raised,
    // and never retried. `name` names the message in log lines.
    void SendMail(const TIdMessage& msg, const std::string& name);

    // The queue's paths in arrival order (a copy, taken under the lock).
    std::vector<std::string> QueuedFiles();

    TIdSMTPServer SMTPServer;
    // Called on every relay before it sends; tests point it at their own peers.
    std::function<void(TIdSMTPRelay&)> OnConfigureRelay;

private:
    void Attach(TfrmZuvo& form);
    std::string StorageFolder() const;

    TfrmZuvo* form_ = nullptr;
    std::mutex MailQueueLock;
    std::vector<std::string> MailQueue;
    // Work posted to the GUI thread checks this, so none runs on a gone module.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::unique_ptr<SideServiceSteps> MakeMailService();

}  // namespace zuvo
