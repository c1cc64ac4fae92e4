// The simulated device itself: isolation from the host, the logs it keeps,
// its partitions, concurrency and cleanup after its supervisor is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "sim/device/cksum_crc.h"
#include "sim/fixture/patch_builder.h"
#include "sim/fixture/progress_trace.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::SimDevice;
using orxsim::SimResult;

// Reads a whole host file as bytes; a file that cannot be opened gives an empty string.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs losetup on the host, not in a device, so the listing holds every attached loop device with
// its backing file path, which is searched for the device directory.
std::string AttachedLoops() {
    return orxsim::RunHostProgram({"/usr/sbin/losetup", "-a"}).out;
}

// True when nothing on the host refers to the device directory any more.
bool HostIsClean(const std::string& dir) {
    // Both the host's mount table and its loop list must lack the directory: a partition still
    // mounted or a loop device still attached both count as leftovers.
    return HostFile("/proc/self/mountinfo").find(dir) == std::string::npos &&
           AttachedLoops().find(dir) == std::string::npos;
}

// Polls up to 100 times with 50 ms pauses, about 5 seconds in all, and returns true as soon as
// done() holds, false if it never did.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The progress records a trace shows: only writes into the progress file
// that did not fail, a call split by another process counted once, a text
// that is not a well-formed record kept as it stands.
TEST(SimProgressTrace, ReadsEveryRecordOfTheProgressFileInOrder) {
    // The expected list follows from the trace: fd 3 writes to the progress file are kept; the log
    // write on fd 4 and process 9's write are ignored; the unfinished and resumed halves give one
    // "P:0"; the write that returned -1 EIO is dropped. The colon and padding after well-formed
    // records are cut ("A:10:      " becomes "A:10"), while "C:-26:" with its escaped newline is
    // kept whole, newline decoded.
    const std::string trace =
        "7 pwrite64(3</tmp/update.progress>, \"A:10:      \", 12, 0) = 12\n"
        "7 write(4</var/log/quilupdate.log>, \"C:0:      \", 10) = 10\n"
        "7 pwrite64(3</tmp/update.progress>, \"P:0:      \", 10, 0 <unfinished ...>\n"
        "9 write(1</dev/null>, \"x\", 1) = 1\n"
        "7 <... pwrite64 resumed>) = 10\n"
        "7 pwrite64(3</tmp/update.progress>, \"P:10:      \", 11, 0) = -1 EIO (I/O error)\n"
        "7 pwrite64(3</tmp/update.progress>, \"C:-26:\\n\", 7, 0) = 7\n"
        "7 pwrite64(3</tmp/update.progress>, \"R:0:      \", 10, 0) = 10\n";
    EXPECT_EQ(orxsim::ProgressRecordsFromTrace(trace),
              (std::vector<std::string>{"A:10", "P:0", "C:-26:\n", "R:0"}));
}

TEST(SimSmoke, WritesInsideStayInsideTheDevice) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // A path under /etc that the host must not gain: the stat on the host below has to fail.
    const std::string path = "/etc/orx-sim-smoke-probe";
    ASSERT_TRUE(dev.WriteFile(path, "inside\n", 0600));
    EXPECT_EQ("inside\n", dev.ReadFile(path));
    // The device's own stat prints the mode given to WriteFile, 0600 as "600".
    EXPECT_EQ("600\n", dev.Shell("stat -c %a \"$1\"", {path}).out);
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "the write reached the host";
    // The device's /tmp and the fixed files of the product are its own.
    EXPECT_EQ(0, dev.Shell("test -d /initrd && test -s /etc.defaults/VERSION && "
                           "grep -q 'supportraid=\"yes\"' /etc.defaults/quilinfo.conf && "
                           "test -b /dev/md0 && test -S /dev/log && test ! -e " +
                           dev.Dir() + "/sim.conf")
                     .status);
    // Default hardware version and volume table of a fresh device; the volume lies on /dev/md2.
    EXPECT_EQ("QX880\n", dev.ReadFile("/proc/sys/kernel/quil_hw_version"));
    EXPECT_EQ("/dev/md2 /volume1 normal none loc-internal cnr-internal\n",
              dev.ReadFile("/run/quilstorage/volumetab"));
    // A device with nothing running leaves no mount or loop device on the host.
    EXPECT_TRUE(HostIsClean(dev.Dir()));
}

// The fixture reads and writes the device's /tmp, /run and kernel files from
// the host; what it sees must be what the device sees.
TEST(SimSmoke, DirectFileAccessAgreesWithTheDevice) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // WriteFile creates the missing parent directories, and the device sees the 0640 mode.
    ASSERT_TRUE(dev.WriteFile("/tmp/new/dir/file", "from host", 0640));
    // The stat output and the file text share one line, "640 " then "from host", with no newline.
    EXPECT_EQ("640 from host", dev.Shell("printf '%s ' $(stat -c %a /tmp/new/dir/file); "
                                         "cat /tmp/new/dir/file")
                                   .out);
    // The probe is written from inside the device into /etc, then reached through a link in /tmp,
    // so the host-side reader must resolve the link in the device's view.
    ASSERT_EQ(0, dev.Shell("mkdir -p /run/x && printf inside > /run/x/f && "
                           "printf overlay > /etc/orx-sim-probe && "
                           "ln -s /etc/orx-sim-probe /tmp/link && mkfifo /tmp/fifo")
                     .status);
    EXPECT_EQ("inside", dev.ReadFile("/run/x/f"));
    // A link is followed as the device follows it, not on the host.
    EXPECT_EQ("overlay", dev.ReadFile("/tmp/link"));
    std::string content;
    // ReadFile fails on a fifo as well as on a missing file.
    EXPECT_FALSE(dev.ReadFile("/tmp/fifo", &content));
    EXPECT_FALSE(dev.ReadFile("/tmp/missing", &content));
    EXPECT_TRUE(dev.Exists("/tmp/link"));
    EXPECT_FALSE(dev.Exists("/tmp/new/missing"));
    EXPECT_TRUE(dev.Remove("/run/x"));
    // Removing a path that does not exist still returns true.
    EXPECT_TRUE(dev.Remove("/run/never/there"));
    EXPECT_EQ(1, dev.Shell("test -e /run/x").status);
    // SetKernelFile takes a name under /proc/sys/kernel; the device's shell and the host-side read
    // must both see the new value.
    ASSERT_TRUE(dev.SetKernelFile("quil_hw_version", "KT480+\n"));
    EXPECT_EQ("KT480+\n", dev.Shell("cat /proc/sys/kernel/quil_hw_version").out);
    EXPECT_EQ("KT480+\n", dev.ReadFile("/proc/sys/kernel/quil_hw_version"));
}

TEST(SimSmoke, ExitStatusAndStreamsPassThrough) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // Standard input "in\n" feeds the read, and stdout, stderr and exit code 7 come back
    // separately.
    SimResult r = dev.Shell("read line; echo \"out:$line\"; echo err >&2; exit 7", {}, "in\n");
    EXPECT_EQ(7, r.status);
    EXPECT_EQ("out:in\n", r.out);
    EXPECT_EQ("err\n", r.err);
    // A shell that kills itself with SIGTERM reports 128 + 15 = 143, the shell convention.
    EXPECT_EQ(128 + SIGTERM, dev.Shell("kill -TERM $$").status);
    // 127 is the shell's code for a program that cannot be found.
    EXPECT_EQ(127, dev.Run({"/no/such/program"}).status);
}

TEST(SimSmoke, SyslogAndInstallFlagAreRecorded) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    SimResult r = dev.Shell(
        "logger -t updater 'updater.cpp:12 first line' && logger -t x second && "
        "printf 1 > /proc/sys/kernel/quil_install_flag && "
        "printf 0 > /proc/sys/kernel/quil_install_flag");
    ASSERT_EQ(0, r.status) << r.err;
    // Syslog gives only the message texts, without tag or priority.
    EXPECT_EQ((std::vector<std::string>{"updater.cpp:12 first line", "second"}), dev.Syslog());
    ASSERT_EQ(2u, dev.SyslogRaw().size());
    // The raw record starts with "<13>", logger's default priority: facility user (1 × 8) plus
    // notice (5).
    EXPECT_EQ(0u, dev.SyslogRaw()[0].rfind("<13>", 0));
    // Each write to the install flag is recorded in order, so "1" then "0" read back as "10".
    EXPECT_EQ("10", dev.InstallFlagWrites());
}

TEST(SimSmoke, ToolCallsAreLoggedOneLineEach) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // The status and output are set for quilha called with --status only; the call with
    // --remote-name below still gets 0 and no output.
    ASSERT_TRUE(dev.ToolSet("quilha", 3, "healthy\n", "--status"));
    // crm_node has nothing set, so it exits 0 with empty output; its arguments hold a tab, a
    // newline and a backslash.
    SimResult r = dev.Run({"/bin/crm_node", "a\tb\nc\\d", "--node=x"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    r = dev.Run({"/usr/quil/quilha/sbin/quilha", "--status"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("healthy\n", r.out);
    r = dev.Run({"/usr/quil/quilha/sbin/quilha", "--remote-name"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((std::vector<std::string>{"/bin/crm_node\ta\\tb\\nc\\\\d\t--node=x",
                                        "/usr/quil/quilha/sbin/quilha\t--status",
                                        "/usr/quil/quilha/sbin/quilha\t--remote-name"}),
              dev.CallsLog());
}

TEST(SimSmoke, OptionalToolsExistOnlyWhenInstalled) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    // A tool under a package's target directory is absent until ToolInstall puts it there.
    const std::string tool = "/var/packages/VmDeck/target/bin/quilccctool";
    EXPECT_FALSE(dev.Exists(tool));
    ASSERT_TRUE(dev.ToolInstall(tool));
    // ToolSet is keyed by the tool's base name, not its full path.
    ASSERT_TRUE(dev.ToolSet("quilccctool", 1, "1\n", "--cluster-size"));
    SimResult r = dev.Run({tool, "--cluster-size"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("1\n", r.out);
    ASSERT_TRUE(dev.ToolRemove(tool));
    EXPECT_FALSE(dev.Exists(tool));
}

TEST(SimSmoke, BootPartitionsMountAndTheirManifestMatchesCksum) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    std::string grub;
    ASSERT_TRUE(dev.ReadPartitionFile("/dev/quilboot1", "GRUB_VER", &grub));
    EXPECT_EQ("GRUB_VERSION=3\n", grub);
    EXPECT_TRUE(dev.PartitionFileExists("/dev/quilboot1", "EFI/boot/QuilBootLoader.efi"));
    // Each manifest line starts with what the device's cksum prints for the file.
    SimResult r = dev.ShellOnPartition(
        "/dev/quilboot2",
        "while read crc size name rest; do set -- $(/usr/bin/cksum -o 3 \"$name\"); "
        "[ \"$1 $2 $3\" = \"$crc $size $name\" ] || exit 1; echo \"$name\"; "
        "done < checksum.quil");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("zImage\nrd.gz\ngrub_cksum.quil\nvendor\n", r.out);
    // Writing into a partition creates the missing "extra" directory.
    ASSERT_TRUE(dev.WritePartitionFile("/dev/quilboot2", "extra/new.bin", "abc", 0600));
    std::string back;
    ASSERT_TRUE(dev.ReadPartitionFile("/dev/quilboot2", "extra/new.bin", &back));
    EXPECT_EQ("abc", back);
    std::string version;
    ASSERT_TRUE(dev.ReadPartitionFile("/dev/md0", "etc.defaults/VERSION", &version));
    // The system partition /dev/md0 carries the default system build 42218.
    EXPECT_NE(std::string::npos, version.find("buildnumber=\"42218\""));
}

TEST(SimSmoke, CksumMatchesThePosixCrc) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    ASSERT_TRUE(dev.WriteFile("/tmp/data", "hello world\n"));
    // "-o 3" selects the POSIX CRC; "hello world\n" is 12 bytes, and the host-side PosixCksum must
    // give the same value as the device tool.
    SimResult r = dev.Run({"/usr/bin/cksum", "-o", "3", "/tmp/data"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("3733384285 12 /tmp/data\n", r.out);
    EXPECT_EQ(3733384285u, orxsim::PosixCksum("hello world\n"));
    r = dev.Run({"/usr/bin/cksum", "-o", "3", "/tmp/missing"});
    // A missing file makes cksum exit 1 with its error on stderr.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("cksum: /tmp/missing: No such file or directory\n", r.err);
}

TEST(SimSmoke, SingleLayoutHasDiskNodesAndPartitionTable) {
    ORX_REQUIRE_SIM();
    orxsim::SimOptions o;
    o.layout = "single";
    // The single layout has plain disk nodes instead of /dev/md0, and initrd=false leaves out
    // /initrd.
    o.initrd = false;
    SimDevice dev(o);
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    EXPECT_EQ(0, dev.Shell("test -b /dev/sda && test -b /dev/sda1 && test -b /dev/sda3 && "
                           "test ! -e /dev/md0 && test ! -e /initrd")
                     .status);
    SimResult r = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"});
    // Columns are start, end and sector count: 133119 − 2048 + 1 = 131072 sectors, 64 MiB at 512
    // bytes each.
    EXPECT_EQ("/dev/sda1   2048   133119   131072   83 Linux\n", r.out);
    r = dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N3", "/dev/sda"});
    // 4589567 − 4327424 + 1 = 262144 sectors, 128 MiB, and this partition holds /volume1.
    EXPECT_EQ("/dev/sda3   4327424   4589567   262144   83 Linux\n", r.out);
    EXPECT_EQ("/dev/sda3 /volume1 normal none loc-internal cnr-internal\n",
              dev.ReadFile("/run/quilstorage/volumetab"));
    // ToolFile replaces the sfdisk answer for sda1 (2048..532129, 530082 sectors), and later calls
    // print it verbatim.
    ASSERT_TRUE(dev.ToolFile("sfdisk.part.sda1", "/dev/sda1   2048   532129   530082   83 \n"));
    EXPECT_EQ("/dev/sda1   2048   532129   530082   83 \n",
              dev.Run({"/sbin/sfdisk", "-l", "-uS", "-N1", "/dev/sda"}).out);
}

TEST(SimSmoke, TwoDevicesRunAtOnce) {
    ORX_REQUIRE_SIM();
    SimDevice a, b;
    ASSERT_TRUE(a.Ok()) << a.Error();
    ASSERT_TRUE(b.Ok()) << b.Error();
    // Both hold their boot partition mounted and a semaphore of the same key at once.
    const std::string script =
        "ipcmk -S 1 >/dev/null && [ \"$(ipcs -s | grep -c 0x)\" = 1 ] || exit 3; "
        "/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/quilboot2 /tmp/bootmnt || exit 4; "
        "echo \"$1\" > /tmp/bootmnt/owner; sleep 1; cat /tmp/bootmnt/owner; "
        "/bin/umount /tmp/bootmnt";
    SimResult ra, rb;
    // Both shells run on separate threads at the same time; the results are read only after both
    // joins.
    std::thread ta([&] { ra = a.Shell(script, {"a"}); });
    std::thread tb([&] { rb = b.Shell(script, {"b"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(0, ra.status) << ra.err;
    EXPECT_EQ(0, rb.status) << rb.err;
    EXPECT_EQ("a\n", ra.out);
    EXPECT_EQ("b\n", rb.out);
}

// Starts `orx-sim run` on the device in the background and waits until the
// script has created /tmp/started.
pid_t StartInBackground(const SimDevice& dev, const std::string& script) {
    pid_t pid = fork();
    // The child runs the supervisor for this device directory; _exit(127) after a failed exec
    // keeps the child from returning into the test process.
    if (pid == 0) {
        execl(orxsim::SimProgramPath().c_str(), "orx-sim", "run", dev.Dir().c_str(), "--",
              "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The device's /tmp is seen from the host under the device directory, so the marker file can
    // be polled with a host stat.
    const std::string started = dev.Dir() + "/tmp/started";
    struct stat st;
    // Gives -1 if the fork failed or the script did not create the marker within about 5 seconds.
    if (pid < 0 || !WaitFor([&] { return stat(started.c_str(), &st) == 0; })) {
        return -1;
    }
    return pid;
}

TEST(SimSmoke, KilledSupervisorLeavesNothingOnTheHost) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    pid_t pid =
        StartInBackground(dev,
                          "/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/quilboot2 /tmp/bootmnt && "
                          "touch /tmp/started && sleep 60");
    ASSERT_LT(0, pid);
    // While the boot partition is mounted, a loop device backed by a file in the device directory
    // is attached.
    EXPECT_FALSE(AttachedLoops().find(dev.Dir()) == std::string::npos);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // SIGKILL cannot be handled by the supervisor, so the test only waits, up to about 5 seconds,
    // for the mount and loop device to disappear.
    EXPECT_TRUE(WaitFor([&] { return HostIsClean(dev.Dir()); })) << AttachedLoops();
    // The device is usable again afterwards.
    EXPECT_EQ(0, dev.Run({"/bin/true"}).status);
}

TEST(SimSmoke, TerminatedSupervisorEndsTheDeviceAndCleansUp) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    pid_t pid =
        StartInBackground(dev,
                          "/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/quilboot1 /tmp/bootmnt && "
                          "touch /tmp/started && sleep 60");
    ASSERT_LT(0, pid);
    // destroy refuses a device whose supervisor is running: status 1 and this exact message.
    SimResult r = orxsim::RunHostProgram({orxsim::SimProgramPath(), "destroy", dev.Dir()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("orx-sim: " + dev.Dir() + " is running; not removing it\n", r.err);
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // On SIGTERM the supervisor exits normally with 143, not by the signal, after ending the
    // device.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(128 + SIGTERM, WEXITSTATUS(status));
    EXPECT_TRUE(WaitFor([&] { return HostIsClean(dev.Dir()); }));
    struct stat st;
    // The syslog socket in the device directory is gone after the run.
    EXPECT_NE(0, stat((dev.Dir() + "/syslog.sock").c_str(), &st));
}

TEST(SimSmoke, OneShotDeviceRunsWithOptionsAndRemovesStaleOnes) {
    ORX_REQUIRE_SIM();
    // A one-shot directory whose orx-sim died before it could remove it.
    char stale[] = "/tmp/orx-sim.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(stale));
    // The child exits at once and is reaped, so its pid names a process that no longer exists.
    pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    ASSERT_EQ(dead, waitpid(dead, nullptr, 0));
    // The stale directory gets a pid file naming that dead process and a config.
    std::ofstream(std::string(stale) + "/oneshot.pid") << dead << "\n";
    std::ofstream(std::string(stale) + "/sim.conf") << "layout=raid\n";

    // Without a device directory, run makes a one-shot device with the single layout; the
    // command's exit code 4 and its output "/" (the working directory inside) pass through.
    SimResult r =
        orxsim::RunHostProgram({orxsim::SimProgramPath(), "run", "--layout", "single", "--",
                                "/bin/sh", "-c", "test -b /dev/sda1 && pwd && exit 4"});
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_EQ("/\n", r.out);
    struct stat st;
    // Starting the one-shot run removed the stale directory.
    EXPECT_NE(0, stat(stale, &st)) << stale << " was not removed";
}

TEST(SimSmoke, PatchBuilderMakesAVerifiablePatch) {
    ORX_REQUIRE_SIM();
    SimDevice dev;
    ASSERT_TRUE(dev.Ok()) << dev.Error();
    orxsim::PatchPlan patch;
    patch.updater = false;
    // The fourth field of each patch file decides whether it is listed in the manifest: zImage is,
    // the empty marker is not.
    patch.files = {{"zImage", "new kernel bytes", 0644, true}, {"marker", "", 0600, false}};
    patch.hda1Files = {{"etc/motd", "hello\n"}};
    patch.hda1InManifest = true;
    std::string err;
    ASSERT_TRUE(orxsim::BuildPatch(dev, patch, &err)) << err;
    // The patch's VERSION carries build 64570, hda1.tgz must list etc/motd when read as an xz tar,
    // and each listed file's crc and size must match cksum; the trailing manifest fields are only
    // read.
    SimResult r = dev.Shell(
        "cd /volume1/@autoupdate && grep -q 'buildnumber=\"64570\"' VERSION && "
        "tar -tJf hda1.tgz | grep -q etc/motd && "
        "while read crc size name mark sum; do set -- $(/usr/bin/cksum -o 3 \"$name\"); "
        "[ \"$1 $2\" = \"$crc $size\" ] || exit 1; echo \"$name\"; done < checksum.quil");
    EXPECT_EQ(0, r.status) << r.err;
    // Only zImage and hda1.tgz are listed, hda1.tgz because hda1InManifest is set.
    EXPECT_EQ("zImage\nhda1.tgz\n", r.out);
    // "new kernel bytes" is 16 bytes; pick 7 samples bytes 7..10 ("nel ").
    EXPECT_EQ(0u, dev.ReadFile("/volume1/@autoupdate/checksum.quil")
                      .find(std::to_string(orxsim::PosixCksum("new kernel bytes")) +
                            " 16 zImage 23 " + std::to_string('n' + 'e' + 'l' + ' ') + "\n"));
}

}  // namespace
