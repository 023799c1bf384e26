#pragma once
// Runs one child program as a filter: its standard input is fed from a byte
// string, its standard output and standard error go into one pipe whose bytes are
// collected, all from one poll loop on the calling thread (input written without
// blocking, output read, the child's end seen through its pidfd). The child leads
// a process group of its own, so a time-out ends everything it started.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace plat {

struct ChildRunResult {
    // errno of a start that failed (program missing, not executable, ...); 0 when
    // the child started. Nothing else is filled after a failed start.
    int startError = 0;
    // The child ended before the deadline.
    bool ended = false;
    // Its output pipe reached its end (the child and everything that inherited the
    // pipe have closed it) before the deadline.
    bool outputComplete = false;
    // Every byte read from the output pipe, zero bytes included.
    std::string output;
    // Exit status when known (128 + signal number for a child ended by a signal).
    std::optional<int> exitCode;
};

// Starts `request` with its standard handles and process group set here (the
// request's own fdActions, group and hidden flag are replaced), writes `input` to
// it and closes its input, and collects its output until the output ends or the
// deadline, `timeout` after the start, passes (no deadline when absent; 0 gives the
// child no time beyond one look at what is ready).
//
// When the deadline passes while the child still runs, or while something it
// started still holds the output open, the child's whole process group is killed.
// The child itself is always collected before the call returns; nothing it left
// behind keeps a descriptor of ours.
ChildRunResult RunChild(SpawnRequest request, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout);

}  // namespace plat
