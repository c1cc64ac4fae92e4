/*
 * Snapshots and restores a simulated device's state and resets it as a reboot would. SaveDisks
 * copies the volume tree with cp -a and byte-copies each device of WalkDevices into an image
 * inside `work`. RestoreDisks unmounts, empties the volume, copies the tree back and writes every
 * image back to its device. ReadTree and ReadPartition turn a directory or a read-only ext2 mount
 * into a map from relative path to kind and content, for comparing states.
 */
#include "sim/device/device_state.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "sim/device/sim_paths.h"
#include "sim/device/sim_util.h"

namespace fs = std::filesystem;

namespace orxsim {

namespace {

constexpr int kUnmountLimit = 8;

}  // namespace

// The child sends stdout and stderr to the log, appending to it. It exits with 127 when exec
// fails. The parent reports a signal death as 128 plus the signal number.
int RunLogged(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal is retried, so the status comes from the child's real end.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True only for a path that is itself the root of a mount. The path is not followed if it is a
// symlink.
bool IsMountRoot(const char* path) {
    struct statx st;
    return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

void UnmountAll(const char* path) {
    // Mounts can be stacked on one path, so it unmounts until none is left, at most 8 times. A
    // mount that is still busy is detached lazily instead.
    for (int i = 0; i < kUnmountLimit && IsMountRoot(path); ++i) {
        if (umount2(path, UMOUNT_NOFOLLOW) != 0) {
            (void)umount2(path, UMOUNT_NOFOLLOW | MNT_DETACH);
        }
    }
}

// A directory that cannot be read yields an empty list. The lost-and-found entry is always left
// out.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name != kLostFound) {
            names.push_back(name);
        }
    }
    return names;
}

bool CopyBytes(const std::string& from, const std::string& to) {
    std::string content;
    if (!ReadWholeFile(from, &content)) {
        return false;
    }
    UniqueFd fd(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // fsync makes sure the bytes reach the target, including a device, before success is reported.
    return fd.Valid() && WriteAllToFd(fd.Get(), content) && fsync(fd.Get()) == 0;
}

bool ReadTree(const std::string& root, Tree* tree) {
    tree->clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root, ec).string();
        // Lost-and-found is skipped and not descended into, so the snapshot matches Entries.
        if (rel == kLostFound) {
            it.disable_recursion_pending();
            continue;
        }
        // A kind letter, then the link's target or the file's bytes. Built by
        // appending: GCC 12 at -O3 reports a false overlap for assigning a
        // literal to a map's new string.
        std::string value;
        // Value: 'l' plus the link target, 'd' for a directory, or 'f' plus the file's bytes. Two
        // trees are equal only when all of these match.
        if (it->is_symlink(ec)) {
            value.push_back('l');
            value += fs::read_symlink(it->path(), ec).string();
        } else if (it->is_directory(ec)) {
            value.push_back('d');
        } else {
            std::string content;
            if (!ReadWholeFile(it->path().string(), &content)) {
                // One unreadable file fails the whole snapshot instead of leaving a gap.
                return false;
            }
            value.push_back('f');
            value += content;
        }
        (*tree)[rel] = std::move(value);
    }
    // The last error from the iteration decides the result.
    return !ec;
}

bool ReadPartition(const std::string& mnt, const char* device, Tree* tree) {
    MakeDirs(mnt);
    // Mounted read-only so that reading never changes the partition. It is unmounted whether or
    // not reading succeeded.
    if (mount(device, mnt.c_str(), "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) {
        return false;
    }
    bool ok = ReadTree(mnt, tree);
    (void)umount(mnt.c_str());
    return ok;
}

const std::vector<std::string>& WalkDevices() {
    static const std::vector<std::string> devices = {kDevFactory, kDevBoot, kDevRaidSystem};
    return devices;
}

std::string SavedImagePath(const std::string& work, const std::string& device) {
    return work + "/" + BaseName(device) + ".img";
}

bool SaveDisks(const std::string& work, const std::string& log) {
    std::string volume = work + "/volume";
    // Copying "<volume>/." takes hidden entries as well.
    if (!MakeDirs(volume) ||
        RunLogged({"/bin/cp", "-a", std::string(kWalkVolume) + "/.", volume}, log) != 0) {
        return false;
    }
    for (const std::string& device : WalkDevices()) {
        if (!CopyBytes(device, SavedImagePath(work, device))) {
            return false;
        }
    }
    return true;
}

bool RestoreDisks(const std::string& work, const std::string& log) {
    // Both mounts are removed before the volume is wiped and the images are written back.
    UnmountAll(kBootMount);
    UnmountAll(kRootMount);
    for (const std::string& name : Entries(kWalkVolume)) {
        RemoveTree(std::string(kWalkVolume) + "/" + name);
    }
    if (RunLogged({"/bin/cp", "-a", work + "/volume/.", kWalkVolume}, log) != 0) {
        return false;
    }
    for (const std::string& device : WalkDevices()) {
        if (!CopyBytes(SavedImagePath(work, device), device)) {
            return false;
        }
    }
    return true;
}

// Names listed in `keep` survive. Everything else under the tmp root is removed recursively.
void ClearTmp(const std::vector<std::string>& keep) {
    for (const std::string& name : Entries(kTmpRoot)) {
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            RemoveTree(std::string(kTmpRoot) + "/" + name);
        }
    }
}

void Reboot() {
    UnmountAll(kBootMount);
    UnmountAll(kRootMount);
    ClearTmp({});
    // Deletes the semaphore set under kBootSemKey when one exists. Without one, nothing is done.
    int id = semget(kBootSemKey, 1, 0);
    if (id >= 0) {
        (void)semctl(id, 0, IPC_RMID);
    }
}

}  // namespace orxsim
