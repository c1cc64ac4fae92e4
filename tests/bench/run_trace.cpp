// Reading an update run's work from its trace. Each line is
// "PID SECONDS call(args) = result <duration>"; a call another process
// interrupted is split into "call(args <unfinished ...>" and
// "<... call resumed>rest", which are joined again here.
#include "tests/bench/run_trace.h"

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

namespace orxbench {

namespace {

// Dirty data of a flushed file whose size the trace does not show: a page.
constexpr long long kUnknownFileBytes = 4096;
// Octal mask of the file-type bits of st_mode and the value those bits take for a directory, as
// stat's S_IFMT and S_IFDIR; NoteStat compares a masked mode with the second.
constexpr unsigned kDirectoryType = 0040000;
constexpr unsigned kTypeMask = 0170000;

// One complete call; start is when it began, because a joined call keeps its unfinished line's
// time, so start plus seconds is when it ended.
struct Call {
    int pid = 0;
    double start = 0;  // seconds
    std::string name;
    std::string args;  // everything between the name's "(" and " = "
    long long result = -1;
    double seconds = 0;  // -T
};

// A path that no stat ever described keeps these defaults: not a directory, one page of dirty
// data.
struct FileFacts {
    bool directory = false;
    long long size = kUnknownFileBytes;
};

// The calls of the trace, interrupted ones joined, in the order they ended.
std::vector<Call> ReadCalls(const std::string& text) {
    // For "7 12.500000 fsync(5</volume1/x>) = 0 <0.002000>" the groups are pid 7, time 12.5, name
    // fsync, args "5</volume1/x>", result 0 and tail " <0.002000>"; the greedy args stop at the
    // last ") =".
    static const std::regex whole(
        R"(^(\d+) +([\d.]+) (\w+)\((.*)\) += (-?\d+|0x[0-9a-f]+|\?)(.*)$)");
    static const std::regex unfinished(R"(^(\d+) +([\d.]+) (\w+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(\d+) +([\d.]+) <\.\.\. (\w+) resumed>(.*)$)");
    static const std::regex duration(R"(<([\d.]+)>\s*$)");
    // One pending start per pid, since a process is in one call at a time; a second unfinished
    // line before the resume replaces the first.
    std::map<int, std::string> pending;  // pid: "PID SECONDS call(args"
    std::vector<Call> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, unfinished)) {
            // The prefix is rebuilt so that prefix plus the resumed rest reads as one whole line.
            pending[std::stoi(m[1])] =
                m[1].str() + " " + m[2].str() + " " + m[3].str() + "(" + m[4].str();
            continue;
        }
        if (std::regex_match(line, m, resumed)) {
            int pid = std::stoi(m[1]);
            auto it = pending.find(pid);
            // A resume whose start was never seen is dropped.
            if (it == pending.end()) {
                continue;
            }
            // The resumed line's own time is discarded, so the call keeps the time it started.
            line = it->second + m[4].str();
            pending.erase(it);
        }
        // Lines of other forms, such as exits, are skipped.
        if (!std::regex_match(line, m, whole)) {
            continue;
        }
        Call call;
        call.pid = std::stoi(m[1]);
        call.start = std::atof(m[2].str().c_str());
        call.name = m[3];
        call.args = m[4];
        // Base 0 reads decimal and "0x" results alike; "?" becomes -1, which fails every later
        // test of result > 0 or result == 0.
        call.result = m[5] == "?" ? -1 : std::strtoll(m[5].str().c_str(), nullptr, 0);
        std::string tail = m[6];
        std::smatch d;
        // With no duration the call counts 0 seconds.
        if (std::regex_search(tail, d, duration)) {
            call.seconds = std::atof(d[1].str().c_str());
        }
        calls.push_back(call);
    }
    return calls;
}

// The path a descriptor argument carries ("5</volume1/x>"), else "".
std::string DescriptorPath(const std::string& args) {
    size_t open = args.find('<');
    size_t close = args.find('>', open == std::string::npos ? 0 : open);
    // The path must be in the first argument: its '<' comes before the first comma. Without a
    // comma, find gives npos and the test passes.
    if (open == std::string::npos || close == std::string::npos || open > args.find(',')) {
        return "";
    }
    return args.substr(open + 1, close - open - 1);
}

// The quoted strings of the arguments, in order.
std::vector<std::string> Strings(const std::string& args) {
    // Escaped characters are kept as written, not unescaped; the group drops the surrounding
    // quotes.
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> strings;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted);
         it != std::sregex_iterator(); ++it) {
        strings.push_back((*it)[1]);
    }
    return strings;
}

// The numeric words after the last quoted string ("..., 0x8000, NULL").
std::vector<unsigned long> Numbers(const std::string& args) {
    std::vector<unsigned long> numbers;
    size_t quote = args.rfind('"');
    // With no quote at all, the whole argument list is scanned.
    std::istringstream rest(args.substr(quote == std::string::npos ? 0 : quote + 1));
    for (std::string word; std::getline(rest, word, ',');) {
        size_t start = word.find_first_not_of(' ');
        // Only words beginning with a digit are kept, and base 0 reads hex: for `"/dev/sda1",
        // "/volume1", "ext4", 0x8000, NULL` this gives {32768}.
        if (start != std::string::npos && isdigit(static_cast<unsigned char>(word[start]))) {
            numbers.push_back(std::strtoul(word.c_str() + start, nullptr, 0));
        }
    }
    return numbers;
}

// What a stat call says of its file, under the path it names.
void NoteStat(const Call& call, std::map<std::string, FileFacts>* files) {
    static const std::regex mode(R"(st_mode=(0[0-7]+))");
    static const std::regex size(R"(st_size=(\d+))");
    std::smatch m;
    std::string path = DescriptorPath(call.args);
    std::vector<std::string> names = Strings(call.args);
    if (call.name == "newfstatat" && !names.empty() && !names[0].empty()) {
        // A relative name is joined to its directory descriptor: "3</volume1>" with "x" gives
        // "/volume1/x". An empty name keeps the descriptor's own path.
        path = names[0][0] == '/' ? names[0] : path + "/" + names[0];
    }
    // Only a successful call with a known path and a mode is recorded.
    if (path.empty() || call.result != 0 || !std::regex_search(call.args, m, mode)) {
        return;
    }
    FileFacts facts;
    // The mode is read in base 8: 040755 & 0170000 is 040000, a directory.
    facts.directory = (std::strtoul(m[1].str().c_str(), nullptr, 8) & kTypeMask) == kDirectoryType;
    if (std::regex_search(call.args, m, size)) {
        facts.size = std::atoll(m[1].str().c_str());
    }
    (*files)[path] = facts;
}

// The mount point among roots that holds path.
std::string RootOf(const std::string& path, const std::vector<std::string>& roots) {
    std::string best = "/";
    for (const std::string& root : roots) {
        // The "/" suffix keeps root "/volume1" from matching "/volume10/x".
        bool inside = path == root || (path.rfind(root + "/", 0) == 0);
        // The longest matching root wins: with roots {"/", "/volume1"}, "/volume1/a" gives
        // "/volume1". A path under no root, or an empty path, gives "/".
        if (inside && root.size() > best.size()) {
            best = root;
        }
    }
    return best;
}

}  // namespace

RunWork ReadRunWork(const std::string& text, std::vector<std::string> roots) {
    std::vector<Call> calls = ReadCalls(text);
    RunWork work;
    if (calls.empty()) {
        return work;
    }
    // The pid of the first complete call is taken as the run's process.
    const int runPid = calls.front().pid;
    // operator[] on an unseen parent stores 0, so the descendants of untracked processes collect
    // under key 0.
    std::map<int, int> startOf;        // any process: the run's child it belongs to
    std::map<int, double> startedAt;   // the run's children
    std::map<int, std::string> lines;  // the run's children: what they executed
    std::map<std::string, FileFacts> files;
    for (const Call& call : calls) {
        const bool own = call.pid == runPid;
        const bool start = call.name == "clone" || call.name == "clone3" || call.name == "fork" ||
                           call.name == "vfork";
        // Only the parent sees the child's pid as the result; failures and "?" are -1.
        if (start && call.result > 0) {
            int child = static_cast<int>(call.result);
            if (own) {
                ++work.children;
                work.plan.push_back("start");
                startOf[child] = child;
                startedAt[child] = call.start;
            } else {
                // A descendant is filed under the run's child it descends from, so that child's
                // lines also gather its descendants' execve calls.
                startOf[child] = startOf[call.pid];
            }
        } else if (call.name == "execve" && !own) {
            lines[startOf[call.pid]] += call.args + "\n";
        } else if (call.name == "wait4" && own && startedAt.count(call.result)) {
            int child = static_cast<int>(call.result);
            // The span runs from the fork to the end of the reaping wait4: a child started at 10.0
            // and reaped by a wait4 at 12.4 lasting 0.1 s gives 2500 ms.
            double ms = (call.start + call.seconds - startedAt[child]) * 1000;
            // "/usr/bin/xz" is matched as a prefix, while "/usr/bin/cksum" must end at its closing
            // quote; a child matching neither adds no time.
            if (lines[child].find("\"/usr/bin/xz") != std::string::npos) {
                work.decompressionMs += ms;
            } else if (lines[child].find("\"/usr/bin/cksum\"") != std::string::npos) {
                work.checksumsMs += ms;
            }
        } else if ((call.name == "fstat" || call.name == "newfstatat") && own) {
            NoteStat(call, &files);
        } else if ((call.name == "fsync" || call.name == "fdatasync") && own) {
            std::string path = DescriptorPath(call.args);
            // files.count is checked first, so an unseen path gets the defaults and is not added
            // to the map.
            FileFacts facts = files.count(path) ? files[path] : FileFacts{};
            std::string root = RootOf(path, roots);
            work.plan.push_back(facts.directory
                                    ? "dirflush " + root
                                    : "flush " + root + " " + std::to_string(facts.size));
            ++work.flushes;
        } else if (call.name == "syncfs" && own) {
            work.plan.push_back("syncfs " + RootOf(DescriptorPath(call.args), roots));
            ++work.flushes;
        } else if (call.name == "mount") {
            std::vector<std::string> strings = Strings(call.args);
            std::vector<unsigned long> numbers = Numbers(call.args);
            if (strings.size() >= 3 && !numbers.empty()) {
                work.plan.push_back("mount " + strings[0] + " " + strings[1] + " " + strings[2] +
                                    " " + std::to_string(numbers[0]) + (own ? " own" : " child"));
                roots.push_back(strings[1]);
                ++work.mounts;
            }
        } else if (call.name == "umount2") {
            std::vector<std::string> strings = Strings(call.args);
            std::vector<unsigned long> numbers = Numbers(call.args);
            if (!strings.empty()) {
                work.plan.push_back("umount " + strings[0] + " " +
                                    std::to_string(numbers.empty() ? 0 : numbers[0]) +
                                    (own ? " own" : " child"));
            }
        } else if ((call.name == "nanosleep" || call.name == "clock_nanosleep") && own) {
            // Only the run's own sleeps count, at their traced duration.
            work.waitsMs += call.seconds * 1000;
        }
    }
    return work;
}

}  // namespace orxbench
