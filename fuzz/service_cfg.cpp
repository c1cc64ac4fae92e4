// Service configuration files: the three layers of one service, merged, and
// every query over them. Uses the device's fixed configuration directories,
// so it runs only inside a simulated device, with a tmpfs over each of them.
// Input: one control byte, then the base, override and runtime files,
// separated by '\0'.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "fuzz/sim_only.h"
#include "lib/storage/service_cfg.h"
#include "lib/storage/storage_paths.h"

namespace {

constexpr const char* kService = "fuzzsvc";
constexpr const char* kLayerDirs[] = {kServiceCfgBaseDir, kServiceCfgOverrideDir,
                                      kServiceCfgRuntimeDir};
constexpr int kInfoTypes[] = {SERVICE_INFO_VOLUME,   SERVICE_INFO_SHARE,    SERVICE_INFO_UPSTART,
                              SERVICE_INFO_SYSV,     SERVICE_INFO_REQUIRED, SERVICE_INFO_CONFLICT,
                              SERVICE_INFO_FIREWALL, SERVICE_INFO_CUSTOM,   SERVICE_INFO_REQUEST};
constexpr const char* kKeys[] = {"auto_start", "display_name", "status_hook", "service_name"};

std::string LayerPath(int layer) {
    return std::string(kLayerDirs[layer]) + "/" + kService + kServiceCfgSuffix;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzRequireDevice();
    // The layers sit on the device's disk-backed root; every input rewrites
    // them, so they live in memory.
    for (const char* dir : kLayerDirs) {
        if (!FuzzDeviceTmpfs(dir)) {
            fprintf(stderr, "cannot mount a tmpfs on %s\n", dir);
            return 1;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    auto parts = FuzzSplit(data + 1, size - 1, '\0', std::size(kLayerDirs));
    for (size_t layer = 0; layer < std::size(kLayerDirs); ++layer) {
        const std::string path = LayerPath(static_cast<int>(layer));
        // A layer the input does not hold is absent.
        if (layer < parts.size()) {
            (void)FuzzWriteFile(path, parts[layer]);
        } else {
            (void)unlink(path.c_str());
        }
    }
    (void)QUILServiceCfgValidate(LayerPath(SERVICE_CFG_BASE).c_str());
    // Every query merges the layers (which validates the base once more): one
    // query per input keeps runs fast.
    // An exact-size heap buffer, so that a write past its end shows.
    const int valueSize = 1 + control % 64;
    std::unique_ptr<char[]> value(new char[valueSize]);
    ServiceRunState state;
    switch (control % 4) {
        case 0: {
            SzListHolder list(QLIBCSzListAlloc(0));
            (void)QUILServiceCfgConfigInfoGet(
                kService, kInfoTypes[(control >> 2) % std::size(kInfoTypes)], &list.list);
            break;
        }
        case 1:
            (void)QUILServiceCfgStringValueGet(kService, kKeys[(control >> 2) % std::size(kKeys)],
                                               value.get(), valueSize);
            break;
        case 2:
            (void)QUILServiceCfgRunStateGet(kService, &state);
            break;
        default:
            (void)QUILServiceIsEnabled(kService);
            (void)QUILServiceIsPackage(kService);
            break;
    }
    return 0;
}
