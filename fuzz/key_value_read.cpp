// Key-value files as read: lookup (first or last match, measuring, buffers of
// every small size) and the value test. Input: one control byte, the key,
// '\0', the file.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/core/key_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    const auto parts = FuzzSplit(data + 1, size - 1, '\0', 2);
    const std::string& key = parts[0];
    const std::string path = FuzzDir() + "/kv";
    if (!FuzzWriteFile(path, parts.size() > 1 ? parts[1] : std::string())) {
        return 0;
    }
    const int flags = control & kKeyValueLastMatch;
    const int bufferSize = control >> 1;
    char* buffer = static_cast<char*>(malloc(bufferSize ? bufferSize : 1));
    const int got = QLIBCFileGetKeyValue(path.c_str(), key.c_str(), bufferSize ? buffer : nullptr,
                                         bufferSize, flags);
    if (got > 0 && bufferSize > 0 && got > bufferSize) {
        abort();  // the reported length must fit the buffer it was copied into
    }
    free(buffer);
    (void)QLIBCFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    (void)QLIBCFileCheckKeyValue(path.c_str(), key.c_str(), "yes", -1);
    return 0;
}
