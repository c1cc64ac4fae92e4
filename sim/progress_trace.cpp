/*
 * Recovers every progress record a command wrote. RunTracingProgress runs the command under strace
 * through a shell wrapper that writes the trace to a file under /run. It reads that file back and
 * hands it to ProgressRecordsFromTrace. That function keeps successful write and pwrite64 calls on
 * /tmp/update.progress, undoes strace's escaping and shortens well-formed records. The trace file
 * is removed before and after each run, so a stale trace is never read.
 */
#include "sim/progress_trace.h"

#include <unistd.h>

#include <regex>
#include <sstream>

namespace orxsim {

namespace {

// Inside the device; "/run" is read directly from the host afterwards.
constexpr const char* kTraceFile = "/run/orx-sim-progress.trace";
constexpr const char* kStrace = "/usr/bin/strace";

// The leak checker stops the world with ptrace, which a traced process cannot
// do, so it is off for the traced command only.
constexpr const char* kTraceWrapper =
    "strace=$1; trace=$2; shift 2; "
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec \"$strace\" "
    "-f -qq -y -e trace=pwrite64,write -e signal=none -s 64 -o \"$trace\" -- \"$@\"";

// Undoes strace's string escaping: \n, \t, \r and \xHH become bytes, any other escaped character
// stands for itself (\" gives a quote), a trailing lone backslash is kept, and an \x too near the
// end is dropped while the characters after it are kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'x':
                if (i + 2 < text.size()) {
                    out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> ProgressRecordsFromTrace(const std::string& trace) {
    static const std::regex kCall(
        R"((?:pwrite64|write)\([0-9]+</tmp/update\.progress>, "((?:[^"\\]|\\.)*)\")");
    // A failed call such as "= -1 ENOSPC" wrote nothing, so its line is skipped.
    static const std::regex kFailed(R"(= -1 [A-Z]+)");
    static const std::regex kRecord("([A-Z]):(-?[0-9]+):      ");
    std::vector<std::string> records;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch call;
        if (!std::regex_search(line, call, kCall) || std::regex_search(line, kFailed)) {
            continue;
        }
        std::string text = Unescape(call[1].str());
        std::smatch record;
        // The whole text must match, e.g. "C:70:" plus six blanks gives "C:70"; anything else is
        // kept verbatim.
        if (std::regex_match(text, record, kRecord)) {
            records.push_back(record[1].str() + ":" + record[2].str());
        } else {
            records.push_back(text);
        }
    }
    return records;
}

TracedRun RunTracingProgress(SimDevice& dev, const std::vector<std::string>& argv,
                             const std::optional<std::string>& input) {
    TracedRun run;
    (void)dev.Remove(kTraceFile);
    if (access(kStrace, X_OK) != 0) {
        run.traceError = std::string(kStrace) + " is missing (make deps installs it)";
    }
    std::vector<std::string> args = {kStrace, kTraceFile};
    args.insert(args.end(), argv.begin(), argv.end());
    run.result = dev.Shell(kTraceWrapper, args, input);
    std::string trace;
    // The first cause found is kept, so a missing strace is reported rather than the missing
    // trace.
    if (!dev.ReadFile(kTraceFile, &trace) && run.traceError.empty()) {
        run.traceError = "no trace written: " + run.result.err;
    }
    run.records = ProgressRecordsFromTrace(trace);
    (void)dev.Remove(kTraceFile);
    return run;
}

}  // namespace orxsim
