#pragma once
// What the system shows of a running process (Linux /proc): whether it works
// on a folder, and whether it listens on a TCP port. Processes of other users
// show less; what cannot be read counts as "no".
#include <string>

namespace plat {

// Whether the running process `pid` works on `folder`: its command line names
// the folder or a path inside it (also as the value of an "-option=value"
// argument), its working folder or program lies inside it, or it holds a lock
// on a file directly inside it.
bool ProcessUsesFolder(int pid, const std::string& folder);

// Whether the process `pid`, or another process of the session it leads (a
// server behind a wrapper), has a socket listening on TCP `port` (IPv4 or IPv6).
// When none of their descriptors can be read, any listener on the port counts.
bool ProcessListensOnPort(int pid, int port);

}  // namespace plat
