/*
 * Helpers for end-to-end tests of the real program. They pick free ports, read and write files,
 * and poll conditions until a deadline. Package builds a temporary folder holding a copy of the
 * program, then forks and execs it with a filtered environment and its output sent to one file. It
 * reaps the child with waitpid, so Running, WaitExit and Signal share pid_, exited_ and
 * lastStatus_. The HTTP functions send raw requests over loopback and frame the answers with the
 * shared httptest reader. TakeHead then turns each answer into an HttpResponse.
 */
#include "tests/e2e/common/ZuvoHarness.h"

#include "tests/http/HttpTestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Start copies the test's own environment from here before filtering it.
extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

std::string ZuvoBinary() { return ZUVO_BINARY; }

int FreePort() {
    // Below the system's range for outgoing ports (32768 and up), so that no
    // client socket of a test running at the same time can hold the port when
    // the server binds it; random, so that parallel tests rarely meet.
    // A port is handed out once per process, so that one test's ports differ.
    static std::mutex lock;
    static std::mt19937 pick(std::random_device{}());
    static std::set<int> given;
    std::lock_guard hold(lock);
    std::uniform_int_distribution<int> range(20000, 32000);
    for (;;) {
        const int port = range(pick);
        if (given.count(port)) continue;
        // The probe binds on every address without SO_REUSEADDR, so a port that anything still
        // holds fails the bind and another port is drawn.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free) {
            given.insert(port);
            return port;
        }
    }
}

// A missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, bool executable) {
    // Parent folders are made first, so that a path such as "www/sub/page.html" can be written.
    // The stream is closed at the end of its statement, so chmod acts on the finished file.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// The predicate is tested every 20 ms and once more after the deadline. A limit of 0 therefore
// still tests it once.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

Package::Package() {
    // mkdtemp replaces the trailing XXXXXX, and the blank and escaped bytes put awkward characters
    // in every path the program sees.
    std::string tmpl = (fs::temp_directory_path() / "zuvo e2e \xC3\xBC-XXXXXX").string();
    // mkdtemp writes into its argument, so it gets a mutable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    // dir_ ends in "/", so Path, Home and RuntimeDir append names directly. They depend on dir_
    // and must come after this line.
    dir_ = std::string(buf.data()) + "/";
    fs::copy_file(ZuvoBinary(), dir_ + "Zuvo");
    chmod((dir_ + "Zuvo").c_str(), 0755);
    fs::create_directories(dir_ + "www");
    fs::create_directories(Home());
    fs::create_directories(RuntimeDir());
    chmod(RuntimeDir().c_str(), 0700);
}

// SIGKILL and then WaitExit reap a child that is still running before its folder is removed.
// Errors from removal are ignored.
Package::~Package() {
    if (pid_ > 0 && Running()) {
        kill(pid_, SIGKILL);
        WaitExit();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void Package::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> envs;
    // The display, home, data, runtime and temp-folder variables of the test run are dropped, and
    // the package's own HOME and XDG_RUNTIME_DIR replace them.
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 ||
            v.rfind("HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("TMPDIR=", 0) == 0)
            continue;
        envs.push_back(v);
    }
    envs.push_back("QT_QPA_PLATFORM=offscreen");
    envs.push_back("HOME=" + Home());
    envs.push_back("XDG_RUNTIME_DIR=" + RuntimeDir());
    // An entry of `env` replaces ours of the same name.
    for (const auto& e : env) {
        // The name keeps its '=', so "HOME=/x" removes "HOME=..." but not "HOMEDIR=...".
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(envs, [&](const std::string& v) { return v.compare(0, name.size(), name) == 0; });
        envs.push_back(e);
    }
    std::vector<std::string> argv{dir_ + "Zuvo"};
    argv.insert(argv.end(), args.begin(), args.end());

    // A package may be started again after its program ended: the new one is
    // the one to watch, signal and end.
    exited_ = false;
    lastStatus_ = 0;
    // In the parent pid_ is the child's pid, and a failed fork leaves -1, which Running treats as
    // not running.
    pid_ = fork();
    if (pid_ == 0) {
        // The file is opened for appending, so output from an earlier start stays. Standard output
        // and error share it, and input comes from /dev/null.
        int out = open((dir_ + ".output").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(out, 1);
        dup2(out, 2);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // The limit is set in the child before execve, so only the program gets it.
        if (descriptorLimit_ > 0) {
            const rlimit rl{static_cast<rlim_t>(descriptorLimit_), static_cast<rlim_t>(descriptorLimit_)};
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(a.data());
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(e.data());
        ev.push_back(nullptr);
        execve(av[0], av.data(), ev.data());
        // This is reached only if execve failed. The child ends at once with status 127 without
        // running the parent's exit handlers.
        _exit(127);
    }
}

// waitpid with WNOHANG reaps the child once, and its status is kept in lastStatus_. Later calls
// get no match from waitpid and answer from exited_. A result of 0 means still running.
bool Package::Running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        lastStatus_ = st;
        exited_ = true;
        return false;
    }
    return !exited_;
}

// status is written only when the program ended within the limit.
bool Package::WaitExit(std::chrono::milliseconds limit, int* status) {
    bool done = WaitFor([&] { return !Running(); }, limit);
    if (done && status) *status = lastStatus_;
    return done;
}

// Running is checked first, so a pid that has already been reaped is never signalled.
void Package::Signal(int sig) {
    if (pid_ > 0 && Running()) kill(pid_, sig);
}

std::string Package::Output() const { return ReadFile(dir_ + ".output"); }

// Each try connects and closes at once, so the server sees short empty connections until one
// succeeds.
bool Package::WaitListening(int port, std::chrono::milliseconds limit) {
    return WaitFor(
        [&] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(s);
            return ok;
        },
        limit);
}

int ConnectLoopback(int port, const char* from, int receiveBuffer) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The buffer is set before connect, so the small window applies from the handshake on.
    if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Binding to `from` with port 0 lets the kernel pick a local port on that address.
        if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

namespace {

// Status line and header lines, the text up to its blank line.
void TakeHead(const std::string& head, HttpResponse& r) {
    // The first line is the status line, and each later line with a colon becomes a header. A name
    // seen twice keeps its first value, since emplace does not overwrite.
    std::istringstream hs(head);
    std::string line;
    bool first = true;
    while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            r.statusLine = line;
            // The code sits at offset 9. For "HTTP/1.1 200 OK", atoi reads "200" and stops at the
            // blank.
            if (line.size() > 12) r.status = std::atoi(line.c_str() + 9);
            first = false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace(name, line.substr(v));
    }
}

HttpResponse FromWireAnswer(httptest::WireAnswer answer) {
    HttpResponse r;
    TakeHead(answer.head, r);
    r.body = std::move(answer.body);
    r.raw = std::move(answer.wire);
    r.chunked = answer.chunked;
    r.whole = answer.whole;
    return r;
}

}  // namespace

// Decoded body pieces go to the sink when there is one, else into body. Each poll waits only for
// the time still left before the overall limit.
HttpResponse ReadHttpResponse(int s, std::chrono::milliseconds limit, bool headOnly, const BodySink& sink) {
    std::string body, raw;
    httptest::AnswerReader reader(
        [&](std::string_view piece) {
            if (sink) sink(piece);
            else body.append(piece);
        },
        headOnly);
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<char> buf(1 << 16);
    while (!reader.Over()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;  // the time is up: what came, not whole
        const ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) {
            // When the peer closes or recv fails, End lets the reader finish an answer framed by
            // the close.
            reader.End();
            break;
        }
        const std::string_view got(buf.data(), static_cast<size_t>(n));
        const size_t used = reader.Feed(got);
        // Only the bytes the reader used count as raw, so data after this answer on the connection
        // is left out.
        if (!sink) raw.append(got.substr(0, used));
    }
    httptest::WireAnswer answer = reader.Answer();
    if (!reader.Over()) answer.whole = false;
    answer.body = std::move(body);
    // With a sink, the bytes of the head alone.
    answer.wire = sink ? (answer.head.empty() ? std::string() : answer.head + "\r\n") : std::move(raw);
    return FromWireAnswer(std::move(answer));
}

HttpResponse HttpRaw(int port, const std::string& request, std::chrono::milliseconds limit) {
    int s = ConnectLoopback(port);
    if (s < 0) return HttpResponse{};
    // This loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of
    // SIGPIPE.
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    HttpResponse r = ReadHttpResponse(s, limit, request.rfind("HEAD ", 0) == 0);
    close(s);
    return r;
}

// TakeAnswer consumes its input, so it gets a copy. The last argument tells it the bytes end with
// the connection, and raw keeps them whole.
HttpResponse ParseHttpResponse(std::string raw, bool headOnly) {
    httptest::WireAnswer answer;
    std::string data = raw;
    httptest::TakeAnswer(data, answer, headOnly, true);
    HttpResponse r = FromWireAnswer(std::move(answer));
    r.raw = std::move(raw);
    return r;
}

HttpResponse ParseCurlPrintout(std::string printed) {
    HttpResponse r;
    const size_t he = printed.find("\r\n\r\n");
    // Without a blank line the whole printout is read as head and the body stays empty.
    TakeHead(printed.substr(0, he), r);
    if (he != std::string::npos) r.body = printed.substr(he + 4);
    r.raw = std::move(printed);
    return r;
}

HttpResponse HttpGet(int port, const std::string& path) {
    // Connection: close makes the server end the connection after its answer, which also frames an
    // answer without a length.
    return HttpRaw(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace e2e
