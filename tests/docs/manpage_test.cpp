// The manual page against the program: every option letter of the parser and
// every exit status of the code table is documented, and nothing else is.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updater/cmdline.h"
#include "updater/exit_codes.h"

namespace {

// The words of each request line (".Xx ...") of one section of an mdoc page.
std::vector<std::vector<std::string>> SectionLines(const std::string& section) {
    std::ifstream in(ORX_MANPAGE_PATH);
    EXPECT_TRUE(in.is_open()) << ORX_MANPAGE_PATH;
    std::vector<std::vector<std::string>> lines;
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(".Sh ", 0) == 0) {
            inside = line.substr(4) == section;
            continue;
        }
        if (!inside || line.empty() || line[0] != '.') {
            continue;
        }
        std::istringstream words(line.substr(1));
        std::vector<std::string> split;
        for (std::string word; words >> word;) {
            split.push_back(word);
        }
        lines.push_back(split);
    }
    return lines;
}

// Option letters of the parser's option string, each with whether it takes an
// argument.
std::map<char, bool> ParserOptions() {
    std::map<char, bool> options;
    for (const char* p = kUpdtOptionString; *p != '\0'; ++p) {
        if (*p != ':') {
            options[*p] = p[1] == ':';
        }
    }
    return options;
}

TEST(ManualPage, OptionsListEveryParserOptionWithItsArgument) {
    // ".It Fl v Ar volume": the letter, and whether an argument follows.
    std::map<char, bool> documented;
    for (const auto& words : SectionLines("OPTIONS")) {
        if (words.size() >= 3 && words[0] == "It" && words[1] == "Fl" && words[2].size() == 1) {
            documented[words[2][0]] = words.size() >= 5 && words[3] == "Ar";
        }
    }
    EXPECT_EQ(documented, ParserOptions());
}

TEST(ManualPage, SynopsisShowsEveryOption) {
    std::set<char> shown;
    for (const auto& words : SectionLines("SYNOPSIS")) {
        for (size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "Fl") {
                shown.insert(words[i + 1].begin(), words[i + 1].end());
            }
        }
    }
    for (const auto& [letter, takesArgument] : ParserOptions()) {
        EXPECT_TRUE(shown.count(letter)) << "-" << letter;
    }
}

TEST(ManualPage, ExitStatusListsEveryCodeOfTheTable) {
    std::set<int> documented;
    for (const auto& words : SectionLines("EXIT STATUS")) {
        if (words.size() == 2 && words[0] == "It") {
            documented.insert(std::stoi(words[1]));
        }
    }
    // The caller sees a code modulo 256: -1 is 255.
    std::set<int> table;
    for (const UpdtExitCode& entry : kUpdtExitCodes) {
        table.insert(entry.code & 0xFF);
    }
    EXPECT_EQ(documented, table);
}

}  // namespace
