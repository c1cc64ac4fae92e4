// Every progress record a run writes, in order, not only the last one that
// the progress file keeps.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace orxsim {

inline constexpr const char* kProgressRecordLog = "/tmp/progress.records";

// Runs the command with the progress file replaced by a pipe whose reader keeps
// every record.
inline std::string ProgressCaptureScript() {
    return "rm -f /tmp/update.progress " + std::string(kProgressRecordLog) +
           "\n"
           "mkfifo /tmp/update.progress\n"
           "/bin/cat 0<>/tmp/update.progress > " +
           kProgressRecordLog +
           " &\n"
           "reader=$!\n"
           "\"$@\"\n"
           "status=$?\n"
           "sleep 0.3\n"
           "kill $reader\n"
           "rm -f /tmp/update.progress\n"
           "exit $status\n";
}

// "C:0:      C:70:      " -> {"C:0", "C:70"}
inline std::vector<std::string> SplitProgressRecords(const std::string& stream) {
    std::vector<std::string> records;
    std::regex record("([A-Z]):(-?[0-9]+):      ");
    for (auto it = std::sregex_iterator(stream.begin(), stream.end(), record);
         it != std::sregex_iterator(); ++it) {
        records.push_back((*it)[1].str() + ":" + (*it)[2].str());
    }
    return records;
}

struct CapturedRun {
    SimResult result;
    std::vector<std::string> records;
};

inline CapturedRun RunCaptured(SimDevice& dev, const std::vector<std::string>& argv) {
    CapturedRun run;
    run.result = dev.Shell(ProgressCaptureScript(), argv);
    run.records = SplitProgressRecords(dev.ReadFile(kProgressRecordLog));
    return run;
}

}  // namespace orxsim
