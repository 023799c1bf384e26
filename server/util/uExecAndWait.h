#pragma once
// Starting a program directly and waiting for its end.
#include <string>

#include "server/util/uZuvoShell.h"

namespace zuvo {

// Runs `FileName` (a name without a folder is looked up on PATH) with `Params`
// cut into arguments by the Windows rules, in the program's own folder, and
// blocks the calling thread until the program has ended. True when it could be
// started; false at once when it could not. Never through a shell.
bool ExecAndWait(const std::string& FileName, const std::string& Params, TShowCmd ShowCmd);

}  // namespace zuvo
