// A small program that the start tests run. It reports what it was given:
// its arguments, working folder, open descriptors, standard handles, session
// and process group, and one environment variable; then it may sleep, ignore
// SIGTERM, and exit with a chosen status.
//
// The report goes to the file named by ZUVO_CHILD_OUT (written whole, then
// renamed into place so a reader never sees half of it), else to standard output.
//
// Environment: ZUVO_CHILD_SLEEP_MS, ZUVO_CHILD_EXIT, ZUVO_CHILD_IGNORE_TERM=1,
// ZUVO_CHILD_SHOW (name of a variable to report), ZUVO_CHILD_SIGNAL_OUT (a file
// that SIGTERM, SIGINT or SIGHUP writes "signal=N" into before the program ends,
// also whole).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

const char* signalOut = nullptr;
std::string signalPart;  // where the note is written before it is renamed into place

void NoteSignal(int sig) {
    char text[32] = "signal=";
    size_t n = std::strlen(text);
    if (sig >= 10) text[n++] = static_cast<char>('0' + sig / 10);
    text[n++] = static_cast<char>('0' + sig % 10);
    text[n++] = '\n';
    // Written whole, then renamed into place, so a reader never sees it empty.
    const int fd = open(signalPart.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, text, n);
        (void)w;
        close(fd);
        rename(signalPart.c_str(), signalOut);
    }
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* ign = std::getenv("ZUVO_CHILD_IGNORE_TERM"); ign && std::string(ign) == "1")
        std::signal(SIGTERM, SIG_IGN);
    if ((signalOut = std::getenv("ZUVO_CHILD_SIGNAL_OUT"))) {
        signalPart = std::string(signalOut) + ".part";
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) std::signal(sig, NoteSignal);
    }

    std::string r;
    for (int i = 1; i < argc; ++i) r += "arg=" + std::string(argv[i]) + "\n";
    char cwd[4096];
    r += "cwd=" + std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (std::atoi(e->d_name) == own) continue;
            fds += std::string(e->d_name) + " ";
        }
        closedir(d);
    }
    r += "fds=" + fds + "\n";
    for (int fd = 0; fd < 3; ++fd) {
        char link[4096];
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        r += "fd" + std::to_string(fd) + "=" + (n > 0 ? std::string(link, static_cast<size_t>(n)) : "closed") + "\n";
    }
    r += "pid=" + std::to_string(getpid()) + "\n";
    r += "sid=" + std::to_string(getsid(0)) + "\n";
    r += "pgid=" + std::to_string(getpgrp()) + "\n";
    int deathSignal = 0;
    prctl(PR_GET_PDEATHSIG, &deathSignal);
    r += "pdeathsig=" + std::to_string(deathSignal) + "\n";
    if (const char* show = std::getenv("ZUVO_CHILD_SHOW")) {
        const char* v = std::getenv(show);
        r += std::string("env=") + (v ? v : "(unset)") + "\n";
    }

    if (const char* out = std::getenv("ZUVO_CHILD_OUT"); out && *out) {
        std::string tmp = std::string(out) + ".part";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fwrite(r.data(), 1, r.size(), f);
            std::fclose(f);
            std::rename(tmp.c_str(), out);
        }
    } else {
        std::fwrite(r.data(), 1, r.size(), stdout);
        std::fflush(stdout);
    }

    if (const char* ms = std::getenv("ZUVO_CHILD_SLEEP_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    const char* code = std::getenv("ZUVO_CHILD_EXIT");
    return code ? std::atoi(code) : 0;
}
