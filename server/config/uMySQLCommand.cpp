/*
 * Builds the MySQL server's arguments twice from the same inputs: once as a list of separate words
 * and once as a single text with the folders in double quotes.
 */
#include "server/config/uMySQLCommand.h"

#include "platform/Process.h"
#include "platform/StrUtils.h"

namespace zuvo {

TMySQLCommandLine MySQLServerArguments(const std::string& base, const std::string& data, const std::string& port,
                                       const std::string& socket, const std::string& custom) {
    TMySQLCommandLine c;
    c.Args = {"--no-defaults", "--basedir=" + base, "--datadir=" + data, "--port=" + port, "--socket=" + socket};
    // A "--standalone" in the custom parameters, in any letter case, is dropped from Args only;
    // Text appends `custom` exactly as it was given.
    for (std::string& a : plat::SplitArguments(custom))
        if (!plat::SameText(a, "--standalone")) c.Args.push_back(std::move(a));
    c.Text = " --no-defaults --basedir=\"" + base + "\" --datadir=\"" + data + "\" --port=" + port + " --socket=\"" +
             socket + "\" " + custom;
    return c;
}

}  // namespace zuvo
