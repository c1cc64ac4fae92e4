// Derivation of the key vault's keys and nonce from data of the machine: the
// serial number, the internal MAC addresses, and either the processor's
// identification (current key) or its information file (legacy key).
#include <sodium.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hooks/pki_vault_keys.h"
#include "lib/core/scoped.h"
#include "lib/storage/serial_number.h"

namespace {

// Bytes of the serial text buffer, terminator included.
constexpr int kSerialSize = 36;
// Caps the guarded MAC buffer at 65535 × 6 = 393210 bytes.
constexpr unsigned kMaxInterfaces = 65535;
constexpr size_t kMacBytes = 6;
constexpr size_t kMacLineLength = 13;  // twelve hex digits and LF
constexpr size_t kStateAlign = 64;
// The processor brand leaves: three leaves of 16 register bytes give the 48 bytes of
// kPkiVaultCpuBrandSize.
constexpr unsigned kCpuBrandFirstLeaf = 0x80000002;
constexpr unsigned kCpuBrandLastLeaf = 0x80000004;
// Lines of the processor information file that change while the machine runs.
constexpr const char* kVolatileCpuLines[] = {"cpu MHz\t\t:", "bogomips\t:"};

// A hash state in guarded memory. Guarded blocks end at a page boundary, so a
// size that is a multiple of the state's alignment keeps the state aligned.
struct HashState {
    SodiumBuffer mem;
    explicit HashState(size_t outLength)
        : mem((crypto_generichash_statebytes() + kStateAlign - 1) / kStateAlign * kStateAlign) {
        // On a failed init the block is freed here and ptr cleared, so ok() reports the failure
        // and the buffer's destructor does not free it a second time.
        if (mem.ptr != nullptr && crypto_generichash_init(state(), nullptr, 0, outLength) != 0) {
            sodium_free(mem.ptr);
            mem.ptr = nullptr;
        }
    }
    bool ok() const { return mem.ptr != nullptr; }
    // Valid only while ok() is true.
    crypto_generichash_state* state() const {
        return static_cast<crypto_generichash_state*>(mem.ptr);
    }
    bool Update(const void* data, size_t length) {
        return crypto_generichash_update(state(), static_cast<const unsigned char*>(data),
                                         length) == 0;
    }
    bool Final(unsigned char* out, size_t outLength) {
        return crypto_generichash_final(state(), out, outLength) == 0;
    }
};

// 16 to 64 bytes is the output range crypto_generichash accepts.
bool DigestLengthValid(const unsigned char* out, size_t outLength) {
    return out != nullptr && outLength >= kPkiVaultDigestMin && outLength <= kPkiVaultDigestMax;
}

// -1 for any other character makes ParseMacLine reject the whole line; both letter cases are
// accepted.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One line of the MAC address file: twelve hex digits and LF, six bytes out.
bool ParseMacLine(const char* line, unsigned char* mac) {
    // The line must be exactly 13 characters with LF last, so a last line without LF is rejected.
    // Each pair of digits gives one byte: "a1" is 10 × 16 + 1 = 0xa1.
    if (strlen(line) != kMacLineLength || line[kMacLineLength - 1] != '\n') {
        return false;
    }
    for (size_t i = 0; i < kMacBytes; ++i) {
        int high = HexValue(line[2 * i]);
        int low = HexValue(line[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        mac[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool ReadInterfaceCount(const char* countPath, unsigned* count) {
    ScopedFile file(fopen(countPath, "re"));
    // A count of zero, above 65535, or not a number fails the derivation.
    if (file.fp == nullptr || fscanf(file.fp, "%u", count) != 1) {
        return false;
    }
    return *count >= 1 && *count <= kMaxInterfaces;
}

// Serial digest, MAC digest and the machine digest of one key, in a row.
bool DeriveKey(bool (*machineDigest)(unsigned char*, size_t), unsigned char* key) {
    // The three 16-byte digests sit at offsets 0, 16 and 32 of one guarded block, in the order
    // PKIVaultCombineKey hashes them.
    SodiumBuffer digests(3 * kPkiVaultDigestSize);
    if (digests.ptr == nullptr || key == nullptr) {
        return false;
    }
    unsigned char* serial = digests.bytes();
    unsigned char* mac = serial + kPkiVaultDigestSize;
    unsigned char* machine = mac + kPkiVaultDigestSize;
    // Each step runs only if the one before it succeeded.
    return PKIVaultSerialDigest(serial, kPkiVaultDigestSize) &&
           PKIVaultMacDigestFrom(kPkiNetifCountFile, kPkiMacAddressFile, mac,
                                 kPkiVaultDigestSize) &&
           machineDigest(machine, kPkiVaultDigestSize) &&
           PKIVaultCombineKey(serial, mac, machine, key);
}

// Fixes the path so the file digest matches the machineDigest signature of DeriveKey.
bool CpuInfoDigest(unsigned char* out, size_t outLength) {
    return PKIVaultCpuInfoDigestFrom(kPkiCpuinfoFile, out, outLength);
}

}  // namespace

// sodium_init returns 1 when already initialized, so it is harmless on every allocation; only its
// failure (-1) leaves ptr null.
SodiumBuffer::SodiumBuffer(size_t size) : ptr(sodium_init() < 0 ? nullptr : sodium_malloc(size)) {}

SodiumBuffer::~SodiumBuffer() {
    if (ptr != nullptr) {
        sodium_free(ptr);
    }
}

// The hash covers the text without its terminating NUL.
bool PKIVaultTextDigest(const char* text, unsigned char* out, size_t outLength) {
    if (text == nullptr || !DigestLengthValid(out, outLength)) {
        return false;
    }
    return crypto_generichash(out, outLength, reinterpret_cast<const unsigned char*>(text),
                              strlen(text), nullptr, 0) == 0;
}

bool PKIVaultSerialDigest(unsigned char* out, size_t outLength) {
    if (!DigestLengthValid(out, outLength)) {
        return false;
    }
    SodiumBuffer serial(kSerialSize);
    if (serial.ptr == nullptr) {
        return false;
    }
    // sodium_malloc fills a new block with a non-zero pattern; zeroing it keeps those bytes from
    // reaching strlen.
    memset(serial.ptr, 0, kSerialSize);
    char* text = static_cast<char*>(serial.ptr);
    // Any non-zero result of the serial read fails the whole derivation.
    if (QUILSerialNumberGet(text, kSerialSize, kSerialKindDevice) != 0) {
        return false;
    }
    return PKIVaultTextDigest(text, out, outLength);
}

bool PKIVaultMacDigestFrom(const char* countPath, const char* macPath, unsigned char* out,
                           size_t outLength) {
    unsigned count = 0;
    if (!DigestLengthValid(out, outLength) || !ReadInterfaceCount(countPath, &count)) {
        return false;
    }
    ScopedFile file(fopen(macPath, "re"));
    if (file.fp == nullptr) {
        return false;
    }
    SodiumBuffer macs(kMacBytes * count);
    // Room for 14 characters and a NUL: an overlong line comes back as 14 characters and is
    // rejected rather than read in two parts.
    SodiumBuffer line(kMacLineLength + 2);
    if (macs.ptr == nullptr || line.ptr == nullptr) {
        return false;
    }
    char* text = static_cast<char*>(line.ptr);
    // Exactly count lines are read: fewer fail, and any further lines are ignored.
    for (unsigned i = 0; i < count; ++i) {
        if (fgets(text, kMacLineLength + 2, file.fp) == nullptr ||
            !ParseMacLine(text, macs.bytes() + kMacBytes * i)) {
            return false;
        }
    }
    // Only the raw bytes are hashed, in file order: three interfaces give 18 bytes, and another
    // order gives another key.
    return crypto_generichash(out, outLength, macs.bytes(), kMacBytes * count, nullptr, 0) == 0;
}

bool PKIVaultCpuInfoDigestFrom(const char* cpuinfoPath, unsigned char* out, size_t outLength) {
    if (!DigestLengthValid(out, outLength)) {
        return false;
    }
    ScopedFile file(fopen(cpuinfoPath, "re"));
    HashState hash(outLength);
    if (file.fp == nullptr || !hash.ok()) {
        return false;
    }
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool ok = true;
    // Each line is hashed with its LF; getline reuses and grows one heap buffer, freed after the
    // loop on every path.
    while (ok && (length = getline(&line, &capacity, file.fp)) >= 0) {
        bool isVolatile = false;
        // A line is skipped when a marker appears anywhere in it, so changes in clock speed do not
        // change the key.
        for (const char* marker : kVolatileCpuLines) {
            isVolatile = isVolatile || strstr(line, marker) != nullptr;
        }
        if (!isVolatile) {
            ok = hash.Update(line, static_cast<size_t>(length));
        }
    }
    free(line);
    return ok && hash.Final(out, outLength);
}

bool PKIVaultCpuDigestOf(uint32_t signature, const unsigned char* brand, unsigned char* out,
                         size_t outLength) {
    if (brand == nullptr || !DigestLengthValid(out, outLength)) {
        return false;
    }
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) {
        // The byte order does not depend on the host: 0x000306A9 gives A9 06 03 00.
        bytes[i] = static_cast<unsigned char>(signature >> (8 * i));
    }
    const char* brandText = reinterpret_cast<const char*>(brand);
    HashState hash(outLength);
    // strnlen stops at 48, so a brand with no NUL is hashed whole, and bytes after the first NUL
    // are never hashed.
    bool ok = hash.ok() && hash.Update(bytes, sizeof(bytes)) &&
              hash.Update(brandText, strnlen(brandText, kPkiVaultCpuBrandSize)) &&
              hash.Final(out, outLength);
    sodium_memzero(bytes, sizeof(bytes));
    return ok;
}

bool PKIVaultCpuIdDigest(unsigned char* out, size_t outLength) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[4] = {};
    // Fails if leaf 1 is not available or the highest extended leaf is below the last brand leaf.
    if (__get_cpuid(1, &regs[0], &regs[1], &regs[2], &regs[3]) == 0 ||
        static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < kCpuBrandLastLeaf) {
        return false;
    }
    uint32_t signature = regs[0];
    SodiumBuffer brand(kPkiVaultCpuBrandSize);
    if (brand.ptr == nullptr) {
        return false;
    }
    for (unsigned leaf = kCpuBrandFirstLeaf; leaf <= kCpuBrandLastLeaf; ++leaf) {
        __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        // Each leaf gives EAX, EBX, ECX and EDX, 16 bytes in that order; leaf 0x80000003 lands at
        // offset 16.
        memcpy(brand.bytes() + sizeof(regs) * (leaf - kCpuBrandFirstLeaf), regs, sizeof(regs));
    }
    sodium_memzero(regs, sizeof(regs));
    bool ok = PKIVaultCpuDigestOf(signature, brand.bytes(), out, outLength);
    sodium_memzero(&signature, sizeof(signature));
    return ok;
#else
    (void)out;
    (void)outLength;
    // Without CPUID the current key cannot be derived at all.
    return false;
#endif
}

bool PKIVaultCombineKey(const unsigned char* serialDigest, const unsigned char* macDigest,
                        const unsigned char* machineDigest, unsigned char* key) {
    // Swapping any two of the three digests gives a different key.
    HashState hash(kPkiVaultKeySize);
    return hash.ok() && hash.Update(serialDigest, kPkiVaultDigestSize) &&
           hash.Update(macDigest, kPkiVaultDigestSize) &&
           hash.Update(machineDigest, kPkiVaultDigestSize) && hash.Final(key, kPkiVaultKeySize);
}

// Both keys share the serial and MAC digests and differ only in the processor digest.
bool PKIVaultCurrentKey(unsigned char* key) {
    return DeriveKey(PKIVaultCpuIdDigest, key);
}

bool PKIVaultLegacyKey(unsigned char* key) {
    return DeriveKey(CpuInfoDigest, key);
}

// The nonce depends only on the serial, so it is the same under the current and the legacy key.
bool PKIVaultNonce(unsigned char* nonce) {
    return PKIVaultSerialDigest(nonce, kPkiVaultNonceSize);
}
