// A small program that the start tests run: it starts another program with a
// parent-death signal from a thread that ends at once, writes that program's
// process id to a file, and then waits to be ended.
//
// Arguments: <program> <signal number> <pid file>. The started program gets
// this program's environment and standard handles on /dev/null.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/Process.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    plat::SpawnRequest req;
    req.program = argv[1];
    req.argv = {argv[1]};
    req.parentDeathSignal = std::atoi(argv[2]);
    req.hidden = true;
    plat::Process child;
    int rc = -1;
    std::thread([&] { rc = plat::TrySpawn(req, child); }).join();
    if (rc != 0) return 3;
    const std::string file = argv[3], part = file + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return 4;
    std::fprintf(f, "%d\n", child.Pid());
    std::fclose(f);
    std::rename(part.c_str(), file.c_str());
    for (;;) pause();
}
