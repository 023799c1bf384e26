#pragma once
// The message box of the system: every box goes through one replaceable sink.
// The default sink writes the text to standard error and returns at once; the
// program with windows installs a sink that shows a modal box (and falls back to
// standard error without a display). Listeners see every box before it is shown,
// so that the server can copy box texts to its log.
#include <functional>
#include <memory>
#include <string>

namespace plat {

enum class MessageKind { Information, Warning, Error };

class MessageBoxSink {
public:
    virtual ~MessageBoxSink() = default;
    // Shows one box; a modal sink returns when the user has closed it.
    virtual void Show(const std::string& text, const std::string& caption, MessageKind kind) = 0;
};

// Writes "caption: text" and a line end to standard error in one write; CR LF
// inside the text becomes LF. Never waits for anyone.
class StdErrMessageBoxSink : public MessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, MessageKind kind) override;
};

// Installs `sink`; nullptr restores the standard-error sink.
void SetMessageBoxSink(std::shared_ptr<MessageBoxSink> sink);
// The sink in force; never null.
std::shared_ptr<MessageBoxSink> MessageBoxSinkInForce();

using MessageBoxListener = std::function<void(const std::string& text, const std::string& caption, MessageKind kind)>;
// Adds a listener called (on the caller's thread) with every box before the sink
// shows it; returns its id. A listener that throws is passed over.
int AddMessageBoxListener(MessageBoxListener listener);
void RemoveMessageBoxListener(int id);

// Shows a box through the listeners and the sink in force. Callable from any thread.
void ShowMessageBox(const std::string& text, const std::string& caption, MessageKind kind);

}  // namespace plat
