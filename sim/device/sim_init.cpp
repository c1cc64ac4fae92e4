// The device's init: runs as PID 1 of the new PID namespace, inside a private
// mount namespace. It builds the device's view of the machine, chroots into
// it, starts the command and reaps every child until the command ends; the
// kernel then ends everything else in the namespace and drops its mounts.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/device/sim_paths.h"
#include "sim/device/sim_run.h"
#include "sim/device/sim_util.h"

namespace orxsim {

namespace {

// Host name set by init inside the new UTS namespace, so the host's own name is left as it is.
constexpr const char* kHostname = "orxsim";

// A character device that every fresh /dev gets, given by its major and minor number.
struct CharNode {
    const char* name;
    unsigned major;
    unsigned minor;
};
// For example {"null", 1, 3} becomes /dev/null as character device 1:3 with mode 0666.
constexpr CharNode kCharNodes[] = {
    {"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
    {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};

// Prints the failed step with the current errno text and ends only this process with
// kStartFailure; _exit runs no destructors or exit handlers in this forked process.
[[noreturn]] void Die(const std::string& what) {
    fprintf(stderr, "orx-sim: %s: %s\n", what.c_str(), strerror(errno));
    _exit(kStartFailure);
}

// An empty data string is passed to mount as null, meaning no filesystem options.
void MountOrDie(const std::string& source, const std::string& target, const char* type,
                unsigned long flags, const std::string& data = "") {
    if (mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
        0) {
        Die("mount " + source + " on " + target);
    }
}

void BindOrDie(const std::string& source, const std::string& target) {
    MountOrDie(source, target, nullptr, MS_BIND);
}

// Replaces the overlay's /dev with a fresh tmpfs, so host devices stay out of the device's view
// apart from the nodes and binds made here.
void BuildDev(const DevicePlan& plan, const std::string& root) {
    std::string dev = root + "/dev";
    MountOrDie("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=755,size=16m");
    for (const CharNode& n : kCharNodes) {
        std::string path = dev + "/" + n.name;
        // The chmod is needed because mknod's mode is reduced by the umask; a umask of 022 would
        // leave 0644.
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0 ||
            chmod(path.c_str(), 0666) != 0) {
            Die("mknod " + path);
        }
    }
    // Each pair is {link target, name under /dev}; ptmx points into pts, so it resolves only when
    // the pts bind below succeeds.
    const char* links[][2] = {{"/proc/self/fd", "fd"},
                              {"/proc/self/fd/0", "stdin"},
                              {"/proc/self/fd/1", "stdout"},
                              {"/proc/self/fd/2", "stderr"},
                              {"pts/ptmx", "ptmx"}};
    for (auto& l : links) {
        if (symlink(l[0], (dev + "/" + l[1]).c_str()) != 0) {
            Die(std::string("symlink /dev/") + l[1]);
        }
    }
    // Block nodes of the images the supervisor attached; their parent directories are made first,
    // so a node may sit in a subdirectory of /dev.
    for (const DevNode& n : plan.nodes) {
        std::string path = root + n.path;
        if (!MakeDirs(DirName(path)) || mknod(path.c_str(), S_IFBLK | 0660, n.rdev) != 0) {
            Die("mknod " + n.path);
        }
    }
    if (!MakeDirs(dev + "/shm") || !MakeDirs(dev + "/pts")) {
        Die("mkdir " + dev);
    }
    MountOrDie("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    // The terminal of an interactive shell lives there; not needed otherwise.
    (void)mount("/dev/pts", (dev + "/pts").c_str(), nullptr, MS_BIND, nullptr);
    // A bind needs an existing target, so an empty file is made at /dev/log, and the supervisor's
    // socket is bound over it; syslog datagrams from the device then reach the supervisor
    // directly.
    std::string log = root + kDevLog;
    if (!WriteWholeFile(log, "", 0666)) {
        Die("create " + log);
    }
    BindOrDie(plan.dir + "/" + kSyslogSocket, log);
}

// The order matters: the overlay goes first because every later mount lands inside it, and /proc
// is mounted before the bind over /proc/sys/kernel that sits within it.
void BuildView(const DevicePlan& plan, const std::string& root) {
    MountOrDie("overlay", root, "overlay", 0,
               "lowerdir=/,upperdir=" + plan.dir + "/" + kUpperDir + ",workdir=" + plan.dir + "/" +
                   kWorkDir);
    BuildDev(plan, root);
    BindOrDie(plan.dir + "/" + kTmpDir, root + "/tmp");
    BindOrDie(plan.dir + "/" + kRunDir, root + "/run");
    MountOrDie("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    // The device's kernel directory holds the install-flag FIFO the supervisor reads, so writes to
    // that file under /proc/sys/kernel reach the supervisor.
    BindOrDie(plan.dir + "/" + kKernelDir, root + "/proc/sys/kernel");
    (void)mount("sysfs", (root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                nullptr);
    // Each pair is {file in the device directory, path inside the device}; the supervisor's output
    // files become readable inside the device.
    const char* logs[][2] = {{kSyslogLog, kDevSyslogLog},
                             {kInstallFlagLog, kDevInstallFlagLog},
                             {kSyncFile, kDevSyncFile}};
    for (auto& l : logs) {
        std::string target = root + l[1];
        struct stat st;
        // A missing target is created as an empty file, which the overlay stores in the device's
        // upper layer.
        if (stat(target.c_str(), &st) != 0 &&
            !(MakeDirs(DirName(target)) && WriteWholeFile(target, ""))) {
            Die("create " + target);
        }
        BindOrDie(plan.dir + "/" + l[0], target);
    }
    // Host directories the overlay cannot show are bound recursively and then remounted read-only;
    // a failed remount is ignored.
    for (const std::string& host : plan.hostDirs) {
        std::string target = root + host;
        if (!MakeDirs(target)) {
            Die("mkdir " + target);
        }
        MountOrDie(host, target, nullptr, MS_BIND | MS_REC);
        (void)mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
}

// Runs in init's child. The signal mask is cleared because the command would otherwise inherit it;
// exit code 127 means the program was not found, and 126 covers any other exec failure.
[[noreturn]] void ExecCommand(const DevicePlan& plan) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    (void)setenv(kDeviceEnv, "1", 1);
    std::vector<char*> args;
    for (const std::string& a : plan.argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "orx-sim: cannot run %s: %s\n", args[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
}

}  // namespace

// Making / private first keeps every later mount out of the host's namespace. Volumes are mounted
// after the chroot because their device nodes and mount points are paths inside the device.
void DeviceInit(const DevicePlan& plan, int lockFd) {
    (void)lockFd;  // held open until the namespace ends
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("make / private");
    }
    (void)sethostname(kHostname, strlen(kHostname));
    std::string root = plan.dir + "/" + kRootDir;
    BuildView(plan, root);
    if (chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        Die("chroot " + root);
    }
    for (const VolumeMount& v : plan.volumes) {
        if (!MakeDirs(v.mountPoint)) {
            Die("mkdir " + v.mountPoint);
        }
        MountOrDie(v.device, v.mountPoint, plan.cfg.volumeFs.c_str(), 0);
    }
    pid_t cmd = fork();
    if (cmd < 0) {
        Die("fork");
    }
    if (cmd == 0) {
        ExecCommand(plan);
    }
    // As PID 1, init inherits every orphan and must reap it. Only the command's end sets the exit
    // code: a command killed by SIGTERM (15) gives 143.
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid < 0) {
            _exit(kStartFailure);
        }
        if (pid == cmd) {
            if (WIFEXITED(status)) {
                _exit(WEXITSTATUS(status));
            }
            _exit(128 + WTERMSIG(status));
        }
    }
}

}  // namespace orxsim
