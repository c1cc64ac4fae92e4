// Shell command line and system-partition mount helpers of the driver.
#pragma once

#include <string>

inline constexpr const char* kUpdtRootMountPoint = "/tmpRoot";
inline constexpr int kUpdtCommandLineSize = 1024;

// Runs a command line with /bin/sh; 0 when its exit status is 0, else -1 (logged).
int UPDTExecute(const char* commandLine);
// Exit status of "/bin/umount -R|-f <mountPoint>": -f on the installer
// (isNetworkInstall), -R on an installed system.
int UPDTUmount(const char* mountPoint, bool isNetworkInstall);
// 0 when device is mounted at /tmpRoot, else the failing command's exit status.
int UPDTMountRoot(const char* device);

// Runs a command line with /bin/sh and logs nothing. Returns the shell's exit
// status; a shell killed by a signal counts as 128 + the signal number, so it is
// never taken for success. -1 when no shell could be run.
int UPDTShellStatus(const char* commandLine);
// The same with the shell started in workDir (null: the caller's directory).
int UPDTShellStatusIn(const char* workDir, const char* commandLine);
// The same figure from a wait status of the shell (-1 stays -1).
int UPDTShellStatusOf(int waitStatus);
// UPDTExecute's verdict on a command line that ran with this shell status:
// 0 for status 0, else -1 (logged as UPDTExecute logs it).
int UPDTExecuteVerdict(const char* commandLine, int shellStatus);

// Quotes one value for a /bin/sh command line: the result is a single word
// that the shell takes literally, whatever bytes the value holds.
std::string UPDTShellQuote(const char* value);
