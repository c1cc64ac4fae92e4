// The key vault file and the machine files its keys are made of. Input: one
// control byte (which reader), then the file(s), separated by '\0'.
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "hooks/pki_vault.h"

// Runs once before any input, so every secretbox call made by the vault readers finds the library
// initialised; a failure returns -1 to the fuzzer.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return sodium_init() < 0 ? -1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t control = data[0];
    auto parts = FuzzSplit(data + 1, size - 1, '\0', 2);
    // A missing second part becomes an empty string, so both files are written on every input,
    // even for readers that use only the first.
    parts.resize(2);
    const std::string first = FuzzDir() + "/first";
    const std::string second = FuzzDir() + "/second";
    if (!FuzzWriteFile(first, parts[0]) || !FuzzWriteFile(second, parts[1])) {
        return 0;
    }
    unsigned char key[kPkiVaultKeySize] = {};
    unsigned char nonce[kPkiVaultNonceSize] = {};
    unsigned char digest[kPkiVaultDigestMax];
    // The digest length ranges over 0 to kPkiVaultDigestMax, so zero and short sizes reach the
    // digest readers; control 0 gives length 0.
    const size_t digestSize = control % (kPkiVaultDigestMax + 1);
    // Bits 6 and 7 give 0 to 3, and 3 % 3 wraps to the vault reader: control 0xC0 gives 3, so case
    // 0 runs.
    switch ((control >> 6) % 3) {
        case 0: {
            // The payload buffer has the exact payload size, and bit 0 of the control byte selects
            // quiet mode.
            SodiumBuffer payload(kPkiVaultPayloadSize);
            (void)PKIVaultOpenAt(first.c_str(), key, nonce, payload.bytes(), control & 1);
            break;
        }
        case 1:
            (void)PKIVaultMacDigestFrom(first.c_str(), second.c_str(), digest, digestSize);
            break;
        default:
            (void)PKIVaultCpuInfoDigestFrom(first.c_str(), digest, digestSize);
            break;
    }
    return 0;
}
