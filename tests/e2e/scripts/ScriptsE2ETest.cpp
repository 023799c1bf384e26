// The real Zuvo running scripts as PHP applications use them: the variables
// that tell a script its own URL, a request's query and body, uploads far
// beyond what memory would hold, a bound on the interpreters running at once,
// ISAPI extensions mapped to a file type, and one that faults while the
// server goes on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "server/util/uMD5.h"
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
        ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    }
    e2e::HttpResponse Get(const std::string& target, const std::string& headers = "") {
        return e2e::HttpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                      headers + "\r\n");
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

// Bytes that do not repeat in any short period, the same for a given seed.
class ByteSource {
public:
    explicit ByteSource(uint32_t seed) : x_(seed) {}
    void Fill(char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            x_ = x_ * 1103515245u + 12345u;
            p[i] = static_cast<char>(x_ >> 24);
        }
    }
    std::string Take(size_t n) {
        std::string s(n, '\0');
        Fill(s.data(), n);
        return s;
    }

private:
    uint32_t x_;
};

// A GET's query is its URL's and its body, small or beyond what the server
// holds in memory, reaches the script's input whole, as other servers give it.
TEST_F(Scripts, GetBodyIsTheInputAndNeverTheQuery) {
    e2e::WriteFile(www + "/in.php",
                   "<?php header('Content-Type: text/plain');\n"
                   "$in = file_get_contents('php://input');\n"
                   "echo 'QUERY_STRING=', $_SERVER['QUERY_STRING'], \"\\n\", 'GET=', json_encode($_GET), \"\\n\",\n"
                   "     'CONTENT_LENGTH=', $_SERVER['CONTENT_LENGTH'] ?? '', \"\\n\", 'INPUT=', strlen($in), ' ', md5($in), \"\\n\";\n");
    Start();
    ByteSource bytes(99);
    const std::string big = bytes.Take(3 * 1024 * 1024);
    struct Case {
        std::string target, type, body, get;
    } cases[] = {
        {"/in.php?q=1", "text/plain", "z=9&y=8", "{\"q\":\"1\"}"},
        {"/in.php?user=guest", "application/x-www-form-urlencoded", "user=admin", "{\"user\":\"guest\"}"},
        {"/in.php?q=1", "application/json", big, "{\"q\":\"1\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " with " + std::to_string(c.body.size()) + " bytes");
        e2e::HttpResponse r = e2e::HttpRaw(port,
                                           "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Type: " + c.type + "\r\nContent-Length: " +
                                               std::to_string(c.body.size()) + "\r\n\r\n" + c.body,
                                           e2e::kLongWait);
        ASSERT_EQ(r.status, 200) << r.raw.substr(0, 2000);
        EXPECT_EQ(r.body, "QUERY_STRING=" + c.target.substr(c.target.find('?') + 1) + "\nGET=" + c.get +
                              "\nCONTENT_LENGTH=" + std::to_string(c.body.size()) + "\nINPUT=" +
                              std::to_string(c.body.size()) + " " + zuvo::MD5Hex(c.body) + "\n");
    }
}

// An extension mapped to a file type finds the file to run where script
// engines look for it, in lpszPathTranslated, and takes a GET's body whole.
TEST_F(Scripts, IsapiExtensionMappedToAFileTypeRunsTheRequestedFile) {
    e2e::WriteFile(www + "/app/page.xyz", "the page's own text");
    Start("[ISAPI0]\nPath=" SCRIPT_EXTENSION "\nExtensions=.xyz\n");
    e2e::HttpResponse r = Get("/app/page.xyz?q=1");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.substr(0, r.body.find("\nbody=")),
              "file=the page's own text\npathinfo=/app/page.xyz\nquery=q=1");
    r = e2e::HttpRaw(port,
                     "GET /app/page.xyz/more?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "Content-Length: 7\r\n\r\nz=9&y=8");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body.substr(0, r.body.find("\nbody=")),
              "file=the page's own text\npathinfo=/app/page.xyz/more\nquery=q=1");
    EXPECT_NE(r.body.find("\nbody=7 of 7 fnv="), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\nbodytext=z=9&y=8\n"), std::string::npos) << r.body;
}

// An upload far beyond what memory would hold reaches the page whole. The
// body is made as it is sent, never held whole by the test either.
TEST_F(Scripts, UploadOf200MegabytesReachesThePageWhole) {
    e2e::WriteFile(www + "/upload.up",
                   "<?php header('Content-Type: text/plain');\n"
                   "$f = $_FILES['f'] ?? null;\n"
                   "if (!$f) { echo 'no file: ', $_SERVER['CONTENT_LENGTH'] ?? '-'; exit; }\n"
                   "echo $f['error'], ' ', $f['size'], ' ', md5_file($f['tmp_name']), ' ', $_POST['note'] ?? '', \"\\n\";\n");
    // PHP's own limits raised for this page, as a site's php.ini would, and
    // time enough for PHP to take it on a busy machine.
    std::string ini = Ini(port, "[CGI1]\nPath=" + std::string(kPhpCgi) +
                                    "\nExtensions=.up\nParams=-d post_max_size=512M -d upload_max_filesize=512M %s\n");
    ini.replace(ini.find("Timeout=30000"), 13, "Timeout=180000");
    pkg.WriteIni(ini);
    pkg.Start();
    ASSERT_TRUE(pkg.WaitListening(port)) << pkg.Output();
    const size_t size = 200u * 1024 * 1024;
    const std::string boundary = "----ZuvoUploadBoundary7MA4YWxkTrZu0gW";
    const std::string before = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbig\r\n--" +
                               boundary +
                               "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n";
    const std::string after = "\r\n--" + boundary + "--\r\n";
    const int s = e2e::ConnectLoopback(port);
    ASSERT_GE(s, 0);
    auto sendAll = [s](const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    const std::string head = "POST /upload.up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             "Content-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(before.size() + size + after.size()) + "\r\n\r\n";
    bool sent = sendAll(head.data(), head.size()) && sendAll(before.data(), before.size());
    ByteSource bytes(2024);
    zuvo::TDigestState digest;
    zuvo::DigestStart(digest);
    std::string piece(1 << 20, '\0');
    for (size_t left = size; sent && left > 0;) {
        const size_t n = std::min(left, piece.size());
        bytes.Fill(piece.data(), n);
        zuvo::DigestAdd(digest, piece.data(), n);
        sent = sendAll(piece.data(), n);
        left -= n;
    }
    sent = sent && sendAll(after.data(), after.size());
    const std::string md5 = zuvo::DigestToHex(zuvo::DigestFinish(digest));
    // PHP takes the whole upload in before it answers.
    const e2e::HttpResponse r = e2e::ReadHttpResponse(s, 240s);
    ::close(s);
    ASSERT_TRUE(sent) << r.raw;
    ASSERT_EQ(r.status, 200) << r.raw << e2e::ReadFile(pkg.Path("log.txt"));
    EXPECT_EQ(r.body, "0 " + std::to_string(size) + " " + md5 + " big\n");
    EXPECT_TRUE(r.whole);
}

}  // namespace
