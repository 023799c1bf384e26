/*
 * Keeps the process-wide sink and listener list behind one mutex. ShowMessageBox copies the
 * listeners under the lock and calls each one outside it. It then hands the box to the sink, and
 * MessageBoxSinkInForce creates the standard-error sink when none is set.
 */
#include "platform/MessageBox.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace plat {

namespace {

std::mutex g_mutex;
std::shared_ptr<MessageBoxSink> g_sink;
std::vector<std::pair<int, MessageBoxListener>> g_listeners;
// Ids start at 1 and grow by one on each add, so the ids in the list are distinct.
int g_nextId = 1;

}  // namespace

void StdErrMessageBoxSink::Show(const std::string& text, const std::string& caption, MessageKind) {
    std::string line = caption.empty() ? std::string() : caption + ": ";
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the CR of a CR LF pair is skipped, and a lone CR is kept; for example a CR LF b
        // becomes a LF b.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        line += text[i];
    }
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        // An interrupted write is retried and a partial write continues from where it stopped. Any
        // other failure, or a write of zero bytes, ends the loop silently.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void SetMessageBoxSink(std::shared_ptr<MessageBoxSink> sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

std::shared_ptr<MessageBoxSink> MessageBoxSinkInForce() {
    std::lock_guard lock(g_mutex);
    if (!g_sink) g_sink = std::make_shared<StdErrMessageBoxSink>();
    return g_sink;
}

int AddMessageBoxListener(MessageBoxListener listener) {
    std::lock_guard lock(g_mutex);
    int id = g_nextId++;
    g_listeners.emplace_back(id, std::move(listener));
    return id;
}

void RemoveMessageBoxListener(int id) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_listeners, [id](const auto& l) { return l.first == id; });
}

void ShowMessageBox(const std::string& text, const std::string& caption, MessageKind kind) {
    std::vector<MessageBoxListener> listeners;
    {
        std::lock_guard lock(g_mutex);
        // Because the list is copied, a listener can add or remove listeners, or show another box,
        // without blocking on g_mutex.
        for (const auto& l : g_listeners) listeners.push_back(l.second);
    }
    for (const auto& l : listeners) {
        try {
            l(text, caption, kind);
        } catch (...) {
            // a failing copy to the log must not keep the box from the user
        }
    }
    MessageBoxSinkInForce()->Show(text, caption, kind);
}

}  // namespace plat
