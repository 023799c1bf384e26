#pragma once
// Path macros, the process-wide project id, environment variables and the
// .NET runtime test.
//
// Path macros, replaced without regard to case, every occurrence, in this order:
//   ##TEMP##              GetTempDir
//   ##PROGRAMFILES##      GetProgramFilesDir
//   ##WINDOWS##           GetWindowsDir
//   ##SYSTEM##            GetSystemDir
//   ##ZUVOPROJECTFOLDER## GetProgramFilesDir + "/Zuvo/" + CurrentProjectID()
//   ##ZUVOPATH##          folder of the running program file
// Each value comes without a trailing separator (a program in "/" gives "", so
// "##ZUVOPATH##/www" is "/www"). Settings may be written with "\" separators:
// since the results are file-system paths, the expansion turns every "\" of the
// result into "/". Every call looks the folders up afresh; a look-up that fails
// raises its plat::EOSError. Safe to call from any thread.
#include <string>
#include <string_view>

namespace zuvo {

// The project id in force before the settings name one.
inline constexpr std::string_view BuiltInProjectID = "3DC39B21-266B-4E4B-AC07-822FA2632246";

// The process-wide project id, the last folder of ##ZUVOPROJECTFOLDER##.
std::string CurrentProjectID();

// Whether `id` can serve as that one folder name: not empty, not ".", and
// holding no "/", "\", ".." or NUL.
bool IsUsableProjectID(std::string_view id);

// Makes `id` the current project id when it is usable, else the built-in id;
// gives the id now in force.
std::string SetCurrentProjectID(std::string_view id);

// Replaces the macros; the rest of the text, a trailing separator included,
// is kept (with "\" turned into "/").
std::string ExpandPathMacros(std::string_view text);

// ExpandPathMacros, then one trailing separator removed when there is one.
std::string ExpandPath(std::string_view text);

// Value of a process environment variable; empty when it is not set.
std::string GetEnvVar(std::string_view name);

// Sets a process environment variable, inherited by programs started later;
// an empty value removes the variable. Gives 0 on success, else the errno value.
// Call it only while no other thread reads the environment (start-up).
int SetEnvVar(std::string_view name, std::string_view value);

// True when a runtime that can start the ASP.NET server program ("mono" or
// "dotnet") is an executable file in a folder of PATH.
bool IsDotNetInstalled();

}  // namespace zuvo
