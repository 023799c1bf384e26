#pragma once
// Date-time values as the class library holds them (days since 30 December 1899
// as a floating-point number, 0 meaning none) and the internet date texts of HTTP.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuvo {

using TDateTime = double;

// Offset of TDateTime day 0 from the Unix epoch, in days.
inline constexpr double UnixDateDelta = 25569.0;

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms = 0);
struct DateTimeParts {
    int year, month, day, hour, minute, second, ms, dayOfWeek;  // dayOfWeek 0 = Sunday
};
DateTimeParts DecodeDateTime(TDateTime dt);

// The current time, local and UTC.
TDateTime NowLocal();
TDateTime NowUTC();
// Conversions with the local time zone's offset at that instant.
TDateTime UTCToLocal(TDateTime utc);
TDateTime LocalToUTC(TDateTime local);
// Local time minus UTC at that local instant, in minutes.
int LocalOffsetMinutes(TDateTime local);

// Reads an internet date (RFC 1123, RFC 850 or asctime form; day name optional;
// a zone name, a numeric zone or none, which means GMT) as UTC. Two-digit years
// below 80 count from 2000, from 80 from 1900. No value when the text is no date.
std::optional<TDateTime> StrInternetToDateTimeUTC(std::string_view text);
// The reader above converted to local time; an empty or unreadable text gives
// 0, the date that means "none", in every time zone.
TDateTime GMTToLocalDateTime(std::string_view text);

// "Sun, 3 Jan 2027 09:05:07 +0100": a local time with the local zone's offset.
std::string DateTimeToInternetStr(TDateTime local);
// "Sun, 03 Jan 2027 09:05:07 GMT": the value written as it is held.
std::string DateTimeGMTToHttpStr(TDateTime dt);

// Seconds since the Unix epoch and back (a UTC date-time).
int64_t DateTimeToUnixSeconds(TDateTime utc);
TDateTime UnixSecondsToDateTime(int64_t seconds);
// The current time as the date of an HTTP answer ("Sun, 03 Jan 2027 09:05:07
// GMT"), made once a second.
std::string HttpDateNow();

}  // namespace zuvo
