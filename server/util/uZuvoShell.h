#pragma once
// Starting programs, documents and URLs "through the shell", and the texts and
// box of a failed start.
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace zuvo {

// How a started program is to be shown. A hidden program gets standard input,
// output and error on /dev/null; any other mode leaves it ours.
enum class TShowCmd { Hide, ShowNormal, Minimize, Maximize };

// Value of TShellExecResult::Code for a start that worked (above 32).
inline constexpr int kShellExecStarted = 42;

// A shell start: a process, or a start-error code.
struct TShellExecResult {
    // Above 32 when the start worked; otherwise the start-error code.
    int Code = 0;
    // The started program; for a document, folder or URL its opener.
    plat::Process Process;
    bool Started() const { return Code > 32; }
};

// Starts `FileName` with the verb "open", in its own session:
// - a URL ("scheme:...") or a folder opens with xdg-open;
// - an executable file runs with `Params` cut into arguments by the Windows
//   rules, never through a shell;
// - any other file (a document) opens with xdg-open; `Params` is not used then.
// A name without a folder is looked up on PATH, then in `Directory`; a relative
// path is taken from `Directory` (or the current folder). `Directory` is the
// working folder when not empty. An opener that fails within its first second
// (xdg-open's exit status) counts as a failed start. Failures give the
// start-error code: 2 no such file, 3 no such folder, 5 access denied, 11 not a
// program, 31 nothing opens the document, and the other codes of
// plat::StartErrorCode. A program gets `Environment` ("NAME=value" entries)
// when given, else ours; an opener always gets ours.
TShellExecResult ShellExecuteProcess(const std::string& FileName, const std::string& Params,
                                     const std::string& Directory, TShowCmd ShowCmd,
                                     std::optional<std::vector<std::string>> Environment = std::nullopt);

// The text of a start-error code; "Unknown error." for a code without one.
std::string ShellExecuteErrorText(int Code);

// An error box (caption "Error") about a failed start: `Text`, CR LF and the
// code's text for the thirteen codes that have one, otherwise `Text` alone.
void ShowShellExecuteError(int Code, const std::string& Text);

}  // namespace zuvo
