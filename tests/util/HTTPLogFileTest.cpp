/*
 * Tests zuvo::THTTPLogFile, a log that appends lines to FileName, each starting with a
 * date-and-time stamp and ending in CR LF. It opens the file on first use, either when OpenLog is
 * called or lazily on AddLine. Two local helpers split a log's text into lines and strip the
 * stamp, so the checks compare only each line's body. The tests cover the stamp format, private
 * file rights, neutralising control characters in outside text, and open and write errors raised
 * as plat exceptions. They also cover lines staying whole under concurrent writers and size-based
 * rotation into numbered old files.
 */
#include "server/util/uHTTPLogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "platform/Exceptions.h"
#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Splits on CR LF only; a last piece without one gets "<unterminated>" appended, so a torn final
// line fails any equality check.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at) + "<unterminated>");
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Matches the stamp that starts each line: day/month/four-digit year, an optional time, then one
// blank.
const std::regex kStamp(R"(\d\d/\d\d/\d{4}( \d\d:\d\d:\d\d)? )");

// The line without its time stamp; empty when the stamp is malformed.
std::string Body(const std::string& line) {
    std::smatch m;
    // match_continuous anchors the stamp at the start of the line, so a date later in the text is
    // not taken for it.
    if (!std::regex_search(line, m, kStamp, std::regex_constants::match_continuous)) return "<no stamp: " + line + ">";
    return m.suffix();
}

// Fills only the calendar fields, with the year counted from 1900 and the month from 0; the rest
// stay zero.
std::tm Tm(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

}  // namespace

// The date alone appears only at exactly midnight with zero milliseconds, as the two 01/01/2025
// rows show; the year is padded to four digits, so 987 prints as 0987.
TEST(LogTimeStamp, DayMonthFourDigitYearAndTime) {
    struct Case {
        std::tm t;
        int ms;
        const char* text;
    } cases[] = {
        {Tm(2024, 3, 7, 9, 5, 1), 0, "07/03/2024 09:05:01"},
        {Tm(2024, 12, 31, 23, 59, 59), 999, "31/12/2024 23:59:59"},
        {Tm(2025, 1, 1, 0, 0, 0), 0, "01/01/2025"},           // exactly midnight: the date alone
        {Tm(2025, 1, 1, 0, 0, 0), 1, "01/01/2025 00:00:00"},  // a millisecond past it
        {Tm(987, 6, 5, 12, 0, 0), 0, "05/06/0987 12:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(zuvo::THTTPLogFile::FormatTimeStamp(c.t, c.ms), c.text);
}

TEST(HTTPLogFile, CreatesThenAppendsWholeLines) {
    TempDir dir;
    zuvo::THTTPLogFile log;
    log.FileName = dir / "http.log";
    // AddLine takes a printf-style format and a list of values; this first call creates the file.
    log.AddLine("%s %s", {"0.0.0.0", "Server started"});
    auto lines = Lines(ReadFile(log.FileName));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0]), "0.0.0.0 Server started");
    // A new log is private to the user: its lines hold addresses and session ids.
    struct stat st {};
    ASSERT_EQ(::stat(std::string(log.FileName).c_str(), &st), 0);
    // 0600 means read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // TimeStampNow followed by a blank must match the same pattern the lines use.
    EXPECT_TRUE(std::regex_search(zuvo::THTTPLogFile::TimeStampNow() + " ", kStamp));

    // After CloseLog, the next AddLine reopens the file and appends rather than truncating.
    log.CloseLog();
    EXPECT_FALSE(log.IsOpen());
    log.AddLine("%s %d", {"127.0.0.1", 42});  // opens again and appends
    EXPECT_TRUE(log.IsOpen());
    lines = Lines(ReadFile(log.FileName));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Body(lines[1]), "127.0.0.1 42");
}

TEST(HTTPLogFile, KeepsOldContent) {
    TempDir dir;
    WriteFile(dir / "old.log", "old line\r\n");
    zuvo::THTTPLogFile log;
    log.FileName = dir / "old.log";
    // Opening an existing log keeps its lines, and new lines go after them.
    log.OpenLog();
    log.AddLine("%s", {"new"});
    auto lines = Lines(ReadFile(dir / "old.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old line");
    EXPECT_EQ(Body(lines[1]), "new");
}

TEST(HTTPLogFile, OutsideTextCannotForgeLinesOrFormat) {
    TempDir dir;
    zuvo::THTTPLogFile log;
    log.FileName = dir / "http.log";
    // Each control character in the value becomes one blank: CR LF turns into two blanks, the tab
    // into one, and the escape into one. The value therefore cannot start a second line, and its
    // %s and %d are written as text, not read as a format.
    log.AddLine("%s %s", {"10.0.0.1", "GET /a\r\n01/01/2020 00:00:01 0.0.0.0 forged\tx\x1b[31m%s%d"});
    auto lines = Lines(ReadFile(log.FileName));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0]), "10.0.0.1 GET /a  01/01/2020 00:00:01 0.0.0.0 forged x [31m%s%d");
    // A value that does not fit its placeholder raises EConvertError instead of being written.
    EXPECT_THROW(log.AddLine("%d", {"not a number"}), plat::EConvertError);
}

TEST(HTTPLogFile, WriteRawNeedsAnOpenLogAndText) {
    TempDir dir;
    zuvo::THTTPLogFile log;
    log.FileName = dir / "raw.log";
    // While the log is closed, WriteRaw writes nothing and does not even create the file.
    log.WriteRaw("ignored");  // closed: nothing, and no file
    EXPECT_FALSE(std::filesystem::exists(log.FileName));
    log.OpenLog();
    log.WriteRaw("");
    // Once open, WriteRaw writes its bytes as given, with no stamp or line end; an empty text adds
    // nothing.
    log.WriteRaw("raw\r\nbytes");
    EXPECT_EQ(ReadFile(log.FileName), "raw\r\nbytes");
}

TEST(HTTPLogFile, OpenErrors) {
    TempDir dir;
    zuvo::THTTPLogFile log;
    log.FileName = dir / "no-such-folder/http.log";
    try {
        log.OpenLog();
        FAIL() << "no error";
    } catch (const plat::EFilerError& e) {
        // A missing folder gives "Cannot create file" plus the name, and the log stays closed.
        EXPECT_EQ(e.Message(), "Cannot create file " + log.FileName);
    }
    EXPECT_FALSE(log.IsOpen());
    EXPECT_THROW(log.AddLine("%s", {"x"}), plat::EFilerError);  // tries again, fails again

    zuvo::THTTPLogFile first, second;
    // Two logs on one file: while the first has it open, the second is refused with "Cannot open
    // file"; once the first closes, the second opens.
    first.FileName = second.FileName = dir / "shared.log";
    first.OpenLog();
    try {
        second.OpenLog();
        FAIL() << "no error";
    } catch (const plat::EFilerError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file " + second.FileName);
    }
    first.CloseLog();
    EXPECT_NO_THROW(second.OpenLog());
}

TEST(HTTPLogFile, FullDiskIsAStreamWriteError) {
    zuvo::THTTPLogFile log;
    // Every write to /dev/full fails for lack of space, which AddLine reports as EFilerError
    // "Stream write error".
    log.FileName = "/dev/full";
    try {
        log.AddLine("%s", {"lost"});
        FAIL() << "no error";
    } catch (const plat::EFilerError& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
    }
}

TEST(HTTPLogFile, ManyThreadsWriteWholeLines) {
    TempDir dir;
    zuvo::THTTPLogFile log;
    log.FileName = dir / "busy.log";
    // Four threads write 1000 lines each to one log, and every line must come out whole and well
    // formed.
    constexpr int kThreads = 4, kEach = 1000;
    // Long lines, so that a torn write would show.
    const std::string filler(300, 'f');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) log.AddLine("%s %d %d %s", {"192.168.0.1", t, i, filler});
        });
    for (auto& th : threads) th.join();
    auto lines = Lines(ReadFile(log.FileName));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        std::string body = Body(line);
        int t = -1, i = -1;
        char rest[400] = {};
        // %399s stops at the first blank and takes at most 399 characters, so a filler run torn or
        // joined with another line fails the comparison that follows.
        ASSERT_EQ(std::sscanf(body.c_str(), "192.168.0.1 %d %d %399s", &t, &i, rest), 3) << line;
        ASSERT_EQ(std::string(rest), filler) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // next[t] holds the index expected next from thread t, so lines out of order within a
        // thread fail.
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
        seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HTTPLogFile, RotatesPastItsSizeKeepingAFewPrivateOldFiles) {
    TempDir dir;
    // An old log with loose rights: moved aside, it becomes private too.
    WriteFile(dir / "site.log", "old line\r\n");
    // The old log gets loose rights, so the later 0600 checks show that rotation makes the moved
    // file private.
    ASSERT_EQ(::chmod(std::string(dir / "site.log").c_str(), 0644), 0);
    zuvo::THTTPLogFile log;
    log.FileName = dir / "site.log";
    // With MaxSize 1000 and KeepFiles 2, only the current log, site.log.1 and site.log.2 remain,
    // each at most 1000 bytes.
    log.MaxSize = 1000;
    log.KeepFiles = 2;
    const std::string filler(80, 'x');
    // Written from several threads at once: every line stays whole, in some file.
    constexpr int kThreads = 3, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) log.AddLine("%d %d %s", {t, i, filler});
        });
    for (auto& th : threads) th.join();
    // This line is written after the threads end, so it must be the last line of the current file.
    log.AddLine("%s", {"last"});

    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"site.log", "site.log.1", "site.log.2"}));
    std::string previous;
    // Each file must hold only stamped lines from this test, apart from the line the old log
    // started with.
    for (const char* name : {"site.log.2", "site.log.1", "site.log"}) {
        const std::string path = std::string(dir / name);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        EXPECT_LE(st.st_size, 1000) << name;
        for (const std::string& line : Lines(ReadFile(path))) {
            if (line == "old line") continue;  // never in a file rotated twice since
            EXPECT_TRUE(Body(line) == "last" || Body(line).find(" " + filler) != std::string::npos) << name << line;
        }
    }
    auto lines = Lines(ReadFile(log.FileName));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Body(lines.back()), "last");

    // A size of 0 never rotates.
    zuvo::THTTPLogFile unbounded;
    unbounded.FileName = dir / "big.log";
    unbounded.MaxSize = 0;
    for (int i = 0; i < 50; ++i) unbounded.AddLine("%s", {filler});
    // Fifty lines of over 80 bytes each pass 1000 bytes in total, yet all stay in one file.
    EXPECT_EQ(Lines(ReadFile(unbounded.FileName)).size(), 50u);
}
