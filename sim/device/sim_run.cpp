// The supervisor: attaches the images, serves the device's log socket and
// install flag from outside, starts the device's init in new namespaces and
// cleans up on every path.
#include "sim/device/sim_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/device/sim_loop.h"
#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"
#include "sim/disk/sim_logdisk.h"

namespace orxsim {

namespace {

constexpr size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr const char* kBuildDirEnv = "ORX_BUILD_DIR";

struct Supervisor {
    std::string dir;
    UniqueFd lock;
    // Declared before the loops: it stops only after they are closed.
    LogDisk logDisk;
    std::vector<UniqueFd> loops;
    UniqueFd logSocket;
    UniqueFd flagFifo;
    UniqueFd syslogOut;
    UniqueFd flagOut;
    UniqueFd signals;
    bool socketBound = false;

    ~Supervisor() {
        if (socketBound) {
            (void)unlink((dir + "/" + kSyslogSocket).c_str());
        }
    }
};

int Fail(const std::string& message) {
    fprintf(stderr, "orx-sim: %s\n", message.c_str());
    return kStartFailure;
}

// An image on the logging disk is named by its path under the disk's mount.
bool OnLogDisk(const std::string& image) {
    return image.rfind(std::string(kWriteLogMount) + "/", 0) == 0;
}

bool Attach(Supervisor* s, const std::string& image, std::vector<DevNode>* nodes,
            std::initializer_list<std::string> paths, std::string* err) {
    UniqueFd fd;
    dev_t rdev = 0;
    int maxKib = OnLogDisk(image) ? kLoggedLoopMaxKib : 0;
    if (!AttachLoop(s->dir + "/" + image, maxKib, &fd, &rdev, err)) {
        return false;
    }
    s->loops.push_back(std::move(fd));
    for (const std::string& p : paths) {
        nodes->push_back({p, rdev});
    }
    return true;
}

bool AttachImages(Supervisor* s, DevicePlan* plan, std::string* err) {
    const SimConfig& cfg = plan->cfg;
    std::string factory = kFactoryImage;
    std::string boot = kBootImage;
    std::vector<std::string> volumes;
    for (size_t i = 0; i < cfg.volumes.size(); ++i) {
        volumes.push_back(kVolumeImagePrefix + std::to_string(i + 1) + ".img");
    }
    if (cfg.writeLog) {
        std::vector<std::string> logged = {factory, boot};
        if (cfg.writeLogVolumes) {
            logged.insert(logged.end(), volumes.begin(), volumes.end());
        }
        if (!StartLogDisk(s->dir, logged, &s->logDisk, err)) {
            return false;
        }
        auto served = [](const std::string& image) {
            return std::string(kWriteLogMount) + "/" + BaseName(image);
        };
        factory = served(factory);
        boot = served(boot);
        if (cfg.writeLogVolumes) {
            for (std::string& v : volumes) {
                v = served(v);
            }
        }
    }
    if (!Attach(s, factory, &plan->nodes, {kDevFactory}, err) ||
        !Attach(s, boot, &plan->nodes, {kDevBoot}, err)) {
        return false;
    }
    if (cfg.layout == "single") {
        if (!Attach(s, kSystemImage, &plan->nodes, {kDevSingleDisk, kDevSingleSystem}, err)) {
            return false;
        }
    } else if (!Attach(s, kSystemImage, &plan->nodes, {kDevRaidSystem}, err)) {
        return false;
    }
    for (size_t i = 0; i < cfg.volumes.size(); ++i) {
        std::string node = VolumeDevice(cfg, i);
        if (!Attach(s, volumes[i], &plan->nodes, {node}, err)) {
            return false;
        }
        plan->volumes.push_back({node, cfg.volumes[i].mountPoint});
    }
    return true;
}

// Binds the log socket by a path relative to the device directory, so that
// long directory names stay within the socket name limit.
bool OpenLogSocket(Supervisor* s, std::string* err) {
    s->logSocket.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s->logSocket.Valid()) {
        *err = std::string("socket: ") + strerror(errno);
        return false;
    }
    int size = kSocketBuffer;
    (void)setsockopt(s->logSocket.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (chdir(s->dir.c_str()) != 0) {
        *err = "chdir " + s->dir + ": " + strerror(errno);
        return false;
    }
    (void)unlink(kSyslogSocket);
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", kSyslogSocket);
    int rc = bind(s->logSocket.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int saved = errno;
    if (rc == 0) {
        s->socketBound = true;
        (void)chmod(kSyslogSocket, 0666);
    }
    if (cwd.Valid()) {
        (void)fchdir(cwd.Get());
    }
    if (rc != 0) {
        *err = std::string("bind log socket: ") + strerror(saved);
        return false;
    }
    return true;
}

bool OpenFiles(Supervisor* s, std::string* err) {
    std::string fifo = s->dir + "/" + kKernelDir + "/" + kInstallFlagName;
    struct stat st;
    if (lstat(fifo.c_str(), &st) != 0 && mkfifo(fifo.c_str(), 0666) != 0) {
        *err = "mkfifo " + fifo + ": " + strerror(errno);
        return false;
    }
    // A test may have replaced the flag by a plain file; only a FIFO is served.
    if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        s->flagFifo.Reset(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    s->syslogOut.Reset(
        open((s->dir + "/" + kSyslogLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    s->flagOut.Reset(open((s->dir + "/" + kInstallFlagLog).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!s->syslogOut.Valid() || !s->flagOut.Valid()) {
        *err = "cannot open the logs in " + s->dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

void DrainFifo(Supervisor* s) {
    if (!s->flagFifo.Valid()) {
        return;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(s->flagFifo.Get(), buf, sizeof(buf));
        if (n > 0) {
            (void)!write(s->flagOut.Get(), buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return;
    }
}

// One datagram: a log line (kept raw, one line per message) or a sync request.
void HandleDatagram(Supervisor* s, const char* data, size_t size) {
    std::string msg(data, size);
    if (msg.rfind(kSyncRequest, 0) == 0) {
        DrainFifo(s);
        (void)WriteWholeFile(s->dir + "/" + kSyncFile, msg.substr(kSyncRequest.size()));
        return;
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) {
        msg.pop_back();
    }
    std::string line;
    for (char c : msg) {
        if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    line += '\n';
    (void)!write(s->syslogOut.Get(), line.data(), line.size());
}

void DrainSocket(Supervisor* s) {
    static char buf[kMaxDatagram];
    for (;;) {
        ssize_t n = recv(s->logSocket.Get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n >= 0) {
            HandleDatagram(s, buf, static_cast<size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return;
    }
}

// A host directory the command needs that the overlay of the host root does
// not show (another filesystem, or hidden by the device's own /tmp, /run, ...).
bool NeedsHostBind(const std::string& path, std::string* resolved) {
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        return false;
    }
    struct stat rootSt, st;
    if (stat("/", &rootSt) != 0 || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    *resolved = real;
    for (const char* hidden : {"/tmp", "/run", "/dev", "/proc", "/sys", "/var/sim"}) {
        size_t n = strlen(hidden);
        if (resolved->compare(0, n, hidden) == 0 && (real[n] == '/' || real[n] == '\0')) {
            return true;
        }
    }
    return st.st_dev != rootSt.st_dev;
}

void PlanHostDirs(DevicePlan* plan) {
    std::vector<std::string> wanted;
    if (!plan->argv.empty() && plan->argv[0][0] == '/') {
        wanted.push_back(DirName(plan->argv[0]));
    }
    if (const char* build = getenv(kBuildDirEnv); build != nullptr && build[0] == '/') {
        wanted.push_back(build);
    }
    for (const std::string& w : wanted) {
        std::string real;
        if (NeedsHostBind(w, &real)) {
            plan->hostDirs.push_back(real);
        }
    }
}

int StatusOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return kStartFailure;
}

// The first child: enters the new namespaces and waits for the device's init.
[[noreturn]] void StartNamespaces(Supervisor* s, const DevicePlan& plan, pid_t supervisor,
                                  const sigset_t& oldMask) {
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) {
        _exit(kStartFailure);
    }
    s->loops.clear();
    s->logSocket.Reset();
    s->flagFifo.Reset();
    s->syslogOut.Reset();
    s->flagOut.Reset();
    s->signals.Reset();
    s->socketBound = false;
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS) != 0) {
        fprintf(stderr, "orx-sim: unshare: %s\n", strerror(errno));
        _exit(kStartFailure);
    }
    pid_t init = fork();
    if (init < 0) {
        fprintf(stderr, "orx-sim: fork: %s\n", strerror(errno));
        _exit(kStartFailure);
    }
    if (init == 0) {
        // Its parent lies outside the new PID namespace, so getppid() is 0 here.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        DeviceInit(plan, s->lock.Get());
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(kStartFailure);
        }
    }
    _exit(StatusOf(status));
}

}  // namespace

int RunInDevice(const std::string& dir, const std::vector<std::string>& argv) {
    Supervisor s;
    s.dir = dir;
    DevicePlan plan;
    plan.dir = dir;
    plan.argv = argv;
    std::string err;
    if (argv.empty()) {
        return Fail("no command given");
    }
    if (!LoadConfig(dir, &plan.cfg, &err)) {
        return Fail(err);
    }
    // One run per device at a time; the lock stays with the device's init so
    // that nobody removes a device whose namespace is still alive.
    s.lock.Reset(open((dir + "/" + kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!s.lock.Valid() || flock(s.lock.Get(), LOCK_EX) != 0) {
        return Fail("cannot lock " + dir + ": " + strerror(errno));
    }
    // Leftovers of a run whose supervisor was killed while mounts were alive.
    DetachLoopsUnder(dir + "/" + kImagesDir);
    ReleaseStaleLogDisk(dir);
    if (!AttachImages(&s, &plan, &err) || !OpenLogSocket(&s, &err) || !OpenFiles(&s, &err)) {
        return Fail(err);
    }
    PlanHostDirs(&plan);

    sigset_t mask, oldMask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&mask, sig);
    }
    sigprocmask(SIG_BLOCK, &mask, &oldMask);
    s.signals.Reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!s.signals.Valid()) {
        sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        return Fail(std::string("signalfd: ") + strerror(errno));
    }
    pid_t supervisor = getpid();
    pid_t child = fork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        return Fail(std::string("fork: ") + strerror(errno));
    }
    if (child == 0) {
        StartNamespaces(&s, plan, supervisor, oldMask);
    }

    bool interactive = isatty(STDIN_FILENO) != 0;
    int result = -1;
    int killedBy = 0;
    while (result < 0) {
        pollfd fds[3] = {{s.signals.Get(), POLLIN, 0},
                         {s.logSocket.Get(), POLLIN, 0},
                         {s.flagFifo.Get(), POLLIN, 0}};
        if (poll(fds, s.flagFifo.Valid() ? 3 : 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            DrainSocket(&s);
        }
        if (s.flagFifo.Valid() && (fds[2].revents & POLLIN)) {
            DrainFifo(&s);
        }
        signalfd_siginfo si;
        while (read(s.signals.Get(), &si, sizeof(si)) == sizeof(si)) {
            int sig = static_cast<int>(si.ssi_signo);
            if (sig == SIGCHLD) {
                int status = 0;
                if (waitpid(child, &status, WNOHANG) == child) {
                    result = killedBy != 0 ? 128 + killedBy : StatusOf(status);
                }
            } else if (sig == SIGINT && interactive) {
                // The terminal sent it to the command as well; let it decide.
            } else if (killedBy == 0) {
                killedBy = sig;
                (void)kill(child, SIGKILL);
            }
        }
    }
    if (result < 0) {
        // The loop itself failed: never leave the device running unsupervised.
        (void)kill(child, SIGKILL);
        (void)waitpid(child, nullptr, 0);
    }
    // The command has ended: everything it logged is already queued.
    DrainSocket(&s);
    DrainFifo(&s);
    // Signals stay blocked: the caller still cleans up (a one-shot device is
    // removed next) and the process ends right after.
    return result < 0 ? kStartFailure : result;
}

}  // namespace orxsim
