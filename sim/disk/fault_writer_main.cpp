// orx-faultwriter: the calibration writer of the fault walk. It writes a new
// file durably (a work name, fsync, rename, directory fsync) and says whether
// it did. With --ignore-errors it reports success whatever a write or a flush
// returned, as a careless program would: the walk must catch it.
//
//   orx-faultwriter [--ignore-errors] FILE SIZE
//
// The content is a fixed pattern of SIZE bytes. Exit status 0 when the file
// is durable (or when errors are ignored), 1 otherwise, 2 on bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/device/sim_util.h"

namespace {

constexpr const char* kWorkSuffix = ".part";
constexpr size_t kChunk = 64 * 1024;

std::string Pattern(size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t line = 0; text.size() < size; ++line) {
        text += "orx-faultwriter line " + std::to_string(line) + "\n";
    }
    text.resize(size);
    return text;
}

// Each step's result counts unless errors are ignored.
bool WriteDurably(const std::string& path, size_t size, bool ignoreErrors) {
    auto ok = [ignoreErrors](bool done) { return done || ignoreErrors; };
    std::string work = path + kWorkSuffix;
    orxsim::UniqueFd fd(open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        return false;
    }
    std::string content = Pattern(size);
    for (size_t done = 0; done < content.size(); done += kChunk) {
        size_t n = std::min(kChunk, content.size() - done);
        if (!ok(pwrite(fd.Get(), content.data() + done, n, static_cast<off_t>(done)) ==
                static_cast<ssize_t>(n))) {
            return false;
        }
    }
    if (!ok(fsync(fd.Get()) == 0) || !ok(close(fd.Release()) == 0) ||
        !ok(rename(work.c_str(), path.c_str()) == 0)) {
        return false;
    }
    orxsim::UniqueFd dir(open(orxsim::DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ok(dir.Valid() && fsync(dir.Get()) == 0);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    bool ignoreErrors = argc > 1 && strcmp(argv[1], "--ignore-errors") == 0;
    i += ignoreErrors ? 1 : 0;
    if (argc - i != 2 || atol(argv[i + 1]) <= 0) {
        fprintf(stderr, "usage: orx-faultwriter [--ignore-errors] FILE SIZE\n");
        return 2;
    }
    bool done = WriteDurably(argv[i], static_cast<size_t>(atol(argv[i + 1])), ignoreErrors);
    printf("%s\n", done ? "written" : "failed");
    return done ? 0 : 1;
}
