// The key vault on the boot partition: the 512-byte secret box file and the
// pre-update hook that re-seals it.
//
// The vault is a 512-byte secret box: a 16-byte authenticator and 496 bytes of
// encrypted payload. Neither its key nor its nonce is stored: both are derived
// from data of the machine each time (hooks/pki_vault_keys.h).
#pragma once

#include <cstddef>

#include "hooks/pki_vault_keys.h"

inline constexpr const char* kPkiVaultFile = "/tmp/bootmnt/Sone.9";
inline constexpr size_t kPkiVaultSize = 512;
inline constexpr size_t kPkiVaultPayloadSize = 496;
inline constexpr int kPkiVaultMountAttempts = 5;

// The hook: re-encrypt the vault from the legacy to the current key, then drop
// the package copies of the PKI library. 0 rekeyed or nothing to do, -1.
// A new copy left beside the vault by an interrupted rewrite is removed first.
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
// Seal: written to a new file beside path (synchronous; mode 0400, or the
// owner and mode of the vault it replaces), then renamed over path and the
// directory flushed, so an interrupted write never damages the old vault.
bool PKIVaultSealAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    const unsigned char* payload);
