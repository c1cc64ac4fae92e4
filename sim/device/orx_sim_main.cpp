// orx-sim: builds, runs and removes simulated ORX devices (see docs/simulator.md).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/device/sim_config.h"
#include "sim/device/sim_create.h"
#include "sim/device/sim_layout.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_run.h"
#include "sim/device/sim_util.h"

using namespace orxsim;

namespace {

// Exit status for a malformed command line. It differs from Error's default of 1, so a caller can
// tell a usage mistake from a failed operation.
constexpr int kUsageError = 2;

// Goes to stdout when help is asked for, which exits 0, and to stderr on every usage error. The
// option list comes from CreateOptionsHelp, so it shows what ParseCreateOptions accepts.
void Usage(FILE* out) {
    fprintf(out,
            "usage: orx-sim create DIR [options]\n"
            "       orx-sim run DIR [--] CMD [ARGS...]\n"
            "       orx-sim run [options] -- CMD [ARGS...]   (one-shot device)\n"
            "       orx-sim shell DIR\n"
            "       orx-sim tool DIR install|remove PATH\n"
            "       orx-sim destroy DIR\n"
            "options:\n%s",
            CreateOptionsHelp());
}

// Returns its code so a caller can report and exit in one statement. For example, `return
// Error(err, kUsageError)` prints "orx-sim: <message>" and yields 2.
int Error(const std::string& message, int code = 1) {
    fprintf(stderr, "orx-sim: %s\n", message.c_str());
    return code;
}

// On a rejected path the message is already printed, so callers only return kUsageError.
bool DeviceDir(const char* arg, std::string* dir) {
    std::string err;
    if (!NormaliseDeviceDir(arg, dir, &err)) {
        Error(err);
        return false;
    }
    return true;
}

// Removes one-shot devices whose orx-sim is gone (killed before it could clean up).
void RemoveStaleOneShots() {
    // A missing tmp root means there is nothing to clean.
    DIR* d = opendir(kTmpRoot);
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    // Stale directories are only collected during the walk and destroyed after closedir, so
    // removing them does not disturb readdir.
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, kOneShotPrefix, strlen(kOneShotPrefix)) != 0) {
            continue;
        }
        std::string dir = std::string(kTmpRoot) + "/" + e->d_name;
        std::string pidText;
        // OneShot writes this file just after mkdtemp, so a directory without it may still be
        // being set up; such a directory is skipped.
        if (!ReadWholeFile(dir + "/" + kOneShotFile, &pidText)) {
            continue;
        }
        pid_t pid = static_cast<pid_t>(atol(pidText.c_str()));
        // Signal 0 only probes for the process, and only ESRCH proves it is gone. With EPERM, some
        // process still holds that pid, so the directory is kept. Text that parses to 0 or less is
        // skipped as well.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
            stale.push_back(dir);
        }
    }
    closedir(d);
    for (const std::string& dir : stale) {
        std::string err;
        (void)DestroyDevice(dir, &err);  // a device still running keeps its lock
    }
}

// Options are parsed from argv[3] on. Anything left after them, whether a non-option word or
// something after "--", is rejected.
int CmdCreate(int argc, char** argv) {
    if (argc < 3) {
        Usage(stderr);
        return kUsageError;
    }
    std::string dir, err;
    if (!DeviceDir(argv[2], &dir)) {
        return kUsageError;
    }
    SimConfig cfg;
    int i = 3;
    if (!ParseCreateOptions(argc, argv, &i, &cfg, &err)) {
        return Error(err, kUsageError);
    }
    if (i != argc) {
        return Error(std::string("unexpected argument ") + argv[i], kUsageError);
    }
    if (!CreateDevice(dir, cfg, &err)) {
        return Error(err);
    }
    return 0;
}

// Options start at argv[2], and whatever follows them is the command. The device gets a fresh
// mkdtemp directory tagged with this process's pid, so a later run's RemoveStaleOneShots can
// reclaim it if this process dies before the DestroyDevice below.
int OneShot(int argc, char** argv) {
    SimConfig cfg;
    std::string err;
    int i = 2;
    if (!ParseCreateOptions(argc, argv, &i, &cfg, &err)) {
        return Error(err, kUsageError);
    }
    if (i >= argc) {
        return Error("no command given", kUsageError);
    }
    RemoveStaleOneShots();
    // mkdtemp rewrites the template in place, so the constant is first copied into a writable
    // buffer.
    char tmpl[64];
    snprintf(tmpl, sizeof(tmpl), "%s", kOneShotTemplate);
    if (mkdtemp(tmpl) == nullptr) {
        return Error(std::string("mkdtemp: ") + strerror(errno), kStartFailure);
    }
    std::string dir = tmpl;
    (void)WriteWholeFile(dir + "/" + kOneShotFile, std::to_string(getpid()) + "\n");
    // rc stays kStartFailure when the device cannot be built; the command's own status is returned
    // only when it actually ran.
    int rc = kStartFailure;
    if (CreateDevice(dir, cfg, &err)) {
        rc = RunInDevice(dir, std::vector<std::string>(argv + i, argv + argc));
    } else {
        Error(err);
    }
    // The device is destroyed whether creation or the command failed. A destroy error is printed
    // but does not replace rc.
    if (!DestroyDevice(dir, &err)) {
        Error(err);
    }
    return rc;
}

// A leading '-', or no argument at all, selects the one-shot form. For example, `run --layout
// single -- ls` goes to OneShot, while `run dev ls` runs ls in dev.
int CmdRun(int argc, char** argv) {
    if (argc < 3 || argv[2][0] == '-') {
        return OneShot(argc, argv);
    }
    std::string dir;
    if (!DeviceDir(argv[2], &dir)) {
        return kUsageError;
    }
    int i = 3;
    // One "--" after DIR is dropped, so `run dev -- -x` runs a command named "-x".
    if (i < argc && strcmp(argv[i], "--") == 0) {
        ++i;
    }
    if (i >= argc) {
        return Error("no command given", kUsageError);
    }
    return RunInDevice(dir, std::vector<std::string>(argv + i, argv + argc));
}

int CmdShell(int argc, char** argv) {
    if (argc != 3) {
        Usage(stderr);
        return kUsageError;
    }
    std::string dir;
    if (!DeviceDir(argv[2], &dir)) {
        return kUsageError;
    }
    return RunInDevice(dir, {"/bin/sh", "-i"});
}

// The config is loaded only to prove that DIR holds a device; its values are not used further
// here.
int CmdTool(int argc, char** argv) {
    if (argc != 5) {
        Usage(stderr);
        return kUsageError;
    }
    std::string dir, err;
    if (!DeviceDir(argv[2], &dir)) {
        return kUsageError;
    }
    std::string action = argv[3];
    std::string path = argv[4];
    if (path.empty() || path[0] != '/') {
        return Error("the tool path must be absolute", kUsageError);
    }
    SimConfig cfg;
    if (!LoadConfig(dir, &cfg, &err)) {
        return Error(err);
    }
    // For an unknown action, the comma expression sets err and yields false, so all three branches
    // end in the same report.
    bool ok = action == "install"  ? InstallTool(dir, path, &err)
              : action == "remove" ? RemoveTool(dir, path, &err)
                                   : (err = "unknown tool action " + action, false);
    return ok ? 0 : Error(err);
}

int CmdDestroy(int argc, char** argv) {
    if (argc != 3) {
        Usage(stderr);
        return kUsageError;
    }
    std::string dir, err;
    if (!DeviceDir(argv[2], &dir)) {
        return kUsageError;
    }
    if (!DestroyDevice(dir, &err)) {
        return Error(err);
    }
    return 0;
}

}  // namespace

// Each subcommand checks argc itself. An unknown word prints usage to stderr and returns 2.
int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return kUsageError;
    }
    std::string cmd = argv[1];
    if (cmd == "create") {
        return CmdCreate(argc, argv);
    }
    if (cmd == "run") {
        return CmdRun(argc, argv);
    }
    if (cmd == "shell") {
        return CmdShell(argc, argv);
    }
    if (cmd == "tool") {
        return CmdTool(argc, argv);
    }
    if (cmd == "destroy") {
        return CmdDestroy(argc, argv);
    }
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        Usage(stdout);
        return 0;
    }
    Usage(stderr);
    return kUsageError;
}
