// Every progress record a command writes, in order. The progress file holds
// only the last record, so a test that checks the whole sequence runs the
// command under strace inside the device and reads the records back from the
// writes the trace shows into "/tmp/update.progress" (children included).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace orxsim {

struct TracedRun {
    SimResult result;  // the command's own status and output
    // "C:70" for each well-formed record ("%c:%d:" and six blanks), in write
    // order; any other text written to the progress file as it stands, so a
    // malformed record shows up in a comparison.
    std::vector<std::string> records;
    std::string traceError;  // why there is no trace (strace missing, ...)
};

// Runs argv inside the device under strace and collects the progress records.
TracedRun RunTracingProgress(SimDevice& dev, const std::vector<std::string>& argv,
                             const std::optional<std::string>& input = std::nullopt);

// The progress records in a trace written by strace -f -y.
std::vector<std::string> ProgressRecordsFromTrace(const std::string& trace);

}  // namespace orxsim
