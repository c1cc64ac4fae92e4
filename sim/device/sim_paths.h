// Every fixed name of a simulated device: files in the device directory on the
// host, the paths the device shows inside, and the stand-in tools.
#pragma once

#include <array>
#include <string_view>

namespace orxsim {

// In the device directory on the host.
inline constexpr const char* kConfFile = "sim.conf";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kOneShotFile = "oneshot.pid";
inline constexpr const char* kUpperDir = "upper";
inline constexpr const char* kWorkDir = "work";
inline constexpr const char* kRootDir = "root";
inline constexpr const char* kTmpDir = "tmp";
inline constexpr const char* kRunDir = "run";
inline constexpr const char* kKernelDir = "kernel";
inline constexpr const char* kImagesDir = "images";
inline constexpr const char* kSyslogLog = "syslog.log";
inline constexpr const char* kInstallFlagLog = "install_flag.log";
inline constexpr const char* kSyncFile = "sync";
inline constexpr const char* kSyslogSocket = "syslog.sock";
inline constexpr const char* kFactoryImage = "images/quilboot1.img";
inline constexpr const char* kBootImage = "images/quilboot2.img";
inline constexpr const char* kSystemImage = "images/system.img";
// The logging disk of a device created with --write-log: its mount point and log.
inline constexpr const char* kWriteLogMount = "logdisk";
inline constexpr const char* kWriteLogFile = "writelog.bin";
// Faults the logging disk injects in every later run, one per line
// (sim/disk/disk_faults.h), and the calls each image had in the last run.
inline constexpr const char* kDiskFaultsFile = "disk-faults";
inline constexpr const char* kDiskCountsFile = "disk-counts";
// Inside the device: the logging disk counts calls and injects faults once
// this file exists (a command creates it to arm the faults for what follows).
inline constexpr const char* kDiskArmFile = "/var/sim/disk-armed";
// Largest request (KiB) a loop device on the logging disk passes down: a
// larger one reaches the daemon in pieces, and a failed later piece would
// come back as a short write that the file system never hears of.
inline constexpr int kLoggedLoopMaxKib = 64;
// Volume images are "images/volume<N>.img".
inline constexpr const char* kVolumeImagePrefix = "images/volume";

// One-shot devices live in fresh directories with this prefix.
inline constexpr const char* kOneShotTemplate = "/tmp/orx-sim.XXXXXX";
inline constexpr const char* kOneShotPrefix = "orx-sim.";
inline constexpr const char* kTmpRoot = "/tmp";

// Inside the device.
// Set to "1" for every command a device runs.
inline constexpr const char* kDeviceEnv = "ORX_SIM_DEVICE";
inline constexpr const char* kDevFactory = "/dev/quilboot1";
inline constexpr const char* kDevBoot = "/dev/quilboot2";
inline constexpr const char* kDevRaidSystem = "/dev/md0";
inline constexpr const char* kDevSingleDisk = "/dev/sda";
inline constexpr const char* kDevSingleSystem = "/dev/sda1";
inline constexpr const char* kDevLog = "/dev/log";
inline constexpr const char* kInstallFlagName = "quil_install_flag";
inline constexpr const char* kVolumeTab = "quilstorage/volumetab";  // under /run
inline constexpr const char* kSimStateDir = "/var/sim";
inline constexpr const char* kCallsLog = "/var/sim/calls.log";
inline constexpr const char* kToolsDir = "/var/sim/tools";
inline constexpr const char* kDevSyslogLog = "/var/sim/syslog.log";
inline constexpr const char* kDevInstallFlagLog = "/var/sim/install_flag.log";
inline constexpr const char* kDevSyncFile = "/var/sim/sync";
inline constexpr const char* kScratchMount = "/var/sim/mnt";
inline constexpr const char* kInitrdDir = "/initrd";
inline constexpr const char* kVersionPath = "/etc.defaults/VERSION";
inline constexpr const char* kQuilinfoPath = "/etc.defaults/quilinfo.conf";
inline constexpr const char* kEtcQuilinfoPath = "/etc/quilinfo.conf";

// A datagram on the log socket starting with this asks the supervisor to
// finish all pending log and install-flag writes and then echo the token into
// the sync file; it is not logged.
inline constexpr std::string_view kSyncRequest = "\x01orx-sim-sync ";

// Stand-in tools present in every device.
inline constexpr std::array<const char*, 10> kStandardTools = {
    "/usr/bin/cksum",        "/sbin/sfdisk",
    "/sbin/insmod",          "/sbin/rmmod",
    "/usr/quil/bin/quilpkg", "/usr/quil/quilha/sbin/quilha",
    "/bin/crm_node",         "/usr/bin/rsync",
    "/usr/bin/pg_dumpall",   "/usr/quil/etc.defaults/rc.sysv/pgsql.sh",
};

// Tools whose mere presence changes what the updater does; installed only on request.
inline constexpr std::array<const char*, 4> kOptionalTools = {
    "/var/packages/VmDeck/target/bin/quilccctool",
    "/var/packages/VmDeck/target/bin/quilcccguest",
    "/usr/quil/bin/quilcccupgradeprepare",
    "/var/packages/VmDeck/target/bin/quilcccupgradeprepare",
};

// Host programs the simulator itself runs.
inline constexpr std::array<const char*, 2> kMkfsCandidates = {"/usr/sbin/mkfs.ext2",
                                                               "/sbin/mkfs.ext2"};

}  // namespace orxsim
