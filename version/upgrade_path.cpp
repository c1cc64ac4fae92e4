// Which system versions a patch may be applied to.
#include "version/upgrade_path.h"

#include <cstdio>

#include "lib/core/log.h"
#include "lib/updater_base/status.h"

namespace {

// Systems with a major version at or below this cannot be updated at all.
constexpr int kLastUnsupportedMajor = 1;

// Systems up to this build must first install an intermediate version.
constexpr int kLastBuildNeedingStep = 7320;

constexpr int kUpdateLogLineSize = 1024;

// The intermediate version to install first, by the first matching row.
struct IntermediateStep {
    int maxVersion;  // system version value, or 0 when only the build decides
    int maxBuild;    // system build number, or 0 when only the version decides
    const char* message;
};

constexpr IntermediateStep kIntermediateSteps[] = {
    {200, 0, "Please upgrade to ORX 2.1 first."},
    {402, 0, "Please upgrade to ORX 4.3 first."},
    {499, 0, "Please upgrade to ORX 5.0 first."},
    {0, 5564, "Please upgrade to ORX 5.2-5565 first."},
};
constexpr const char* kLastIntermediateMessage = "Please upgrade to ORX 6.0-7321 first.";

const char* IntermediateStepMessage(const SysVersionInfo* system) {
    for (const IntermediateStep& step : kIntermediateSteps) {
        if ((step.maxVersion != 0 && system->version <= step.maxVersion) ||
            (step.maxBuild != 0 && system->buildnumber <= step.maxBuild)) {
            return step.message;
        }
    }
    return kLastIntermediateMessage;
}

void LogUpgrade(const SysVersionInfo* system, const PatchVersionInfo* patch) {
    char line[kUpdateLogLineSize];
    if (system->productversion[0] != '\0') {
        snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d",
                 system->productversion, system->buildnumber, patch->productversion,
                 patch->buildnumber);
    } else {
        snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 system->major, system->minor, system->buildphase, system->buildnumber,
                 patch->productversion, patch->buildnumber);
    }
    UPDTLog(line);
}

}  // namespace

int CheckUpgradePath(const SysVersionInfo* system, const PatchVersionInfo* patch,
                     int isNetworkInstall, int againstInstalledRoot, int* error) {
    if (system == nullptr || patch == nullptr || error == nullptr) {
        ULOG("bad parameters");
        return -1;
    }

    if (system->major <= kLastUnsupportedMajor || patch->major <= kLastUnsupportedMajor) {
        ULOG("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        *error = VERSION_ERR_MAJOR;
        return -1;
    }

    // The installer may put any patch on an old disk; a running system must
    // walk through the intermediate versions that convert its data.
    if (isNetworkInstall == 0 && system->buildnumber <= kLastBuildNeedingStep) {
        ULOG("orgORXVersion=%d", system->version);
        UPDT_SET_EXTRA_MESSAGE(IntermediateStepMessage(system));
        *error = VERSION_ERR_TOO_OLD;
        return -1;
    }

    ULOG("orgBuildNumber = %d, newBuildNumber=%d", system->buildnumber, patch->buildnumber);
    // Re-installing the same build is allowed from the installer or onto an
    // installed root; a running system only moves forward.
    bool sameBuildAllowed = isNetworkInstall != 0 || againstInstalledRoot != 0;
    bool newer = sameBuildAllowed ? patch->buildnumber >= system->buildnumber
                                  : patch->buildnumber > system->buildnumber;
    if (!newer) {
        *error = VERSION_ERR_NOT_NEWER;
        return -1;
    }

    LogUpgrade(system, patch);
    return 0;
}
