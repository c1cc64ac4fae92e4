// The full precheck run mode ("-p") of the program on simulated devices: the
// exit status and the exact reason file the management interface reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/patch_builder.h"
#include "sim/sim_device.h"
#include "sim/sim_gtest.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimOptions;
using orxsim::SimResult;

constexpr const char* kReason = "/tmp/customized_reason";
constexpr uint64_t kLunLimit = 104857600;
constexpr const char* kItem = "<li style=\"list-style-position: inside;\">";

constexpr const char* kStrings =
    "full_volume_desc=\"Volume full\"\n"
    "not_enough_version=\"Update to %s first (%d%%).\"\n"
    "not_supported_pkg_for_qha=\"Remove %s from the pair\"\n"
    "incompatible_desc=\"Incompatible:\"\n"
    "never_support_desc=\"Never supported:\"\n";

// Uses up room on /volume1 until exactly $1 bytes are available to users:
// large files first, then single blocks, so indirect blocks cannot overshoot.
constexpr const char* kFillScript = R"(target=$1; i=0; mkdir -p /volume1/fill
while [ $i -lt 5000 ]; do
  sync; set -- $(stat -f -c '%a %S' /volume1); bs=$2; avail=$(( $1 * $2 ))
  [ $avail -eq $target ] && exit 0
  [ $avail -lt $target ] && exit 1
  d=$(( avail - target ))
  if [ $d -le $(( 32 * bs )) ]; then n=1; else n=$(( (d - d / 64 - 16 * bs) / bs )); fi
  dd if=/dev/zero of=/volume1/fill/f$i bs=$bs count=$n 2>/dev/null || exit 1
  i=$(( i + 1 ))
done
exit 1
)";

std::string SystemVersion(int major, int minor, int build) {
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" +
           std::to_string(minor) + "\"\nbuildphase=\"GM\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\nproductversion=\"7.1\"\nunique=\"orx_x86_64_model\"\n";
}

std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

class PrecheckE2E : public ::testing::Test {
  protected:
    // A device with a patch carrying the updater and its English strings.
    void Start(const SimOptions& options = SimOptions(), bool strings = true) {
        dev_ = std::make_unique<SimDevice>(options);
        ASSERT_TRUE(dev_->Ok()) << dev_->Error();
        PatchPlan patch;
        if (strings) {
            patch.files.push_back(PatchFile{"texts/enu/strings", kStrings});
        }
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(*dev_, patch, &err)) << err;
        program_ = patch.dir + "/updater";
    }
    SimResult Precheck() { return dev_->Run({program_, "-p"}); }
    void Enable(const std::string& id) {
        ASSERT_TRUE(dev_->WriteFile("/var/packages/" + id + "/enabled", ""));
    }
    std::unique_ptr<SimDevice> dev_;
    std::string program_;
};

TEST_F(PrecheckE2E, NothingFound) {
    ORX_REQUIRE_SIM();
    Start();
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev_->ReadFile(kReason), ReasonFile("yes", ""));
}

TEST_F(PrecheckE2E, PassiveNodeKeepsAnOldReason) {
    ORX_REQUIRE_SIM();
    Start();
    ASSERT_TRUE(dev_->WriteFile("/tmp/.ha.running", ""));
    ASSERT_TRUE(dev_->WriteFile(kReason, ReasonFile("no", "old")));
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev_->ReadFile(kReason), ReasonFile("no", "old"));
}

TEST_F(PrecheckE2E, MissingStringsFileLeavesNoReason) {
    ORX_REQUIRE_SIM();
    Start(SimOptions(), false);
    ASSERT_TRUE(dev_->WriteFile(kReason, ReasonFile("no", "old")));
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 62) << r.err;
    EXPECT_FALSE(dev_->Exists(kReason));
}

TEST_F(PrecheckE2E, TooOldSystem) {
    ORX_REQUIRE_SIM();
    SimOptions options;
    options.versionText = SystemVersion(6, 0, 7320);
    Start(options);
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 62) << r.err;
    // The strings text is data: "%d%%" stays as it is.
    EXPECT_EQ(dev_->ReadFile(kReason), ReasonFile("no", "Update to ORX 6.0-7321 first (%d%%)."));
}

TEST_F(PrecheckE2E, LunVolumeAtExactlyTheLimit) {
    ORX_REQUIRE_SIM();
    struct Case {
        uint64_t avail;
        int status;
        std::string reason;
    } cases[] = {
        {kLunLimit, 62, ReasonFile("no", "Volume full<br>[/volume1]")},
        {kLunLimit + 1024, 0, ReasonFile("yes", "")},
    };
    for (const Case& c : cases) {
        Start();
        ASSERT_TRUE(dev_->WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", "[lun-1]\nsize=1\n"));
        SimResult fill = dev_->Shell(kFillScript, {std::to_string(c.avail)});
        ASSERT_EQ(fill.status, 0) << fill.err;
        SimResult r = Precheck();
        EXPECT_EQ(r.status, c.status) << c.avail << r.err;
        EXPECT_EQ(dev_->ReadFile(kReason), c.reason) << c.avail;
    }
}

TEST_F(PrecheckE2E, ConflictingPackagesInTableOrder) {
    ORX_REQUIRE_SIM();
    Start();
    ASSERT_TRUE(dev_->WriteFile("/tmp/.ha.running", ""));
    ASSERT_TRUE(dev_->WriteFile("/tmp/ha_role_active", ""));
    // The package tool knows only the last and the first of the four packages.
    ASSERT_TRUE(dev_->WriteFile("/usr/quil/bin/quilpkg",
                                "#!/bin/sh\ncase \"$2\" in\nScaleVault|VmDeck) exit 0;;\nesac\n"
                                "exit 1\n",
                                0755));
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 62) << r.err;
    EXPECT_EQ(dev_->ReadFile(kReason), ReasonFile("no", "Remove VmDeck, ScaleVault from the pair"));
}

TEST_F(PrecheckE2E, NeverSupportedPackagesOnlyWarn) {
    ORX_REQUIRE_SIM();
    Start();
    Enable("CopperKite");
    Enable("Ferrule");
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 62) << r.err;
    EXPECT_EQ(dev_->ReadFile(kReason),
              ReasonFile("yes", std::string("Never supported:") + kItem + "Ferrule</li>" + kItem +
                                    "Copper Kite</li><br>"));
}

}  // namespace
