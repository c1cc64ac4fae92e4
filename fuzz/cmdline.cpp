// The program's command line: options in order into the settings, and the
// run mode chosen after them. Input: one control byte, then the words after
// the program name, separated by '\0'.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "updater/cmdline.h"

namespace {

constexpr size_t kMaxWords = 64;

bool Terminated(const char* field, size_t size) {
    return memchr(field, '\0', size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    std::vector<std::string> words = FuzzSplit(data + 1, size - 1, '\0', kMaxWords);
    words.insert(words.begin(), (control & 2) ? "/volume1/@autoupdate/updater" : "updater");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    UPDTSettingsRecord settings = {};
    snprintf(settings.szLang, sizeof(settings.szLang), "enu");
    settings.isEmmcBoot = control & 1;
    Cmdline cmdline;
    UPDTParseCommandLine(static_cast<int>(words.size()), argv.data(), &settings, &cmdline);
    if (!Terminated(settings.szVolume, sizeof(settings.szVolume)) ||
        !Terminated(settings.szPatchDir, sizeof(settings.szPatchDir)) ||
        !Terminated(settings.szLang, sizeof(settings.szLang)) ||
        !Terminated(settings.szProgPath, sizeof(settings.szProgPath)) ||
        !Terminated(cmdline.szRootMount, sizeof(cmdline.szRootMount))) {
        abort();
    }
    if (cmdline.stop == CmdlineStop::Done) {
        (void)UPDTChooseRunMode(&cmdline, control & 4);
    }
    return 0;
}
