#pragma once
// The PostgreSQL server: its command line, its start and its stop.
//
// The server is Debian's postmaster, started directly from an argument vector
// (a program path with blanks stays one word):
//   <DaemonPath> -D <DestinationDir> -p <Port> -h 127.0.0.1 -k <socket folder> <CustomParams>
// "-i" of the old command line would listen on every address; the server
// listens on 127.0.0.1 instead, and CustomParams, which come last and so win,
// may widen it (-h '*', -i or -c listen_addresses=...). The socket folder is
// the data folder (or the user's private temporary folder when the socket's
// path would be too long), so no system folder needs to be writable. The data
// folder must be private to its owner; the start makes it so.
//
// The server is held by its pidfd and asked to stop with SIGINT, its fast
// shutdown (the database steps wait for its end and escalate, uDatabases.h).
#include <string>

#include "platform/Process.h"
#include "server/app/uDatabases.h"

namespace zuvo {

TServerCommand PostgreSQLStartCommand(const THTTPIni& s);

// Starts the command in a session of its own, standard handles on /dev/null
// when `hidden` (output and error on `outputFd` when it is open), with our
// environment and current folder; a `parentDeathSignal` other than 0 reaches
// the server when Zuvo ends. An invalid Process when the start failed, with
// the errno value in `startError` (when given).
plat::Process StartProcessHidden(const TServerCommand& cmd, bool hidden, int* startError = nullptr,
                                 int outputFd = -1, int parentDeathSignal = 0);

// Asks the server to stop (SIGINT) when `server` holds a child that still runs;
// whether the signal went out.
bool StopPgConsole(plat::Process& server);

// Makes a PostgreSQL data folder (one that holds PG_VERSION) private to its
// owner (mode 0700), as the server demands. Reports nothing.
void MakeDataFolderPrivate(const std::string& folder);

}  // namespace zuvo
