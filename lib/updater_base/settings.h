// Process-wide run settings, filled once from the command line.
#pragma once

inline constexpr const char* kUpdtDefaultVolume = "/volume1";
inline constexpr const char* kUpdtDefaultLang = "enu";

struct UPDTSettingsRecord {
    char szVolume[32];      // staging volume ("/volume1")
    char szPatchDir[256];   // patch directory
    char szLang[8];         // language of the precheck texts ("enu")
    char szProgPath[1024];  // program path as invoked (set by -p)
    bool isGroupUpdate;
    bool isEmmcBoot;
    bool isNetworkInstall;
};

extern UPDTSettingsRecord UPDTSettings;
