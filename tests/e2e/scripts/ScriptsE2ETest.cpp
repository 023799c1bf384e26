// The real Zuvo running scripts as PHP applications use them: the variables
// that tell a script its own URL, a bound on the interpreters running at once,
// and an ISAPI extension that faults while the server goes on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/common/ZuvoHarness.h"

using namespace std::chrono_literals;
using e2e::Package;

namespace {

namespace fs = std::filesystem;

const char* const kPhpCgi = "/usr/bin/php-cgi";

// Prints the variables a script learns of its URL, "(unset)" for missing ones.
const char* const kEnvPage =
    "<?php header('Content-Type: text/plain');\n"
    "foreach (['SCRIPT_NAME', 'PATH_INFO', 'PATH_TRANSLATED', 'REQUEST_URI', 'QUERY_STRING', 'PHP_SELF',\n"
    "          'SCRIPT_FILENAME', 'HTTP_AUTHORIZATION', 'HTTP_REFERER', 'HTTP_USER_AGENT'] as $k)\n"
    "    echo $k, '=', array_key_exists($k, $_SERVER) ? $_SERVER[$k] : '(unset)', \"\\n\";\n"
    "echo 'FILE=', __FILE__, \"\\n\";\n";

std::map<std::string, std::string> Vars(const std::string& body) {
    std::map<std::string, std::string> vars;
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

std::string Ini(int port, const std::string& extra = "") {
    return "[WebServer]\nIP=127.0.0.1\nPort=" + std::to_string(port) +
           "\nLogLevel=1\nLogPath=##ZUVOPATH##\\log.txt\nDefaultDocuments=index.php\nTimeout=30000\n"
           "[CGI0]\nPath=" + std::string(kPhpCgi) + "\nExtensions=.php\nParams=%s\n" + extra;
}

class Scripts : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kPhpCgi, X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
        port = e2e::FreePort();
        pkg.WriteMimeTypes();
        www = pkg.Path("www");
    }
    void Start(const std::string& extra = "") {
        pkg.WriteIni(Ini(port, extra));
        pkg.Start();
        ASSERT_TRUE(pkg.WaitListening(port, 10s)) << pkg.Output();
    }
    e2e::HttpResponse Get(const std::string& target, const std::string& headers = "") {
        return e2e::HttpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                      headers + "\r\n",
                            30s);
    }

    Package pkg;
    int port = 0;
    std::string www;
};

TEST_F(Scripts, PhpSeesItsUrlAsCommonServersGiveIt) {
    e2e::WriteFile(www + "/p.php", kEnvPage);
    e2e::WriteFile(www + "/dir/index.php", kEnvPage);
    Start();
    const std::string unset = "(unset)";
    struct Case {
        std::string target, headers;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"/p.php", "",
         {{"SCRIPT_NAME", "/p.php"}, {"PATH_INFO", unset}, {"PATH_TRANSLATED", unset}, {"REQUEST_URI", "/p.php"},
          {"PHP_SELF", "/p.php"}, {"SCRIPT_FILENAME", www + "/p.php"}, {"FILE", www + "/p.php"},
          {"HTTP_AUTHORIZATION", unset}, {"HTTP_REFERER", unset}, {"HTTP_USER_AGENT", unset}}},
        {"/p.php/a/b?q=1", "",
         {{"SCRIPT_NAME", "/p.php"}, {"PATH_INFO", "/a/b"}, {"PATH_TRANSLATED", www + "/a/b"},
          {"REQUEST_URI", "/p.php/a/b?q=1"}, {"QUERY_STRING", "q=1"}, {"PHP_SELF", "/p.php/a/b"},
          {"SCRIPT_FILENAME", www + "/p.php"}}},
        {"/dir/?q=1", "",
         {{"SCRIPT_NAME", "/dir/index.php"}, {"PATH_INFO", unset}, {"REQUEST_URI", "/dir/?q=1"},
          {"SCRIPT_FILENAME", www + "/dir/index.php"}, {"FILE", www + "/dir/index.php"}}},
        {"/p.php", "Referer: http://127.0.0.1/x\r\nAuthorization: Basic dTpw\r\nUser-Agent: e2e\r\n",
         {{"HTTP_REFERER", "http://127.0.0.1/x"}, {"HTTP_AUTHORIZATION", "Basic dTpw"}, {"HTTP_USER_AGENT", "e2e"}}},
        // written with "..", "\" or "//": the file that was checked runs
        {"/dir/..%5Cp.php", "", {{"SCRIPT_NAME", "/p.php"}, {"FILE", www + "/p.php"}, {"REQUEST_URI", "/dir/..%5Cp.php"}}},
        {"//dir//index.php/x", "",
         {{"SCRIPT_NAME", "/dir/index.php"}, {"PATH_INFO", "/x"}, {"FILE", www + "/dir/index.php"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        e2e::HttpResponse r = Get(c.target, c.headers);
        ASSERT_EQ(r.status, 200) << r.raw;
        auto vars = Vars(r.body);
        for (const auto& [name, value] : c.want) EXPECT_EQ(vars[name], value) << name << "\n" << r.body;
    }
}

TEST_F(Scripts, ThroughASymlinkedFolderTheCheckedFileRuns) {
    // www/linkdir points to a folder outside the site, whose parent holds a
    // p.php of its own: /linkdir/../p.php is checked as www/p.php, and that is
    // the file that must run, not the one the system would find through the link.
    e2e::WriteFile(www + "/p.php", "<?php echo 'inside ', __FILE__;");
    e2e::WriteFile(pkg.Path("outside/p.php"), "<?php echo 'OUTSIDE';");
    fs::create_directories(pkg.Path("outside/deep"));
    fs::create_directory_symlink(pkg.Path("outside/deep"), www + "/linkdir");
    Start();
    for (const std::string target : {"/linkdir/../p.php", "/linkdir/..%5Cp.php", "/linkdir/%2E%2E/p.php"}) {
        e2e::HttpResponse r = Get(target);
        EXPECT_EQ(r.status, 200) << target << "\n" << r.raw;
        EXPECT_EQ(r.body, "inside " + www + "/p.php") << target;
    }
}

// The php-cgi processes that are children of `parent` right now.
int CountInterpreters(pid_t parent) {
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(f, stat)) continue;
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm.rfind("php-cgi", 0) == 0) ++n;
    }
    closedir(proc);
    return n;
}

TEST_F(Scripts, InterpretersRunningAtOnceAreBounded) {
    e2e::WriteFile(www + "/sleep.php", "<?php usleep(400000); echo 'slept';");
    Start();
    const int bound = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int requests = std::max(40, bound + 8);

    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watcher([&] {
        while (!done) {
            most = std::max(most.load(), CountInterpreters(pkg.Pid()));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<e2e::HttpResponse> answers(static_cast<size_t>(requests));
    std::vector<std::thread> clients;
    for (int i = 0; i < requests; ++i)
        clients.emplace_back([&, i] { answers[static_cast<size_t>(i)] = Get("/sleep.php?i=" + std::to_string(i)); });
    for (auto& t : clients) t.join();
    done = true;
    watcher.join();

    for (const e2e::HttpResponse& r : answers) {
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(r.body, "slept");
    }
    EXPECT_GT(most, 0);
    EXPECT_LE(most, bound);
}

TEST_F(Scripts, FaultingIsapiExtensionGives500AndTheServerGoesOn) {
    e2e::WriteFile(www + "/crash.flt", "x");
    e2e::WriteFile(www + "/ok.ech", "x");
    e2e::WriteFile(www + "/static.txt", "static text");
    Start("[ISAPI0]\nPath=" FAULT_EXTENSION "\nExtensions=.flt\n[ISAPI1]\nPath=" ECHO_EXTENSION "\nExtensions=.ech\n");

    // loaded before the fault: after one, no extension is loaded any more
    ASSERT_EQ(Get("/ok.ech").status, 200);
    e2e::HttpResponse r = Get("/crash.flt");
    EXPECT_EQ(r.status, 500) << r.raw;
    r = Get("/static.txt");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "static text");
    r = Get("/ok.ech?a=1");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.rfind("name=echo\n", 0), 0u) << r.body;
    // retired, not called again; the server is still there
    EXPECT_EQ(Get("/crash.flt").status, 500);
    EXPECT_TRUE(pkg.Running());
    EXPECT_EQ(Get("/static.txt").status, 200);

    const std::string log = e2e::ReadFile(pkg.Path("log.txt"));
    EXPECT_NE(log.find("127.0.0.1 ISAPI extension " FAULT_EXTENSION " faulted (SIGSEGV)"), std::string::npos) << log;
    // one fault, one line
    EXPECT_EQ(log.find(" faulted ("), log.rfind(" faulted ("));
}

}  // namespace
