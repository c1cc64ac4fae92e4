// The key vault's file format and key pieces on private files: every piece,
// key and sealed vault against known answers computed outside this code, the
// vault's size and mode rules, an interrupted replacement, and the digests of
// the MAC list and the processor text.
#include "hooks/pki_vault.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/hooks/pki_vault_vectors.h"

namespace {

namespace kat = pki_vault_kat;
using pki_vault_kat::Bytes;
using pki_vault_kat::Hex;

// Byte i is (i*13+5) mod 256: byte 0 is 5 and byte 20 is 265 mod 256 = 9. The sealed-vault vectors
// compare against this payload.
void KatPayload(unsigned char* payload) {
    for (size_t i = 0; i < kPkiVaultPayloadSize; ++i) {
        payload[i] = static_cast<unsigned char>(i * 13 + 5);
    }
}

// A missing file reads as empty text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates by default, but unlike the device helper it makes no directories and sets no mode.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every test gets a fresh temporary directory, random keys and nonce, and a payload of (i*7+3) mod
// 256. Only the known-answer tests use the vector values.
class PKIVaultFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        // mkdtemp replaces the six X characters and creates the directory with mode 0700.
        char tmpl[] = "/tmp/pki_vault_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        vault_ = dir_ + "/Sone.9";
        // Two independent random keys, so a vault sealed with one must fail to open with the
        // other.
        randombytes_buf(key_, sizeof(key_));
        randombytes_buf(otherKey_, sizeof(otherKey_));
        randombytes_buf(nonce_, sizeof(nonce_));
        for (size_t i = 0; i < sizeof(payload_); ++i) {
            payload_[i] = static_cast<unsigned char>(i * 7 + 3);
        }
    }
    void TearDown() override {
        // rm -rf also clears the nested directories FailedReplacementKeepsTheOldVault leaves
        // behind.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, vault_;
    unsigned char key_[kPkiVaultKeySize];
    unsigned char otherKey_[kPkiVaultKeySize];
    unsigned char nonce_[kPkiVaultNonceSize];
    unsigned char payload_[kPkiVaultPayloadSize];
};

TEST_F(PKIVaultFileTest, KeyPiecesMatchKnownAnswers) {
    std::string count = dir_ + "/netif";
    std::string macs = dir_ + "/macs";
    std::string cpuinfo = dir_ + "/cpuinfo";
    WriteFile(count, kat::kKatNetifCount);
    WriteFile(macs, kat::kKatMacAddresses);
    WriteFile(cpuinfo, kat::kKatCpuinfo);
    std::string serial = kat::kKatSerialFile;
    // The digests are taken over the serial text without its trailing line feed.
    serial.pop_back();  // the text without its line feed
    const std::vector<unsigned char> brand = Bytes(kat::kKatCpuBrand);
    const std::vector<unsigned char> serialDigest = Bytes(kat::kKatSerialDigest);
    const std::vector<unsigned char> macDigest = Bytes(kat::kKatMacDigest);
    const std::vector<unsigned char> cpuDigest = Bytes(kat::kKatCpuDigest);
    const std::vector<unsigned char> cpuTextDigest = Bytes(kat::kKatCpuTextDigest);
    ASSERT_EQ(brand.size(), kPkiVaultCpuBrandSize);
    struct Case {
        const char* piece;
        size_t length;
        std::function<bool(unsigned char*)> derive;
        const char* expected;
    } cases[] = {
        {"serial digest", 16,
         [&](unsigned char* out) { return PKIVaultTextDigest(serial.c_str(), out, 16); },
         kat::kKatSerialDigest},
        {"nonce", kPkiVaultNonceSize,
         [&](unsigned char* out) { return PKIVaultTextDigest(serial.c_str(), out, 24); },
         kat::kKatNonce},
        {"MAC digest", 16,
         [&](unsigned char* out) {
             // The MAC digest is read from files in the temporary directory, so it does not depend
             // on the host.
             return PKIVaultMacDigestFrom(count.c_str(), macs.c_str(), out, 16);
         },
         kat::kKatMacDigest},
        {"processor-text digest", 16,
         [&](unsigned char* out) { return PKIVaultCpuInfoDigestFrom(cpuinfo.c_str(), out, 16); },
         kat::kKatCpuTextDigest},
        {"CPU digest", 16,
         [&](unsigned char* out) {
             // The CPU digest comes from the vector signature and brand, not from this host's
             // CPUID.
             return PKIVaultCpuDigestOf(kat::kKatCpuSignature, brand.data(), out, 16);
         },
         kat::kKatCpuDigest},
        {"current key", kPkiVaultKeySize,
         [&](unsigned char* out) {
             // The current key combines the serial, MAC and CPU digests.
             return PKIVaultCombineKey(serialDigest.data(), macDigest.data(), cpuDigest.data(),
                                       out);
         },
         kat::kKatCurrentKey},
        {"legacy key", kPkiVaultKeySize,
         [&](unsigned char* out) {
             // The legacy key differs only in its third part, the processor-text digest.
             return PKIVaultCombineKey(serialDigest.data(), macDigest.data(), cpuTextDigest.data(),
                                       out);
         },
         kat::kKatLegacyKey},
    };
    for (const Case& c : cases) {
        // 64 zeroed bytes are enough for every piece, and only the first length bytes are
        // compared.
        unsigned char out[64] = {};
        ASSERT_TRUE(c.derive(out)) << c.piece;
        EXPECT_EQ(Hex(out, c.length), c.expected) << c.piece;
    }
}

TEST_F(PKIVaultFileTest, SealedVaultMatchesKnownAnswers) {
    const std::vector<unsigned char> nonce = Bytes(kat::kKatNonce);
    const std::vector<unsigned char> legacy = Bytes(kat::kKatLegacyKey);
    const std::vector<unsigned char> current = Bytes(kat::kKatCurrentKey);
    unsigned char payload[kPkiVaultPayloadSize];
    KatPayload(payload);

    // The nonce is fixed and the key known, so the seal is deterministic and the file must match
    // the vector byte for byte.
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), legacy.data(), nonce.data(), payload));
    std::string bytes = ReadFile(vault_);
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              kat::kKatVaultLegacy);
    struct stat st;
    ASSERT_EQ(stat(vault_.c_str(), &st), 0);
    // A freshly sealed vault is read-only for its owner.
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // No ".new" copy is left beside a finished vault.
    EXPECT_NE(access((vault_ + ".new").c_str(), F_OK), 0);

    // A vault sealed elsewhere with the current key opens to the payload with
    // that key only.
    const std::vector<unsigned char> sealed = Bytes(kat::kKatVaultCurrent);
    std::string other = dir_ + "/current";
    WriteFile(other, std::string(sealed.begin(), sealed.end()));
    unsigned char back[kPkiVaultPayloadSize] = {};
    // Opens once with a payload buffer and once without one. A wrong key fails either way.
    EXPECT_TRUE(PKIVaultOpenAt(other.c_str(), current.data(), nonce.data(), back, false));
    EXPECT_EQ(memcmp(back, payload, sizeof(back)), 0);
    EXPECT_TRUE(PKIVaultOpenAt(other.c_str(), current.data(), nonce.data(), nullptr, true));
    EXPECT_FALSE(PKIVaultOpenAt(other.c_str(), legacy.data(), nonce.data(), nullptr, true));
}

TEST_F(PKIVaultFileTest, ResealReplacesAReadOnlyVault) {
    // The first seal leaves a 0400 file, and the second must still replace it.
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), otherKey_, nonce_, payload_));
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), key_, nonce_, payload_));
    EXPECT_TRUE(PKIVaultOpenAt(vault_.c_str(), key_, nonce_, nullptr, true));
    EXPECT_FALSE(PKIVaultOpenAt(vault_.c_str(), otherKey_, nonce_, nullptr, true));
}

TEST_F(PKIVaultFileTest, ReplacementKeepsOwnerAndMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file another owner needs root";
    }
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), otherKey_, nonce_, payload_));
    // Arbitrary owner and group numbers, chosen so they differ from the creating user's.
    ASSERT_EQ(chown(vault_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(vault_.c_str(), 0640), 0);
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), key_, nonce_, payload_));
    EXPECT_TRUE(PKIVaultOpenAt(vault_.c_str(), key_, nonce_, nullptr, true));
    struct stat st;
    ASSERT_EQ(stat(vault_.c_str(), &st), 0);
    // The replacement keeps the old file's 0640 rather than the 0400 a fresh seal gets.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

TEST_F(PKIVaultFileTest, FailedReplacementKeepsTheOldVault) {
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), otherKey_, nonce_, payload_));
    std::string before = ReadFile(vault_);
    // The new copy cannot be created: a directory stands in its place.
    ASSERT_EQ(mkdir((vault_ + ".new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((vault_ + ".new/x").c_str(), 0700), 0);
    EXPECT_FALSE(PKIVaultSealAt(vault_.c_str(), key_, nonce_, payload_));
    // A failed replacement leaves the old vault byte-for-byte in place and openable with its key.
    EXPECT_EQ(ReadFile(vault_), before);
    EXPECT_TRUE(PKIVaultOpenAt(vault_.c_str(), otherKey_, nonce_, nullptr, true));
}

TEST_F(PKIVaultFileTest, UnusableVaultFiles) {
    ASSERT_TRUE(PKIVaultSealAt(vault_.c_str(), key_, nonce_, payload_));
    std::string good = ReadFile(vault_);
    struct Case {
        const char* name;
        // Empty content means no file, which is why the "missing" case writes nothing.
        std::string content;  // empty: no file
    } cases[] = {
        {"missing", ""},
        {"511 bytes", good.substr(0, 511)},
        {"513 bytes", good + "x"},
        {"flipped bit", std::string(1, static_cast<char>(good[0] ^ 1)) + good.substr(1)},
    };
    for (const Case& c : cases) {
        std::string path = dir_ + "/case";
        unlink(path.c_str());
        if (!c.content.empty()) {
            WriteFile(path, c.content);
        }
        unsigned char back[kPkiVaultPayloadSize];
        // Each bad file is refused both with a payload buffer and without one.
        EXPECT_FALSE(PKIVaultOpenAt(path.c_str(), key_, nonce_, back, false)) << c.name;
        EXPECT_FALSE(PKIVaultOpenAt(path.c_str(), key_, nonce_, nullptr, true)) << c.name;
    }
    // A directory at the vault path is refused as well.
    EXPECT_FALSE(PKIVaultOpenAt(dir_.c_str(), key_, nonce_, nullptr, false));  // a directory
}

TEST_F(PKIVaultFileTest, PayloadLengthMustBeExact) {
    unsigned char buffer[kPkiVaultPayloadSize + 1] = {};
    // Load and Flush accept only exactly kPkiVaultPayloadSize; one byte fewer or more fails.
    EXPECT_FALSE(PKIVaultLoad(buffer, kPkiVaultPayloadSize - 1));
    EXPECT_FALSE(PKIVaultLoad(buffer, kPkiVaultPayloadSize + 1));
    EXPECT_FALSE(PKIVaultFlush(buffer, kPkiVaultPayloadSize - 1));
    EXPECT_FALSE(PKIVaultFlush(buffer, kPkiVaultPayloadSize + 1));
}

TEST_F(PKIVaultFileTest, MacDigestOverTheFirstLines) {
    std::string count = dir_ + "/netif";
    std::string macs = dir_ + "/macs";
    // The two MAC lines used below, as bytes. one is the hash of the first 6 bytes, two the hash
    // of all 12.
    unsigned char raw[12] = {0x00, 0x11, 0x32, 0xaa, 0xbb, 0xcc,
                             0x00, 0x11, 0x32, 0xaa, 0xbb, 0xcd};
    unsigned char one[16], two[16], got[16];
    crypto_generichash(one, 16, raw, 6, nullptr, 0);
    crypto_generichash(two, 16, raw, 12, nullptr, 0);
    // Cases cover the following: a count without a line feed and uppercase hex are accepted, and
    // lines beyond the count are ignored. Too few lines fail, as does a last counted line without
    // its line feed, and so do 11 or 13 digits or a non-hex digit. A count of 0, 65536, -1 or
    // non-numeric text also fails.
    struct Case {
        const char* count;
        const char* macs;
        const unsigned char* expected;  // null: the piece fails
    } cases[] = {
        {"1\n", "001132aabbcc\n", one},
        {"1", "001132AABBCC\n001132aabbcd\n", one},
        {"2\n", "001132aabbcc\n001132aabbcd\n", two},
        {"2\n", "001132aabbcc\n001132aabbcd\nffffffffffff\n", two},
        {"2\n", "001132aabbcc\n", nullptr},
        {"2\n", "001132aabbcc\n001132aabbcd", nullptr},
        {"1\n", "001132aabbc\n", nullptr},
        {"1\n", "001132aabbccd\n", nullptr},
        {"1\n", "001132aabbcg\n", nullptr},
        {"0\n", "001132aabbcc\n", nullptr},
        {"65536\n", "001132aabbcc\n", nullptr},
        {"-1\n", "001132aabbcc\n", nullptr},
        {"x\n", "001132aabbcc\n", nullptr},
    };
    for (const Case& c : cases) {
        WriteFile(count, c.count);
        WriteFile(macs, c.macs);
        bool ok = PKIVaultMacDigestFrom(count.c_str(), macs.c_str(), got, sizeof(got));
        EXPECT_EQ(ok, c.expected != nullptr) << c.count << c.macs;
        // Digests are compared only where both the call and the case say success.
        if (ok && c.expected != nullptr) {
            EXPECT_EQ(memcmp(got, c.expected, 16), 0) << c.count << c.macs;
        }
    }
    unlink(macs.c_str());
    WriteFile(count, "1\n");
    // A missing MAC file fails even with a valid count.
    EXPECT_FALSE(PKIVaultMacDigestFrom(count.c_str(), macs.c_str(), got, sizeof(got)));
}

TEST_F(PKIVaultFileTest, CpuTextDigestIgnoresFrequencyLines) {
    std::string a = dir_ + "/cpuinfo.a";
    std::string b = dir_ + "/cpuinfo.b";
    std::string stable = "processor\t: 0\nmodel name\t: Test CPU\n";
    // The two files differ only in their "cpu MHz\t\t" and bogomips lines.
    WriteFile(a, stable + "cpu MHz\t\t: 2400.000\nbogomips\t: 4800.00\nflags\t\t: fpu\n");
    WriteFile(b, stable + "cpu MHz\t\t: 800.123\nbogomips\t: 1600.00\nflags\t\t: fpu\n");
    unsigned char da[16], db[16], expected[16];
    ASSERT_TRUE(PKIVaultCpuInfoDigestFrom(a.c_str(), da, sizeof(da)));
    ASSERT_TRUE(PKIVaultCpuInfoDigestFrom(b.c_str(), db, sizeof(db)));
    EXPECT_EQ(memcmp(da, db, 16), 0);
    // The expected input is the file without those two lines, with every other line kept as it is,
    // line feeds included.
    std::string fed = stable + "flags\t\t: fpu\n";
    crypto_generichash(expected, 16, reinterpret_cast<const unsigned char*>(fed.data()), fed.size(),
                       nullptr, 0);
    EXPECT_EQ(memcmp(da, expected, 16), 0);
    // "cpu MHz" with a single tab is an ordinary line.
    WriteFile(b, stable + "cpu MHz\t: 800.123\nflags\t\t: fpu\n");
    ASSERT_TRUE(PKIVaultCpuInfoDigestFrom(b.c_str(), db, sizeof(db)));
    EXPECT_NE(memcmp(da, db, 16), 0);
    // A missing file fails.
    EXPECT_FALSE(PKIVaultCpuInfoDigestFrom((dir_ + "/none").c_str(), da, sizeof(da)));
}

TEST_F(PKIVaultFileTest, DigestLengthsAndKeyCombination) {
    unsigned char out[65];
    // Output lengths from 16 to 64 bytes are accepted, libsodium's generic hash limits; 15 and 65
    // fail.
    EXPECT_FALSE(PKIVaultTextDigest("serial", out, 15));
    EXPECT_TRUE(PKIVaultTextDigest("serial", out, 16));
    EXPECT_TRUE(PKIVaultTextDigest("serial", out, 64));
    EXPECT_FALSE(PKIVaultTextDigest("serial", out, 65));
    // The text digest is an unkeyed hash of the string's 6 bytes, without its terminator.
    unsigned char expected[24];
    crypto_generichash(expected, 24, reinterpret_cast<const unsigned char*>("serial"), 6, nullptr,
                       0);
    ASSERT_TRUE(PKIVaultTextDigest("serial", out, 24));
    EXPECT_EQ(memcmp(out, expected, 24), 0);

    // The combined key is a 32-byte hash of d1, d2 and d3 laid end to end, 48 bytes in all.
    unsigned char d1[16], d2[16], d3[16], key[32], all[48], want[32];
    randombytes_buf(d1, 16);
    randombytes_buf(d2, 16);
    randombytes_buf(d3, 16);
    memcpy(all, d1, 16);
    memcpy(all + 16, d2, 16);
    memcpy(all + 32, d3, 16);
    crypto_generichash(want, 32, all, 48, nullptr, 0);
    ASSERT_TRUE(PKIVaultCombineKey(d1, d2, d3, key));
    EXPECT_EQ(memcmp(key, want, 32), 0);
}

}  // namespace
