/*
 * Builds the PostgreSQL server's argument vector and log text from the settings, starts and stops
 * that server, and sets its data folder's mode. PostgreSQLStartCommand gives the command that
 * StartProcessHidden launches through StartServerProgram, and StopPgConsole later signals the
 * Process that start returned.
 */
#include "server/app/uPostgreSQL.h"

#include <csignal>
#include <filesystem>
#include <system_error>

#include "platform/Files.h"
#include "platform/StrUtils.h"
#include "server/config/uZuvoHTTPIni.h"
#include "server/config/uZuvoUtily.h"

namespace zuvo {

TServerCommand PostgreSQLStartCommand(const THTTPIni& s) {
    TServerCommand c;
    c.Program = ServerProgramPath(ExpandPathMacros(s.PostgreSQLDaemonPath));
    const std::string data = ExpandPath(s.PostgreSQLDestinationDir);
    const std::string port = std::to_string(s.PostgreSQLPort);
    // The longest name the server puts in its socket folder.
    const std::string sockets = SocketFolder(data, ".s.PGSQL." + port + ".lock");
    const std::string custom = ExpandPathMacros(s.PostgreSQLCustomParams);

    // The fixed arguments come first, so the custom parameters, split into words and appended
    // after them, are read last.
    c.Args = {"-D", data, "-p", port, "-h", "127.0.0.1", "-k", sockets};
    for (std::string& a : plat::SplitArguments(custom)) c.Args.push_back(std::move(a));
    // LogParams is text for the log only: it quotes both folders and keeps the custom parameters
    // unsplit.
    c.LogParams = " -D \"" + data + "\" -p " + port + " -h 127.0.0.1 -k \"" + sockets + "\" " + custom;
    return c;
}

plat::Process StartProcessHidden(const TServerCommand& cmd, bool hidden, int* startError, int outputFd,
                                 int parentDeathSignal) {
    plat::Process p;
    int err = StartServerProgram(cmd, {}, hidden, p, outputFd, parentDeathSignal);
    if (startError) *startError = err;
    // On a failed start an empty Process is returned, not the one StartServerProgram was given.
    if (err) return {};
    return p;
}

bool StopPgConsole(plat::Process& server) {
    // False when the process no longer runs or when sending SIGINT fails.
    return server.Running() && server.Signal(SIGINT);
}

void MakeDataFolderPrivate(const std::string& folder) {
    const std::string dir = plat::ExcludeTrailingPathDelimiter(plat::ToNativePath(folder));
    // Only a folder holding PG_VERSION is changed, and a symbolic link is left alone. The
    // error_code overload keeps permissions() from throwing, so a failure is silently ignored.
    if (dir.empty() || !plat::PathExists(dir + "/PG_VERSION") || plat::IsSymlink(dir)) return;
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

}  // namespace zuvo
