/*
 * Resolves the program's path, builds its argument list, starts it with the platform spawner and
 * then waits for it.
 */
#include "server/util/uExecAndWait.h"

#include "platform/Process.h"
#include "platform/StrUtils.h"

namespace zuvo {

bool ExecAndWait(const std::string& FileName, const std::string& Params, TShowCmd ShowCmd) {
    std::string path = plat::ToNativePath(FileName);
    if (path.empty()) return false;
    if (path.find('/') == std::string::npos) {
        path = plat::FindOnPath(path);
        if (path.empty()) return false;
    }
    plat::SpawnRequest req;
    req.program = path;
    // The first argument is the resolved path, not the name the caller gave.
    req.argv.push_back(path);
    for (std::string& a : plat::SplitArguments(Params)) req.argv.push_back(std::move(a));
    req.workDir = plat::ExtractFilePath(path);
    req.hidden = ShowCmd == TShowCmd::Hide;
    plat::Process process;
    // A nonzero result means the program was not started, so nothing is waited on.
    if (plat::TrySpawn(req, process) != 0) return false;
    process.Wait();
    return true;
}

}  // namespace zuvo
