#include "server/app/uCronService.h"

#include "platform/Format.h"
#include "server/app/uMain.h"

namespace zuvo {

namespace {

class TCronService : public SideServiceSteps {
public:
    TCronService(TCronClock clock, TCronTiming timing) : thread_(true, std::move(clock), timing) {}

    // The form has logged "Starting CronJobs thread." already. A job line that
    // cannot be read is logged and left out; the other jobs run.
    void StartCron(TfrmZuvo& f) override {
        thread_.List.LoadFromText(f.Settings.CronLines, [&f](std::string_view line, const std::string& reason) {
            f.Log(1, "0.0.0.0", plat::Format("Skipping the scheduled job line \"%s\": %s", {std::string(line), reason}));
        });
        for (int i = 0; i < thread_.List.Count(); ++i) {
            TZuvoCron& job = thread_.List.Items(i);
            job.SetCommand(ExpandCronCommand(job.Command));
        }
        // The database steps have run: the script values are complete.
        thread_.List.Environment = f.ProgramEnvironment();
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
