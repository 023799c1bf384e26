#include "platform/DynLib.h"

#include <dlfcn.h>

#include <utility>

namespace plat {

namespace {

// The loader's message for the last failed call on this thread, or "" when none.
// The C library keeps that message in a per-thread record allocated on the failure;
// a second dlerror() releases it, so no record outlives the call that made it.
std::string TakeLoaderError() {
    const char* msg = dlerror();
    std::string text = msg ? msg : "";
    dlerror();
    return text;
}

}  // namespace

DynLib::~DynLib() { Unload(); }

DynLib::DynLib(DynLib&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
    if (this != &other) {
        Unload();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

DynLib DynLib::Load(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty library path";
        return DynLib();
    }
    // dlopen searches the library path for names without a "/"; we never want that.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string msg = TakeLoaderError();
        if (error) *error = msg.empty() ? "cannot load " + path : std::move(msg);
    }
    return DynLib(h);
}

DynLib DynLib::LoadSystem(const std::string& soname, std::string* error) {
    if (soname.empty() || soname.find('/') != std::string::npos) {
        if (error) *error = "not a library name: " + soname;
        return DynLib();
    }
    dlerror();
    void* h = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::string msg = TakeLoaderError();
        if (error) *error = msg.empty() ? "cannot load " + soname : std::move(msg);
    }
    return DynLib(h);
}

void* DynLib::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    void* symbol = dlsym(handle_, name);
    if (!symbol) TakeLoaderError();
    return symbol;
}

bool DynLib::Unload() {
    void* h = std::exchange(handle_, nullptr);
    if (!h) return true;
    return dlclose(h) == 0;
}

}  // namespace plat
