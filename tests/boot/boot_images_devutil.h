// Helpers of the boot file devtests (boot images, recover patch, boot media
// stage) inside a simulated device: the boot partition's files as a map, and
// a patch directory under /tmp with a manifest made by the device's tool.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/proc.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/patch_dir.h"
#include "lib/updater_base/settings.h"
#include "tests/boot/boot_lock_devutil.h"

namespace bootimg {

using Files = std::map<std::string, std::string>;

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Regular files directly in dir, with their bytes.
inline Files ReadDir(const std::string& dir) {
    Files files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return files;
    }
    while (dirent* entry = readdir(d)) {
        std::string path = dir + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files[entry->d_name] = boottest::ReadFile(path);
        }
    }
    closedir(d);
    return files;
}

// The boot partition's files, read under the boot lock.
inline Files BootPartitionFiles() {
    Files files;
    if (QUILBootPartitionMount() == 0) {
        files = ReadDir(kBootMountPoint);
        QUILBootPartitionUnmount();
    }
    return files;
}

// Makes the boot partition hold exactly these files.
inline void SetBootPartitionFiles(const Files& files) {
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    for (const auto& [name, content] : ReadDir(kBootMountPoint)) {
        unlink((std::string(kBootMountPoint) + "/" + name).c_str());
    }
    for (const auto& [name, content] : files) {
        boottest::WriteFile(std::string(kBootMountPoint) + "/" + name, content);
    }
    QUILBootPartitionUnmount();
}

inline constexpr const char* kPatchVersion =
    "majorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"64570\"\n"
    "productversion=\"7.2\"\nunique=\"orx_x86_64_model\"\nextractsize=\"20480\"\n"
    "packageextractsize=\"1024\"\nindexdbextractsize=\"0\"\nquilhdpackimgextractsize=\"0\"\n";

// A patch directory under /tmp, held open for the test's lifetime and named
// in the settings; removed with the object. The caller's working directory is
// "/" meanwhile: the code under test reaches the files through the directory
// it is given, never through the working directory.
class PatchDir {
  public:
    PatchDir() {
        char tmpl[] = "/tmp/patch.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
        fd_ = ScopedFd(open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd_.fd < 0 || getcwd(saved_, sizeof(saved_)) == nullptr || chdir("/") != 0) {
            ADD_FAILURE() << "cannot hold " << path_;
        }
        snprintf(UPDTSettings.szPatchDir, sizeof(UPDTSettings.szPatchDir), "%s", path_.c_str());
        boottest::WriteFile(path_ + "/VERSION", kPatchVersion);
    }
    ~PatchDir() {
        (void)chdir(saved_);
        QLIBCExec("/bin/rm", "-rf", path_.c_str());
    }
    PatchDir(const PatchDir&) = delete;
    PatchDir& operator=(const PatchDir&) = delete;

    // The directory as a run holds it.
    ::PatchDir held() const { return ::PatchDir{fd_.fd, path_.c_str()}; }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file; its manifest line names lineName (the file's own name
    // when empty) and is returned.
    std::string Add(const std::string& name, const std::string& content,
                    const std::string& lineName = "") {
        std::string asNamed = lineName.empty() ? name : lineName;
        boottest::WriteFile(*this / asNamed, content);
        char line[512] = {};
        EXPECT_EQ(QUILCksumMakeLine(path_.c_str(), asNamed.c_str(), line, sizeof(line)), CKSUM_OK)
            << asNamed;
        if (asNamed != name) {
            EXPECT_EQ(rename((*this / asNamed).c_str(), (*this / name).c_str()), 0);
        }
        return line;
    }
    void Manifest(const std::string& text) {
        boottest::WriteFile(*this / kCksumManifestName, text);
    }

  private:
    std::string path_;
    ScopedFd fd_;
    char saved_[PATH_MAX] = {};
};

// True when the install flag writes are whole lock/unlock pairs.
inline bool Balanced(const std::string& writes) {
    if (writes.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < writes.size(); i += 2) {
        if (writes[i] != '1' || writes[i + 1] != '0') {
            return false;
        }
    }
    return true;
}

// Lines of the log since a mark that end with text after "<file>:<line> ".
inline int CountLogged(const std::string& log, const std::string& file, const std::string& text) {
    int count = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end == std::string::npos ? end : end - start);
        size_t at = line.find(file + ":");
        if (at != std::string::npos) {
            size_t space = line.find(' ', at);
            if (space != std::string::npos &&
                line.compare(space + 1, std::string::npos, text) == 0) {
                ++count;
            }
        }
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return count;
}

}  // namespace bootimg
