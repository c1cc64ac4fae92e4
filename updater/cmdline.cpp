/*
 * Turns the updater's command line into the global settings record and a Cmdline, then runs the
 * one action it selects. UPDTMain sets the eMMC flag and the default language and volume before
 * parsing, so options override defaults and -g already knows the boot medium. Parsing stops at the
 * first option that is not plain: help, an invalid option or hook word, or -b and -f, which
 * UPDTMain acts on at once. Otherwise it decides network install by whether the initrd path
 * exists, and UPDTChooseRunMode picks one mode, falling back to the update run.
 */
#include "updater/cmdline.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/factory.h"
#include "firmware/bios.h"
#include "hooks/hooks.h"
#include "lib/core/log.h"
#include "lib/core/scoped.h"
#include "lib/storage/conf_flags.h"
#include "lib/updater_base/shell.h"
#include "lib/updater_base/status.h"
#include "precheck/full_precheck.h"
#include "updater/disk_check.h"
#include "updater/program_version.h"
#include "updater/run_context.h"

namespace {

constexpr const char* kStartLogText = "Start of the update...";
// -b and -f take their directory from this word of the command line.
constexpr int kPatchDirWord = 2;

// The banner's two fixed texts are kept scrambled in the program and unscrambled
// only while the help text is printed.
constexpr unsigned char kScrambleSeed = 0xA7;
// Added once per byte index; the cast in ScrambleKey wraps the sum modulo 256, so the key changes
// along the text.
constexpr unsigned char kScrambleStep = 0x1D;

template <size_t N>
struct ScrambledText {
    // Holds the text without its terminating NUL, N - 1 bytes, so it is printed by count rather
    // than with fputs.
    unsigned char bytes[N - 1];
};

constexpr unsigned char ScrambleKey(size_t index) {
    return static_cast<unsigned char>(kScrambleSeed + index * kScrambleStep);
}

template <size_t N>
consteval ScrambledText<N> Scramble(const char (&text)[N]) {
    ScrambledText<N> scrambled{};
    for (size_t i = 0; i + 1 < N; ++i) {
        scrambled.bytes[i] = static_cast<unsigned char>(text[i]) ^ ScrambleKey(i);
    }
    return scrambled;
}

template <size_t N>
void PutUnscrambled(FILE* out, const ScrambledText<N>& text) {
    for (size_t i = 0; i + 1 < N; ++i) {
        // Writes each byte as it is restored; no whole unscrambled copy of the text is built.
        fputc(text.bytes[i] ^ ScrambleKey(i), out);
    }
}

constexpr auto kBannerHead = Scramble("ORX system updater ");
constexpr auto kBannerTail = Scramble(" - applies and checks system updates");
// 19 and 36 are the character counts of the two texts, so editing a text means updating these
// numbers.
static_assert(sizeof(kBannerHead.bytes) == 19 && sizeof(kBannerTail.bytes) == 36);

// __DATE__ is "Mmm dd yyyy".
constexpr size_t kBuildYearOffset = 7;

constexpr const char* kUsageLines[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QuilUpgrade.tar, default to mv hda1.tgz to QuilUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
    // snprintf cuts text to N - 1 bytes and always terminates; a null text becomes empty.
    snprintf(field, N, "%s", text ? text : "");
}

// Takes the third word of the command line as the patch directory of -b and -f.
// A word too long for the field is not cut short (that could name another
// directory): it is reported as a directory that cannot be entered.
void TakePatchDirWord(int argc, char* argv[], UPDTSettingsRecord* settings, Cmdline* cmdline) {
    // Cleared first so a refused word leaves no directory from the defaults or an earlier parse.
    settings->szPatchDir[0] = '\0';
    // The word is taken by position, not from optarg: for updater -b /p/dir it is /p/dir, and for
    // updater -b alone the error becomes ENOENT.
    if (argc <= kPatchDirWord || !argv[kPatchDirWord]) {
        cmdline->patchDirError = ENOENT;
        return;
    }
    // >= leaves room for the terminator, so a word of exactly the field's size is refused.
    if (strlen(argv[kPatchDirWord]) >= sizeof(settings->szPatchDir)) {
        cmdline->patchDirError = ENAMETOOLONG;
        return;
    }
    CopyText(settings->szPatchDir, argv[kPatchDirWord]);
}

// Records one option; returns the stop it asks for (Done to go on).
CmdlineStop TakeOption(int option, int argc, char* argv[], UPDTSettingsRecord* settings,
                       Cmdline* cmdline) {
    switch (option) {
        case 'h':
            return CmdlineStop::Help;
        case 'g':
            settings->isGroupUpdate = true;
            // On eMMC boot -g replaces the volume; options are taken in order, so a -v after -g
            // overrides it and a -v before it is lost.
            if (settings->isEmmcBoot) {
                CopyText(settings->szVolume, kUpdtEmmcGroupVolume);
            }
            return CmdlineStop::Done;
        case 'x':
            cmdline->runFlags.alwaysDecompress = true;
            return CmdlineStop::Done;
        case 's':
            cmdline->runFlags.finishWithS = true;
            return CmdlineStop::Done;
        case 'p':
            cmdline->fullPrecheck = true;
            // Stores argv[0] as the program path for the full precheck.
            CopyText(settings->szProgPath, argc > 0 ? argv[0] : "");
            return CmdlineStop::Done;
        case 'v':
            CopyText(settings->szVolume, optarg);
            return CmdlineStop::Done;
        case 'i':
            cmdline->runFlags.migrationBackup = true;
            return CmdlineStop::Done;
        case 'r':
            cmdline->runFlags.smallUpdate = true;
            CopyText(settings->szVolume, optarg);
            return CmdlineStop::Done;
        case 'd':
            cmdline->checkDisk = true;
            CopyText(settings->szVolume, optarg);
            return CmdlineStop::Done;
        case 'a':
            cmdline->checkRecoverPatch = true;
            CopyText(cmdline->szRootMount, optarg);
            return CmdlineStop::Done;
        case 'f':
            TakePatchDirWord(argc, argv, settings, cmdline);
            return CmdlineStop::FactoryUpdate;
        case 'b':
            TakePatchDirWord(argc, argv, settings, cmdline);
            return CmdlineStop::BiosUpdate;
        case 'k':
            if (strcmp(optarg, kUpdtHookWordPre) == 0) {
                cmdline->preHooks = true;
            } else if (strcmp(optarg, kUpdtHookWordPost) == 0) {
                cmdline->postHooks = true;
            } else {
                // Any word other than the pre and post hook words stops parsing.
                return CmdlineStop::InvalidHookWord;
            }
            return CmdlineStop::Done;
        case 'l':
            // An empty -l argument keeps the default language set by UPDTMain.
            if (optarg[0] != '\0') {
                CopyText(settings->szLang, optarg);
            }
            return CmdlineStop::Done;
        default:
            // getopt returns '?' for an unknown option or a missing argument, so that is the
            // character usually logged.
            cmdline->badOption = option;
            return CmdlineStop::InvalidOption;
    }
}

int RefuseOption(const Cmdline& cmdline) {
    if (cmdline.stop == CmdlineStop::InvalidHookWord) {
        ULOG("updater: invalid option for -k [pre/post]");
    } else {
        ULOG("updater: invalid option [%c]", cmdline.badOption);
    }
    // Publishes the refusal's stage and progress before returning the exit code.
    UPDTSetProgress(kUpdtInvalidOptionStage, kUpdtInvalidOptionProgress);
    return kUpdtExitInvalidOption;
}

// False (logged as a failed entry) when error says that the patch directory
// of -b or -f cannot be reached.
bool PatchDirReached(int error) {
    if (error != 0) {
        ULOG("fail to chdir, errno = %d, %s", error, strerror(error));
        return false;
    }
    return true;
}

// Holds the patch directory of -b or -f in ctx, by its absolute path, without
// entering it; false (logged as a failed entry) when it cannot be opened.
bool HoldPatchDir(const Cmdline& cmdline, RunContext* ctx) {
    // An error found while parsing wins; realpath and the hold are tried only when the word was
    // accepted.
    int error = cmdline.patchDirError;
    if (error == 0) {
        // realpath returns a malloc'd path, owned here by ScopedMalloc.
        ScopedMalloc<char> absolute(realpath(ctx->settings->szPatchDir, nullptr));
        if (!absolute.ptr || UPDTRunContextHoldPatchDir(ctx, absolute.ptr) != 0) {
            // errno as left by whichever call failed feeds the same chdir-style report.
            error = errno;
        }
    }
    return PatchDirReached(error);
}

int RunBiosUpdate(const Cmdline& cmdline, RunContext* ctx) {
    if (!HoldPatchDir(cmdline, ctx)) {
        return kUpdtExitChdirFailed;
    }
    if (QUILBiosUpdate(ctx->patchDir()) == -1) {
        ULOG("fail to upgrade BIOS");
        return kUpdtExitBiosFailed;
    }
    return 0;
}

int RunFactoryUpdate(const Cmdline& cmdline, RunContext* ctx) {
    if (!HoldPatchDir(cmdline, ctx)) {
        return kUpdtExitChdirFailed;
    }
    // The gave-up flag is not looked at; only the factory update's return value becomes the exit
    // code.
    int gaveUp = 0;
    return QUILFactoryUpdate(ctx->patchDir(), ctx->settings->isGroupUpdate, &gaveUp);
}

// The installer's platform script; only a clean exit is worth a line.
void DisableNcq() {
    if (access(kUpdtDisableNcqScript, F_OK) != 0) {
        return;
    }
    if (UPDTShellStatus(kUpdtDisableNcqScript) == 0) {
        ULOG("Disable NCQ done");
    }
}

int RunChosenMode(RunMode mode, const Cmdline& cmdline, RunContext* ctx) {
    switch (mode) {
        case RunMode::DiskCheck:
            return UPDTCheckVersionOnDisk();
        case RunMode::RecoverPatchCheck:
            return UPDTCheckRecoverPatch(cmdline.szRootMount);
        case RunMode::FullPrecheck:
            return CheckPackageSizeFullVolume(ctx->settings->szProgPath, ctx->settings->szLang);
        case RunMode::PreHooks:
            return UPDTRunHooks(kHookRunPre);
        case RunMode::PostHooks:
            return UPDTRunHooks(kHookRunPost);
        case RunMode::UpdateRun:
            break;
    }
    // UpdateRun leaves the switch and falls through to the update itself.
    return UPDTUpdateRun(ctx, &cmdline.runFlags);
}

}  // namespace

void UPDTParseCommandLine(int argc, char* argv[], UPDTSettingsRecord* settings, Cmdline* cmdline) {
    *cmdline = Cmdline{};
    cmdline->stop = CmdlineStop::Done;
    if (argc < 1 || !argv) {
        return;
    }
    cmdline->runFlags.programPath = argv[0];
    // 0 makes the parser start over, forgetting any earlier command line.
    optind = 0;
    int option;
    // The first option whose stop is not Done ends parsing; later options are never seen.
    while ((option = getopt(argc, argv, kUpdtOptionString)) != -1) {
        cmdline->stop = TakeOption(option, argc, argv, settings, cmdline);
        if (cmdline->stop != CmdlineStop::Done) {
            return;
        }
    }
}

// Checks in fixed priority: disk check beats the recover-patch check, which beats the three modes
// barred from the installer, in order full precheck, pre hooks, post hooks.
RunMode UPDTChooseRunMode(const Cmdline* cmdline, bool isNetworkInstall) {
    if (cmdline->checkDisk) {
        return RunMode::DiskCheck;
    }
    if (cmdline->checkRecoverPatch) {
        return RunMode::RecoverPatchCheck;
    }
    // The installer has no packages or services to check and no hooks to run.
    if (!isNetworkInstall) {
        if (cmdline->fullPrecheck) {
            return RunMode::FullPrecheck;
        }
        if (cmdline->preHooks) {
            return RunMode::PreHooks;
        }
        if (cmdline->postHooks) {
            return RunMode::PostHooks;
        }
    }
    return RunMode::UpdateRun;
}

void UPDTPrintHelp(FILE* out) {
    PutUnscrambled(out, kBannerHead);
    // __DATE__ from offset 7 is the four-digit build year, printed between the two banner texts.
    fputs(&__DATE__[kBuildYearOffset], out);
    PutUnscrambled(out, kBannerTail);
    fputc('\n', out);
    for (const char* line : kUsageLines) {
        fputs(line, out);
        fputc('\n', out);
    }
    fflush(out);
}

int UPDTMain(int argc, char* argv[]) {
    // A version request is answered before any settings or log lines are touched.
    if (UPDTIsVersionRequest(argc, argv)) {
        UPDTPrintVersion(stdout);
        return kUpdtExitVersion;
    }
    // Read before parsing because -g consults isEmmcBoot.
    UPDTSettings.isEmmcBoot = QUILConfYesFlag(kUpdtEmmcBootKey) > 0;
    ULOG("Start of the updater...");
    UPDTLog(kStartLogText);
    // Defaults go in before parsing so -l, -v, -r and -d can override them.
    CopyText(UPDTSettings.szLang, kUpdtDefaultLang);
    CopyText(UPDTSettings.szVolume, kUpdtDefaultVolume);

    Cmdline cmdline;
    UPDTParseCommandLine(argc, argv, &UPDTSettings, &cmdline);
    // Made before the stop switch because the BIOS and factory paths hold their patch directory in
    // it.
    RunContext ctx = UPDTRunContextMake();
    // Help, refusals, and BIOS and factory updates end here, before the network-install check and
    // the NCQ script.
    switch (cmdline.stop) {
        case CmdlineStop::Help:
            UPDTPrintHelp(stdout);
            return kUpdtExitHelp;
        case CmdlineStop::InvalidOption:
        case CmdlineStop::InvalidHookWord:
            return RefuseOption(cmdline);
        case CmdlineStop::BiosUpdate:
            return RunBiosUpdate(cmdline, &ctx);
        case CmdlineStop::FactoryUpdate:
            return RunFactoryUpdate(cmdline, &ctx);
        case CmdlineStop::Done:
            break;
    }

    // A missing initrd path marks a network install, which also runs the NCQ script and limits the
    // modes UPDTChooseRunMode can pick.
    UPDTSettings.isNetworkInstall = access(kUpdtInitrdPath, F_OK) != 0;
    if (UPDTSettings.isNetworkInstall) {
        DisableNcq();
    }
    return RunChosenMode(UPDTChooseRunMode(&cmdline, UPDTSettings.isNetworkInstall), cmdline, &ctx);
}
