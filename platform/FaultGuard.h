#pragma once
// Runs code of a loaded extension so that a hardware fault inside it does not
// end the program: a SIGSEGV, SIGBUS, SIGFPE or SIGILL raised on the calling
// thread while that code runs returns to the caller, through an alternate
// signal stack (so a stack overrun in the extension returns too). A fault
// anywhere else takes the action it had before the first guarded call: the
// handler installed then (a sanitizer's, say), else the default, which ends
// the program.
//
// The guarded function's frames are left, not unwound: it must be a plain
// function calling the extension, with no objects to destroy. Code of the host
// that the extension calls back must hold a FaultGuardPause, so that a fault
// in the host's own code is not taken for one of the extension's.
namespace plat {

// Runs fn(arg) on the calling thread. Returns 0 when fn returned, otherwise
// the number of the signal that ended it. An exception passes through.
int RunFaultGuarded(void (*fn)(void*), void* arg);

// How many guarded calls of this process a fault has ended so far. The code
// that faulted stays mapped, with whatever it left behind.
long FaultsCaught();

// While one lives, a fault on this thread counts as one outside the guarded
// code, even inside RunFaultGuarded.
class FaultGuardPause {
public:
    FaultGuardPause();
    ~FaultGuardPause();
    FaultGuardPause(const FaultGuardPause&) = delete;
    FaultGuardPause& operator=(const FaultGuardPause&) = delete;

private:
    void* saved_;
};

// "SIGSEGV" and the like for the four guarded signals and SIGABRT; "signal"
// otherwise.
const char* FaultSignalName(int sig);

}  // namespace plat
