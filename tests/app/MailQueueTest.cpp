// The queue of accepted mail below the main form: its retry schedule, its file
// names, and its envelope records when the disk is full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/Files.h"
#include "server/app/IdMessage.h"
#include "server/app/uMailQueue.h"
#include "server/util/uZuvoFiles.h"
#include "tests/app/MailFakes.h"

using namespace zuvo;

TEST(MailQueue, RetryDelaysGrowAndTheLastRepeats) {
    zuvo::TMailRetry r;
    using std::chrono::minutes;
    const std::pair<int, std::chrono::milliseconds> cases[] = {
        {1, minutes(1)}, {2, minutes(5)}, {3, minutes(15)}, {4, minutes(60)}, {5, minutes(60)}, {40, minutes(60)}};
    for (const auto& [failures, delay] : cases) EXPECT_EQ(r.Delay(failures), delay) << failures;
    EXPECT_EQ(r.giveUpAfter, std::chrono::hours(48));

    setenv("ZUVO_MAIL_RETRY_DELAYS", "100, x,250", 1);
    setenv("ZUVO_MAIL_GIVE_UP_AFTER", "900", 1);
    zuvo::TMailRetry fast = zuvo::MailRetryFromEnvironment();
    unsetenv("ZUVO_MAIL_RETRY_DELAYS");
    unsetenv("ZUVO_MAIL_GIVE_UP_AFTER");
    EXPECT_EQ(fast.delays, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                                    std::chrono::milliseconds(250)}));
    EXPECT_EQ(fast.giveUpAfter, std::chrono::milliseconds(900));
    EXPECT_EQ(zuvo::MailRetryFromEnvironment().delays.size(), 4u);
}

TEST(MailQueue, RenamesNeverReplaceAFile) {
    char tmpl[] = "/tmp/zuvo-rename-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
    write(dir + "/Zuv1.tmp", "new");
    write(dir + "/Zuv1.sent", "old");
    write(dir + "/Zuv1-2.sent", "older");
    EXPECT_EQ(zuvo::RenameKeeping(dir + "/Zuv1.tmp", dir + "/Zuv1", ".sent"), dir + "/Zuv1-3.sent");
    std::ifstream kept(dir + "/Zuv1.sent");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "old");
    EXPECT_EQ(zuvo::RenameKeeping(dir + "/missing", dir + "/x", ".sent"), "");
    std::filesystem::remove_all(dir);
}

namespace {

constexpr int kSkipped = 77;

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Runs `body` in a child process with a small file system of its own (a tmpfs
// of `size` in a private mount namespace) at `mountPoint`. The child's result:
// 0 when `body` returned no failure, kSkipped when no such file system can be
// made here, else 1 with the failure in `report`.
int WithSmallDisk(const std::string& mountPoint, const char* size, const std::function<std::string()>& body,
                  std::string& report) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kSkipped;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) return kSkipped;
    if (pid == 0) {
        ::close(fds[0]);
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkipped);
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kSkipped);
            WriteText("/proc/self/setgroups", "deny");
            if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                ::_exit(kSkipped);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
            ::_exit(kSkipped);
        std::string failure;
        try {
            failure = body();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) (void)!::write(fds[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Fills the file system of `folder` up.
void FillUp(const std::string& folder) {
    const int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

}  // namespace

// A message served to some of its recipients while the disk is full goes, after
// a restart, only to those still owed it: none gets it twice.
TEST(MailQueue, FullDiskNeverSendsAMessageTwiceToARecipient) {
    char tmpl[] = "/tmp/zuvo-fulldisk-XXXXXX";
    const std::string store = mkdtemp(tmpl);
    std::string report;
    // Everything that starts threads (the peer, the queue) runs in the child:
    // a child forked from a process with threads may find their locks held
    // for good.
    const int result = WithSmallDisk(store, "256k", [&]() -> std::string {
        mailtest::FakeSmtpPeer peer;
        std::atomic<int> laterTries{0};
        // b@x.test is put off once, then taken; the others are taken at once.
        peer.RcptReply = [&](const std::string& a) { return a == "b@x.test" && laterTries++ == 0 ? 450 : 250; };
        const std::string file = NewTempFileName(store);
        {
            TIdMessageWriter w(file, "X-Server", "Indy SMTP Server");
            for (const char* line : {"From: script@site.test", "Subject: full", "", "body"}) w.AddLine(line);
            w.Commit();
        }
        TMailEnvelope env{"script@site.test", {{"", "a@x.test"}, {"", "b@x.test"}, {"", "c@x.test"}}, false, {}, -1};
        if (QueueStoredMessage(file, env).empty()) return "the message could not be queued";
        FillUp(store);
        if (plat::WriteFileReplacing(store + "/probe", "x", 0600)) return "the disk is not full";
        // One run sends it, then the program ends; the next run sends what is owed.
        std::string log;
        for (int run = 0; run < 2; ++run) {
            TMailRoute route;
            route.host = "127.0.0.1";
            route.port = peer.Port();
            TMailRetry retry;
            retry.delays = {std::chrono::hours(1)};
            TMailQueue queue(route, retry, [&](int, const std::string& text) { log += text + "\n"; });
            queue.Requeue(store);
            queue.RunPass();
        }
        if (log.find("cannot note") != std::string::npos) return log;
        std::map<std::string, int> copies;
        for (const auto& t : peer.Delivered())
            for (const auto& r : t.rcpts) ++copies[r];
        if (copies != std::map<std::string, int>{{"a@x.test", 1}, {"b@x.test", 1}, {"c@x.test", 1}}) {
            std::string got = "copies:";
            for (const auto& [rcpt, n] : copies) got += " " + rcpt + "=" + std::to_string(n);
            return got;
        }
        return {};
    }, report);
    std::filesystem::remove_all(store);
    if (result == kSkipped) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_EQ(result, 0) << report;
}
