/*
 * Attaches device images to loop devices through /dev/loop-control, and finds loops by their
 * backing file under /sys/block so they can be cleaned up. AttachLoop takes a free number,
 * configures it in one LOOP_CONFIGURE call with autoclear, optionally caps its request size
 * through sysfs, and hands the open device to the caller. Once the caller's descriptor and all
 * mounts are gone, autoclear detaches the loop. DetachLoopsUnder and CountLoopsUnder both rest on
 * the same sysfs scan.
 */
#include "sim/device/sim_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orxsim {

namespace {

constexpr const char* kLoopControl = "/dev/loop-control";
constexpr const char* kSysBlock = "/sys/block";
// Bounds the number of retries after EBUSY, so contention cannot loop forever.
constexpr int kAttachAttempts = 64;
constexpr const char* kMaxRequestFile = "/queue/max_sectors_kb";

// Loop numbers whose backing file lies under `dir`.
std::vector<int> LoopsUnder(const std::string& dir) {
    std::vector<int> found;
    // The trailing slash keeps "/d/images" from matching "/d/images2/x.img".
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    DIR* d = opendir(kSysBlock);
    if (d == nullptr) {
        return found;
    }
    // Entries whose backing_file cannot be read are skipped, which covers loops with no backing
    // file.
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "loop", 4) != 0) {
            continue;
        }
        std::string backing;
        if (!ReadWholeFile(std::string(kSysBlock) + "/" + e->d_name + "/loop/backing_file",
                           &backing)) {
            continue;
        }
        if (backing.rfind(prefix, 0) == 0) {
            // Skips the "loop" prefix: "loop7" gives 7.
            found.push_back(atoi(e->d_name + 4));
        }
    }
    closedir(d);
    return found;
}

}  // namespace

bool AttachLoop(const std::string& image, int maxKib, UniqueFd* loop, dev_t* rdev,
                std::string* err) {
    // The backing descriptor only has to live until LOOP_CONFIGURE, after which the loop holds the
    // file itself; it is closed on return.
    UniqueFd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.Valid()) {
        *err = "cannot open " + image + ": " + strerror(errno);
        return false;
    }
    UniqueFd control(open(kLoopControl, O_RDWR | O_CLOEXEC));
    if (!control.Valid()) {
        *err = std::string("cannot open ") + kLoopControl + ": " + strerror(errno);
        return false;
    }
    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
        int n = ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            *err = std::string("no free loop device: ") + strerror(errno);
            return false;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        UniqueFd dev(open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!dev.Valid()) {
            *err = "cannot open " + path + ": " + strerror(errno);
            return false;
        }
        loop_config config;
        memset(&config, 0, sizeof(config));
        config.fd = static_cast<unsigned>(backing.Get());
        // Autoclear detaches the loop when its last opener closes it, so the caller's descriptor
        // must stay open for as long as the device is in use.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // Longer paths are truncated to LO_NAME_SIZE; LoopsUnder reads backing_file from sysfs
        // instead of this name.
        snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s",
                 image.c_str());
        if (ioctl(dev.Get(), LOOP_CONFIGURE, &config) != 0) {
            // Another simulator took this one between the two calls.
            if (errno == EBUSY) {
                continue;
            }
            *err = "cannot attach " + image + " to " + path + ": " + strerror(errno);
            return false;
        }
        struct stat st;
        if (fstat(dev.Get(), &st) != 0) {
            *err = "cannot stat " + path + ": " + strerror(errno);
            return false;
        }
        std::string cap = std::string(kSysBlock) + "/loop" + std::to_string(n) + kMaxRequestFile;
        // With maxKib 64, "64" is written to /sys/block/loopN/queue/max_sectors_kb. On any error
        // return, dev is closed, and autoclear then releases the loop.
        UniqueFd capFd(maxKib > 0 ? open(cap.c_str(), O_WRONLY | O_CLOEXEC) : -1);
        if (maxKib > 0 && (!capFd.Valid() || !WriteAllToFd(capFd.Get(), std::to_string(maxKib)))) {
            *err = "cannot cap the requests of " + path + ": " + strerror(errno);
            return false;
        }
        *rdev = st.st_rdev;
        *loop = std::move(dev);
        return true;
    }
    *err = "cannot attach " + image + ": every free loop device was taken";
    return false;
}

void DetachLoopsUnder(const std::string& dir) {
    for (int n : LoopsUnder(dir)) {
        UniqueFd dev(open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC));
        if (dev.Valid()) {
            (void)ioctl(dev.Get(), LOOP_CLR_FD, 0);
        }
    }
}

int CountLoopsUnder(const std::string& dir) {
    return static_cast<int>(LoopsUnder(dir).size());
}

}  // namespace orxsim
