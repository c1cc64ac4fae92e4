// orx-demo: the updater on a simulated ORX device, shown as a user would watch
// it. Builds patches, runs the real program, follows its progress file the way
// the management software does, and shows what it leaves behind. Each scenario
// checks that it ended as expected; the last line is the verdict, and the exit
// status is 0 only when every scenario did. Escapes and in-place redraws are
// used only on a terminal, so a piped log stays plain text.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/device/sim_util.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

// How often the progress file is read while a run lasts.
constexpr int kProgressPollMs = 10;

// Key=value texts shipped as texts/enu/strings in every patch that NewSystemPatch builds.
constexpr const char* kStrings =
    "full_volume_desc=\"The volume is almost full.\"\n"
    "block_new_orx_dr_desc=\"System disaster recovery is running: stop it before the update.\"\n"
    "incompatible_desc=\"These packages will stop working after the update:\"\n"
    "never_support_desc=\"These packages are no longer supported and will be removed:\"\n"
    "not_enough_version=\"Please update to %s first.\"\n";

// Bold titles and a progress bar redrawn in place, only on a terminal.
const bool kTerminal = isatty(STDOUT_FILENO) == 1;

// On a terminal the title is bold and the attributes are reset right after it, so later output
// stays plain.
void Section(const std::string& title) {
    if (kTerminal) {
        printf("\n\033[1m== %s\033[0m\n", title.c_str());
    } else {
        printf("\n== %s\n", title.c_str());
    }
}

// The scenarios that did not end as expected, for the verdict.
std::vector<std::string> gUnexpected;
// Counts every Expect call, whether it passed or not, for the verdict line.
int gScenarios = 0;

// One scenario's outcome: what was expected, and whether it happened.
void Expect(const std::string& what, bool happened, const std::string& got) {
    // Failures are kept by description only. The "got" text appears in the line printed here but
    // not in the verdict.
    ++gScenarios;
    if (happened) {
        printf("  as expected: %s\n", what.c_str());
    } else {
        printf("  NOT AS EXPECTED: %s (got %s)\n", what.c_str(), got.c_str());
        gUnexpected.push_back(what);
    }
    fflush(stdout);
}

std::string StatusText(int status) {
    return "exit status " + std::to_string(status);
}

// Adds a final newline when the text lacks one, so the next output starts on its own line. Empty
// text prints nothing.
void Show(const std::string& text) {
    fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') {
        putchar('\n');
    }
    fflush(stdout);
}

// `from` is a Syslog().size() taken before a run, so only lines added since that mark are printed.
// A mark at or past the end prints nothing.
void ShowSyslogSince(SimDevice& dev, size_t from) {
    std::vector<std::string> lines = dev.Syslog();
    for (size_t i = from; i < lines.size(); ++i) {
        printf("  syslog: %s\n", lines[i].c_str());
    }
}

// Reads the progress record under the writer's lock, as the management software does.
bool ReadProgress(const std::string& path, char* stage, int* value) {
    // The record reads like "C:45:" (stage C, value 45) or "A:-21:" (failure). It returns false
    // when the file is missing, the shared lock fails, nothing is read or the two fields do not
    // parse.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Zero-filled and read one byte short, so sscanf always sees a terminated string.
    char record[32] = {};
    bool ok = false;
    if (flock(fd, LOCK_SH) == 0) {
        ok = pread(fd, record, sizeof(record) - 1, 0) > 0 &&
             sscanf(record, "%c:%d:", stage, value) == 2;
        flock(fd, LOCK_UN);
    }
    close(fd);
    return ok;
}

const char* StageName(char stage) {
    // R and S both count as finished. An unknown letter names no stage, so callers print an empty
    // name.
    switch (stage) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot media";
        case 'C':
            return "copy";
        case 'R':
        case 'S':
            return "done";
        default:
            return "";
    }
}

// The record as the management software shows it to the user.
std::string RecordVerdict(char stage, int value) {
    // A negative value is a failure with its exit status negated: "P:-21" reads "failed in the
    // boot media stage with exit status 21".
    if (value < 0) {
        return std::string("failed in the ") + StageName(stage) + " stage with exit status " +
               std::to_string(-value);
    }
    if (stage == 'R' || stage == 'S') {
        return "the update is complete; it is installed at the next boot";
    }
    return std::string("running: ") + StageName(stage) + " " + std::to_string(value) + "%";
}

// One line of the progress bar: drawn over itself on a terminal, a new line
// for every change elsewhere. A finished run (R or S) is drawn full.
void DrawBar(char stage, int value) {
    // On a terminal each bar starts with a carriage return and no newline, so it overwrites the
    // previous one. Elsewhere every bar is its own line.
    const char* start = kTerminal ? "\r" : "";
    const char* end = kTerminal ? "" : "\n";
    if (value < 0) {
        // The 20 blanks overwrite what is left of a longer bar line drawn before.
        printf("%s  %c %-10s failed with exit status %d%20s%s", start, stage, StageName(stage),
               -value, "", end);
        fflush(stdout);
        return;
    }
    // Finished stages show 100 and values above 100 are clamped. Every 5% fills one of 20 cells:
    // 45 gives nine '#' and eleven '.'. Negative values never get here, so `filled` stays within
    // 0..20.
    int shown = (stage == 'R' || stage == 'S') ? 100 : (value > 100 ? 100 : value);
    int filled = shown / 5;
    printf("%s  %c %-10s [%s%s] %4d%%%s", start, stage, StageName(stage),
           std::string(filled, '#').c_str(), std::string(20 - filled, '.').c_str(), shown, end);
    fflush(stdout);
}

// A stage that the run has left is finished: its last record (100) may have
// come and gone between two reads, so its bar is completed before the next.
void LeaveStage(char stage, int value) {
    // Only a stage that was last seen below 100 and not failed is completed. Failed and finished
    // bars stay as drawn.
    if (value >= 0 && value < 100 && stage != 'R' && stage != 'S') {
        DrawBar(stage, 100);
    }
    // Ends the bar's line on a terminal so the next stage's bar does not overwrite it.
    if (kTerminal) {
        putchar('\n');
    }
}

// Runs the updater while drawing its progress; returns its result and the
// last record.
SimResult RunWithProgressBar(SimDevice& dev, const std::vector<std::string>& argv,
                             std::string* finalRecord) {
    // Removed first so that a record left by an earlier run is never read as this run's.
    unlink((dev.Dir() + "/tmp/update.progress").c_str());
    std::atomic<bool> done{false};
    SimResult result;
    // The runner writes `result` before setting `done`, and `result` is read only after join. This
    // loop polls in the meantime.
    std::thread runner([&] {
        result = dev.Run(argv);
        done = true;
    });
    std::string progress = dev.Dir() + "/tmp/update.progress";
    char lastStage = 0;
    // Together with stage 0 this makes the first record that is read differ, so it is always
    // drawn.
    int lastValue = -1000;
    while (!done) {
        char stage = 0;
        int value = 0;
        // Redraws only on a change, so a non-terminal log gets one line per distinct record.
        if (ReadProgress(progress, &stage, &value) && (stage != lastStage || value != lastValue)) {
            // A nonzero `lastStage` means a bar is on screen and must be closed before the new
            // stage's bar.
            if (lastStage && stage != lastStage) {
                LeaveStage(lastStage, lastValue);
            }
            DrawBar(stage, value);
            lastStage = stage;
            lastValue = value;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kProgressPollMs));
    }
    runner.join();
    char stage = 0;
    int value = 0;
    finalRecord->clear();
    // One last read after the run catches records written after the final poll.
    if (ReadProgress(progress, &stage, &value)) {
        if (stage != lastStage || value != lastValue) {
            if (lastStage && stage != lastStage) {
                LeaveStage(lastStage, lastValue);
            }
            DrawBar(stage, value);
        }
        *finalRecord = std::string(1, stage) + ":" + std::to_string(value);
        if (kTerminal) {
            putchar('\n');
        }
        printf("  final record %s: %s\n", finalRecord->c_str(),
               RecordVerdict(stage, value).c_str());
    } else if (kTerminal && lastStage) {
        putchar('\n');
    }
    printf("  exit status %d\n", result.status);
    return result;
}

// Shows the boot partition's files; returns the listing.
std::string ShowBootPartition(SimDevice& dev, const char* when) {
    // Lists each regular file's size and the first 16 hex digits of its sha256, then the manifest
    // indented. The returned text is compared later to show that a rollback restored the files.
    printf("  boot partition /dev/quilboot2 %s:\n", when);
    SimResult r = dev.ShellOnPartition(
        "/dev/quilboot2",
        "for f in *; do [ -f \"$f\" ] && printf '    %-18s %8s bytes  sha256 %.16s\\n' \"$f\" "
        "\"$(stat -c %s \"$f\")\" \"$(sha256sum < \"$f\")\"; done; "
        "echo '    checksum.quil:'; sed 's/^/      /' checksum.quil");
    Show(r.out);
    return r.out;
}

// A patch of a newer build with new boot files and a system archive.
PatchPlan NewSystemPatch(const std::string& dir, const std::string& build) {
    PatchPlan patch;
    patch.dir = dir;
    orxsim::SetVersionValue(&patch, "buildnumber", build);
    // The too-large scenario overrides this value.
    orxsim::SetVersionValue(&patch, "extractsize", "2048");
    patch.files = {{"zImage", "new kernel " + build + "\n" + std::string(200000, 'k'), 0644, true},
                   {"rd.gz", "new ramdisk " + build + "\n" + std::string(300000, 'r'), 0644, true},
                   {"grub_cksum.quil", "grub " + build + "\n", 0644, true},
                   {"texts/enu/strings", kStrings}};
    patch.hda1 = true;
    // 2 << 20 makes a system image of 2097152 bytes.
    patch.hda1Files = {{"etc/orx-release", "ORX build " + build + "\n"},
                       {"usr/lib/system.img", std::string(2 << 20, 's')}};
    return patch;
}

// Builds the patch with a manifest line for every file at its top, as an
// update ships it (the recover patch backup copies them all with their lines).
bool Build(SimDevice& dev, PatchPlan patch) {
    // The plan is taken by value, so the checksum.quil added here never reaches the caller's copy.
    std::string updater;
    if (!orxsim::ReadWholeFile(orxsim::UpdaterPath(), &updater)) {
        fprintf(stderr, "demo: cannot read %s\n", orxsim::UpdaterPath().c_str());
        return false;
    }
    std::vector<PatchFile> listed = {{"VERSION", orxsim::KeyValueText(patch.version)},
                                     {"updater", updater}};
    for (const PatchFile& file : patch.files) {
        // Only top-level files are listed, so texts/enu/strings gets no manifest line.
        if (file.name.find('/') == std::string::npos) {
            listed.push_back(file);
        }
    }
    // The manifest lists VERSION, the updater and the top-level files, but not itself.
    patch.files.push_back(
        {"checksum.quil", orxsim::ManifestText(listed, patch.samplePick, false), 0644, false});
    std::string err;
    if (!orxsim::BuildPatch(dev, patch, &err)) {
        fprintf(stderr, "demo: cannot build the patch: %s\n", err.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    std::string why;
    // Without a simulated device nothing can run, so this is a plain failure, not a verdict.
    if (!orxsim::SimAvailable(&why)) {
        fprintf(stderr, "demo: no simulated device here: %s\n", why.c_str());
        return 1;
    }
    Section("a simulated ORX device (build 42218 of ORX 7.1 installed)");
    SimDevice dev;
    if (!dev.Ok()) {
        fprintf(stderr, "demo: %s\n", dev.Error().c_str());
        return 1;
    }
    printf("  device directory %s\n", dev.Dir().c_str());
    std::string updater = orxsim::UpdaterPath();

    Section("updater -h");
    SimResult r = dev.Run({updater, "-h"});
    Show(r.out);
    printf("  exit status %d\n", r.status);
    Expect("the help exits with 0", r.status == 0, StatusText(r.status));

    Section("updater -Z: not an option");
    // The syslog mark lets only this run's lines be shown.
    size_t mark = dev.Syslog().size();
    r = dev.Run({updater, "-Z"});
    printf("  exit status %d\n", r.status);
    std::string record = dev.ReadFile("/tmp/update.progress");
    Show("  /tmp/update.progress: \"" + record + "\"");
    ShowSyslogSince(dev, mark);
    // The whole file is compared, including the blanks that follow the record.
    Expect("a refused option exits with 255 and leaves the record A:-21",
           r.status == 255 && record == "A:-21:      ", StatusText(r.status) + ", " + record);

    PatchPlan patch = NewSystemPatch("/volume1/@autoupdate", "64570");
    if (!Build(dev, patch)) {
        return 1;
    }
    // Later runs use the updater copied into the patch, not the one being tested directly.
    std::string patched = patch.dir + "/updater";

    Section("precheck (-p): system disaster recovery running blocks the update");
    dev.WriteFile("/tmp/.systemdr.running", "");
    r = dev.Run({patched, "-p"});
    printf("  exit status %d; /tmp/customized_reason:\n", r.status);
    std::string reason = dev.ReadFile("/tmp/customized_reason");
    Show(reason);
    Expect("the precheck blocks the update (62, can_continue=no)",
           r.status == 62 && reason.find("can_continue=no\n") != std::string::npos,
           StatusText(r.status));
    dev.Remove("/tmp/.systemdr.running");
    // The marker is swapped rather than only removed, so later runs find the not-running file.
    dev.WriteFile("/tmp/.systemdr.not.running", "");

    Section("precheck (-p): a package that the new system no longer supports only warns");
    dev.WriteFile("/var/packages/Calliope/enabled", "");
    r = dev.Run({patched, "-p"});
    printf("  exit status %d; /tmp/customized_reason:\n", r.status);
    reason = dev.ReadFile("/tmp/customized_reason");
    Show(reason);
    Expect("the precheck warns and lets the update go on (62, can_continue=yes)",
           r.status == 62 && reason.find("can_continue=yes\n") != std::string::npos,
           StatusText(r.status));
    // Removed again so the update scenarios run without the warning.
    dev.Remove("/var/packages/Calliope");

    Section("update to build 64570");
    ShowBootPartition(dev, "before");
    printf("  progress, read from /tmp/update.progress under its lock:\n");
    mark = dev.Syslog().size();
    std::string final;
    r = RunWithProgressBar(dev, {patched}, &final);
    Expect("the update succeeds (exit status 0, final record R:0)", r.status == 0 && final == "R:0",
           StatusText(r.status) + ", record " + final);
    // Kept so the rollback scenario can check that this exact state comes back.
    std::string updatedBoot = ShowBootPartition(dev, "after");
    printf("  staged on /volume1:\n");
    Show(dev.Shell("ls -l /volume1 | sed 's/^/    /'; echo '    checksum.quil:'; "
                   "sed 's/^/      /' /volume1/checksum.quil")
             .out);
    printf("  recover patch on the system partition, and its check (-a):\n");
    Show(dev.ShellOnPartition("/dev/md0", "ls .quil/patch | sed 's/^/    /'").out);
    // The status of -a is saved in s and returned after umount, so the unmount's own status does
    // not replace it. $1 is the patched updater.
    r = dev.Shell(
        "mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot && \"$1\" -a /tmpRoot; s=$?; "
        "umount /tmpRoot; exit $s",
        {patched});
    printf("    updater -a /tmpRoot: exit status %d\n", r.status);
    Expect("the recover patch verifies (-a exits with 0)", r.status == 0, StatusText(r.status));
    printf("  update log:\n");
    Show(dev.Shell("sed 's/^/    /' /var/log/quilupdate.log").out);

    Section("a second patch, older than the installed system");
    PatchPlan older = NewSystemPatch("/volume1/older", "41000");
    if (!Build(dev, older)) {
        return 1;
    }
    r = dev.Run({older.dir + "/updater"});
    record = dev.ReadFile("/tmp/update.progress");
    printf("  exit status %d, progress \"%s\"\n", r.status, record.c_str());
    Expect("an older patch is refused (exit status 10, record A:-10)",
           r.status == 10 && record.rfind("A:-10:", 0) == 0, StatusText(r.status) + ", " + record);
    Show(dev.Shell("tail -n 2 /var/log/quilupdate.log | sed 's/^/    /'").out);

    Section("a patch too large for the system partition: the message for the user");
    PatchPlan large = NewSystemPatch("/volume1/large", "64600");
    // An extract size this large is meant to exceed the room on the system partition.
    orxsim::SetVersionValue(&large, "extractsize", "900000");
    if (!Build(dev, large)) {
        return 1;
    }
    r = dev.Run({large.dir + "/updater"});
    printf("  exit status %d; /tmp/update.message:\n", r.status);
    std::string message = dev.ReadFile("/tmp/update.message");
    Show(message);
    Expect("a patch too large is refused with a message (exit status 16, extramsg)",
           r.status == 16 && message.find("extramsg=") != std::string::npos, StatusText(r.status));

    Section("a failed update: the BIOS flash fails after the boot files were installed");
    PatchPlan bios = NewSystemPatch("/volume1/bios", "64700");
    bios.files.push_back({"bios.ROM", "bios image\n"});
    bios.files.push_back({"platform.ini", "[platform]\n"});
    // A script with mode 0755 that prints an error and exits 1, so the flash step runs and fails.
    bios.files.push_back({"H2OFFT-Lx64", "#!/bin/sh\necho flash failed >&2\nexit 1\n", 0755});
    bios.files.push_back({"isfl_drv_x64.ko", "module"});
    bios.files.push_back({"lfdd_drv.ko", "module"});
    if (!Build(dev, bios)) {
        return 1;
    }
    ShowBootPartition(dev, "before");
    mark = dev.Syslog().size();
    r = RunWithProgressBar(dev, {bios.dir + "/updater"}, &final);
    Expect("the failed BIOS flash fails the update (exit status 21, final record P:-21)",
           r.status == 21 && final == "P:-21", StatusText(r.status) + ", record " + final);
    std::vector<std::string> lines = dev.Syslog();
    // Only lines since the mark that mention the BIOS, the restore or the failure are shown.
    for (size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].find("BIOS") != std::string::npos ||
            lines[i].find("Restoring") != std::string::npos ||
            lines[i].find("Failed to accomplish") != std::string::npos) {
            printf("  syslog: %s\n", lines[i].c_str());
        }
    }
    std::string restored =
        ShowBootPartition(dev, "after the rollback (the files of build 64570 are back)");
    Expect("the rollback restores the boot files of build 64570", restored == updatedBoot,
           "a different boot partition");
    // grep -c prints the count of matching names, which is 0 when none is left.
    printf("  staged files left on /volume1: %s\n",
           dev.Shell("ls /volume1 | grep -c QuilUpgrade").out.c_str());

    Section("verdict");
    // The exit status is 0 only when no Expect failed.
    if (gUnexpected.empty()) {
        printf("demo: all %d scenarios ended as expected\n", gScenarios);
        return 0;
    }
    printf("demo: %zu of %d scenarios did not end as expected:\n", gUnexpected.size(), gScenarios);
    for (const std::string& what : gUnexpected) {
        printf("  - %s\n", what.c_str());
    }
    return 1;
}
