// The program's command line: options into UPDTSettings, and the one run mode
// that an invocation runs.
#pragma once

#include <cstdio>

#include "lib/updater_base/settings.h"
#include "updater/exit_codes.h"
#include "updater/update_run.h"

inline constexpr const char* kUpdtOptionString = "hgxspv:ir:d:a:f:b:k:l:";
inline constexpr const char* kUpdtEmmcBootKey = "support_emmc_boot";
// Present on a running system, absent while the network installer runs.
inline constexpr const char* kUpdtInitrdPath = "/initrd";
inline constexpr const char* kUpdtDisableNcqScript = "/usr/quil/etc/rc.d/J30DisableNCQ.sh";
// The group-update staging volume on a platform that boots from eMMC.
inline constexpr const char* kUpdtEmmcGroupVolume = "/tmp";
inline constexpr const char* kUpdtHookWordPre = "pre";
inline constexpr const char* kUpdtHookWordPost = "post";
inline constexpr int kUpdtRootMountSize = 32;

// The progress record of a refused option.
inline constexpr char kUpdtInvalidOptionStage = 'A';
inline constexpr int kUpdtInvalidOptionProgress = -21;

// Where the parse stopped: at an option that acts at once, or at the end.
enum class CmdlineStop {
    Done,             // every option recorded; a run mode is chosen afterwards
    Help,             // -h
    InvalidOption,    // unknown letter or missing argument
    InvalidHookWord,  // -k with a word other than "pre" or "post"
    BiosUpdate,       // -b: szPatchDir holds the third word
    FactoryUpdate,    // -f: szPatchDir holds the third word
};

enum class RunMode {
    DiskCheck,          // -d
    RecoverPatchCheck,  // -a
    FullPrecheck,       // -p
    PreHooks,           // -k pre
    PostHooks,          // -k post
    UpdateRun,          // the default
};

// What one parse found besides the settings; lives only for this run.
struct Cmdline {
    CmdlineStop stop;
    int badOption;                         // the parser's report ('?') for InvalidOption
    int patchDirError;                     // errno to report instead of opening szPatchDir
    char szRootMount[kUpdtRootMountSize];  // -a
    bool checkDisk;                        // -d
    bool checkRecoverPatch;                // -a
    bool fullPrecheck;                     // -p
    bool preHooks;                         // -k pre
    bool postHooks;                        // -k post
    UpdateRunFlags runFlags;               // -r, -i, -s, -x
};

// Parses the options in command-line order into settings and cmdline; touches
// nothing else. settings->isEmmcBoot must be known already (it steers -g).
void UPDTParseCommandLine(int argc, char* argv[], UPDTSettingsRecord* settings, Cmdline* cmdline);
// The run mode of a parse that ended with CmdlineStop::Done.
RunMode UPDTChooseRunMode(const Cmdline* cmdline, bool isNetworkInstall);
// The banner line and the usage lines.
void UPDTPrintHelp(FILE* out);
// The whole program: start, parse, run one mode. Returns the exit status.
int UPDTMain(int argc, char* argv[]);
