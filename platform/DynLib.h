#pragma once
// Shared objects loaded at run time and the symbols looked up in them (dlopen/dlsym).
//
// A library's own start-up code (its constructors) runs inside the load, and
// its clean-up code (its destructors) inside the unload, both under the C
// library loader's lock. LoadContained and UnloadContained keep a fault in
// that code from ending the program:
// - the load is first tried in a throwaway copy of this process (fork): a
//   library whose start-up code ends that copy by a signal is never loaded
//   here. The copy runs the start-up code once more than a plain load does,
//   and ends without running any clean-up code;
// - the load here and the unload run under the fault guard
//   (platform/FaultGuard.h). A fault there is contained, but it leaves the
//   loader's lock held for good, and the C library needs that lock to load or
//   unload anything, and for the first thread-local object with a destructor
//   of every thread. From then on (LoaderFaulted) no library is loaded or
//   unloaded in this process: Load fails at once and Unload keeps the library
//   mapped.
// A program in which library code faulted ends with ExitWithoutUnloading: a
// plain exit runs every library's clean-up code again and takes that lock.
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
    // Loads like Load, for code that must survive the library (see above).
    // `fault` receives the number of the signal (SIGSEGV, SIGBUS, SIGFPE,
    // SIGILL, SIGABRT) that the library's start-up code ended in, 0 when none;
    // the DynLib is then empty and `error` says so.
    static DynLib LoadContained(const std::string& path, std::string* error, int* fault);

    bool Loaded() const { return handle_ != nullptr; }
    explicit operator bool() const { return Loaded(); }

    // Address of the exported symbol `name`, nullptr when there is none.
    void* Symbol(const char* name) const;

    template <typename Fn>
    Fn Function(const char* name) const {
        return reinterpret_cast<Fn>(Symbol(name));
    }

    // Unloads now. Returns false when the loader reported an error, or when
    // the loader is no longer used (LoaderFaulted) and the library stays
    // mapped; the object is empty afterwards in either case.
    bool Unload();
    // Unloads with the library's clean-up code under the fault guard. Returns 0,
    // or the number of the signal that code faulted with (the loader is then
    // not used any more). The object is empty afterwards.
    int UnloadContained();
    // Lets go of the library without unloading it: its code stays mapped until
    // the program ends. The object is empty afterwards.
    void Keep() { handle_ = nullptr; }

private:
    explicit DynLib(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

// Whether a fault inside the loader (a library's start-up or clean-up code
// run by a load or unload of this process) has left the loader's lock held:
// no library is loaded or unloaded any more.
bool LoaderFaulted();

// Ends the program with `code` at once, after flushing standard output and
// error, without the end-of-program work of the C library and the loader (the
// clean-up code of every library, exit handlers, static destructors).
[[noreturn]] void ExitWithoutUnloading(int code);

}  // namespace plat
