#pragma once
// Scheduled jobs in the manner of a crontab. A job line holds five time fields
// (minute, hour, day of the month, month, weekday) and a command; a command
// that begins with "GET " fetches a URL over HTTP/1.0 and drops the answer,
// any other command starts a program (never through a shell). A thread checks
// every job against the local time, then waits 20 seconds.
//
// A field is "*" (every value), or a "," list of values and ranges ("5,35",
// "8-17"). Single values are kept as written and compared as decimal texts, so
// "05", a value outside the field ("70" minutes) or one that is no number
// never matches, while the rest of the list does; ranges are read as numbers,
// clamped to the field's bounds, and added value by value. A job starts at
// most once per calendar minute. A job line that cannot be read (a range end
// that is no number, or no command) is skipped when the jobs are loaded; the
// others load.
//
// A program command is cut into words by the Windows rules before the path
// macros in it are replaced, so a macro's value is always inside one argument,
// blanks and quotes in it included.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zuvo {

// A local calendar time, to the second.
struct TCronTime {
    int Year = 2000;
    int Month = 1;   // 1..12
    int Day = 1;     // 1..31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
};

// The local time now.
TCronTime CronNow();
// Weekday of the time's date: Sunday 0, Monday 1 ... Saturday 6.
int CronDayOfWeek(const TCronTime& t);
// Whether both times lie in the same calendar minute.
bool SameCronMinute(const TCronTime& a, const TCronTime& b);

// Where the jobs take the time from; tests give their own.
using TCronClock = std::function<TCronTime()>;
// Asked during a long fetch whether it should give up (the thread is stopping).
using TCronCancelled = std::function<bool()>;
// Told about a job line that cannot be read: the line and why.
using TCronBadLine = std::function<void(std::string_view line, const std::string& reason)>;

// The words of a program command: "\" taken as a path separator, the text cut
// by the Windows rules (plat::SplitCommandLine), then the path macros replaced
// in each word, so that a macro's value is always within one argument.
std::vector<std::string> CronProgramWords(std::string_view command);

// The command of a job as loaded at start-up, with one trailing "\" removed
// and the path macros replaced. A "GET " command keeps its text (a trailing
// "/" of its URL stays); a program command becomes its words written back as
// a command line, each quoted where it needs it, so that it cuts into the
// same words again.
std::string ExpandCronCommand(std::string_view command);

// Fetches `url` with GET over HTTP/1.0 (redirects followed, cookies for this
// fetch only, no proxy) and drops the body. True when an answer with a status
// below 400 was read. Gives up when `cancelled` says so, and after ten minutes.
bool HTTPGet(const std::string& url, const TCronCancelled& cancelled = {});

// Starts `commandLine` (its words as CronProgramWords gives them, the first
// word the program, looked up on PATH when it names no folder) in our current
// folder, with `environment` ("NAME=value" entries; empty: ours), standard
// handles on /dev/null, in a session of its own; not waited for. False when it
// could not be started.
bool StartCronProgram(const std::string& commandLine, const std::vector<std::string>& environment = {});

class TZuvoCron {
public:
    // The five field texts as written and the values each allows.
    std::string MinuteText, HourText, DayText, MonthText, WeekDayText;
    std::vector<std::string> Minutes, Hours, Days, Months, WeekDays;
    std::string Command;
    // The time of the last start; empty before the first.
    std::optional<TCronTime> LastRun;

    void SetMinutes(std::string_view text);
    void SetHours(std::string_view text);
    void SetDays(std::string_view text);
    void SetMonths(std::string_view text);
    void SetWeekDays(std::string_view text);
    void SetCommand(std::string_view text) { Command = std::string(text); }

    // Fills the fields and the command from a job line. A line with five words
    // or fewer sets nothing, so the job never becomes due. A range end that is
    // not a whole number raises plat::EConvertError.
    void ParseLine(std::string_view line);
    // Fills `list` from a field text, for a field running from `first` to `last`.
    static void ParseField(std::string_view text, std::vector<std::string>& list, int first, int last);

    // Whether the job is due at `t`: all five fields allow it and the job has
    // not started in the same calendar minute.
    bool Matches(const TCronTime& t) const;
    // When due at `now`: notes the start and runs the command (a program with
    // `environment`, as StartCronProgram). A failed fetch or start is
    // swallowed. True when the job was due.
    bool Run(const TCronTime& now, const TCronCancelled& cancelled = {},
             const std::vector<std::string>& environment = {});
};

// The jobs, owned.
class TZuvoCronList {
public:
    void Add(std::unique_ptr<TZuvoCron> job) { jobs_.push_back(std::move(job)); }
    TZuvoCron& Items(int index) const;
    int Count() const { return static_cast<int>(jobs_.size()); }
    void Clear() { jobs_.clear(); }
    // Empties the list and makes one job per line (ended by CR, LF or CR LF)
    // that holds more than blanks. A line that cannot be read (a field that
    // raises, or no command after the five fields) is left out and handed to
    // `onBadLine`; the lines after it load as usual.
    void LoadFromText(std::string_view text, const TCronBadLine& onBadLine = {});
    // Run for every job in list order.
    void RunAll(const TCronTime& now, const TCronCancelled& cancelled = {});

    // The environment of the programs that jobs start ("NAME=value"; empty: ours).
    std::vector<std::string> Environment;

private:
    std::vector<std::unique_ptr<TZuvoCron>> jobs_;
};

struct TCronTiming {
    // A pass, then a wait of `Cycle` from its end, in sleeps of `Step`.
    std::chrono::milliseconds Cycle{20000};
    std::chrono::milliseconds Step{300};
};

// The thread that checks the jobs. List is filled before Resume and then used
// by the thread alone. Stop (and the destructor) end the thread and wait for it:
// a sleep ends at once, a fetch gives up, a program start is not waited for.
class TZuvoCronThread {
public:
    explicit TZuvoCronThread(bool createSuspended, TCronClock clock = {}, TCronTiming timing = {});
    ~TZuvoCronThread();
    TZuvoCronThread(const TZuvoCronThread&) = delete;
    TZuvoCronThread& operator=(const TZuvoCronThread&) = delete;

    TZuvoCronList List;

    // Starts the thread; the first pass runs at once. Only the first call counts.
    void Resume();
    // Asks the thread to end without waiting.
    void Terminate();
    // Asks the thread to end and waits until it has.
    void Stop();
    bool Terminated() const { return stop_; }
    bool Running() const { return thread_.joinable(); }
    // Passes made so far.
    int Passes() const { return passes_; }

private:
    void Execute();

    TCronClock clock_;
    TCronTiming timing_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::atomic<int> passes_{0};
    bool started_ = false;
    std::thread thread_;
};

}  // namespace zuvo
