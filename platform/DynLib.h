#pragma once
// Shared objects loaded at run time and the symbols looked up in them (dlopen/dlsym).
#include <string>

namespace plat {

// One loaded shared object; unloaded when the object is destroyed or Unload is
// called. Move-only.
class DynLib {
public:
    DynLib() = default;
    ~DynLib();
    DynLib(DynLib&& other) noexcept;
    DynLib& operator=(DynLib&& other) noexcept;
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    // Loads the file `path` with every symbol resolved at once. A path without a
    // folder names a file in the current folder, never one on the system's library
    // search path. Returns an empty DynLib when loading fails; `error` (when
    // given) then receives the loader's message.
    static DynLib Load(const std::string& path, std::string* error = nullptr);
    // Loads a system library by its shared-object name ("libcurl.so.4"), looked
    // up on the system's library search path.
    static DynLib LoadSystem(const std::string& soname, std::string* error = nullptr);

    bool Loaded() const { return handle_ != nullptr; }
    explicit operator bool() const { return Loaded(); }

    // Address of the exported symbol `name`, nullptr when there is none.
    void* Symbol(const char* name) const;

    template <typename Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }

    // Unloads now. Returns false when the loader reported an error (the object is
    // empty afterwards in either case).
    bool Unload();
    // Lets go of the library without unloading it: its code stays mapped until
    // the program ends. The object is empty afterwards.
    void Keep() { handle_ = nullptr; }

private:
    explicit DynLib(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace plat
