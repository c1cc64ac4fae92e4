/*
 * Runs the logging daemon for a device directory. StartLogDisk builds its arguments from the
 * device's files and images, forks and execs it, and waits until the daemon writes a byte to the
 * pipe it gets as fd 3. The LogDisk it fills owns the process: its destructor detaches the mount,
 * waits for the daemon to end and kills it if it does not. ReleaseStaleLogDisk clears what a
 * killed supervisor left.
 */
#include "sim/disk/sim_logdisk.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sim/device/sim_layout.h"
#include "sim/device/sim_loop.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"

namespace orxsim {

namespace {

constexpr const char* kDaemonName = "orx-writelog";
// The daemon ends once the last user of its files (the loop devices, released
// when the device's namespace is gone) lets go.
constexpr int kStopWaitMs = 5000;
constexpr int kStopPollMs = 20;

std::string DaemonPath() {
    char self[4096];
    // readlink adds no terminating NUL, so one byte is kept free and the NUL is set below. When
    // the link cannot be read, execv gets the bare name.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        return kDaemonName;
    }
    self[n] = '\0';
    return DirName(self) + "/" + kDaemonName;
}

// The faults of "disk-faults" (a regular file, never followed through a
// link), the arm file in the device's upper layer and the counts file.
bool AddFaultOptions(const std::string& dir, std::vector<std::string>* argv, std::string* err) {
    std::string faultsPath = dir + "/" + kDiskFaultsFile;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then refuses as not regular. A
    // missing file means no faults, while a link fails with an error other than ENOENT and is
    // reported.
    UniqueFd faults(open(faultsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (faults.Valid()) {
        struct stat st;
        std::string text;
        char buf[4096];
        ssize_t n = 0;
        bool regular = fstat(faults.Get(), &st) == 0 && S_ISREG(st.st_mode);
        while (regular && (n = read(faults.Get(), buf, sizeof(buf))) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        if (!regular || n < 0) {
            *err = "cannot read " + faultsPath;
            return false;
        }
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                argv->insert(argv->end(), {"--fault", line});
            }
        }
    } else if (errno != ENOENT) {
        *err = "cannot open " + faultsPath + ": " + strerror(errno);
        return false;
    }
    argv->insert(argv->end(), {"--arm", UpperPathFor(dir, kDiskArmFile), "--counts",
                               dir + "/" + kDiskCountsFile});
    return true;
}

}  // namespace

LogDisk::~LogDisk() {
    // pid stays -1 when no daemon was forked.
    if (pid <= 0) {
        return;
    }
    (void)umount2(mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    // Polling every kStopPollMs gives at most 250 checks before SIGKILL; the final waitpid reaps
    // the killed child.
    for (int waited = 0; waited < kStopWaitMs; waited += kStopPollMs) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        usleep(kStopPollMs * 1000);
    }
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
}

bool StartLogDisk(const std::string& dir, const std::vector<std::string>& images, LogDisk* disk,
                  std::string* err) {
    disk->mount = dir + "/" + kWriteLogMount;
    struct stat st;
    // Mounted only on a directory of its own, never through a link.
    if (!MakeDirs(disk->mount, 0700) || lstat(disk->mount.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        *err = "cannot create the directory " + disk->mount;
        return false;
    }
    std::vector<std::string> argv = {DaemonPath(), "--log", dir + "/" + kWriteLogFile, "--ready-fd",
                                     "3"};
    if (!AddFaultOptions(dir, &argv, err)) {
        return false;
    }
    argv.push_back(disk->mount);
    for (const std::string& image : images) {
        argv.push_back(BaseName(image) + "=" + dir + "/" + image);
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    UniqueFd readEnd(ready[0]);
    UniqueFd writeEnd(ready[1]);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The daemon must not outlive the supervisor, nor stop before the
        // supervisor's loop devices let go of its files.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl, no death signal would ever come, so a reparented child
        // gives up. dup2 leaves the new fd 3 without close-on-exec, so of the pipe's ends only it
        // survives execv.
        if (getppid() != parent || dup2(writeEnd.Get(), 3) != 3) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited across execv, so the daemon is made to start with none
        // blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // pid is stored before the wait, so a daemon that never becomes ready is still unmounted and
    // reaped by the LogDisk destructor.
    disk->pid = pid;
    // With the parent's write end closed, read sees end of file instead of blocking once the child
    // exits or execs without writing the byte.
    writeEnd.Reset();
    char byte = 0;
    ssize_t n;
    while ((n = read(readEnd.Get(), &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        *err = std::string("the logging disk ") + argv[0] + " did not start";
        return false;
    }
    return true;
}

void ReleaseStaleLogDisk(const std::string& dir) {
    std::string mount = dir + "/" + kWriteLogMount;
    // The daemon ends only once the loop devices let go of its files, so they are detached before
    // the mount.
    DetachLoopsUnder(mount);
    (void)umount2(mount.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
}

}  // namespace orxsim
