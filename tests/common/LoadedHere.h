#pragma once
// Whether a shared object is loaded in this test process right now (asked of
// the C library's loader without loading it).
#include <dlfcn.h>

#include <string>

namespace testsupport {

inline bool LoadedHere(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

}  // namespace testsupport
