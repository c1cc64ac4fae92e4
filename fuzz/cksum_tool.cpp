// An in-process stand-in for the device's checksum tool, linked into the
// checksum fuzz target only. It defines every function of the library's
// program streams, so the linker never takes the real ones (which start a
// child per call) from the static library. A "cksum -o 3 FILE" stream reads
// from memory exactly the text the simulated device's tool prints; any other
// program is not part of what the target exercises and stops the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"
#include "sim/device/cksum_crc.h"

namespace {

// The wait status of a tool that ended with exit code 1.
constexpr int kToolFailedStatus = 1 << 8;
constexpr size_t kReadChunk = 65536;

// Each open stream and the wait status its close returns.
std::map<FILE*, int>& Streams() {
    static auto* streams = new std::map<FILE*, int>;
    return *streams;
}

[[noreturn]] void Unexpected(const char* what) {
    fprintf(stderr, "checksum tool stand-in: unexpected %s\n", what);
    abort();
}

// The CRC and byte count of the file at path; false when it cannot be read.
bool FileCksum(const char* path, uint32_t* crc, unsigned long long* size) {
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        return false;
    }
    std::vector<unsigned char> buffer(kReadChunk);
    uint32_t c = 0;
    unsigned long long total = 0;
    for (;;) {
        ssize_t n = read(fd.fd, buffer.data(), buffer.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        c = orxsim::PosixCrcUpdate(c, buffer.data(), static_cast<size_t>(n));
        total += static_cast<unsigned long long>(n);
    }
    *crc = orxsim::PosixCrcFinish(c, total);
    *size = total;
    return true;
}

// What "cksum [-o N] FILE..." prints on its standard output, and its status.
std::string RunCksum(char* const argv[], int* status) {
    std::string out;
    int files = 0;
    *status = 0;
    for (int i = 1; argv[i]; ++i) {
        if (strcmp(argv[i], "-o") == 0) {
            if (!argv[++i]) {
                break;
            }
            continue;
        }
        ++files;
        uint32_t crc = 0;
        unsigned long long size = 0;
        if (!FileCksum(argv[i], &crc, &size)) {
            *status = kToolFailedStatus;
            continue;
        }
        out += std::to_string(crc) + " " + std::to_string(size) + " " + argv[i] + "\n";
    }
    if (files == 0) {
        Unexpected("checksum of standard input");
    }
    return out;
}

}  // namespace

FILE* QLIBCProcPopenV(const char* path, const char* mode, char* const argv[]) {
    if (!path || !mode || !argv || strcmp(path, kCksumTool) != 0 || strcmp(mode, "r") != 0) {
        Unexpected("program stream");
    }
    int status = 0;
    const std::string text = RunCksum(argv, &status);
    // A buffer of fmemopen's own, freed when the stream closes.
    FILE* stream = fmemopen(nullptr, text.size() + 1, "w+");
    if (!stream) {
        return nullptr;
    }
    if (fwrite(text.data(), 1, text.size(), stream) != text.size() || fseek(stream, 0, SEEK_SET)) {
        (void)fclose(stream);
        return nullptr;
    }
    Streams()[stream] = status;
    return stream;
}

FILE* QLIBCProcPopen(const char* path, const char* mode, ...) {
    std::vector<char*> argv{const_cast<char*>(path)};
    va_list args;
    va_start(args, mode);
    while (char* arg = va_arg(args, char*)) {
        argv.push_back(arg);
    }
    va_end(args);
    argv.push_back(nullptr);
    return QLIBCProcPopenV(path, mode, argv.data());
}

int QLIBCProcPclose(FILE* stream) {
    auto found = Streams().find(stream);
    if (found == Streams().end()) {
        Unexpected("stream close");
    }
    const int status = found->second;
    Streams().erase(found);
    (void)fclose(stream);
    return status;
}

char* QLIBCProcFgets(char* buffer, int size, FILE* stream) {
    if (!buffer || size <= 0 || !stream) {
        return nullptr;
    }
    return fgets(buffer, size, stream);
}

ssize_t QLIBCProcWrite(int fd, const void* buffer, size_t length) {
    if (fd < 0 || !buffer || length == 0) {
        return -1;
    }
    return write(fd, buffer, length);
}
