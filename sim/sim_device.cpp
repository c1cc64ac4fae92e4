/*
 * Drives simulated devices through the orx-sim program. The constructor runs "orx-sim create" in a
 * fresh temporary directory, and the destructor runs "destroy" and deletes that directory.
 * Commands go through Run, which wraps argv in "orx-sim run", and Shell, which adds /bin/sh -c.
 * Both end in RunHostProgram, which forks the program and collects its stdout, stderr and exit
 * status. File helpers try the Direct* routines on the host-side device directory first and fall
 * back to shell commands inside the device. Partition helpers mount an ext2 device inside the
 * device first.
 */
#include "sim/sim_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "sim/sim_direct.h"
#include "sim/sim_inside.h"
#include "sim/sim_layout.h"
#include "sim/sim_paths.h"
#include "sim/sim_util.h"

namespace orxsim {

namespace {

constexpr const char* kBuildDirEnv = "ORX_BUILD_DIR";
constexpr const char* kFixtureTemplate = "/tmp/orx-simdev.XXXXXX";
constexpr const char* kDeviceSubdir = "device";
constexpr int kDestroyAttempts = 50;
// The partition wrapper exits with this status when it cannot create, mount or enter its mount
// point.
constexpr int kPartitionMountFailed = 99;

// Mounts $1 on the scratch directory, runs $2 there with the remaining
// arguments, unmounts and passes the script's status on.
constexpr const char* kPartitionWrapper =
    "dev=$1; script=$2; shift 2; mnt=/var/sim/mnt; /bin/mkdir -p $mnt || exit 99; "
    "/bin/mount -t ext2 \"$dev\" $mnt || exit 99; cd $mnt || exit 99; "
    "/bin/sh -c \"$script\" sh \"$@\"; rc=$?; cd /; /bin/umount $mnt; exit $rc";

}  // namespace

// argv[0] must be a full path, since execv does no PATH search; a failed exec gives status 127,
// and without input the child's stdin is /dev/null.
SimResult RunHostProgram(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input) {
    SimResult r;
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (input && pipe2(in, O_CLOEXEC) != 0)) {
        r.err = std::string("pipe: ") + strerror(errno);
        return r;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(input ? in[0] : null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write ends so that read reports end of file once the child and its
    // descendants close theirs.
    close(out[1]);
    close(err[1]);
    pid_t feeder = -1;
    if (input) {
        close(in[0]);
        // A large input may fill the pipe while the output is not read yet:
        // a helper process feeds it.
        feeder = pid > 0 ? fork() : -1;
        if (feeder == 0) {
            signal(SIGPIPE, SIG_IGN);
            (void)WriteAllToFd(in[1], *input);
            _exit(0);
        }
        close(in[1]);
    }
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        r.err = std::string("fork: ") + strerror(errno);
        return r;
    }
    // Both streams are drained together so a child blocked on a full stderr pipe cannot stall
    // stdout; a stream ends on end of file or on any read error other than EINTR.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (feeder > 0) {
        (void)waitpid(feeder, nullptr, 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal maps to 128 plus its number, as shells do, e.g. SIGKILL gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

namespace {

std::string OctalMode(mode_t mode) {
    char text[16];
    // Only permission bits reach chmod, e.g. mode 0100755 gives "755".
    snprintf(text, sizeof(text), "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string SimBuildDir() {
    // A non-empty ORX_BUILD_DIR wins; otherwise the path is two DirName steps up from
    // /proc/self/exe, or "." when the link cannot be read.
    if (const char* env = getenv(kBuildDirEnv); env != nullptr && env[0] != '\0') {
        return env;
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink does not terminate the string, hence the byte held back in the call above.
    exe[n] = '\0';
    return DirName(DirName(exe));
}

std::string UpdaterPath() {
    return SimBuildDir() + "/bin/updater";
}

std::string SimProgramPath() {
    return SimBuildDir() + "/bin/orx-sim";
}

// Checks run in order and only the first failure fills why: root, loop control access, then a
// built orx-sim.
bool SimAvailable(std::string* why) {
    if (geteuid() != 0) {
        *why = "simulated devices need root";
        return false;
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        *why = "simulated devices need /dev/loop-control";
        return false;
    }
    if (access(SimProgramPath().c_str(), X_OK) != 0) {
        *why = SimProgramPath() + " is not built";
        return false;
    }
    return true;
}

std::string SyslogText(const std::string& raw) {
    return SimSyslogText(raw);
}

SimDevice::SimDevice(const SimOptions& o) {
    char tmpl[64];
    // mkdtemp rewrites the XXXXXX in place, so the template is copied into a writable buffer.
    snprintf(tmpl, sizeof(tmpl), "%s", kFixtureTemplate);
    if (mkdtemp(tmpl) == nullptr) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    base_ = tmpl;
    dir_ = base_ + "/" + kDeviceSubdir;
    std::vector<std::string> argv = {SimProgramPath(),
                                     "create",
                                     dir_,
                                     "--layout",
                                     o.layout,
                                     "--system-mib",
                                     std::to_string(o.systemMib),
                                     "--boot-mib",
                                     std::to_string(o.bootMib)};
    if (!o.initrd) {
        argv.push_back("--no-initrd");
    }
    for (const auto& [path, mib] : o.volumes) {
        argv.push_back("--volume");
        argv.push_back(path + ":" + std::to_string(mib));
    }
    struct TextOption {
        const char* option;
        const char* file;
        const std::string* text;
    };
    // These texts are written as files beside the device directory and passed by path; an empty
    // versionText or quilinfoText omits its option, but a present etcQuilinfoText is written even
    // when empty.
    const TextOption texts[] = {
        {"--version-file", "VERSION", o.versionText.empty() ? nullptr : &o.versionText},
        {"--quilinfo", "quilinfo.conf", o.quilinfoText.empty() ? nullptr : &o.quilinfoText},
        {"--etc-quilinfo", "etc-quilinfo.conf", o.etcQuilinfoText ? &*o.etcQuilinfoText : nullptr},
    };
    for (const TextOption& t : texts) {
        if (t.text == nullptr) {
            continue;
        }
        std::string path = base_ + "/" + t.file;
        if (!WriteWholeFile(path, *t.text)) {
            error_ = "cannot write " + path;
            return;
        }
        argv.push_back(t.option);
        argv.push_back(path);
    }
    if (!o.hwVersion.empty()) {
        argv.push_back("--hw-version");
        argv.push_back(o.hwVersion);
    }
    if (o.writeLog) {
        argv.push_back("--write-log");
    }
    for (const std::string& tool : o.tools) {
        argv.push_back("--tool");
        argv.push_back(tool);
    }
    SimResult r = RunHostProgram(argv, std::nullopt);
    if (r.status != 0) {
        error_ = "orx-sim create failed (" + std::to_string(r.status) + "): " + r.err;
        return;
    }
    // Every earlier return leaves ok_ false with error_ saying why.
    ok_ = true;
}

SimDevice::~SimDevice() {
    // An empty base_ means mkdtemp failed and there is nothing to clean up.
    if (base_.empty()) {
        return;
    }
    // A leftover conf file also triggers destroy, covering a create that failed after leaving a
    // device behind.
    if (ok_ || access((dir_ + "/" + kConfFile).c_str(), F_OK) == 0) {
        // A device whose namespace is still ending keeps its lock for a moment.
        for (int i = 0; i < kDestroyAttempts; ++i) {
            // Up to kDestroyAttempts tries, 100 ms apart, about five seconds in all; the directory
            // is removed afterwards either way.
            if (RunHostProgram({SimProgramPath(), "destroy", dir_}, std::nullopt).status == 0) {
                break;
            }
            usleep(100000);
        }
    }
    RemoveTree(base_);
}

SimResult SimDevice::Run(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input) {
    std::vector<std::string> full = {SimProgramPath(), "run", dir_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunHostProgram(full, input);
}

SimResult SimDevice::Shell(const std::string& script, const std::vector<std::string>& args,
                           const std::optional<std::string>& input) {
    // "sh" fills $0, so args become $1, $2 and so on for the script.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, input);
}

bool SimDevice::ReadFile(const std::string& path, std::string* content) {
    content->clear();
    Direct d = DirectRead(dir_, path, content);
    // Any direct outcome other than kFallBack is final; after a fallback, cat's output is stored
    // even when it fails.
    if (d != Direct::kFallBack) {
        return d == Direct::kDone;
    }
    SimResult r = Shell("exec /bin/cat -- \"$1\"", {path});
    *content = r.out;
    return r.status == 0;
}

std::string SimDevice::ReadFile(const std::string& path) {
    std::string content;
    (void)ReadFile(path, &content);
    return content;
}

bool SimDevice::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    // Unlike ReadFile, any direct outcome but kDone falls back to the shell, which makes the
    // parent, writes content from stdin and then sets the mode.
    if (DirectWrite(dir_, path, content, mode) == Direct::kDone) {
        return true;
    }
    SimResult r = Shell(
        "/bin/mkdir -p -- \"$(dirname -- \"$1\")\" && /bin/cat > \"$1\" && "
        "/bin/chmod \"$2\" -- \"$1\"",
        {path, OctalMode(mode)}, content);
    return r.status == 0;
}

bool SimDevice::Exists(const std::string& path) {
    if (Direct d = DirectExists(dir_, path); d != Direct::kFallBack) {
        return d == Direct::kDone;
    }
    // test -L also counts a dangling symbolic link as present.
    return Shell("test -e \"$1\" || test -L \"$1\"", {path}).status == 0;
}

bool SimDevice::Remove(const std::string& path) {
    // Any outcome from the direct route reports true; only the shell fallback reports a real
    // status.
    if (DirectRemove(dir_, path) != Direct::kFallBack) {
        return true;
    }
    return Shell("/bin/rm -rf -- \"$1\"", {path}).status == 0;
}

SimResult SimDevice::ShellOnPartition(const std::string& device, const std::string& script,
                                      const std::vector<std::string>& args,
                                      const std::optional<std::string>& input) {
    std::vector<std::string> all = {device, script};
    all.insert(all.end(), args.begin(), args.end());
    // The wrapper takes the partition as $1 and the script as $2; the script runs in the mount
    // point and sees the caller's args as $1 onward.
    SimResult r = Shell(kPartitionWrapper, all, input);
    if (r.status == kPartitionMountFailed) {
        r.err = "cannot mount " + device + ": " + r.err;
    }
    return r;
}

bool SimDevice::ReadPartitionFile(const std::string& device, const std::string& path,
                                  std::string* content) {
    // "./" makes the path relative to the mount point the wrapper changes into.
    SimResult r = ShellOnPartition(device, "exec /bin/cat -- \"./$1\"", {path});
    *content = r.out;
    return r.status == 0;
}

bool SimDevice::WritePartitionFile(const std::string& device, const std::string& path,
                                   const std::string& content, mode_t mode) {
    SimResult r = ShellOnPartition(device,
                                   "/bin/mkdir -p -- \"$(dirname -- \"./$1\")\" && "
                                   "/bin/cat > \"./$1\" && /bin/chmod \"$2\" -- \"./$1\"",
                                   {path, OctalMode(mode)}, content);
    return r.status == 0;
}

bool SimDevice::PartitionFileExists(const std::string& device, const std::string& path) {
    return ShellOnPartition(device, "test -e \"./$1\"", {path}).status == 0;
}

std::vector<std::string> SimDevice::SyslogRaw() const {
    std::string text;
    (void)ReadWholeFile(dir_ + "/" + kSyslogLog, &text);
    return SplitLines(text);
}

// Each raw line goes through SimSyslogText, the same conversion SyslogText applies to a single
// line.
std::vector<std::string> SimDevice::Syslog() const {
    std::vector<std::string> lines;
    for (const std::string& raw : SyslogRaw()) {
        lines.push_back(SimSyslogText(raw));
    }
    return lines;
}

// Truncates the log rather than deleting it, unlike ClearCallsLog.
void SimDevice::ClearSyslog() {
    (void)WriteWholeFile(dir_ + "/" + kSyslogLog, "");
}

std::vector<std::string> SimDevice::CallsLog() const {
    std::string text;
    (void)ReadWholeFile(UpperPathFor(dir_, kCallsLog), &text);
    return SplitLines(text);
}

void SimDevice::ClearCallsLog() {
    (void)unlink(UpperPathFor(dir_, kCallsLog).c_str());
}

std::string SimDevice::InstallFlagWrites() const {
    std::string text;
    (void)ReadWholeFile(dir_ + "/" + kInstallFlagLog, &text);
    return text;
}

void SimDevice::ClearInstallFlagWrites() {
    (void)WriteWholeFile(dir_ + "/" + kInstallFlagLog, "");
}

bool SimDevice::ToolSet(const std::string& basename, int exitStatus, const std::string& stdoutText,
                        const std::string& firstArg) {
    // e.g. ToolSet("x", 2, "out", "a") writes "x.exit.a" holding "2\n" and "x.stdout.a" holding
    // "out"; without firstArg the names are "x.exit" and "x.stdout", and the stdout file is
    // skipped if the exit file fails.
    std::string suffix = firstArg.empty() ? "" : "." + firstArg;
    return ToolFile(basename + ".exit" + suffix, std::to_string(exitStatus) + "\n") &&
           ToolFile(basename + ".stdout" + suffix, stdoutText);
}

bool SimDevice::ToolFile(const std::string& name, const std::string& content) {
    // Refusing empty names and '/' keeps every file directly in the tools directory.
    if (name.empty() || name.find('/') != std::string::npos) {
        return false;
    }
    return WriteUpperFile(dir_, std::string(kToolsDir) + "/" + name, content);
}

bool SimDevice::ToolInstall(const std::string& path) {
    return RunHostProgram({SimProgramPath(), "tool", dir_, "install", path}, std::nullopt).status ==
           0;
}

bool SimDevice::ToolRemove(const std::string& path) {
    return RunHostProgram({SimProgramPath(), "tool", dir_, "remove", path}, std::nullopt).status ==
           0;
}

bool SimDevice::SetKernelFile(const std::string& name, const std::string& content) {
    // The install flag's own name is refused too, so its file cannot be replaced through here.
    if (name.empty() || name.find('/') != std::string::npos || name == kInstallFlagName) {
        return false;
    }
    return WriteWholeFile(dir_ + "/" + kKernelDir + "/" + name, content);
}

}  // namespace orxsim
