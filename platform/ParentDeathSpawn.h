#pragma once
// Starts a program that gets a signal when this program ends, however it ends
// (prctl PR_SET_PDEATHSIG, set in the child before the program runs). Used by
// TrySpawn (platform/Process.h) for requests with a parentDeathSignal; the
// start does what posix_spawn does for the others, in the same order.
//
// The system sends that signal when the thread that made the child ends, not
// the process: every such child is made by one thread of this module, which
// is started at the first use and lives as long as the program. A child whose
// program ended before the signal could be set ends at once, without running
// its program.
#include <sys/types.h>

#include <vector>

#include "platform/Process.h"

namespace plat {

// A start with everything resolved beforehand: the child only makes system
// calls (it is a copy of a program with threads).
struct ParentDeathStart {
    const char* program = nullptr;  // the file run, a path
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workDir = nullptr;  // null: ours
    ProcessGroup group = ProcessGroup::Inherit;
    // In order; opens of /dev/null for a hidden child's standard handles included.
    std::vector<FdAction> actions;
    int closeFrom = 3;  // descriptors from here on are closed
    int signal = 0;     // the parent-death signal
};

// Starts `start`. Returns 0 with the child's id in `pid`, or the errno value
// of the failure (of the start, the working folder, an action or the program).
int SpawnWithParentDeathSignal(const ParentDeathStart& start, pid_t& pid);

}  // namespace plat
