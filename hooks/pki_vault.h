// The key vault on the boot partition and the keys it is sealed with.
//
// The vault is a 512-byte secret box: a 16-byte authenticator and 496 bytes of
// encrypted payload. Neither its key nor its nonce is stored: both are derived
// from data of the machine each time. All key material, digests and payload
// live in guarded memory (sodium_malloc) and never reach a log or a file other
// than the vault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

inline constexpr const char* PKI_VAULT_FILE = "/tmp/bootmnt/Sone.9";
inline constexpr size_t kPkiVaultSize = 512;
inline constexpr size_t kPkiVaultPayloadSize = 496;
inline constexpr size_t kPkiVaultKeySize = 32;
inline constexpr size_t kPkiVaultNonceSize = 24;
inline constexpr size_t kPkiVaultDigestSize = 16;
inline constexpr size_t kPkiVaultDigestMin = 16;
inline constexpr size_t kPkiVaultDigestMax = 64;
inline constexpr int kPkiVaultMountAttempts = 5;
inline constexpr size_t kPkiVaultCpuBrandSize = 48;

inline constexpr const char* PKI_NETIF_COUNT_FILE = "/proc/sys/kernel/quil_internal_netif_num";
inline constexpr const char* PKI_MAC_ADDRESS_FILE = "/proc/sys/kernel/quil_mac_addresses";
inline constexpr const char* PKI_CPUINFO_FILE = "/proc/cpuinfo";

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

// The hook: re-encrypt the vault from the legacy to the current key, then drop
// the package copies of the PKI library. 0 rekeyed or nothing to do, -1.
int UpdateQuilPKIVaultKey();

// Boot partition mount and unmount, up to five attempts each.
bool PKIVaultMount();
bool PKIVaultUnmount();

// The vault opens with the current key.
bool PKIVaultIsCurrent();
// Decrypts the vault with the legacy key into exactly 496 bytes.
bool PKIVaultLoad(unsigned char* buffer, size_t length);
// Seals exactly 496 bytes with the current key and replaces the vault.
bool PKIVaultFlush(const unsigned char* buffer, size_t length);

// The vault at path with an explicit key and nonce. Open: payload (496 bytes,
// may be null) receives the plain text; with quiet the expected failures of a
// mere test (missing file, wrong size, wrong key) are not logged.
bool PKIVaultOpenAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    unsigned char* payload, bool quiet);
// Seal: written to a new file beside path (mode 0400, synchronous), then
// renamed over path, so an interrupted write never damages the old vault.
bool PKIVaultSealAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    const unsigned char* payload);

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
