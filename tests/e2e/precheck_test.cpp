// The full precheck run mode ("-p") of the program on simulated devices: the
// exit status and the exact reason file the management interface reads, with
// the strings file found beside the program. One run that finds nothing and
// one that blocks; every rule of the precheck is a case of the device test
// (tests/precheck/full_precheck_devtest.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/fixture/patch_builder.h"
#include "sim/fixture/sim_device.h"
#include "sim/fixture/sim_gtest.h"

namespace {

using orxsim::PatchFile;
using orxsim::PatchPlan;
using orxsim::SimDevice;
using orxsim::SimResult;

constexpr const char* kReason = "/tmp/customized_reason";

constexpr const char* kStrings =
    "full_volume_desc=\"Volume full\"\n"
    "not_supported_pkg_for_qha=\"Remove %s from the pair\"\n";

std::string ReasonFile(const std::string& canContinue, const std::string& reason) {
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

class PrecheckE2E : public ::testing::Test {
  protected:
    // A device with a patch carrying the updater and its English strings.
    void Start() {
        dev_ = std::make_unique<SimDevice>();
        ASSERT_TRUE(dev_->Ok()) << dev_->Error();
        PatchPlan patch;
        patch.files.push_back(PatchFile{"texts/enu/strings", kStrings});
        std::string err;
        ASSERT_TRUE(orxsim::BuildPatch(*dev_, patch, &err)) << err;
        program_ = patch.dir + "/updater";
    }
    SimResult Precheck() { return dev_->Run({program_, "-p"}); }
    std::unique_ptr<SimDevice> dev_;
    std::string program_;
};

// Both cases are device cases too; here they show what the program itself
// exits with and leaves in the reason file, with the texts read from the
// strings file beside the program.
TEST_F(PrecheckE2E, NothingFound) {
    ORX_REQUIRE_SIM();
    Start();
    SimResult r = Precheck();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev_->ReadFile(kReason), ReasonFile("yes", ""));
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

}  // namespace
