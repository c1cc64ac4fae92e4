// The system log of a device test as the texts a test compares: the lines
// logged since a mark, without their "<file>.cpp:<line> " source prefix.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "sim/fixture/sim_inside.h"

namespace orxtest {

// Which lines Logged() returns when it is given a source file.
enum class LoggedLines {
    kAll,       // every line: other files' lines keep their prefix, so they show up
    kOfSource,  // only the lines of the source file
};

// Texts logged since mark. Without source every line loses its source
// prefix; with source (as "ccc.cpp") only the lines of that file lose it.
inline std::vector<std::string> Logged(size_t mark, const std::string& source = "",
                                       LoggedLines lines = LoggedLines::kAll) {
    // Appended piece by piece: "^" + std::string trips a false overlap
    // warning of the optimiser in release builds.
    std::string pattern = "^";
    if (source.empty()) {
        pattern.append(R"([A-Za-z0-9_]+\.cpp)");
    } else {
        pattern.append(std::regex_replace(source, std::regex(R"(\.)"), R"(\.)"));
    }
    pattern.append(R"(:\d+ )");
    const std::regex prefix(pattern);
    std::vector<std::string> texts;
    for (const std::string& line : orxsim::SimInsideSyslogSince(mark)) {
        const bool ofSource = std::regex_search(line, prefix);
        if (ofSource || lines == LoggedLines::kAll) {
            texts.push_back(ofSource ? std::regex_replace(line, prefix, "") : line);
        }
    }
    return texts;
}

// texts with the source line of every library failure ("[0x%04X
// <file>.cpp:<line>]") replaced by "LINE", so that a test does not depend on it.
inline std::vector<std::string> WithLibErrorLinesMasked(std::vector<std::string> texts) {
    static const std::regex libLine(R"(\.cpp:\d+\])");
    for (std::string& text : texts) {
        text = std::regex_replace(text, libLine, ".cpp:LINE]");
    }
    return texts;
}

}  // namespace orxtest
