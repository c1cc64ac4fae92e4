// The keys and nonce of the key vault, derived from data of the machine: the
// serial number, the internal MAC addresses, and either the processor's
// identification (current key) or its information file (legacy key). All key
// material and digests live in guarded memory (sodium_malloc) and never reach
// a log or a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

inline constexpr size_t kPkiVaultKeySize = 32;
inline constexpr size_t kPkiVaultNonceSize = 24;
inline constexpr size_t kPkiVaultDigestSize = 16;
inline constexpr size_t kPkiVaultDigestMin = 16;
inline constexpr size_t kPkiVaultDigestMax = 64;
inline constexpr size_t kPkiVaultCpuBrandSize = 48;

inline constexpr const char* kPkiNetifCountFile = "/proc/sys/kernel/quil_internal_netif_num";
inline constexpr const char* kPkiMacAddressFile = "/proc/sys/kernel/quil_mac_addresses";
inline constexpr const char* kPkiCpuinfoFile = "/proc/cpuinfo";

// Owns a block of guarded memory; freeing wipes it.
struct SodiumBuffer {
    void* ptr = nullptr;
    explicit SodiumBuffer(size_t size);
    SodiumBuffer(SodiumBuffer&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    SodiumBuffer(const SodiumBuffer&) = delete;
    SodiumBuffer& operator=(const SodiumBuffer&) = delete;
    SodiumBuffer& operator=(SodiumBuffer&&) = delete;
    ~SodiumBuffer();
    unsigned char* bytes() const { return static_cast<unsigned char*>(ptr); }
};

// Keys and nonce of this machine.
bool PKIVaultCurrentKey(unsigned char* key);
bool PKIVaultLegacyKey(unsigned char* key);
bool PKIVaultNonce(unsigned char* nonce);

// The pieces the keys are made of. Every digest is an unkeyed BLAKE2b hash of
// outLength bytes, 16 to 64.
bool PKIVaultTextDigest(const char* text, unsigned char* out, size_t outLength);
bool PKIVaultSerialDigest(unsigned char* out, size_t outLength);
bool PKIVaultMacDigestFrom(const char* countPath, const char* macPath, unsigned char* out,
                           size_t outLength);
bool PKIVaultCpuInfoDigestFrom(const char* cpuinfoPath, unsigned char* out, size_t outLength);
bool PKIVaultCpuIdDigest(unsigned char* out, size_t outLength);
// The processor digest of a signature (EAX of CPUID leaf 1, hashed
// little-endian) and a 48-byte brand buffer whose text ends at its first NUL.
bool PKIVaultCpuDigestOf(uint32_t signature, const unsigned char* brand, unsigned char* out,
                         size_t outLength);
// One hash of three 16-byte digests into a 32-byte key.
bool PKIVaultCombineKey(const unsigned char* serialDigest, const unsigned char* macDigest,
                        const unsigned char* machineDigest, unsigned char* key);
