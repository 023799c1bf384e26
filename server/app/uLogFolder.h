#pragma once
// Where the log and the files kept beside it (the database servers' output,
// the CGI programs' standard error) go when the folder of [WebServer] LogPath
// cannot take them: a package on a read-only medium, or one that another user
// made. They then go to a private folder of the user that runs Zuvo,
// ##TEMP##/Zuvo/<project id>/logs, so the site starts all the same and the
// log says where it is.
#include <string>
#include <string_view>

namespace zuvo {

// ##TEMP##/Zuvo/<project id>/logs (no trailing separator), made when missing;
// empty when it cannot be made.
std::string PrivateLogFolder();

// `folder`/`fileName` when that file can be written (it exists and is
// writable, or the folder exists and new files can be made in it); else the
// same name in PrivateLogFolder(), or `folder`/`fileName` after all when there
// is no such folder.
std::string WritableLogFile(const std::string& folder, std::string_view fileName);

}  // namespace zuvo
