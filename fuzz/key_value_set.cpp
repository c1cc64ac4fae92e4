// Key-value files as rewritten: setting one entry (both line formats) and
// replacing a substring. Input: one control byte, then key, value, old text,
// new text and the file, separated by '\0'.
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "lib/core/key_value.h"

namespace {

bool IsPlainWord(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    auto parts = FuzzSplit(data + 1, size - 1, '\0', 5);
    parts.resize(5);
    const std::string& key = parts[0];
    const std::string& value = parts[1];
    const std::string path = FuzzDir() + "/kv";
    if (!FuzzWriteFile(path, parts[4])) {
        return 0;
    }
    const char* format = (control & 1) ? kKeyValueQuotedFormat : nullptr;
    const int set = QLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format);
    // A plain word set under a plain key reads back as it was written.
    if (set == 1 && IsPlainWord(key) && IsPlainWord(value)) {
        char back[256] = {};
        const int got =
            QLIBCFileGetKeyValue(path.c_str(), key.c_str(), back, sizeof(back), kKeyValueLastMatch);
        if (value.size() < sizeof(back) && (got <= 0 || value != back)) {
            abort();
        }
    }
    if (!parts[2].empty()) {
        (void)QLIBCFileReplaceSubStr(path.c_str(), parts[2].c_str(), parts[3].c_str());
    }
    return 0;
}
