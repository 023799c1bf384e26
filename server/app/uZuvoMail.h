#pragma once
// Mail: the main form's SMTP server with its handlers, the queue of stored
// messages and the send timer's passes. Every message the SMTP server accepts
// is written to a file of its own in [SMTP] StorageDir and queued (uMailQueue.h:
// file states, retries); the form's SMTPTimer then releases the queue to the
// sending thread, which sends through [SMTP] ServerViaSMTP or straight to the
// recipients' mail exchangers, to the recipients and from the sender of the
// message's envelope. At start the messages of an earlier run that were never
// sent are queued again and unfinished receipts removed; at shutdown, with
// [SMTP] SendOnShutdown (on unless the key says 0), one last pass runs for at
// most 3 s, a message past its end of data gets up to 15 s more for the next
// hop's reply; what is not sent stays for the next start.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/app/IdMessage.h"
#include "server/app/IdSMTPServer.h"
#include "server/app/uIdSMTPRelay.h"
#include "server/app/uMailQueue.h"
#include "server/app/uServices.h"

namespace zuvo {

class TZuvoMail : public SideServiceSteps {
public:
    TZuvoMail();
    ~TZuvoMail() override;  // stops the SMTP server first

    // Start-up step 17: the binding from [SMTP] IP and Port.
    void BindSMTP(TfrmZuvo& form) override;
    // Start-up step 20: the interval timer of send type 1, the storage folder,
    // the stored messages never sent queued again, the sending thread, and the
    // server's start (a busy port gives the error box).
    void StartSMTP(TfrmZuvo& form) override;
    // Shutdown: deactivates the server, then ends the sending thread within a
    // few seconds (after a last pass with [SMTP] SendOnShutdown); queued mail
    // stays in the storage folder for the next start. Only the first call after
    // a start does this; later ones find nothing left to stop.
    void StopSMTP(TfrmZuvo& form) override;

    // Handlers of the SMTP server (connection threads).
    bool SMTPServerCheckUser(const std::string& user, const std::string& password);
    bool SMTPServerCommandMAIL(const std::string& sender);
    bool SMTPServerCommandRCPT(const std::string& recipient);
    // A new file in the storage folder (made when missing) for a message that
    // is about to be received; raises when there is none.
    std::string CreateMessageFile();
    // Names the received message's file as queued with its envelope beside it,
    // queues its path and arms the send timer when the send type asks for it.
    // Raises when the message cannot be stored; nothing is queued then.
    void SMTPServerReceiveMessageParsed(TIdMessage& msg, const TIdSMTPEnvelope& envelope);

    // The send timer's handler (GUI thread): one sending pass, handed to the
    // sending thread (nothing waits for the network here).
    void SMTPTimerExecute();
    // Runs a pass over the due messages on the calling thread.
    void SendQueuedMail();

    // The queued messages' files (a copy).
    std::vector<std::string> QueuedFiles();

    TIdSMTPServer SMTPServer;
    // Called on every relay before it sends; tests point it at their own peers
    // (set before the start: the sending thread takes a copy).
    std::function<void(TIdSMTPRelay&)> OnConfigureRelay;
    // When failed messages are tried again (tests shorten it).
    TMailRetry Retry = MailRetryFromEnvironment();
    // Longest wait at shutdown for the sending thread, and the time more that a
    // message past its end of data has for the next hop's reply.
    std::chrono::milliseconds StopWait{3000};
    std::chrono::milliseconds FinishWait{TMailQueue::kFinishDeliveryWait};

private:
    void Attach(TfrmZuvo& form);
    std::string StorageFolder() const;
    TMailQueue& Queue();

    TfrmZuvo* form_ = nullptr;
    std::unique_ptr<TMailQueue> queue_;
    // Work posted to the GUI thread checks this, so none runs on a gone module.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

std::unique_ptr<SideServiceSteps> MakeMailService();

}  // namespace zuvo
