#pragma once
// The MySQL server's command line, built in one place: the server starts the
// program with these arguments, and the settings editor shows the same line.
//
//   --no-defaults --basedir=<base> --datadir=<data> --port=<port>
//   --socket=<socket> <CustomParams>
//
// "--no-defaults" comes first (the server reads it only there) so that no
// option file on the machine changes the run; the socket lives inside the data
// folder. The old "--standalone" is rejected by the server and dropped from
// the custom parameters.
#include <string>
#include <string_view>
#include <vector>

namespace zuvo {

// The name of the server's socket inside its data folder.
inline constexpr std::string_view MySQLSocketName = "mysqld.sock";

struct TMySQLCommandLine {
    std::vector<std::string> Args;  // the arguments after the program's own name
    std::string Text;               // the same as one text, beginning with a blank, folders in double quotes
};

// The values go in as given: the server passes them expanded, the editor as typed.
TMySQLCommandLine MySQLServerArguments(const std::string& base, const std::string& data, const std::string& port,
                                       const std::string& socket, const std::string& custom);

}  // namespace zuvo
