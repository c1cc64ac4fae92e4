// Helpers of the hook devtests inside a simulated device: files, the
// stand-in tools' settings and calls, and log texts without their prefix.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"
#include "tests/devtest_log.h"

namespace hooktest {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// What a stand-in tool prints and how it exits for a first argument.
inline void SetTool(const std::string& base, const std::string& arg, const std::string& out,
                    int status = 0) {
    WriteFile(std::string(orxsim::kToolsDir) + "/" + base + ".stdout." + arg, out);
    WriteFile(std::string(orxsim::kToolsDir) + "/" + base + ".exit." + arg, std::to_string(status));
}

inline void ClearTools() {
    fs::remove_all(orxsim::kToolsDir);
    fs::create_directories(orxsim::kToolsDir);
    fs::remove(orxsim::kCallsLog);
}

// Recorded tool calls, one "path\targ..." line each.
inline std::vector<std::string> Calls() {
    return orxsim::SimInsideLines(ReadFile(orxsim::kCallsLog));
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line == text) {
            return true;
        }
    }
    return false;
}

}  // namespace hooktest
