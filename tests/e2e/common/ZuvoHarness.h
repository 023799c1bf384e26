#pragma once
// Runs the real Zuvo program for end-to-end tests: builds a package folder
// whose path holds a blank and a non-ASCII character (program copy, http.ini,
// mimetypes.ini, www/), starts the program headless with a private runtime
// folder (so its single-instance lock is its own), talks HTTP to it over raw
// sockets as a client does (answers framed and decoded by the shared reader),
// and stops it. Waits for things that do happen are bounded by kLongWait
// unless a test gives its own bound.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tests/common/WaitFor.h"
#include "tests/http/HttpTestClient.h"

namespace e2e {

using ::kLongWait;

// Path of the built Zuvo program.
std::string ZuvoBinary();

// A free TCP port (bound on every address and released), below the range of
// outgoing ports.
int FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, bool executable = false);

class Package {
public:
    Package();   // makes "<tmp>/zuvo e2e ü-XXXXXX/" with a copy of the program
    ~Package();  // stops the program and removes the folder
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    const std::string& Dir() const { return dir_; }   // with trailing "/"
    std::string Path(const std::string& rel) const { return dir_ + rel; }
    // Per-package home and runtime folders given to the program.
    std::string Home() const { return dir_ + ".home"; }
    std::string RuntimeDir() const { return dir_ + ".run"; }

    void WriteIni(const std::string& text) { WriteFile(Path("http.ini"), text); }
    void WriteMimeTypes(const std::string& text = "txt=text/plain\n") { WriteFile(Path("mimetypes.ini"), text); }

    // Starts the program with `args`; extra environment entries NAME=value (each
    // replaces an entry of that name, QT_QPA_PLATFORM=offscreen included).
    // Standard output and error go to files read by Output().
    void Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {});
    // Starts it with this limit on open descriptors (soft and hard), as a
    // machine or a service manager may set it; 0 leaves the test's own.
    void SetDescriptorLimit(long n) { descriptorLimit_ = n; }
    // Waits until the program ends (true) or the time is up (false).
    bool WaitExit(std::chrono::milliseconds limit = kLongWait, int* status = nullptr);
    void Signal(int sig);
    pid_t Pid() const { return pid_; }
    bool Running();
    std::string Output() const;  // standard error and output so far
    // Waits until 127.0.0.1:port accepts connections.
    bool WaitListening(int port, std::chrono::milliseconds limit = kLongWait);

private:
    std::string dir_;
    pid_t pid_ = -1;
    long descriptorLimit_ = 0;
    int lastStatus_ = 0;
    bool exited_ = false;
};

struct HttpResponse {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;       // as a client reads it: chunks decoded
    std::string raw;        // the answer's bytes as they came
    bool chunked = false;   // the body came in chunks
    bool whole = false;     // the answer ended as framed (not by a cut, nor by the time-up)
};

// A socket connected to 127.0.0.1:port, or -1. With `from` (an address such as
// "127.0.0.2") the connection is made from that local address; with
// `receiveBuffer` its receive buffer is that small, so that what a slow reader
// has not read stays with the server.
int ConnectLoopback(int port, const char* from = nullptr, int receiveBuffer = 0);

using httptest::StillHeld;

// Called with each piece of a body as it is read, chunks decoded.
using BodySink = std::function<void(std::string_view)>;

// Reads one answer from the connected socket `s` as a client does: up to the
// end of its chunks or of its Content-Length, else until the server closes;
// none after HEAD (`headOnly`), 1xx, 204 and 304. What came when the time is
// up, not whole. With `sink` the body goes there piece by piece as it comes
// and neither `body` nor `raw` keeps it: for bodies too large to hold, and
// for readers that pace themselves (the next read waits for the sink).
HttpResponse ReadHttpResponse(int s, std::chrono::milliseconds limit = kLongWait, bool headOnly = false,
                              const BodySink& sink = nullptr);
// Sends `request` raw to 127.0.0.1:port and reads one answer (see
// ReadHttpResponse; HEAD is seen in the request). Empty raw on failure.
HttpResponse HttpRaw(int port, const std::string& request, std::chrono::milliseconds limit = kLongWait);
HttpResponse HttpGet(int port, const std::string& path);
// Frames the bytes of one answer that came up to the end of its connection as
// a client does (see ReadHttpResponse), its body decoded.
HttpResponse ParseHttpResponse(std::string raw, bool headOnly = false);
// The answer as `curl -i` prints it: curl has taken the body off its framing
// already, so the body is the text after the head as it stands.
HttpResponse ParseCurlPrintout(std::string printed);

// Waits until `pred` holds or the time is up.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLongWait);

}  // namespace e2e
