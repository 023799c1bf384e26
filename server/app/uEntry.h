#pragma once
// The server program's entry: settings file, single instance, main form.
#include <string>
#include <vector>

namespace zuvo {

// The settings file: the one parameter when exactly one is given and it names
// an existing file; otherwise "http.ini" in the program's folder.
std::string SettingsPathFromArgs(const std::vector<std::string>& params, const std::string& programDir);

// Runs the program; gives the process's exit code.
int ZuvoMain(int argc, char** argv);

}  // namespace zuvo
