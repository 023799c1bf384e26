#pragma once
// The server's log file: one line per event, appended whole, shared by every
// thread of the server.
//
// A line is the local date and time as "dd/mm/yyyy hh:nn:ss" (24-hour clock,
// four-digit year; the time is left out at exactly midnight), a blank, the
// caller's formatted text and CR LF. Control characters inside the formatted
// text (CR, LF, TAB and the rest) become blanks, so no outside text can start a
// line of its own. The file is held with an exclusive advisory lock while it is
// open: other programs may read it, a second writer cannot open it.
//
// The file is bounded: a line that would take it past MaxSize first moves it
// aside to FileName + ".1" (an older ".1" to ".2", and so on up to KeepFiles;
// the oldest goes), and a new, empty file takes its place. Every file is
// private to the user (0600).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Format.h"
#include "platform/Process.h"

namespace zuvo {

class THTTPLogFile {
public:
    THTTPLogFile() = default;
    ~THTTPLogFile();
    THTTPLogFile(const THTTPLogFile&) = delete;
    THTTPLogFile& operator=(const THTTPLogFile&) = delete;

    // Path of the log file; set before the first line.
    std::string FileName;
    // Size past which the file is moved aside (0: never), and how many old
    // files are kept beside it.
    int64_t MaxSize = 16 * 1024 * 1024;
    int KeepFiles = 3;

    // Creates the file (mode 0600) when it is missing and opens it for appending. Raises
    // EFilerError "Cannot create file %s" or "Cannot open file %s"; the log then
    // stays closed. An open log is closed and opened again.
    void OpenLog();
    // Appends time stamp, blank, Format(format, args) with control characters
    // made blanks, and CR LF, in one write; opens the log first when it is
    // closed. `format` is the caller's own text, never outside text. A failed
    // write raises EFilerError "Stream write error".
    void AddLine(std::string_view format, std::initializer_list<plat::FormatArg> args);
    // The same, waiting at most `wait` for a line being written by another
    // thread (one that may never finish); false when the line was not written.
    bool AddLineWithin(std::chrono::milliseconds wait, std::string_view format,
                       std::initializer_list<plat::FormatArg> args);
    // Appends the bytes as they are, when `text` is not empty and the log is open.
    void WriteRaw(std::string_view text);
    // Closes the file; the next AddLine opens it again.
    void CloseLog();
    bool IsOpen();
    // Why the last OpenLog (or the open of an AddLine) failed, in the system's
    // words ("Permission denied", "Read-only file system", ...); empty after an
    // open that succeeded.
    std::string LastOpenError();

    // "dd/mm/yyyy hh:nn:ss", or "dd/mm/yyyy" at exactly 00:00:00.000.
    static std::string FormatTimeStamp(const std::tm& local, int milliseconds);
    // The current local time so formatted.
    static std::string TimeStampNow();
    // `text` with every control character (below 32, and 127) made a blank.
    static std::string CleanText(std::string_view text);

private:
    void OpenLocked();
    void WriteLocked(std::string_view text);
    void RotateLocked();

    std::timed_mutex mutex_;
    plat::UniqueFd fd_;
    int64_t size_ = 0;
    std::string lastOpenError_;
};

}  // namespace zuvo
