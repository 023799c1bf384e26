// Scheduled jobs: field and line parsing, matching, the once-per-minute rule,
// loading, the HTTP/1.0 fetch, program starts and the thread's cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Exceptions.h"
#include "server/app/uZuvoCron.h"
#include "tests/app/SideServicesTestUtil.h"

using namespace zuvo;
using namespace std::chrono_literals;
using namespace svctest;

namespace {

std::vector<std::string> Range(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back(std::to_string(i));
    return v;
}

TCronTime At(int y, int mo, int d, int h, int mi, int s = 0) { return TCronTime{y, mo, d, h, mi, s}; }

TZuvoCron Job(const std::string& line) {
    TZuvoCron job;
    job.ParseLine(line);
    return job;
}

}  // namespace

TEST(CronField, Parsing) {
    struct Case {
        const char* text;
        int first, last;
        std::vector<std::string> want;
    } cases[] = {
        {"*", 0, 59, Range(0, 59)},
        {"*/15", 0, 59, Range(0, 59)},          // no steps: a star is every value
        {"1,*", 1, 12, Range(1, 12)},
        {"5,35", 0, 59, {"5", "35"}},
        {" 5 , 35 ", 0, 59, {"5", "35"}},
        {",,3,,", 0, 59, {"3"}},
        {"8-17", 0, 23, Range(8, 17)},
        {"05", 0, 59, {"05"}},                  // kept as written: never matches
        {"05-05", 0, 59, {"5"}},                // ranges are numbers
        {"9-5", 0, 23, {}},
        {"1-2-3", 0, 23, {}},
        {"-5", 0, 23, {}},
        {"0-2000000000", 0, 59, Range(0, 59)},  // clamped to the field
        {"50-70", 0, 59, Range(50, 59)},
        {"0-3", 1, 12, Range(1, 3)},
        {"", 0, 59, {}},
        // Single values are kept as written, inside the field or not, numbers
        // or not: they never match, and the rest of the list still does.
        {"5,70", 0, 59, {"5", "70"}},
        {"61", 0, 59, {"61"}},
        {"7", 0, 6, {"7"}},
        {"0", 1, 12, {"0"}},
        {"ab", 0, 59, {"ab"}},
        {"5,ab", 0, 59, {"5", "ab"}},
        {"1x", 0, 59, {"1x"}},
        {"70-80", 0, 59, {}},  // a range wholly outside adds nothing
        {"0-0", 1, 12, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> list = {"left over"};
        TZuvoCron::ParseField(c.text, list, c.first, c.last);
        EXPECT_EQ(list, c.want) << '"' << c.text << '"';
    }
}

TEST(CronField, RangeEndThatIsNoNumberRaises) {
    for (const char* text : {"a-b", "5-x", "1x-3", "5,a-9"}) {
        std::vector<std::string> list;
        EXPECT_THROW(TZuvoCron::ParseField(text, list, 0, 59), plat::EConvertError) << text;
    }
    EXPECT_THROW(Job("1-x * * * * cmd"), plat::EConvertError);
    EXPECT_NO_THROW(Job("* 24 * * * cmd"));
}

TEST(CronLine, Parsing) {
    struct Case {
        const char* line;
        const char* minutes;
        const char* weekDays;
        const char* command;
    } cases[] = {
        {"0 0 * * * GET http://127.0.0.1:8080/midnight.php", "0", "*", "GET http://127.0.0.1:8080/midnight.php"},
        {"  5,35   8-17 * *  1-5   prog   a   b  ", "5,35", "1-5", "prog a b"},
        {"* * * * * prog \"a  b\"  'c   d' e", "*", "*", "prog \"a  b\" 'c   d' e"},
        {"* * * * * \"/opt/my tools/job\" x", "*", "*", "\"/opt/my tools/job\" x"},
        {"1 2 3 4 5", "", "", ""},  // five words: nothing set
        {"1 2 3 4", "", "", ""},
    };
    for (const auto& c : cases) {
        TZuvoCron job = Job(c.line);
        EXPECT_EQ(job.MinuteText, c.minutes) << c.line;
        EXPECT_EQ(job.WeekDayText, c.weekDays) << c.line;
        EXPECT_EQ(job.Command, c.command) << c.line;
    }
    TZuvoCron job = Job("1 2 3 4 5");
    EXPECT_TRUE(job.Minutes.empty());
    EXPECT_FALSE(job.Matches(At(2024, 4, 3, 2, 1)));
}

TEST(CronMatch, Table) {
    // 2024-01-01 is a Monday, 2024-01-06 a Saturday, 2024-01-07 a Sunday.
    struct Case {
        const char* line;
        TCronTime t;
        bool due;
    } cases[] = {
        {"0 0 * * * x", At(2024, 1, 1, 0, 0), true},
        {"0 0 * * * x", At(2024, 1, 1, 0, 1), false},
        {"0 0 * * * x", At(2024, 1, 1, 12, 0), false},
        {"5,35 8-17 * * 1-5 x", At(2024, 1, 1, 8, 5), true},
        {"5,35 8-17 * * 1-5 x", At(2024, 1, 5, 17, 35), true},
        {"5,35 8-17 * * 1-5 x", At(2024, 1, 1, 18, 5), false},
        {"5,35 8-17 * * 1-5 x", At(2024, 1, 1, 8, 6), false},
        {"5,35 8-17 * * 1-5 x", At(2024, 1, 6, 8, 5), false},
        {"05 * * * * x", At(2024, 1, 1, 8, 5), false},
        {"5 * * * * x", At(2024, 1, 1, 8, 5), true},
        {"* * * * 0 x", At(2024, 1, 7, 8, 5), true},
        {"* * 31 2 * x", At(2024, 2, 29, 8, 5), false},
        {"* * 1 * 1 x", At(2024, 1, 1, 8, 5), true},   // the 1st and a Monday
        {"* * 1 * 1 x", At(2024, 2, 1, 8, 5), false},  // the 1st, a Thursday
        {"* * 1 * 1 x", At(2024, 1, 8, 8, 5), false},  // a Monday, not the 1st
        {"*/15 * * * * x", At(2024, 1, 1, 8, 7), true},
        {"5,70 * * * * x", At(2024, 1, 1, 8, 5), true},  // the value outside the field never matches
        {"5,ab * * * * x", At(2024, 1, 1, 8, 5), true},
        {"70 * * * * x", At(2024, 1, 1, 8, 10), false},
        {"* 24 * * * x", At(2024, 1, 1, 0, 5), false},
    };
    for (const auto& c : cases) {
        TZuvoCron job = Job(c.line);
        EXPECT_EQ(job.Matches(c.t), c.due) << c.line << " at " << c.t.Day << " " << c.t.Hour << ":" << c.t.Minute;
    }
}

TEST(CronMatch, DayOfWeek) {
    EXPECT_EQ(CronDayOfWeek(At(2024, 1, 7, 0, 0)), 0);
    EXPECT_EQ(CronDayOfWeek(At(2024, 1, 1, 0, 0)), 1);
    EXPECT_EQ(CronDayOfWeek(At(2000, 1, 1, 0, 0)), 6);
    EXPECT_EQ(CronDayOfWeek(At(2024, 2, 29, 0, 0)), 4);
}

TEST(CronRun, AtMostOncePerCalendarMinute) {
    // "true" starts and ends at once; only the due/not-due answer counts here.
    TZuvoCron job = Job("* * * * * true");
    struct Step {
        TCronTime t;
        bool runs;
    } steps[] = {
        {At(2024, 1, 1, 10, 0, 5), true},
        {At(2024, 1, 1, 10, 0, 25), false},
        {At(2024, 1, 1, 10, 0, 59), false},
        {At(2024, 1, 1, 10, 1, 0), true},  // a new minute, one second later
        {At(2024, 1, 1, 10, 1, 20), false},
        {At(2024, 1, 2, 10, 1, 20), true},  // the same clock minute of another day
    };
    for (const auto& s : steps) EXPECT_EQ(job.Run(s.t), s.runs) << s.t.Minute << ":" << s.t.Second;
}

TEST(CronList, LoadFromText) {
    TZuvoCronList list;
    list.LoadFromText("old old old old old old");
    list.LoadFromText("\r\n   \n* * * * * a\r0 0 * * * b\r\n\n1 2 3 4 5 c\n1 2 3");
    ASSERT_EQ(list.Count(), 3);  // too few words: no job
    EXPECT_EQ(list.Items(0).Command, "a");
    EXPECT_EQ(list.Items(1).Command, "b");
    EXPECT_EQ(list.Items(2).Command, "c");
    EXPECT_THROW(list.Items(3), plat::Exception);

    // Lines that cannot be read are left out and reported; the others load,
    // values outside their field included.
    std::vector<std::string> bad;
    list.LoadFromText("* * * * * a\n1-x * * * * b\r\n5,61 * * * * d\nab * * * * e\n1 2 3\n* * * * * c",
                      [&](std::string_view line, const std::string& why) {
                          EXPECT_FALSE(why.empty()) << line;
                          bad.emplace_back(line);
                      });
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list.Items(0).Command, "a");
    EXPECT_EQ(list.Items(1).Command, "d");
    EXPECT_EQ(list.Items(2).Command, "e");
    EXPECT_EQ(list.Items(3).Command, "c");
    EXPECT_TRUE(list.Items(1).Matches(At(2024, 1, 1, 8, 5)));
    EXPECT_EQ(bad, (std::vector<std::string>{"1-x * * * * b", "1 2 3"}));
}

TEST(CronCommand, ExpansionKeepsTheEndOfAURL) {
    std::string root = MakeTempDir("cronexp");
    ScopedFolders folders("/media/stick/site", root);
    struct Case {
        const char* command;
        const char* want;
    } cases[] = {
        {"GET http://127.0.0.1:8080/", "GET http://127.0.0.1:8080/"},
        {"GET http://127.0.0.1:8080/dir/", "GET http://127.0.0.1:8080/dir/"},
        {"##ZUVOPATH##\\tools\\job.exe arg", "/media/stick/site/tools/job.exe arg"},
        {"##zuvopath##\\tools\\", "/media/stick/site/tools"},
        {"prog ##ZUVOPATH##", "prog /media/stick/site"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandCronCommand(c.command), c.want) << c.command;
    fs::remove_all(root);
}

// A macro's value is one argument wherever it stands: alone, inside a word,
// inside quotes; and the command as loaded cuts into the same words again.
TEST(CronCommand, MacroValueIsOneArgument) {
    std::string root = MakeTempDir("cronwords");
    struct Case {
        const char* command;
        std::vector<std::string> words;
    };
    auto check = [](const Case& c) {
        EXPECT_EQ(CronProgramWords(c.command), c.words) << c.command;
        const std::string loaded = ExpandCronCommand(c.command);
        EXPECT_EQ(CronProgramWords(loaded), c.words) << c.command << " loaded as " << loaded;
    };
    {
        const std::string site = "/media/my stick/site";
        ScopedFolders folders(site, root);
        const Case cases[] = {
            {"/usr/bin/touch ##ZUVOPATH##/ran.txt", {"/usr/bin/touch", site + "/ran.txt"}},
            {"touch \"##ZUVOPATH##/x\"", {"touch", site + "/x"}},
            {"prog a##ZUVOPATH##b", {"prog", "a" + site + "b"}},
            {"prog \"--dir=##zuvopath##\\my dir\" 'a b'", {"prog", "--dir=" + site + "/my dir", "'a", "b'"}},
            {"##ZUVOPATH##\\tools\\job arg", {site + "/tools/job", "arg"}},
            {"\"##ZUVOPATH##/my tool\" \"\" x", {site + "/my tool", "", "x"}},
            {"prog ##TEMP## ##ZUVOPATH##", {"prog", root + "/temp", site}},
        };
        for (const Case& c : cases) check(c);
    }
    {
        // Quotes in the value stay in its argument.
        const std::string site = "/media/it's \"ours\"";
        ScopedFolders folders(site, root);
        const Case cases[] = {
            {"prog ##ZUVOPATH##/a b", {"prog", site + "/a", "b"}},
            {"prog \"x ##ZUVOPATH##\"", {"prog", "x " + site}},
        };
        for (const Case& c : cases) check(c);
    }
    fs::remove_all(root);
}

TEST(CronHTTPGet, RequestAndResults) {
    HttpPeer peer([](const std::string& line) -> std::string {
        if (line.rfind("GET /ok ", 0) == 0) return "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
        if (line.rfind("GET /moved ", 0) == 0)
            return "HTTP/1.0 302 Found\r\nLocation: /ok\r\nSet-Cookie: s=42; Path=/\r\nContent-Length: 0\r\n\r\n";
        return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.Port());

    EXPECT_TRUE(HTTPGet(base + "/ok"));
    ASSERT_EQ(peer.Count(), 1u);
    auto head = peer.Requests()[0];
    EXPECT_EQ(head[0], "GET /ok HTTP/1.0");
    EXPECT_TRUE(HasLine(head, "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)"));
    EXPECT_TRUE(HasLine(head, "Accept: text/html, */*"));

    EXPECT_FALSE(HTTPGet(base + "/missing"));

    // A redirect is followed, with the cookie it set; the next fetch starts afresh.
    EXPECT_TRUE(HTTPGet(base + "/moved"));
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3][0], "GET /ok HTTP/1.0");
    EXPECT_TRUE(HasLine(requests[3], "Cookie: s=42"));
    EXPECT_TRUE(HTTPGet(base + "/ok"));
    requests = peer.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& l : requests[4]) EXPECT_EQ(l.find("Cookie"), std::string::npos);

    // Nobody listening, a scheme that is not HTTP, an empty URL.
    int closedPort;
    {
        plat::TcpServer s;
        s.Start({{"127.0.0.1", 0}}, [](plat::TcpConnection&) {});
        closedPort = s.BoundPorts()[0];
        s.Stop();
    }
    EXPECT_FALSE(HTTPGet("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    EXPECT_FALSE(HTTPGet("file:///etc/hostname"));
    EXPECT_FALSE(HTTPGet(""));
}

TEST(CronHTTPGet, GivesUpWhenCancelled) {
    std::atomic<bool> release{false};
    HttpPeer peer([&](const std::string&) {
        // Never answers on its own: not within any wait of this test.
        WaitFor([&] { return release.load(); }, std::chrono::minutes(10));
        return std::string();
    });
    std::atomic<bool> cancel{false}, returned{false}, fetched{true};
    std::thread fetch([&] {
        fetched = HTTPGet("http://127.0.0.1:" + std::to_string(peer.Port()) + "/slow", [&] { return cancel.load(); });
        returned = true;
    });
    ASSERT_TRUE(WaitFor([&] { return peer.Count() == 1; }));
    cancel = true;
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    release = true;
    fetch.join();
    EXPECT_FALSE(fetched);
}

TEST(CronRun, CommandsStartProgramsOrFetch) {
    std::string dir = MakeTempDir("cronrun");
    WriteFile(dir + "/bin/job", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", true);
    // A program called "get" on PATH: a command in lower case is a program start.
    WriteFile(dir + "/bin/get", "#!/bin/sh\necho \"$@\" > " + dir + "/get.txt\n", true);
    ScopedEnv path("PATH", dir + "/bin:" + std::string(getenv("PATH")));
    HttpPeer peer([](const std::string&) { return std::string("HTTP/1.0 200 OK\r\n\r\n"); });
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port()) + "/page";

    TZuvoCronList list;
    list.LoadFromText("* * * * * job \"" + dir + "/out file\" 'two words' x\n"
                      "* * * * * get " + url + "\n"
                      "* * * * * GET " + url + "\n"
                      "* * * * * GET http://127.0.0.1:1/refused\n"
                      "* * * * * no-such-program-here\n");
    list.RunAll(At(2024, 1, 1, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir + "/out file") && fs::exists(dir + "/get.txt"); }));
    // Windows command-line rules: double quotes group, single quotes do not.
    EXPECT_EQ(ReadFile(dir + "/out file"), dir + "/out file|'two|words'|x|");
    EXPECT_EQ(ReadFile(dir + "/get.txt"), url + "\n");
    ASSERT_EQ(peer.Count(), 1u);
    EXPECT_EQ(peer.Requests()[0][0], "GET /page HTTP/1.0");
    for (int i = 0; i < list.Count(); ++i) EXPECT_TRUE(list.Items(i).LastRun.has_value()) << i;
    fs::remove_all(dir);
}

TEST(CronThread, RunsEachDueMinuteOnceAndStopsAtOnce) {
    std::string dir = MakeTempDir("cronthread");
    WriteFile(dir + "/count.sh", "#!/bin/sh\necho run >> \"$1\"\n", true);
    std::atomic<int> minute{0};
    auto clock = [&] { return At(2024, 1, 1, 10, minute.load(), 0); };
    auto lines = [&] {
        std::string s = ReadFile(dir + "/runs.txt");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    };
    {
        TZuvoCronThread thread(true, clock, TCronTiming{20ms, 5ms});
        thread.List.LoadFromText("* * * * * " + dir + "/count.sh " + dir + "/runs.txt\n"
                                 "0 0 1 1 * " + dir + "/count.sh " + dir + "/never.txt");
        EXPECT_EQ(thread.Passes(), 0);  // suspended until resumed
        thread.Resume();
        ASSERT_TRUE(WaitFor([&] { return lines() == 1; }));
        int passes = thread.Passes();
        ASSERT_TRUE(WaitFor([&] { return thread.Passes() >= passes + 5; }));
        EXPECT_EQ(lines(), 1);  // many passes, one minute, one run
        minute = 1;
        ASSERT_TRUE(WaitFor([&] { return lines() == 2; }));
        thread.Stop();
        EXPECT_TRUE(thread.Terminated());
        passes = thread.Passes();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(thread.Passes(), passes);
    }
    EXPECT_FALSE(fs::exists(dir + "/never.txt"));

    // A stop ends the sleep at once, not at the end of the cycle (here far
    // longer than the wait for the stop).
    TZuvoCronThread slow(true, clock, TCronTiming{std::chrono::minutes(10), TCronTiming{}.Step});
    slow.Resume();
    ASSERT_TRUE(WaitFor([&] { return slow.Passes() == 1; }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        slow.Stop();
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
    stopper.join();

    // A thread that was never started stops too.
    TZuvoCronThread idle(true, clock);
    idle.Stop();
    idle.Resume();  // too late: stays stopped
    EXPECT_EQ(idle.Passes(), 0);
    fs::remove_all(dir);
}
