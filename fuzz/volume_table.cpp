// The volume table: rows, with each filter verdict. Input: one control byte
// (the verdict pattern), the table.
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/storage/volume.h"

namespace {

int Verdict(const VolumeTabRow* row, void* user) {
    const unsigned pattern = *static_cast<const unsigned*>(user);
    return static_cast<int>((pattern + static_cast<unsigned>(row->location)) % 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    unsigned pattern = data[0];
    const std::string path = FuzzDir() + "/volumetab";
    if (!FuzzWriteFile(path, std::string(reinterpret_cast<const char*>(data + 1), size - 1))) {
        return 0;
    }
    VolumeTabRow* rows = nullptr;
    if (QUILVolumeTableEnumFrom(path.c_str(), &rows, (pattern & 1) ? Verdict : nullptr, &pattern) ==
        0) {
        QUILVolumeTableFree(rows);
    }
    return 0;
}
