// A patch directory with loaders, and a factory partition with a known GRUB
// version, for the bootloader and factory partition devtests.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "boot/boot_lock.h"
#include "boot/cksum.h"
#include "lib/core/key_value.h"
#include "lib/core/scoped.h"
#include "lib/updater_base/patch_dir.h"
#include "tests/boot/boot_lock_devutil.h"
#include "version/version_info.h"

namespace boottest {

inline constexpr const char* kNewLoader = "new loader for every model\n";
inline constexpr const char* kOldLoader = "loader of the two older models\n";
// The loader the factory partition holds before an update, with its manifest.
inline constexpr const char* kInstalledLoader = "loader the device came with\n";
inline constexpr const char* kPartitionGrubVer = "/tmp/bootmnt/GRUB_VER";
inline constexpr const char* kPartitionLoader = "/tmp/bootmnt/EFI/boot/QuilBootLoader.efi";
inline constexpr const char* kPartitionManifest = "/tmp/bootmnt/EFI/boot/checksum.quil";

class GrubFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        savedVersion_ = ReadFile(kSystemVersionFile);
        savedModel_ = ReadFile(kBootHwVersionFile);
        ASSERT_NE(getcwd(savedCwd_, sizeof(savedCwd_)), nullptr);
        // Away from the patch: the update must find its files through the
        // directory it is given.
        ASSERT_EQ(chdir("/"), 0);
        dir_ = ScopedFd(open(patch_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir_.fd, 0);
        (void)umount(kBootMountPoint);
        std::filesystem::create_directories(kBootMountPoint);
        RemoveBootSem();
        ClearPartition();
        WriteFile(patch_ / "QuilBootLoader.efi", kNewLoader);
        WriteFile(patch_ / "grub.oldmodel", kOldLoader);
        WriteFile(patch_ / "zImage", "kernel");
        WritePatchManifest();
    }
    void TearDown() override {
        (void)umount(kBootMountPoint);
        RemoveBootSem();
        WriteFile(kSystemVersionFile, savedVersion_);
        WriteFile(kBootHwVersionFile, savedModel_);
        (void)chdir(savedCwd_);
    }

    // The factory partition as a device has it, a loader that verifies
    // against its manifest, but without "GRUB_VER".
    static void ClearPartition() {
        OnPartition([] {
            std::error_code ignored;
            std::filesystem::remove_all("/tmp/bootmnt/EFI", ignored);
            std::filesystem::remove("/tmp/bootmnt/GRUB_VER", ignored);
            std::filesystem::create_directories("/tmp/bootmnt/EFI/boot");
            WriteFile(kPartitionLoader, kInstalledLoader);
            char line[512];
            ASSERT_EQ(QUILCksumMakeLine("/tmp/bootmnt/EFI/boot", "QuilBootLoader.efi", line,
                                        sizeof(line)),
                      CKSUM_OK);
            WriteFile(kPartitionManifest, line);
        });
    }

    // The patch's manifest: one line for each file present in the patch.
    void WritePatchManifest() {
        std::string lines;
        for (const char* name : {"zImage", "grub.oldmodel", "QuilBootLoader.efi"}) {
            char line[512];
            if (QUILCksumMakeLine(patch_.path().c_str(), name, line, sizeof(line)) == CKSUM_OK) {
                lines += line;
            }
        }
        WriteFile(patch_ / kCksumManifestName, lines);
    }

    static void SetModel(const char* text) { WriteFile(kBootHwVersionFile, text); }
    static void SetBuild(const char* build) {
        ASSERT_EQ(
            QLIBCFileSetKeyValue(kSystemVersionFile, "buildnumber", build, kKeyValueQuotedFormat),
            1);
    }
    // The patch's "GRUB_VER"; null removes it.
    void SetNewGrub(const char* version) {
        if (version) {
            WriteFile(patch_ / "GRUB_VER", std::string("GRUB_VERSION=") + version + "\n");
        } else {
            (void)unlink((patch_ / "GRUB_VER").c_str());
        }
    }
    // The factory partition's "GRUB_VER"; null leaves it absent.
    static void SetInstalledGrub(const char* version) {
        OnPartition([version] {
            if (version) {
                WriteFile(kPartitionGrubVer, std::string("GRUB_VERSION=") + version + "\n");
            } else {
                (void)unlink(kPartitionGrubVer);
            }
        });
    }
    // A file on the factory partition; "(absent)" when it does not exist.
    static std::string PartitionFile(const char* path) {
        std::string content = "(absent)";
        OnPartition([&] {
            if (access(path, F_OK) == 0) {
                content = ReadFile(path);
            }
        });
        return content;
    }
    // Runs work with the factory partition mounted, outside the boot lock.
    template <typename Work>
    static void OnPartition(Work work) {
        ASSERT_EQ(mount(kBootFactoryDevice, kBootMountPoint, "ext2", MS_SILENT, nullptr), 0);
        work();
        ASSERT_EQ(umount(kBootMountPoint), 0);
    }
    // Nothing mounted and the lock free, as every return must leave them.
    static void ExpectReleased() {
        struct stat point, parent;
        ASSERT_EQ(stat("/tmp", &parent), 0);
        if (stat(kBootMountPoint, &point) == 0) {
            EXPECT_EQ(point.st_dev, parent.st_dev) << "the factory partition is still mounted";
        }
        EXPECT_NE(BootSemValue(), 0) << "the boot lock is still held";
    }

    // The patch directory as the run holds it.
    PatchDir Patch() const { return PatchDir{dir_.fd, patch_.path().c_str()}; }

    TempDir patch_;
    ScopedFd dir_;
    std::string savedVersion_;
    std::string savedModel_;
    char savedCwd_[PATH_MAX];
};

}  // namespace boottest
