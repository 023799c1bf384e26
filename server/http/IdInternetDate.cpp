/*
 * Converts between TDateTime day counts, civil date fields, Unix time and the date texts of HTTP
 * headers. Every conversion passes through whole milliseconds since the Unix epoch, and floor
 * division keeps dates before 1970 in the right day and second. Local-time conversions ask the C
 * library for the zone offset; the text reader and the HTTP formatters work in UTC and never ask
 * it. The two HTTP formatters keep a per-thread cache, so repeated calls for one value or one
 * second reuse the text already built.
 */
#include "server/http/IdInternetDate.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <vector>

#include "platform/StrUtils.h"

namespace zuvo {

namespace {

constexpr int64_t kMsPerDay = 86400000;
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day ends a year and January and February belong to
    // the year before. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil with the same March-based years; the era uses floor division, so
// negative day counts give years before 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Expects m in 1..12; the parser only passes a month that MonthIndex found.
int DaysInMonth(int y, int m) {
    static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return k[m - 1];
}

// Milliseconds since the Unix epoch of a date-time value.
int64_t ToUnixMs(TDateTime dt) { return std::llround((dt - UnixDateDelta) * static_cast<double>(kMsPerDay)); }
// ToUnixMs rounds to the nearest millisecond, so a round trip through this absorbs floating-point
// error; 43200000 ms gives 25569.5.
TDateTime FromUnixMs(int64_t ms) { return static_cast<double>(ms) / static_cast<double>(kMsPerDay) + UnixDateDelta; }

// Rounds toward minus infinity: FloorDiv(-1, 1000) is -1 where plain division gives 0, so an
// instant just before the epoch falls in the previous second or day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Keeps only the last two digits, zero-padded: 7 gives "07", 123 gives "23".
std::string Two(int v) {
    std::string s(2, '0');
    s[0] = static_cast<char>('0' + v / 10 % 10);
    s[1] = static_cast<char>('0' + v % 10);
    return s;
}

// An empty text is no number, so a time such as "8::" is refused.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Matches the first three letters in any case, so "November" and "NOV" both give 11; -1 when none
// match.
int MonthIndex(std::string_view s) {
    if (s.size() < 3) return -1;
    for (int i = 0; i < 12; ++i)
        if (plat::SameText(s.substr(0, 3), kMonths[i])) return i + 1;
    return -1;
}

bool IsDayName(std::string_view s) {
    if (s.size() < 3) return false;
    for (const char* d : kDays)
        if (plat::SameText(s.substr(0, 3), d)) return true;
    return false;
}

// Zone offset in minutes east of UTC, or no value when the token is no zone.
std::optional<int> ZoneOffset(std::string_view t) {
    // Sign and four digits read as hhmm: "+0130" gives 90 and "-0500" gives -300. t is never
    // empty, since the tokenizer drops empty tokens.
    if ((t[0] == '+' || t[0] == '-') && t.size() == 5 && AllDigits(t.substr(1))) {
        int v = std::stoi(std::string(t.substr(1)));
        int mins = v / 100 * 60 + v % 100;
        return t[0] == '-' ? -mins : mins;
    }
    struct Zone {
        const char* name;
        int hours;
    };
    static const Zone zones[] = {{"GMT", 0}, {"UT", 0},  {"UTC", 0}, {"Z", 0},   {"EST", -5}, {"EDT", -4},
                                 {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    // A zone name must match whole, in any case.
    for (const auto& z : zones)
        if (plat::SameText(t, z.name)) return z.hours * 60;
    return std::nullopt;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The 60LL widens to 64 bits before the sums, so the millisecond total cannot overflow int;
    // the fields are taken as given, without range checks.
    int64_t t = days * kMsPerDay + ((hour * 60LL + minute) * 60 + second) * 1000 + ms;
    return FromUnixMs(t);
}

DateTimeParts DecodeDateTime(TDateTime dt) {
    int64_t t = ToUnixMs(dt);
    // FloorDiv keeps rest in 0..kMsPerDay-1 even before 1970, so every time field comes out
    // non-negative.
    int64_t days = FloorDiv(t, kMsPerDay);
    int64_t rest = t - days * kMsPerDay;
    DateTimeParts p{};
    CivilFromDays(days, p.year, p.month, p.day);
    p.hour = static_cast<int>(rest / 3600000);
    p.minute = static_cast<int>(rest / 60000 % 60);
    p.second = static_cast<int>(rest / 1000 % 60);
    p.ms = static_cast<int>(rest % 1000);
    // days % 7 can be -6; adding 11 keeps the sum non-negative, and day -1 gives 3, a Wednesday.
    p.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return p;
}

TDateTime NowUTC() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return FromUnixMs(static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

TDateTime NowLocal() { return UTCToLocal(NowUTC()); }

TDateTime UTCToLocal(TDateTime utc) {
    int64_t ms = ToUnixMs(utc);
    // The offset is the one in force at this UTC instant, daylight saving included.
    time_t secs = static_cast<time_t>(FloorDiv(ms, 1000));
    tm lt{};
    localtime_r(&secs, &lt);
    return FromUnixMs(ms + static_cast<int64_t>(lt.tm_gmtoff) * 1000);
}

int LocalOffsetMinutes(TDateTime local) {
    DateTimeParts p = DecodeDateTime(local);
    tm t{};
    t.tm_year = p.year - 1900;
    t.tm_mon = p.month - 1;
    t.tm_mday = p.day;
    t.tm_hour = p.hour;
    t.tm_min = p.minute;
    t.tm_sec = p.second;
    // -1 lets mktime decide whether daylight saving applies at this local time. A time it cannot
    // convert gives offset 0.
    t.tm_isdst = -1;
    if (mktime(&t) == static_cast<time_t>(-1)) return 0;
    return static_cast<int>(t.tm_gmtoff / 60);
}

// The offset becomes a fraction of a day: +60 minutes is 60 / 1440, about 0.0417.
TDateTime LocalToUTC(TDateTime local) { return local - LocalOffsetMinutes(local) / 1440.0; }

std::optional<TDateTime> StrInternetToDateTimeUTC(std::string_view text) {
    // Tokens split at blanks and commas; "06-Nov-94" splits further at its dashes.
    std::vector<std::string> tokens;
    std::string cur;
    auto flush = [&] {
        if (cur.empty()) return;
        bool hasAlpha = false;
        for (char c : cur) hasAlpha |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Only tokens with letters split at dashes, so "06-Nov-94" gives three tokens while
        // "-0500" stays whole.
        if (hasAlpha && cur.find('-') != std::string::npos && cur[0] != '-') {
            size_t b = 0;
            for (size_t i = 0; i <= cur.size(); ++i) {
                if (i == cur.size() || cur[i] == '-') {
                    if (i > b) tokens.push_back(cur.substr(b, i - b));
                    b = i + 1;
                }
            }
        } else {
            tokens.push_back(cur);
        }
        cur.clear();
    };
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t') flush();
        else cur += c;
    }
    flush();

    int day = -1, month = -1, year = -1, hour = -1, minute = 0, second = 0, zone = 0;
    bool zoneSeen = false;
    // -1 marks a field not yet seen; zone stays 0 unless a zone token is read, so a date with no
    // zone reads as GMT.
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t.find(':') != std::string::npos) {
            if (hour >= 0) return std::nullopt;
            std::vector<std::string> parts;
            size_t b = 0;
            for (size_t j = 0; j <= t.size(); ++j) {
                if (j == t.size() || t[j] == ':') {
                    parts.push_back(t.substr(b, j - b));
                    b = j + 1;
                }
            }
            if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
            for (const auto& p : parts)
                if (!AllDigits(p) || p.size() > 2) return std::nullopt;
            hour = std::stoi(parts[0]);
            minute = std::stoi(parts[1]);
            second = parts.size() == 3 ? std::stoi(parts[2]) : 0;
        } else if (AllDigits(t)) {
            if (t.size() > 4) return std::nullopt;
            int v = std::stoi(t);
            // The first one- or two-digit number is the day and the next number is the year; a
            // third number refuses the text. "Sun Nov 6 08:49:37 1994" gives day 6 and year 1994.
            if (t.size() <= 2 && day < 0) {
                day = v;
            } else if (year < 0) {
                year = v;
                // 94 gives 1994 and 79 gives 2079; a three-digit year counts from 1900, so 100
                // gives 2000.
                if (t.size() <= 2) year += year < 80 ? 2000 : 1900;
                else if (t.size() == 3) year += 1900;
            } else {
                return std::nullopt;
            }
        } else if (i == 0 && IsDayName(t)) {
            continue;
        } else if (month < 0 && MonthIndex(t) > 0 && t.size() <= 9) {
            month = MonthIndex(t);
        } else if (!zoneSeen && hour >= 0) {
            auto z = ZoneOffset(t);
            if (!z) return std::nullopt;
            zone = *z;
            zoneSeen = true;
        } else {
            return std::nullopt;
        }
    }
    if (day < 1 || month < 1 || year < 0 || hour < 0) return std::nullopt;
    // The day is checked against its month and leap year, so 29 Feb 1900 fails; 60 seconds passes
    // as a leap second.
    if (day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) second = 59;
    // Subtracting the zone turns the zone's clock time into UTC: "+0100" takes one hour off.
    return EncodeDateTime(year, month, day, hour, minute, second) - zone / 1440.0;
}

TDateTime GMTToLocalDateTime(std::string_view text) {
    // No date stays 0 ("none") in every time zone; converting it would also
    // take the C library's time-zone lock, which every request's absent Date,
    // Expires and Last-Modified headers would contend for.
    if (text.empty()) return 0;
    std::optional<TDateTime> utc = StrInternetToDateTimeUTC(text);
    return utc ? UTCToLocal(*utc) : 0;
}

std::string DateTimeToInternetStr(TDateTime local) {
    DateTimeParts p = DecodeDateTime(local);
    // The offset is the one at this local time; a negative offset prints its sign before the
    // absolute value, so -330 gives "-0530".
    int off = LocalOffsetMinutes(local);
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::string s = kDays[p.dayOfWeek];
    s += ", " + std::to_string(p.day) + " " + kMonths[p.month - 1] + " " + std::to_string(p.year) + " " + Two(p.hour) +
         ":" + Two(p.minute) + ":" + Two(p.second) + " " + sign + Two(off / 60) + Two(off % 60);
    return s;
}

namespace {
// Writes the fields as held and always adds "GMT", so the caller passes UTC. Year 99 prints as
// "0099".
std::string FormatHttpDate(TDateTime dt) {
    DateTimeParts p = DecodeDateTime(dt);
    std::string year = std::to_string(p.year);
    while (year.size() < 4) year.insert(year.begin(), '0');
    std::string s = kDays[p.dayOfWeek];
    s += ", " + Two(p.day) + " " + kMonths[p.month - 1] + " " + year + " " + Two(p.hour) + ":" + Two(p.minute) + ":" +
         Two(p.second) + " GMT";
    return s;
}
}  // namespace

std::string DateTimeGMTToHttpStr(TDateTime dt) {
    // Answers of one file repeat one time, so each thread keeps the text it
    // made last.
    thread_local bool made = false;
    thread_local TDateTime madeFor = 0;
    thread_local std::string text;
    // made guards the first call, where madeFor's initial 0 would match a dt of 0 and return the
    // empty text; a hit needs the exact same double.
    if (!made || dt != madeFor) {
        text = FormatHttpDate(dt);
        madeFor = dt;
        made = true;
    }
    return text;
}

int64_t DateTimeToUnixSeconds(TDateTime utc) { return FloorDiv(ToUnixMs(utc), 1000); }

TDateTime UnixSecondsToDateTime(int64_t seconds) { return FromUnixMs(seconds * 1000); }

std::string HttpDateNow() {
    // Each thread keeps the text of the second it last made one for.
    thread_local time_t madeFor = -1;
    thread_local std::string text;
    const time_t now = time(nullptr);
    // Rebuilds only when the second changes; the value is whole seconds, so the text never carries
    // milliseconds.
    if (now != madeFor) {
        text = DateTimeGMTToHttpStr(UnixSecondsToDateTime(now));
        madeFor = now;
    }
    return text;
}

}  // namespace zuvo
