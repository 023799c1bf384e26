#include "server/app/uCronService.h"

#include "server/app/uMain.h"

namespace zuvo {

namespace {

class TCronService : public SideServiceSteps {
public:
    TCronService(TCronClock clock, TCronTiming timing) : thread_(true, std::move(clock), timing) {}

    // The form has logged "Starting CronJobs thread." already. A job line that
    // cannot be loaded raises, and the thread is not started.
    void StartCron(TfrmZuvo& f) override {
        thread_.List.LoadFromText(f.Settings.CronLines);
        for (int i = 0; i < thread_.List.Count(); ++i) {
            TZuvoCron& job = thread_.List.Items(i);
            job.SetCommand(ExpandCronCommand(job.Command));
        }
        thread_.Resume();
    }

    void StopCron(TfrmZuvo&) override { thread_.Stop(); }

private:
    TZuvoCronThread thread_;
};

}  // namespace

std::unique_ptr<SideServiceSteps> MakeCronService(TCronClock clock, TCronTiming timing) {
    return std::make_unique<TCronService>(std::move(clock), timing);
}

}  // namespace zuvo
