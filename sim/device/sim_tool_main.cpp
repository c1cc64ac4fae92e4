// sim-tool: the stand-in for the platform programs of a simulated device. One
// binary is installed at every tool path and acts on the name it was started
// under. Every start is recorded in the calls log; what a tool prints and its
// exit status come from files in the tools directory, so tests can script them.
// "cksum" computes real checksums, since manifests are written and read with it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/device/cksum_crc.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"

using namespace orxsim;

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void RecordCall(const std::string& path, int argc, char** argv) {
    std::string line = Escape(path);
    for (int i = 1; i < argc; ++i) {
        line += '\t';
        line += Escape(argv[i]);
    }
    line += '\n';
    (void)MakeDirs(kSimStateDir);
    (void)AppendToFile(kCallsLog, line);
}

std::string ToolPath(const char* argv0) {
    if (argv0 != nullptr && argv0[0] == '/') {
        return argv0;
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return argv0 != nullptr ? argv0 : "sim-tool";
    }
    exe[n] = '\0';
    return exe;
}

// A first argument can pick a file only when it is a plain file name.
bool UsableSuffix(const char* arg) {
    return arg != nullptr && arg[0] != '\0' && strchr(arg, '/') == nullptr &&
           strcmp(arg, ".") != 0 && strcmp(arg, "..") != 0;
}

// The most specific existing setting: "<base>.<kind>.<arg1>", then "<base>.<kind>".
bool Setting(const std::string& base, const char* kind, const char* arg1, std::string* value) {
    std::string prefix = std::string(kToolsDir) + "/" + base + "." + kind;
    if (UsableSuffix(arg1) && ReadWholeFile(prefix + "." + arg1, value)) {
        return true;
    }
    return ReadWholeFile(prefix, value);
}

void Print(FILE* out, const std::string& text) {
    (void)!fwrite(text.data(), 1, text.size(), out);
    fflush(out);
}

bool CrcOfFd(int fd, uint32_t* crc, unsigned long long* size) {
    unsigned char buf[65536];
    uint32_t c = 0;
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        c = PosixCrcUpdate(c, buf, static_cast<size_t>(n));
        total += static_cast<unsigned long long>(n);
    }
    *crc = PosixCrcFinish(c, total);
    *size = total;
    return true;
}

// cksum [-o 3] [FILE...]: "<crc> <bytes> <FILE>" per file, the POSIX CRC.
int Cksum(int argc, char** argv) {
    int status = 0;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-o") == 0) {
            ++i;
            continue;
        }
        ++files;
        UniqueFd fd(open(argv[i], O_RDONLY | O_CLOEXEC));
        uint32_t crc = 0;
        unsigned long long size = 0;
        if (!fd.Valid() || !CrcOfFd(fd.Get(), &crc, &size)) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        printf("%u %llu %s\n", crc, size, argv[i]);
    }
    if (files == 0) {
        uint32_t crc = 0;
        unsigned long long size = 0;
        if (!CrcOfFd(STDIN_FILENO, &crc, &size)) {
            fprintf(stderr, "cksum: -: %s\n", strerror(errno));
            return 1;
        }
        printf("%u %llu\n", crc, size);
    }
    return status;
}

// sfdisk -l -uS -N<n> /dev/<disk>: the partition line from "sfdisk.part.<disk><n>".
bool SfdiskPartition(int argc, char** argv) {
    std::string number, disk;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-N", 2) == 0) {
            number = argv[i] + 2;
        } else if (strncmp(argv[i], "/dev/", 5) == 0) {
            disk = argv[i] + 5;
        }
    }
    if (number.empty() || disk.empty() || disk.find('/') != std::string::npos) {
        return false;
    }
    std::string text;
    if (!ReadWholeFile(std::string(kToolsDir) + "/sfdisk.part." + disk + number, &text)) {
        return false;
    }
    Print(stdout, text);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = ToolPath(argc > 0 ? argv[0] : nullptr);
    std::string base = BaseName(path);
    RecordCall(path, argc, argv);
    const char* arg1 = argc > 1 ? argv[1] : nullptr;
    std::string text;
    bool scripted = Setting(base, "stdout", arg1, &text);
    if (base == "cksum" && !scripted) {
        return Cksum(argc, argv);
    }
    if (!(base == "sfdisk" && !scripted && SfdiskPartition(argc, argv)) && scripted) {
        Print(stdout, text);
    }
    if (Setting(base, "stderr", arg1, &text)) {
        Print(stderr, text);
    }
    if (Setting(base, "exit", arg1, &text)) {
        return atoi(text.c_str()) & 0xFF;
    }
    return 0;
}
