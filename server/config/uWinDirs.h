#pragma once
// Look-ups of the well-known folders behind the path macros. On this platform
// they all come from the folder provider in force (platform/Folders.h), which
// tests can replace; each look-up is made afresh at every call.
//
//   GetWindowsDir       /usr
//   GetSystemDir        /usr/bin
//   GetProgramFilesDir  $XDG_DATA_HOME, else $HOME/.local/share
//   GetTempDir          the user's private temporary folder (made when missing)
//   GetUserTempDir      the same folder with a trailing "/"
// The first four come without a trailing separator. A folder that cannot be
// found or made raises plat::EOSError.
#include <string>
#include <string_view>

namespace zuvo {

std::string GetWindowsDir();
std::string GetSystemDir();
std::string GetProgramFilesDir();
std::string GetTempDir();
std::string GetUserTempDir();

// Expands %NAME% references from the process environment; a reference to an
// unset variable stays as written. The result is trimmed at both ends; when it
// would exceed 1023 characters the input comes back unchanged.
std::string ExpandEnvironment(std::string_view text);

}  // namespace zuvo
