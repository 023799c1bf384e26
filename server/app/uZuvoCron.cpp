#include "server/app/uZuvoCron.h"

#include <curl/curl.h>

#include "platform/DynLib.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/Process.h"
#include "platform/StrUtils.h"
#include "server/config/uZuvoUtily.h"

namespace zuvo {

namespace {

// Words of a job line: blanks separate (runs of them count as one), and a
// stretch in single or double quotes stays in its word with the quotes.
std::vector<std::string> SplitJobLine(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            word += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == ' ') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        word += c;
        inWord = true;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

// The parts of `text` between `sep`, empty ones left out.
std::vector<std::string> SplitSkippingEmpty(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int StrToInt(const std::string& s) {
    if (auto v = plat::TryStrToInt(s)) return *v;
    throw plat::EConvertError(plat::Format("'%s' is not a valid integer value", {s}));
}

bool Listed(const std::vector<std::string>& list, int value) {
    const std::string text = std::to_string(value);
    return std::any_of(list.begin(), list.end(), [&](const std::string& v) { return plat::SameText(v, text); });
}

// --- HTTP client of GET jobs --------------------------------------------------

// libcurl is loaded the first time a job fetches a URL, not at program start:
// with its dependencies it costs several megabytes that a server without GET
// jobs never needs.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// The loaded library's entry points, or null when libcurl cannot be loaded.
const CurlApi* Curl() {
    static std::once_flag once;
    static plat::DynLib lib;
    static CurlApi api{};
    static bool ok = false;
    std::call_once(once, [] {
        lib = plat::DynLib::LoadSystem("libcurl.so.4");
        if (!lib) return;
        api.global_init = lib.Function<decltype(api.global_init)>("curl_global_init");
        api.easy_init = lib.Function<decltype(api.easy_init)>("curl_easy_init");
        api.easy_cleanup = lib.Function<decltype(api.easy_cleanup)>("curl_easy_cleanup");
        api.easy_setopt = lib.Function<decltype(api.easy_setopt)>("curl_easy_setopt");
        api.easy_perform = lib.Function<decltype(api.easy_perform)>("curl_easy_perform");
        api.easy_getinfo = lib.Function<decltype(api.easy_getinfo)>("curl_easy_getinfo");
        api.slist_append = lib.Function<decltype(api.slist_append)>("curl_slist_append");
        api.slist_free_all = lib.Function<decltype(api.slist_free_all)>("curl_slist_free_all");
        ok = api.global_init && api.easy_init && api.easy_cleanup && api.easy_setopt && api.easy_perform &&
             api.easy_getinfo && api.slist_append && api.slist_free_all && api.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    });
    return ok ? &api : nullptr;
}

struct CurlDeleter {
    void operator()(CURL* c) const { Curl()->easy_cleanup(c); }
};
struct CurlListDeleter {
    void operator()(curl_slist* l) const { Curl()->slist_free_all(l); }
};
using TCronHTTPClient = std::unique_ptr<CURL, CurlDeleter>;

size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

int CheckCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const TCronCancelled*>(data);
    return (*cancelled && (*cancelled)()) ? 1 : 0;
}

// A new client for one fetch: HTTP/1.0, redirects followed, cookies kept for
// this fetch only, no proxy, no authentication. The answer's wait is bounded
// (ten minutes) so that a hung peer cannot hold the jobs for ever.
TCronHTTPClient CreateCronHTTPClient(curl_slist* headers, const TCronCancelled* cancelled) {
    const CurlApi& api = *Curl();
    TCronHTTPClient c(api.easy_init());
    if (!c) return c;
    CURL* h = c.get();
    auto curl_easy_setopt = api.easy_setopt;
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 15L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read or written
    curl_easy_setopt(h, CURLOPT_PROXY, "");       // no proxy, whatever the environment says
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; MSIE 6.0; Windows 98)");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, DropBody);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 60000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 600000L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CheckCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<TCronCancelled*>(cancelled));
    return c;
}

}  // namespace

// --- time -------------------------------------------------------------------

TCronTime CronNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return TCronTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

int CronDayOfWeek(const TCronTime& t) {
    using namespace std::chrono;
    const year_month_day ymd{year{t.Year}, month{static_cast<unsigned>(t.Month)}, day{static_cast<unsigned>(t.Day)}};
    return static_cast<int>(weekday{sys_days{ymd}}.c_encoding());
}

bool SameCronMinute(const TCronTime& a, const TCronTime& b) {
    return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour && a.Minute == b.Minute;
}

// --- commands ---------------------------------------------------------------

namespace {

// One word of a command line as SplitCommandLine reads it back: quoted when it
// is empty or holds a blank, a tab or a double quote (doubled inside the
// quotes). The words hold no "\" (they are native paths by then), so no
// backslash rule comes into play.
std::string QuoteCommandWord(const std::string& word, bool program) {
    // A program name is read to the next blank (quotes in it are its own) or,
    // when it starts with a quote, to the next quote; an argument by the rules
    // of SplitArguments.
    const char* special = program ? " \t" : " \t\"";
    if (!word.empty() && word.find_first_of(special) == std::string::npos && (!program || word[0] != '"'))
        return word;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' && program) continue;  // a quoted program name cannot hold one
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

bool IsFetch(std::string_view command) { return command.rfind("GET ", 0) == 0; }

}  // namespace

std::vector<std::string> CronProgramWords(std::string_view command) {
    std::vector<std::string> words = plat::SplitCommandLine(plat::ToNativePath(command));
    for (std::string& word : words) word = ExpandPathMacros(word);
    return words;
}

std::string ExpandCronCommand(std::string_view command) {
    // The macros' values never end with a separator, so a trailing "\" can only
    // be the command's own; "/" is never removed, a URL keeps its end.
    if (!command.empty() && command.back() == '\\') command.remove_suffix(1);
    if (IsFetch(command)) return ExpandPathMacros(command);
    std::string line;
    const std::vector<std::string> words = CronProgramWords(command);
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) line += ' ';
        line += QuoteCommandWord(words[i], i == 0);
    }
    return line;
}

bool HTTPGet(const std::string& url, const TCronCancelled& cancelled) {
    const CurlApi* api = Curl();
    if (!api) return false;
    curl_slist* raw = api->slist_append(nullptr, "Accept: text/html, */*");
    if (raw) raw = api->slist_append(raw, "Content-Type: text/html");
    std::unique_ptr<curl_slist, CurlListDeleter> headers(raw);
    if (!headers) return false;
    TCronHTTPClient client = CreateCronHTTPClient(headers.get(), &cancelled);
    if (!client) return false;
    api->easy_setopt(client.get(), CURLOPT_URL, url.c_str());
    if (api->easy_perform(client.get()) != CURLE_OK) return false;
    long status = 0;
    api->easy_getinfo(client.get(), CURLINFO_RESPONSE_CODE, &status);
    return status > 0 && status < 400;
}

bool StartCronProgram(const std::string& commandLine, const std::vector<std::string>& environment) {
    std::vector<std::string> words = CronProgramWords(commandLine);
    if (words.empty() || words[0].empty()) return false;
    plat::SpawnRequest req;
    req.program = words[0];
    req.searchPath = words[0].find('/') == std::string::npos;
    req.argv = std::move(words);
    if (!environment.empty()) req.env = environment;
    req.hidden = true;
    req.group = plat::ProcessGroup::NewSession;
    plat::Process process;  // dropped at once: the reaper collects the child when it ends
    return plat::TrySpawn(req, process) == 0;
}

// --- TZuvoCron --------------------------------------------------------------

void TZuvoCron::SetMinutes(std::string_view text) {
    MinuteText = std::string(text);
    ParseField(text, Minutes, 0, 59);
}
void TZuvoCron::SetHours(std::string_view text) {
    HourText = std::string(text);
    ParseField(text, Hours, 0, 23);
}
void TZuvoCron::SetDays(std::string_view text) {
    DayText = std::string(text);
    ParseField(text, Days, 1, 31);
}
void TZuvoCron::SetMonths(std::string_view text) {
    MonthText = std::string(text);
    ParseField(text, Months, 1, 12);
}
void TZuvoCron::SetWeekDays(std::string_view text) {
    WeekDayText = std::string(text);
    ParseField(text, WeekDays, 0, 6);
}

void TZuvoCron::ParseLine(std::string_view line) {
    std::vector<std::string> words = SplitJobLine(line);
    if (words.size() <= 5) return;
    SetMinutes(words[0]);
    SetHours(words[1]);
    SetDays(words[2]);
    SetMonths(words[3]);
    SetWeekDays(words[4]);
    std::string command;
    for (size_t i = 5; i < words.size(); ++i) {
        if (i > 5) command += ' ';
        command += words[i];
    }
    SetCommand(plat::Trim(command));
}

void TZuvoCron::ParseField(std::string_view text, std::vector<std::string>& list, int first, int last) {
    list.clear();
    if (text.find('*') != std::string_view::npos) {
        for (int v = first; v <= last; ++v) list.push_back(std::to_string(v));
        return;
    }
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;
    for (const std::string& item : SplitSkippingEmpty(compact, ',')) {
        if (item.find('-') == std::string::npos) {
            // A single value is kept as written: "05", "61" or "x" stay in the
            // list and never match.
            list.push_back(item);
            continue;
        }
        std::vector<std::string> ends = SplitSkippingEmpty(item, '-');
        if (ends.size() != 2) continue;
        // Range ends must be whole numbers: a line with "a-b" cannot be read.
        const int from = StrToInt(ends[0]);
        const int to = StrToInt(ends[1]);
        // Clamped to the field, so "0-99999" cannot fill memory; the values
        // left out could never match. A range wholly outside adds nothing.
        for (int v = std::max(from, first), end = std::min(to, last); v <= end; ++v) list.push_back(std::to_string(v));
    }
}

bool TZuvoCron::Matches(const TCronTime& t) const {
    if (!Listed(Minutes, t.Minute) || !Listed(Hours, t.Hour) || !Listed(Days, t.Day) || !Listed(Months, t.Month) ||
        !Listed(WeekDays, CronDayOfWeek(t)))
        return false;
    return !LastRun || !SameCronMinute(*LastRun, t);
}

bool TZuvoCron::Run(const TCronTime& now, const TCronCancelled& cancelled,
                    const std::vector<std::string>& environment) {
    if (!Matches(now)) return false;
    LastRun = now;
    try {
        if (IsFetch(Command))
            HTTPGet(plat::Trim(std::string_view(Command).substr(4)), cancelled);
        else
            StartCronProgram(Command, environment);
    } catch (...) {
        // A job that fails is over until its next due minute.
    }
    return true;
}

// --- TZuvoCronList ----------------------------------------------------------

TZuvoCron& TZuvoCronList::Items(int index) const {
    if (index < 0 || index >= Count())
        throw plat::Exception(plat::Format("List index out of bounds (%d)", {index}));
    return *jobs_[static_cast<size_t>(index)];
}

void TZuvoCronList::LoadFromText(std::string_view text, const TCronBadLine& onBadLine) {
    Clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end;
        if (start < text.size() && text[start] == '\r') ++start;
        if (start < text.size() && text[start] == '\n') ++start;
        if (plat::Trim(line).empty()) continue;
        auto job = std::make_unique<TZuvoCron>();
        std::string error;
        try {
            job->ParseLine(line);
            if (job->Command.empty()) error = "five fields and a command are needed";
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!error.empty()) {
            if (onBadLine) onBadLine(line, error);
            continue;
        }
        Add(std::move(job));
    }
}

void TZuvoCronList::RunAll(const TCronTime& now, const TCronCancelled& cancelled) {
    for (auto& job : jobs_) {
        if (cancelled && cancelled()) return;
        job->Run(now, cancelled, Environment);
    }
}

// --- TZuvoCronThread --------------------------------------------------------

TZuvoCronThread::TZuvoCronThread(bool createSuspended, TCronClock clock, TCronTiming timing)
    : clock_(clock ? std::move(clock) : TCronClock(CronNow)), timing_(timing) {
    if (timing_.Step < std::chrono::milliseconds(1)) timing_.Step = std::chrono::milliseconds(1);
    if (!createSuspended) Resume();
}

TZuvoCronThread::~TZuvoCronThread() { Stop(); }

void TZuvoCronThread::Resume() {
    std::lock_guard lock(mutex_);
    if (started_ || stop_) return;
    started_ = true;
    thread_ = std::thread([this] { Execute(); });
}

void TZuvoCronThread::Terminate() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

void TZuvoCronThread::Stop() {
    Terminate();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TZuvoCronThread::Execute() {
    const TCronCancelled cancelled = [this] { return stop_.load(); };
    while (!stop_) {
        try {
            List.RunAll(clock_(), cancelled);
        } catch (...) {
            // Nothing a job does may end the thread.
        }
        ++passes_;
        const auto end = std::chrono::steady_clock::now() + timing_.Cycle;
        std::unique_lock lock(mutex_);
        while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(timing_.Step, end - now));
        }
    }
}

}  // namespace zuvo
