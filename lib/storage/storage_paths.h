// Fixed paths and sizes of the storage queries, in one place.
#pragma once

// Kernel mount list; every reader takes one line into a buffer of this size.
inline constexpr const char* kMountListFile = "/proc/mounts";
inline constexpr int kMountLineSize = 4096;
// Mounts of this type never count as filesystems of their own.
inline constexpr const char* kMountTypeSkipped = "aufs";

// Boot-lifetime markers of the platform flags.
inline constexpr const char* kMarkerDualHead = "/tmp/.dualhead";
inline constexpr const char* kMarkerNotDualHead = "/tmp/.not.dualhead";
inline constexpr const char* kMarkerSystemdrRunning = "/tmp/.systemdr.running";
inline constexpr const char* kMarkerSystemdrNotRunning = "/tmp/.systemdr.not.running";

// Kernel files holding the serial numbers, and the most bytes read from them.
inline constexpr const char* kSerialDeviceFile = "/proc/sys/kernel/quil_serial";
inline constexpr const char* kSerialCustomFile = "/proc/sys/kernel/quil_custom_serial";
inline constexpr int kSerialReadMax = 35;

// Scale-out file system membership of this machine.
inline constexpr const char* kGlusterConfFile = "/var/packages/MeshStore/etc/quilgluster.conf";
inline constexpr const char* kGlusterJoinKey = "join_orx_cms";
inline constexpr const char* kGlusterIdKey = "gluster_id";
inline constexpr const char* kGlusterRoleKey = "role";
inline constexpr int kGlusterIdSize = 64;
inline constexpr int kGlusterRoleSize = 8;
inline constexpr int kGlusterRoleMax = 15;
inline constexpr int kGlusterRoleStorageNode = 0x1;
// Entries of a volume root with this in their name are bricks of that file system.
inline constexpr const char* kGlusterBrickMark = "@brick";

// Service configuration layers, their error directory and buffer sizes.
inline constexpr const char* kServiceCfgBaseDir = "/usr/quil/etc/quilservice.d";
inline constexpr const char* kServiceCfgErrorDir = "/usr/quil/etc/quilservice.d/error";
inline constexpr const char* kServiceCfgOverrideDir = "/usr/quil/etc/quilservice.override";
inline constexpr const char* kServiceCfgRuntimeDir = "/run/quilservice/service";
inline constexpr const char* kServiceCfgSuffix = ".cfg";
inline constexpr int kServiceCfgPathSize = 4095;
inline constexpr int kServiceCfgEnumPathSize = 255;
inline constexpr int kServiceNameSize = 255;
inline constexpr int kServiceEnumScratchSize = 512;
inline constexpr int kServiceRunValueSize = 6;
inline constexpr int kServicePackageValueSize = 32;
inline constexpr int kServiceCfgDirMode = 0755;
inline constexpr int kServiceCfgFileMode = 0644;
// A layer file is written privately, then given its mode before it takes its name.
inline constexpr int kServiceCfgNewFileMode = 0600;
