#pragma once
// Self-registration of COM libraries. On this system a COM library is a shared
// object that exports the C entries
//     int DllRegisterServer(void);
//     int DllUnregisterServer(void);
// The library is loaded only to call one of them and is unloaded right after.
#include <string>

namespace zuvo {

// Runs the library's DllRegisterServer. While it runs, the library's folder is
// the process's current folder (so it finds its companion files); the old
// current folder comes back afterwards, also when the call raises. A library
// that does not load, or lacks the entry, is passed over silently; the entry's
// result is not looked at.
void RegisterActiveX(const std::string& path);

// The same with DllUnregisterServer.
void UnregisterActiveX(const std::string& path);

}  // namespace zuvo
