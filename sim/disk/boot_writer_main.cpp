// orx-bootwriter: replaces the set of boot files in a mounted boot partition
// (a new "zImage" and "rd.gz", and a "checksum.quil" for them and the files
// the old manifest lists besides), in one of three ways, so that the
// power-cut bench can be shown what it must catch and what it must pass:
//   inplace        truncates and rewrites each file in place, no fsync;
//   rename-nosync  writes each file under a new name and renames it over the
//                  old one, without any fsync;
//   durable        writes every new file under a new name and fsyncs it, keeps
//                  each old file linked under a second name, flushes the
//                  directory, renames the new files over the old names back to
//                  back, flushes the directory, then removes the second names
//                  and flushes the directory again.
//
//   orx-bootwriter --mode inplace|rename-nosync|durable DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device/cksum_crc.h"
#include "sim/device/sim_util.h"

namespace {

constexpr const char* kManifest = "checksum.quil";
constexpr const char* kNewSuffix = ".new";
constexpr const char* kOldSuffix = ".old";
// Large enough to span many blocks, so that a torn file shows.
constexpr size_t kKernelSize = 96 * 1024;
constexpr size_t kRamdiskSize = 160 * 1024;
constexpr uint64_t kSamplePick = 12345;

struct NewFile {
    std::string name;
    std::string content;
};

std::string Pattern(const std::string& seed, size_t size) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        out += seed + std::to_string(i) + "\n";
    }
    out.resize(size);
    return out;
}

// The new set: the two boot files and a manifest that lists them and every
// other file the old manifest lists.
bool NewSet(const std::string& dir, std::vector<NewFile>* files) {
    files->push_back({"zImage", Pattern("new kernel ", kKernelSize)});
    files->push_back({"rd.gz", Pattern("new ramdisk ", kRamdiskSize)});
    std::string oldManifest;
    if (!orxsim::ReadWholeFile(dir + "/" + kManifest, &oldManifest)) {
        return false;
    }
    std::string manifest;
    for (const NewFile& f : *files) {
        manifest += orxsim::ManifestLine(f.name, f.content, kSamplePick);
    }
    std::istringstream lines(oldManifest);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string crc, size, name, content;
        if (!(fields >> crc >> size >> name) || name == "zImage" || name == "rd.gz") {
            continue;
        }
        if (!orxsim::ReadWholeFile(dir + "/" + name, &content)) {
            return false;
        }
        manifest += orxsim::ManifestLine(name, content, kSamplePick);
    }
    files->push_back({kManifest, manifest});
    return true;
}

bool WriteFile(const std::string& path, const std::string& content, bool sync) {
    orxsim::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.Valid() && orxsim::WriteAllToFd(fd.Get(), content) && (!sync || fsync(fd.Get()) == 0);
}

bool SyncDir(const std::string& dir) {
    orxsim::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.Valid() && fsync(fd.Get()) == 0;
}

bool Durable(const std::string& dir, const std::vector<NewFile>& files) {
    for (const NewFile& f : files) {
        std::string path = dir + "/" + f.name;
        (void)unlink((path + kOldSuffix).c_str());
        if (!WriteFile(path + kNewSuffix, f.content, true) ||
            link(path.c_str(), (path + kOldSuffix).c_str()) != 0) {
            return false;
        }
    }
    if (!SyncDir(dir)) {
        return false;
    }
    for (const NewFile& f : files) {
        std::string path = dir + "/" + f.name;
        if (rename((path + kNewSuffix).c_str(), path.c_str()) != 0) {
            return false;
        }
    }
    if (!SyncDir(dir)) {
        return false;
    }
    for (const NewFile& f : files) {
        if (unlink((dir + "/" + f.name + kOldSuffix).c_str()) != 0) {
            return false;
        }
    }
    return SyncDir(dir);
}

bool Replace(const std::string& mode, const std::string& dir) {
    std::vector<NewFile> files;
    if (!NewSet(dir, &files)) {
        return false;
    }
    if (mode == "durable") {
        return Durable(dir, files);
    }
    for (const NewFile& f : files) {
        std::string path = dir + "/" + f.name;
        if (mode == "inplace") {
            if (!WriteFile(path, f.content, false)) {
                return false;
            }
        } else if (!WriteFile(path + kNewSuffix, f.content, false) ||
                   rename((path + kNewSuffix).c_str(), path.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "--mode") {
        fprintf(stderr, "usage: orx-bootwriter --mode inplace|rename-nosync|durable DIR\n");
        return 2;
    }
    std::string mode = argv[2];
    if (mode != "inplace" && mode != "rename-nosync" && mode != "durable") {
        fprintf(stderr, "orx-bootwriter: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (!Replace(mode, argv[3])) {
        perror("orx-bootwriter");
        return 1;
    }
    return 0;
}
