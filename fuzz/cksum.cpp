// The checksum manifest of a directory of boot files, read and verified.
// The verifier writes the device's scratch file and runs its checksum tool,
// so this runs only inside a simulated device, with a tmpfs over its /tmp; the
// tool answers in-process (cksum_tool.cpp). Input: one control byte (strict or
// not), the manifest.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "boot/cksum.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/sim_only.h"

namespace {

// The directory of the verifier's scratch file.
constexpr const char* kCksumScratchDir = "/tmp";

// One file of each kind the verifier tells apart.
void MakeFixture(const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    FuzzWriteFile(dir + "/zImage", "boot image bytes 0123456789");
    FuzzWriteFile(dir + "/empty", "");
    symlink("zImage", (dir + "/link").c_str());
    mkfifo((dir + "/fifo").c_str(), 0644);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzRequireDevice();
    // The scratch file is rewritten for every manifest line.
    if (!FuzzDeviceTmpfs(kCksumScratchDir)) {
        fprintf(stderr, "cannot mount a tmpfs on %s\n", kCksumScratchDir);
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const std::string dir = [] {
        std::string made = FuzzDir() + "/boot";
        MakeFixture(made);
        return made;
    }();
    if (!FuzzWriteFile(dir + "/" + kCksumManifestName,
                       std::string(reinterpret_cast<const char*>(data + 1), size - 1))) {
        return 0;
    }
    (void)QUILCksumVerify(dir.c_str(), data[0] & 1);
    return 0;
}
