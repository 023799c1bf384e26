#pragma once
// Runs one child program as a filter, all from one poll loop on the calling
// thread: its standard input is fed (without blocking), its standard output and
// standard error are read as they come, and its end is seen through its pidfd.
// The child leads a process group of its own, so a time-out ends everything it
// started.
#include <chrono>
#include <cstddef>
#include <functional>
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
    // The output sink asked to stop; the child's group was killed.
    bool stopped = false;
    // Every byte read from the output pipe, zero bytes included (RunChild only;
    // the streaming run hands them to its sink instead).
    std::string output;
    // Exit status when known (128 + signal number for a child ended by a signal).
    std::optional<int> exitCode;
    // The signal that ended the child, 0 when it exited by itself (or is not
    // known to have ended).
    int signal = 0;
};

// Where a streaming run's input comes from and where its output goes. Each
// callback runs on the calling thread, between polls.
struct ChildStreams {
    // Fills up to `size` bytes of the child's input and returns how many; 0
    // ends the input. Null: the child's input is empty.
    std::function<size_t(char* buf, size_t size)> input;
    // Takes output bytes as they are read; false stops the run (the child's
    // group is killed). Time spent inside, for example writing to a slow
    // client, does not count against the deadline: the child waits meanwhile.
    std::function<bool(std::string_view bytes)> output;
    // Takes standard error bytes. Null: standard error is joined to output.
    std::function<void(std::string_view bytes)> errors;
    // Called about every `tickInterval` while the output is still open, with
    // or without output meanwhile (never when the interval is not positive).
    std::function<void()> tick;
    std::chrono::milliseconds tickInterval{0};
};

// Starts `request` with its standard handles and process group set here (the
// request's own fdActions, group and hidden flag are replaced), feeds it its
// input and closes that, and hands its output to the sinks until the output ends
// or the deadline, `timeout` after the start (no deadline when absent; 0 gives the
// child no time beyond one look at what is ready), passes.
//
// When the deadline passes while the child still runs, or while something it
// started still holds the output open, or a sink asks to stop, the child's whole
// process group is killed. The child itself is always collected before the call
// returns, also when a callback raises (the exception then passes on); nothing
// it left behind keeps a descriptor of ours.
ChildRunResult RunChildStreaming(SpawnRequest request, const ChildStreams& streams,
                                 std::optional<std::chrono::milliseconds> timeout);

// The same with `input` as the whole input and the output (standard error
// joined to it) collected into the result.
ChildRunResult RunChild(SpawnRequest request, std::string_view input,
                        std::optional<std::chrono::milliseconds> timeout);

// Kills the process group of every child that a run above holds now, for a
// program that must end at once; returns how many groups were signalled.
// Takes no lock, so it works whatever the runs' threads are doing.
int KillRunningChildGroups();

}  // namespace plat
