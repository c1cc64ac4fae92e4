// Test fixture for simulated devices: a host test creates a private device,
// runs the program under test in it, and reads what it left behind (files,
// system log lines, tool calls, install-flag writes). Each SimDevice lives in
// a fresh directory under /tmp and is destroyed with the object.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orxsim {

// Mirrors the create options of orx-sim; empty texts mean the built-in defaults.
struct SimOptions {
    bool initrd = true;
    std::string layout = "raid";  // or "single"
    int systemMib = 64;
    int bootMib = 16;
    std::vector<std::pair<std::string, int>> volumes;  // {"/volume1", 128} when empty
    std::string versionText;                           // /etc.defaults/VERSION
    std::string quilinfoText;                          // /etc.defaults/quilinfo.conf
    std::optional<std::string> etcQuilinfoText;        // /etc/quilinfo.conf
    std::string hwVersion;                             // quil_hw_version without LF
    std::vector<std::string> tools;                    // optional tools to install
    bool writeLog = false;                             // boot partitions on the logging disk
};

struct SimResult {
    int status = -1;  // exit status, 128+signal when killed, 125 start failure
    std::string out;
    std::string err;
};

// The build directory: $ORX_BUILD_DIR, else the parent of the test binary's directory.
std::string SimBuildDir();
// "<build>/bin/updater" and "<build>/bin/orx-sim".
std::string UpdaterPath();
std::string SimProgramPath();
// False (with the reason) when devices cannot be built here: tests then skip.
bool SimAvailable(std::string* why);
// Runs a host program by absolute path, stdin from `input` (else /dev/null),
// and collects its status and output.
SimResult RunHostProgram(const std::vector<std::string>& argv,
                         const std::optional<std::string>& input = std::nullopt);
// Message text of a raw log line: without "<pri>Mmm dd hh:mm:ss ident[pid]: ".
std::string SyslogText(const std::string& raw);

class SimDevice {
  public:
    explicit SimDevice(const SimOptions& options = SimOptions());
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    // The device directory on the host.
    const std::string& Dir() const { return dir_; }

    // Runs argv inside the device (stdin empty unless given).
    SimResult Run(const std::vector<std::string>& argv,
                  const std::optional<std::string>& input = std::nullopt);
    // Runs a /bin/sh script inside; extra arguments become $1, $2, ...
    SimResult Shell(const std::string& script, const std::vector<std::string>& args = {},
                    const std::optional<std::string>& input = std::nullopt);

    // Files as the device sees them (volumes included).
    bool ReadFile(const std::string& path, std::string* content);
    std::string ReadFile(const std::string& path);
    bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
    bool Exists(const std::string& path);
    bool Remove(const std::string& path);

    // Files on a partition that the device does not mount ("/dev/quilboot1",
    // "/dev/quilboot2", the system partition): mounted on a scratch directory
    // for the call. ShellOnPartition runs the script with that directory as
    // its working directory.
    SimResult ShellOnPartition(const std::string& device, const std::string& script,
                               const std::vector<std::string>& args = {},
                               const std::optional<std::string>& input = std::nullopt);
    bool ReadPartitionFile(const std::string& device, const std::string& path,
                           std::string* content);
    bool WritePartitionFile(const std::string& device, const std::string& path,
                            const std::string& content, mode_t mode = 0644);
    bool PartitionFileExists(const std::string& device, const std::string& path);

    // Message texts of the system log, in order; raw lines; forget them.
    std::vector<std::string> Syslog() const;
    std::vector<std::string> SyslogRaw() const;
    void ClearSyslog();
    // One line per stand-in tool call: path, then arguments, TAB separated.
    std::vector<std::string> CallsLog() const;
    void ClearCallsLog();
    // Every byte written to the install flag ("1" lock, "0" unlock), in order.
    std::string InstallFlagWrites() const;
    void ClearInstallFlagWrites();

    // Scripts a stand-in tool: exit status and output, for every call or only
    // for calls whose first argument is `firstArg`.
    bool ToolSet(const std::string& basename, int exitStatus, const std::string& stdoutText,
                 const std::string& firstArg = "");
    // Writes any file of the tools directory, e.g. "sfdisk.part.sda1" or
    // "quilpkg.stderr".
    bool ToolFile(const std::string& name, const std::string& content);
    // Puts a stand-in at an absolute path, or removes one (the optional tools
    // change behaviour by merely existing).
    bool ToolInstall(const std::string& path);
    bool ToolRemove(const std::string& path);
    // The kernel file /proc/sys/kernel/<name>.
    bool SetKernelFile(const std::string& name, const std::string& content);

  private:
    std::string base_;  // private temporary directory
    std::string dir_;   // device directory inside it
    bool ok_ = false;
    std::string error_;
};

}  // namespace orxsim
