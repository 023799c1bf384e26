#pragma once
// Scheduled jobs as a service of the server program: start-up step 9 loads the
// jobs of [Cron] and starts the cron thread; the form's end stops the thread
// and waits for it before anything it could use goes away.
#include <memory>

#include "server/app/uServices.h"
#include "server/app/uZuvoCron.h"

namespace zuvo {

// `clock` and `timing` are for tests; the defaults are the local time and the
// 20-second cycle in 300 ms sleeps.
std::unique_ptr<SideServiceSteps> MakeCronService(TCronClock clock = {}, TCronTiming timing = {});

}  // namespace zuvo
