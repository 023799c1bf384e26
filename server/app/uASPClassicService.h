#pragma once
// The ASP Classic server as a service of the server program: start-up step 11
// hands the controller its settings and starts it; the shutdown sequence stops
// it. The form writes the "Starting"/"Shutting down" log lines itself.
#include <memory>
#include <string>
#include <vector>

#include "server/app/uServices.h"
#include "server/app/uWebSvrASP.h"

namespace zuvo {

// The lines of a text file (ended by CR, LF or CR LF); false when it cannot be read.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines);

// `factory` makes the component's server object (tests give a recording one).
std::unique_ptr<SideServiceSteps> MakeASPClassicService(TServerFactory factory = {});

}  // namespace zuvo
