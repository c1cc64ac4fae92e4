// The key vault rekey in a simulated device: a vault sealed with the legacy
// key on the boot partition is moved to the current key, its payload kept,
// and every failure leaves the update free to go on.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/sem.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "hooks/hooks.h"
#include "hooks/pki_vault.h"
#include "tests/hooks/hooks_devtest_util.h"
#include "tests/hooks/pki_vault_vectors.h"

using namespace hooktest;
using pki_vault_kat::Bytes;
using pki_vault_kat::Hex;

namespace {

// The three kernel files the vault keys are derived from. SetUp saves and overwrites them, and
// TearDown writes the saved text back, so the host's own serial and MAC values never reach a test.
constexpr const char* kSerial = "/proc/sys/kernel/quil_serial";
constexpr const char* kNetifCount = "/proc/sys/kernel/quil_internal_netif_num";
constexpr const char* kMacs = "/proc/sys/kernel/quil_mac_addresses";
// These are the library copies a successful rekey deletes. SetUp creates every one but the first,
// so CopiesLeft() reads 7 before a run and 0 after a rekey.
constexpr const char* kLibraryCopies[] = {
    "/var/packages/BoxRun/target/lib/libquilpki.so",
    "/var/packages/BoxRun/target/lib/libquilpki.so.6",
    "/var/packages/VmDeck/target/lib/libquilpki.so",
    "/var/packages/VmDeck/target/lib/libquilpki.so.6",
    "/var/packages/MailHub-Server/target/lib/libquilpki.so",
    "/var/packages/MailHub-Server/target/lib/libquilpki.so.6",
    "/var/packages/FastLane/target/lib/libquilpki.so",
    "/var/packages/FastLane/target/lib/libquilpki.so.6",
};

// Chooses the key PlaceVault seals the payload with. kNone seals nothing, which leaves either no
// vault file or the raw bytes it is given.
enum class Sealed { kNone, kLegacy, kCurrent };

// H32(serial digest, MAC digest, machine digest) of the known serial and MAC
// lines, hashed here in one call over the concatenation.
std::string KeyOf(const unsigned char* machineDigest) {
    // Concatenates serial digest, MAC digest and machine digest in that order. The key is a hash
    // of the whole sequence, so any other order gives a different key.
    std::vector<unsigned char> all = Bytes(pki_vault_kat::kKatSerialDigest);
    std::vector<unsigned char> mac = Bytes(pki_vault_kat::kKatMacDigest);
    all.insert(all.end(), mac.begin(), mac.end());
    all.insert(all.end(), machineDigest, machineDigest + kPkiVaultDigestSize);
    unsigned char key[kPkiVaultKeySize];
    // Unkeyed hash of the concatenation to kPkiVaultKeySize bytes. The result is returned as hex
    // so tests can compare it with the library's key.
    crypto_generichash(key, sizeof(key), all.data(), all.size(), nullptr, 0);
    return Hex(key, sizeof(key));
}

// The processor signature (EAX of CPUID leaf 1) rebuilt from the family,
// model and stepping that /proc/cpuinfo shows for the first processor.
bool SignatureFromCpuinfo(uint32_t* signature) {
    // Only the first processor's block is read: the loop stops at the first empty line, which ends
    // that block in /proc/cpuinfo.
    std::istringstream in(ReadFile("/proc/cpuinfo"));
    int family = -1, model = -1, stepping = -1;
    for (std::string line; std::getline(in, line) && !line.empty();) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The key is the text before the first tab or colon, so "model name\t: ..." yields "model
        // name" and never matches "model". atoi skips the blank after the colon.
        std::string key = line.substr(0, line.find_first_of("\t:"));
        int value = atoi(line.c_str() + colon + 1);
        if (key == "cpu family") {
            family = value;
        } else if (key == "model") {
            model = value;
        } else if (key == "stepping") {
            stepping = value;
        }
    }
    // A field that never appeared is still -1, and no signature can be rebuilt from it.
    if (family < 0 || model < 0 || stepping < 0) {
        return false;
    }
    // Worked example: family 6, model 158, stepping 10 gives base family 6, extended family 0,
    // base model 14 and extended model 9. That makes 10 | 14<<4 | 6<<8 | 9<<16 = 0x906EA. Family
    // 23 gives base family 15 and extended family 8.
    uint32_t baseFamily = family >= 15 ? 15u : static_cast<uint32_t>(family);
    uint32_t extFamily = family >= 15 ? static_cast<uint32_t>(family - 15) : 0u;
    bool extendedModel = baseFamily == 6 || baseFamily == 15;
    uint32_t fullModel = static_cast<uint32_t>(model);
    uint32_t baseModel = extendedModel ? fullModel & 15u : fullModel;
    uint32_t extModel = extendedModel ? fullModel >> 4 : 0u;
    *signature = static_cast<uint32_t>(stepping) | baseModel << 4 | baseFamily << 8 |
                 extModel << 16 | extFamily << 20;
    return true;
}

// Pins the kernel files to the known-answer text, fills the payload and places the library copies.
// Afterwards it restores the kernel files, deletes the copies and removes the vault from the
// mounted boot partition.
class PKIVaultDevTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // sodium_init returns -1 on failure and 0 or 1 otherwise. KeyOf's hashing needs the
        // library initialised.
        ASSERT_GE(sodium_init(), 0);
        // saved_ keeps the same order as the paths list in TearDown, which restores by index.
        for (const char* path : {kSerial, kNetifCount, kMacs}) {
            saved_.push_back(ReadFile(path));
        }
        // These three texts equal the vector files, as the first test asserts, so keys derived on
        // this device can be checked against fixed values.
        WriteFile(kSerial, "2140QXN012345\n");
        WriteFile(kNetifCount, "2\n");
        WriteFile(kMacs, "0011322a3b4c\n0011322a3b4d\n");
        // Byte i is (i*13+5) mod 256, the same pattern as KatPayload in the file-format tests.
        for (size_t i = 0; i < sizeof(payload_); ++i) {
            payload_[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        // One copy is already missing: that is not an error.
        for (size_t i = 1; i < std::size(kLibraryCopies); ++i) {
            // Starting at index 1 leaves the first copy absent, so the rekey has to tolerate a
            // copy that is already gone.
            WriteFile(kLibraryCopies[i], "lib");
        }
    }
    void TearDown() override {
        const char* paths[] = {kSerial, kNetifCount, kMacs};
        for (size_t i = 0; i < std::size(paths); ++i) {
            WriteFile(paths[i], saved_[i]);
        }
        for (const char* copy : kLibraryCopies) {
            fs::remove(copy);
        }
        // The vault sits on the boot partition and is reachable only while it is mounted. A failed
        // mount stops TearDown here, after the kernel files are already restored.
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        fs::remove(kPkiVaultFile);
        QUILBootPartitionUnmount();
    }
    // Puts a vault on the boot partition: sealed with a key, or raw bytes.
    void PlaceVault(Sealed sealed, const std::string* raw = nullptr) {
        // PlaceVault mounts the partition itself and unmounts it before returning. The hook under
        // test then finds the partition unmounted and has to mount it on its own.
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        // Removing any earlier vault means a kNone placement without raw bytes leaves no file at
        // all.
        fs::remove(kPkiVaultFile);
        unsigned char key[kPkiVaultKeySize];
        unsigned char nonce[kPkiVaultNonceSize];
        // The nonce is derived from the machine, so every vault sealed on this device uses the
        // same one.
        ASSERT_TRUE(PKIVaultNonce(nonce));
        if (sealed == Sealed::kLegacy) {
            ASSERT_TRUE(PKIVaultLegacyKey(key));
        } else if (sealed == Sealed::kCurrent) {
            ASSERT_TRUE(PKIVaultCurrentKey(key));
        }
        if (sealed != Sealed::kNone) {
            // The key is filled only in the two sealed cases, which is why sealing is guarded by
            // the same test.
            EXPECT_TRUE(PKIVaultSealAt(kPkiVaultFile, key, nonce, payload_));
        }
        if (raw != nullptr) {
            // Raw bytes are written after any seal and replace it, with the read-only mode a
            // sealed vault has.
            WriteFile(kPkiVaultFile, *raw, 0400);
        }
        QUILBootPartitionUnmount();
    }
    // The vault's bytes, and whether they open with each key to the payload.
    void InspectVault(std::string* bytes, bool* opensCurrent, bool* opensLegacy) {
        // InspectVault mounts and unmounts on its own, so callers may use it between runs of the
        // hook.
        ASSERT_EQ(QUILBootPartitionMount(), 0);
        *bytes = ReadFile(kPkiVaultFile);
        unsigned char current[kPkiVaultKeySize], legacy[kPkiVaultKeySize];
        unsigned char nonce[kPkiVaultNonceSize], back[kPkiVaultPayloadSize];
        // Both keys are derived again from the kernel files, so a test that altered those files
        // must restore them before inspecting.
        EXPECT_TRUE(PKIVaultCurrentKey(current));
        EXPECT_TRUE(PKIVaultLegacyKey(legacy));
        EXPECT_TRUE(PKIVaultNonce(nonce));
        *opensCurrent = PKIVaultOpenAt(kPkiVaultFile, current, nonce, back, true) &&
                        memcmp(back, payload_, sizeof(back)) == 0;
        *opensLegacy = PKIVaultOpenAt(kPkiVaultFile, legacy, nonce, back, true) &&
                       memcmp(back, payload_, sizeof(back)) == 0;
        QUILBootPartitionUnmount();
    }
    // Counts the copies still present; SetUp leaves seven.
    int CopiesLeft() {
        int n = 0;
        for (const char* copy : kLibraryCopies) {
            n += Exists(copy);
        }
        return n;
    }
    // Saved kernel file texts in the order serial, interface count, MACs.
    std::vector<std::string> saved_;
    unsigned char payload_[kPkiVaultPayloadSize];
};

// The machine's keys and nonce from its kernel files: the serial and MAC
// lines of the fixture are those of the known-answer vectors.
TEST_F(PKIVaultDevTest, MachineKeysAndNonceMatchKnownAnswers) {
    // Confirms the fixture text still equals the vector files; otherwise the hex comparisons below
    // would fail for an unrelated reason.
    ASSERT_EQ(ReadFile(kSerial), pki_vault_kat::kKatSerialFile);
    ASSERT_EQ(ReadFile(kNetifCount), pki_vault_kat::kKatNetifCount);
    ASSERT_EQ(ReadFile(kMacs), pki_vault_kat::kKatMacAddresses);
    unsigned char nonce[kPkiVaultNonceSize];
    unsigned char serial[kPkiVaultDigestSize];
    // The nonce and serial digest depend only on the serial text, so they match fixed vectors on
    // any host.
    ASSERT_TRUE(PKIVaultNonce(nonce));
    ASSERT_TRUE(PKIVaultSerialDigest(serial, sizeof(serial)));
    EXPECT_EQ(Hex(nonce, sizeof(nonce)), pki_vault_kat::kKatNonce);
    EXPECT_EQ(Hex(serial, sizeof(serial)), pki_vault_kat::kKatSerialDigest);

    unsigned char cpuText[kPkiVaultDigestSize];
    unsigned char key[kPkiVaultKeySize];
    // The legacy key uses the digest of this host's /proc/cpuinfo text, which varies between
    // machines. The expected key is therefore rebuilt with KeyOf rather than taken from a vector.
    ASSERT_TRUE(PKIVaultCpuInfoDigestFrom("/proc/cpuinfo", cpuText, sizeof(cpuText)));
    ASSERT_TRUE(PKIVaultLegacyKey(key));
    EXPECT_EQ(Hex(key, sizeof(key)), KeyOf(cpuText));

#if defined(__x86_64__) || defined(__i386__)
    // The processor digest reads the signature that /proc/cpuinfo reports
    // and the brand of the three brand leaves.
    uint32_t signature = 0;
    // The signature is rebuilt from the text the kernel reports, independently of the library's
    // own CPUID read.
    ASSERT_TRUE(SignatureFromCpuinfo(&signature));
    unsigned regs[4] = {};
    unsigned char brand[kPkiVaultCpuBrandSize] = {};
    // Leaves 0x80000002 to 0x80000004 each return 16 bytes in EAX, EBX, ECX, EDX order. Together
    // they fill the brand buffer.
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        ASSERT_NE(__get_cpuid(0x80000002 + leaf, &regs[0], &regs[1], &regs[2], &regs[3]), 0);
        memcpy(brand + 16 * leaf, regs, sizeof(regs));
    }
    unsigned char cpu[kPkiVaultDigestSize];
    unsigned char expectedCpu[kPkiVaultDigestSize];
    // The library's processor digest must equal the digest of the independently gathered signature
    // and brand.
    ASSERT_TRUE(PKIVaultCpuIdDigest(cpu, sizeof(cpu)));
    ASSERT_TRUE(PKIVaultCpuDigestOf(signature, brand, expectedCpu, sizeof(expectedCpu)));
    EXPECT_EQ(Hex(cpu, sizeof(cpu)), Hex(expectedCpu, sizeof(expectedCpu)));
    // The current key differs from the legacy one only in its third part: the processor digest
    // instead of the cpuinfo text digest.
    ASSERT_TRUE(PKIVaultCurrentKey(key));
    EXPECT_EQ(Hex(key, sizeof(key)), KeyOf(cpu));
#endif
}

TEST_F(PKIVaultDevTest, LegacyVaultIsRekeyedAndTheLibraryCopiesGo) {
    PlaceVault(Sealed::kLegacy);
    // Each mount attempt appends a "1" and later a "0" to the flag record, so one mount during the
    // hook shows up as "10".
    std::string flagBefore = orxsim::SimInsideInstallFlagWrites();
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UpdateQuilPKIVaultKey(), 0);
    EXPECT_EQ(orxsim::SimInsideInstallFlagWrites().substr(flagBefore.size()), "10");
    // A successful rekey logs nothing at all.
    EXPECT_TRUE(orxtest::Logged(mark).empty());
    // The vault path is not visible, which shows the hook unmounted the partition again.
    EXPECT_FALSE(Exists(kPkiVaultFile));  // unmounted again
    EXPECT_EQ(CopiesLeft(), 0);

    std::string bytes;
    // opensLegacy starts true, so the later false expectation proves InspectVault actually wrote
    // it.
    bool opensCurrent = false, opensLegacy = true;
    InspectVault(&bytes, &opensCurrent, &opensLegacy);
    // Resealing keeps the file at its fixed size.
    EXPECT_EQ(bytes.size(), kPkiVaultSize);
    EXPECT_TRUE(opensCurrent);
    EXPECT_FALSE(opensLegacy);
}

TEST_F(PKIVaultDevTest, CurrentVaultIsLeftAlone) {
    PlaceVault(Sealed::kCurrent);
    std::string before;
    bool opensCurrent = false, opensLegacy = false;
    InspectVault(&before, &opensCurrent, &opensLegacy);
    // A rewrite killed before its rename left its new copy behind.
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    // A leftover ".new" copy, written with the vault's size and mode.
    WriteFile(std::string(kPkiVaultFile) + ".new", std::string(kPkiVaultSize, 'n'), 0400);
    QUILBootPartitionUnmount();
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UpdateQuilPKIVaultKey(), 0);
    // A vault that already opens with the current key produces only this line.
    EXPECT_EQ(orxtest::Logged(mark), std::vector<std::string>{"new vault, skip update"});
    // Nothing is deleted for a current vault: the seven copies remain.
    EXPECT_EQ(CopiesLeft(), 7);
    ASSERT_EQ(QUILBootPartitionMount(), 0);
    // The leftover copy is removed even though the vault itself is not rewritten.
    EXPECT_FALSE(Exists(std::string(kPkiVaultFile) + ".new"));
    QUILBootPartitionUnmount();
    std::string after;
    InspectVault(&after, &opensCurrent, &opensLegacy);
    // The vault's bytes are identical before and after the hook.
    EXPECT_EQ(after, before);
    EXPECT_TRUE(opensCurrent);
}

TEST_F(PKIVaultDevTest, FailuresAreSoftAndChangeNothing) {
    struct Case {
        const char* name;
        // 511 and 513 bracket the valid size and are rejected as invalid; 512 places a properly
        // sealed legacy vault.
        int vaultSize;       // -1: no vault; 512: a legacy vault
        const char* serial;  // null: no serial file
        const char* macs;
        std::vector<std::string> logged;
    } cases[] = {
        {"no vault",
         -1,
         "2140QXN012345\n",
         "0011322a3b4c\n0011322a3b4d\n",
         {"unable to load the Vault (open), No such file or directory",
          "UpdateQuilPKIVaultKey fail (load)"}},
        {"511 bytes",
         511,
         "2140QXN012345\n",
         "0011322a3b4c\n0011322a3b4d\n",
         {"invalid Vault: st_size", "UpdateQuilPKIVaultKey fail (load)"}},
        {"513 bytes",
         513,
         "2140QXN012345\n",
         "0011322a3b4c\n0011322a3b4d\n",
         {"invalid Vault: st_size", "UpdateQuilPKIVaultKey fail (load)"}},
        {"no serial",
         512,
         nullptr,
         "0011322a3b4c\n0011322a3b4d\n",
         {"fail to get legacy key", "fail to get legacy key", "UpdateQuilPKIVaultKey fail (load)"}},
        {"malformed MAC line",
         512,
         "2140QXN012345\n",
         "0011322a3b4c\n0011322a3b4\n",
         {"fail to get legacy key", "fail to get legacy key", "UpdateQuilPKIVaultKey fail (load)"}},
        {"too few MAC lines",
         512,
         "2140QXN012345\n",
         "0011322a3b4c\n",
         {"fail to get legacy key", "fail to get legacy key", "UpdateQuilPKIVaultKey fail (load)"}},
    };
    for (const Case& c : cases) {
        if (c.vaultSize == 512) {
            PlaceVault(Sealed::kLegacy);
        } else if (c.vaultSize >= 0) {
            // A vault of the wrong length made of one repeated byte, rejected on size before any
            // key is needed.
            std::string raw(static_cast<size_t>(c.vaultSize), '\x5a');
            PlaceVault(Sealed::kNone, &raw);
        } else {
            PlaceVault(Sealed::kNone);
        }
        std::string before;
        bool opensCurrent = false, opensLegacy = false;
        // The reference bytes are read while the kernel files are still correct, because
        // InspectVault derives both keys.
        InspectVault(&before, &opensCurrent, &opensLegacy);
        // The kernel files are broken only after the vault is in place, so placement itself still
        // succeeds.
        if (c.serial != nullptr) {
            WriteFile(kSerial, c.serial);
        } else {
            fs::remove(kSerial);
        }
        WriteFile(kMacs, c.macs);

        std::string flagBefore = orxsim::SimInsideInstallFlagWrites();
        size_t mark = orxsim::SimInsideSyslogMark();
        // The hook returns -1, yet the pre-hook run in the hook tables still returns 0 for a
        // missing vault, so the update goes on.
        EXPECT_EQ(UpdateQuilPKIVaultKey(), -1) << c.name;
        // The expected list is exact, counts included, so each repeated line must appear exactly
        // as often as listed.
        EXPECT_EQ(orxtest::Logged(mark), c.logged) << c.name;
        // Even on failure the partition is mounted once and unmounted once.
        EXPECT_EQ(orxsim::SimInsideInstallFlagWrites().substr(flagBefore.size()), "10") << c.name;
        // No library copy is removed when the rekey fails.
        EXPECT_EQ(CopiesLeft(), 7) << c.name;

        // The fixture values are restored before inspecting, since InspectVault derives keys from
        // these files.
        WriteFile(kSerial, "2140QXN012345\n");
        WriteFile(kMacs, "0011322a3b4c\n0011322a3b4d\n");
        std::string after;
        InspectVault(&after, &opensCurrent, &opensLegacy);
        // The failure left the vault's bytes unchanged.
        EXPECT_EQ(after, before) << c.name;
    }
}

// The mount fails (the boot partition's device node is gone); the hook
// still unmounts, as after any other failure, and the boot lock, which the
// failed mount never kept, stays free.
TEST_F(PKIVaultDevTest, FailedMountIsFollowedByTheUnmount) {
    PlaceVault(Sealed::kLegacy);
    const std::string aside = std::string(kBootPartitionDevice) + ".aside";
    // Without its device node the mount fails with errno 19, ENODEV on Linux.
    ASSERT_EQ(rename(kBootPartitionDevice, aside.c_str()), 0);
    std::string flagBefore = orxsim::SimInsideInstallFlagWrites();
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UpdateQuilPKIVaultKey(), -1);
    // The node is restored at once, so later assertions and TearDown can mount the partition
    // again.
    ASSERT_EQ(rename(aside.c_str(), kBootPartitionDevice), 0);
    // The source line in the message is not what this test is about.
    std::vector<std::string> logged = orxtest::Logged(mark);
    // The source line number is replaced so the message compares equal whatever line boot_lock.cpp
    // logs from.
    for (std::string& line : logged) {
        line =
            std::regex_replace(line, std::regex(R"(^boot_lock\.cpp\(\d+\))"), "boot_lock.cpp(N)");
    }
    const std::string mountFailed =
        "boot_lock.cpp(N): failed to mount boot device /dev/quilboot2 /tmp/bootmnt (errno:19)";
    // Five identical mount failures followed by the hook's own line: the mount is attempted five
    // times.
    std::vector<std::string> expected(5, mountFailed);
    expected.push_back("UpdateQuilPKIVaultKey fail (open)");
    EXPECT_EQ(logged, expected);
    // One "10" pair per mount attempt, five in all.
    EXPECT_EQ(orxsim::SimInsideInstallFlagWrites().substr(flagBefore.size()), "1010101010");
    EXPECT_FALSE(Exists(kPkiVaultFile)) << "the boot partition is still mounted";
    int semId = -1;
    // A semaphore value of 1 is read as a free boot lock.
    ASSERT_TRUE(QUILBootSemGet(&semId));
    EXPECT_EQ(semctl(semId, 0, GETVAL), 1) << "the boot lock is held";
}

TEST_F(PKIVaultDevTest, VaultLinesCarryNoPrefixAndTheirPriority) {
    std::string raw(511, '\x5a');
    PlaceVault(Sealed::kNone, &raw);
    size_t mark = orxsim::SimInsideSyslogMark();
    EXPECT_EQ(UpdateQuilPKIVaultKey(), -1);
    // Flushes the simulated syslog so both of the hook's lines are in the file before it is read.
    orxsim::SimInsideSync();
    // The raw log lines keep their priority prefixes, and mark indexes into these same lines.
    std::vector<std::string> lines = orxsim::SimInsideLines(ReadFile(orxsim::kDevSyslogLog));
    ASSERT_GE(lines.size(), mark + 2);
    // LOG_USER | LOG_CRIT, then LOG_USER | LOG_ERR with the source prefix.
    EXPECT_EQ(lines[mark].rfind("<10>", 0), 0u) << lines[mark];
    // SimSyslogText strips the prefix. The first line is the bare message.
    EXPECT_EQ(orxsim::SimSyslogText(lines[mark]), "invalid Vault: st_size");
    EXPECT_EQ(lines[mark + 1].rfind("<11>", 0), 0u) << lines[mark + 1];
    // The second line carries the "pki_vault.cpp:" source prefix in its text.
    EXPECT_NE(orxsim::SimSyslogText(lines[mark + 1]).find("pki_vault.cpp:"), std::string::npos);
}

}  // namespace
