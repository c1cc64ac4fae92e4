// The precheck strings file and the substitution of its texts. Input: one
// control byte (key and buffer sizes), the argument, '\0', the strings file.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "fuzz/fuzz_util.h"
#include "precheck/full_precheck.h"
#include "precheck/full_precheck_internal.h"

namespace {

constexpr const char* kKeys[] = {
    "not_enough_version",
    "full_volume_desc",
    "not_supported_pkg_for_qha",
    "incompatible_desc",
    "never_support_desc",
    "vmm_incompatible_upgrade_suggest",
    "vmm_will_enter_incompatible_after_update_desc",
};
constexpr int kTextSizes[] = {kPrecheckTextSize, kPrecheckLongTextSize, 1, 2, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    auto parts = FuzzSplit(data + 1, size - 1, '\0', 2);
    parts.resize(2);
    const std::string& arg = parts[0];
    PrecheckContext ctx;
    snprintf(ctx.stringsPath, sizeof(ctx.stringsPath), "%s/strings", FuzzDir().c_str());
    if (!FuzzWriteFile(ctx.stringsPath, parts[1])) {
        return 0;
    }
    const char* key = kKeys[control % std::size(kKeys)];
    const int textSize = kTextSizes[(control >> 3) % std::size(kTextSizes)];
    // Exact-size heap buffers, so that a write past either end shows.
    char* text = static_cast<char*>(malloc(textSize));
    PrecheckReadString(&ctx, key, text, textSize);
    if (strnlen(text, textSize) == static_cast<size_t>(textSize)) {
        abort();  // the text read must end inside its buffer
    }
    const size_t outSize = (control & 0x80) ? kPrecheckTextSize : 1 + arg.size() % 64;
    char* out = static_cast<char*>(malloc(outSize));
    const size_t length = PrecheckFormatText(out, outSize, text, arg.c_str());
    if (length >= outSize || strlen(out) != length) {
        abort();
    }
    free(out);
    free(text);
    return 0;
}
