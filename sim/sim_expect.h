// What end-to-end tests read back from a simulated device's system log.
#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace orxsim {

// Log texts without the "<file>:<line> " prefix of the program's lines; other
// lines are kept whole.
inline std::vector<std::string> LoggedTexts(const SimDevice& dev) {
    std::vector<std::string> texts;
    const std::regex prefix(R"([a-z_]+\.cpp:\d+ (.*))");
    for (const std::string& line : dev.Syslog()) {
        std::smatch match;
        texts.push_back(std::regex_match(line, match, prefix) ? match[1].str() : line);
    }
    return texts;
}

// How many of `texts` are exactly `text`.
inline int Count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// True when one of `texts` is exactly `text`.
inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace orxsim
