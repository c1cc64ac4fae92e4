// The key vault: reading, testing and replacing the sealed file on the boot
// partition, and the pre-update hook that moves it from the legacy key to the
// current one. Vault messages go to the system log without a source prefix.
#include "hooks/pki_vault.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/boot_lock.h"
#include "hooks/hooks.h"
#include "lib/core/durable_file.h"
#include "lib/core/log.h"
#include "lib/core/scoped.h"

namespace {

constexpr mode_t kVaultMode = 0400;
constexpr const char* kVaultNewSuffix = ".new";

// Package copies of the PKI library that the re-keyed vault makes obsolete.
constexpr const char* kPkiLibraryCopies[] = {
    "/var/packages/BoxRun/target/lib/libquilpki.so",
    "/var/packages/BoxRun/target/lib/libquilpki.so.6",
    "/var/packages/VmDeck/target/lib/libquilpki.so",
    "/var/packages/VmDeck/target/lib/libquilpki.so.6",
    "/var/packages/MailHub-Server/target/lib/libquilpki.so",
    "/var/packages/MailHub-Server/target/lib/libquilpki.so.6",
    "/var/packages/FastLane/target/lib/libquilpki.so",
    "/var/packages/FastLane/target/lib/libquilpki.so.6",
};

// Reads up to length bytes, going on after short reads; the count read.
size_t ReadFull(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

// The new copy written beside the vault at path; false when it does not fit.
bool VaultNewPath(const char* path, char* out, size_t size) {
    int length = snprintf(out, size, "%s%s", path, kVaultNewSuffix);
    return length >= 0 && static_cast<size_t>(length) < size;
}

// Gives the new file the owner and mode of the vault it replaces (the owner
// first: changing it may clear mode bits).
bool KeepOwnerAndMode(int fd, const struct stat& old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (chown), %s", strerror(errno));
        return false;
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (chmod), %s", strerror(errno));
        return false;
    }
    return true;
}

// Writes the sealed bytes to the new file newName beside target in dirfd:
// synchronous, flushed, closed; with the owner and mode of old when given,
// else 0400. Each failing step is logged.
bool WriteNewVault(DurableFile* file, int dirfd, const char* target, const char* newName,
                   const unsigned char* sealed, const struct stat* old) {
    if (DurableOpenAt(file, dirfd, target, newName, kVaultMode, O_SYNC) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    if (old && !KeepOwnerAndMode(file->fd.fd, *old)) {
        return false;
    }
    if (DurableWriteAll(file->fd.fd, sealed, kPkiVaultSize) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s", strerror(errno));
        return false;
    }
    DurableStep step = DurableStep::kNone;
    if (DurableSync(file, &step) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (%s), %s",
               step == DurableStep::kSync ? "fsync" : "close", strerror(errno));
        return false;
    }
    return true;
}

// Checks and opens the sealed vault on fd; logs as PKIVaultOpenAt says.
bool OpenSealedVault(int fd, const unsigned char* key, const unsigned char* nonce,
                     unsigned char* payload, bool quiet) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (!quiet) {
            syslog(LOG_CRIT, "invalid Vault: !S_ISREG");
        }
        return false;
    }
    if (st.st_size != static_cast<off_t>(kPkiVaultSize)) {
        if (!quiet) {
            syslog(LOG_CRIT, "invalid Vault: st_size");
        }
        return false;
    }
    unsigned char sealed[kPkiVaultSize];
    if (ReadFull(fd, sealed, sizeof(sealed)) != sizeof(sealed)) {
        syslog(LOG_ERR, "unable to read the Vault");
        return false;
    }
    SodiumBuffer plain(kPkiVaultPayloadSize);
    if (plain.ptr == nullptr ||
        crypto_secretbox_open_easy(plain.bytes(), sealed, sizeof(sealed), nonce, key) != 0) {
        if (!quiet) {
            syslog(LOG_ERR, "fail to decrypt vault");
        }
        return false;
    }
    if (payload != nullptr) {
        memcpy(payload, plain.ptr, kPkiVaultPayloadSize);
    }
    return true;
}

// A rewrite killed before its rename leaves the new copy beside the vault;
// the vault itself is whole, so the copy only goes.
void RemoveStrayNewVault() {
    char newPath[PATH_MAX];
    if (VaultNewPath(kPkiVaultFile, newPath, sizeof(newPath))) {
        (void)unlink(newPath);
    }
}

// The rekey proper, with the boot partition mounted. 0 or -1.
int RekeyMountedVault() {
    if (PKIVaultIsCurrent()) {
        ULOG("new vault, skip update");
        return 0;
    }
    SodiumBuffer payload(kPkiVaultPayloadSize);
    if (payload.ptr == nullptr || !PKIVaultLoad(payload.bytes(), kPkiVaultPayloadSize)) {
        ULOG("UpdateQuilPKIVaultKey fail (load)");
        return -1;
    }
    if (!PKIVaultFlush(payload.bytes(), kPkiVaultPayloadSize)) {
        ULOG("UpdateQuilPKIVaultKey fail (flush)");
        return -1;
    }
    for (const char* copy : kPkiLibraryCopies) {
        (void)unlink(copy);
    }
    return 0;
}

}  // namespace

bool PKIVaultOpenAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    unsigned char* payload, bool quiet) {
    ScopedFd vault(open(path, O_RDONLY | O_CLOEXEC));
    if (vault.fd < 0) {
        if (!quiet) {
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        }
        return false;
    }
    const bool opened = OpenSealedVault(vault.fd, key, nonce, payload, quiet);
    // Every path closes the vault here, and a failing close is logged.
    if (close(vault.release()) != 0) {
        syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
    }
    return opened;
}

bool PKIVaultSealAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    const unsigned char* payload) {
    unsigned char sealed[kPkiVaultSize];
    if (crypto_secretbox_easy(sealed, payload, kPkiVaultPayloadSize, nonce, key) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    ScopedFd dir;
    std::string name;
    if (DurableOpenParentDir(path, &dir, &name) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    const std::string newName = name + kVaultNewSuffix;
    struct stat old;
    const bool replacing =
        fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    DurableFile file;
    if (!WriteNewVault(&file, dir.fd, name.c_str(), newName.c_str(), sealed,
                       replacing ? &old : nullptr)) {
        return false;
    }
    if (DurableCommit(&file, name.c_str()) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        return false;
    }
    // The new vault is in place; a directory that cannot be flushed only
    // leaves the old name's content to a power cut, so the rekey stands.
    (void)DurableSyncDir(dir.fd);
    return true;
}

bool PKIVaultIsCurrent() {
    SodiumBuffer key(kPkiVaultKeySize);
    SodiumBuffer nonce(kPkiVaultNonceSize);
    if (key.ptr == nullptr || !PKIVaultCurrentKey(key.bytes())) {
        syslog(LOG_ERR, "fail to get legacy key");
        return false;
    }
    if (nonce.ptr == nullptr || !PKIVaultNonce(nonce.bytes())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return PKIVaultOpenAt(kPkiVaultFile, key.bytes(), nonce.bytes(), nullptr, true);
}

bool PKIVaultLoad(unsigned char* buffer, size_t length) {
    if (buffer == nullptr || length != kPkiVaultPayloadSize) {
        return false;
    }
    SodiumBuffer key(kPkiVaultKeySize);
    SodiumBuffer nonce(kPkiVaultNonceSize);
    if (key.ptr == nullptr || !PKIVaultLegacyKey(key.bytes())) {
        syslog(LOG_ERR, "fail to get legacy key");
        return false;
    }
    if (nonce.ptr == nullptr || !PKIVaultNonce(nonce.bytes())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return PKIVaultOpenAt(kPkiVaultFile, key.bytes(), nonce.bytes(), buffer, false);
}

bool PKIVaultFlush(const unsigned char* buffer, size_t length) {
    if (buffer == nullptr || length != kPkiVaultPayloadSize) {
        return false;
    }
    SodiumBuffer key(kPkiVaultKeySize);
    SodiumBuffer nonce(kPkiVaultNonceSize);
    if (key.ptr == nullptr || !PKIVaultCurrentKey(key.bytes())) {
        syslog(LOG_ERR, "fail to get key");
        return false;
    }
    if (nonce.ptr == nullptr || !PKIVaultNonce(nonce.bytes())) {
        syslog(LOG_ERR, "fail to get nonce");
        return false;
    }
    return PKIVaultSealAt(kPkiVaultFile, key.bytes(), nonce.bytes(), buffer);
}

bool PKIVaultMount() {
    for (int attempt = 0; attempt < kPkiVaultMountAttempts; ++attempt) {
        if (QUILBootPartitionMount() == 0) {
            return true;
        }
    }
    return false;
}

bool PKIVaultUnmount() {
    for (int attempt = 0; attempt < kPkiVaultMountAttempts; ++attempt) {
        if (QUILBootPartitionUnmount() == 0) {
            return true;
        }
    }
    return false;
}

int UpdateQuilPKIVaultKey() {
    if (sodium_init() < 0) {
        return -1;
    }
    int ret = -1;
    if (!PKIVaultMount()) {
        ULOG("UpdateQuilPKIVaultKey fail (open)");
    } else {
        RemoveStrayNewVault();
        ret = RekeyMountedVault();
    }
    // The unmount gives the boot lock back only when the mount took it.
    if (!PKIVaultUnmount()) {
        ULOG("UpdateQuilPKIVaultKey fail (close)");
    }
    return ret;
}
