// One partition line of sfdisk. Input: the line.
#include <string>

#include "precheck/sys_partition_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    uint64_t start = 0;
    uint64_t sectors = 0;
    unsigned typeId = 0;
    (void)SfdiskParsePartitionLine(line.c_str(), &start, &sectors, &typeId);
    return 0;
}
