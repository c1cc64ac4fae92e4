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

#include "boot/boot_lock.h"
#include "hooks/hooks.h"
#include "lib/core/log.h"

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

// The vault opened for reading; closing logs a failure and keeps errno.
struct VaultReadFd {
    int fd;
    explicit VaultReadFd(int f) : fd(f) {}
    VaultReadFd(const VaultReadFd&) = delete;
    VaultReadFd& operator=(const VaultReadFd&) = delete;
    ~VaultReadFd() {
        if (fd >= 0) {
            int saved = errno;
            if (close(fd) != 0) {
                syslog(LOG_CRIT, "unable to load the Vault (close), %s", strerror(errno));
            }
            errno = saved;
        }
    }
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

// Makes a rename inside dir durable; best effort.
void SyncParentDir(const char* path) {
    char dir[PATH_MAX];
    snprintf(dir, sizeof(dir), "%s", path);
    char* slash = strrchr(dir, '/');
    if (slash == nullptr) {
        snprintf(dir, sizeof(dir), ".");
    } else if (slash == dir) {
        dir[1] = '\0';
    } else {
        *slash = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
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

// Writes the sealed bytes to a new file: synchronous, fsynced, closed; with
// the owner and mode of old when given, else 0400.
bool WriteNewVault(const char* path, const unsigned char* sealed, const struct stat* old) {
    (void)unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_CLOEXEC, kVaultMode);
    if (fd < 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(errno));
        return false;
    }
    if (old && !KeepOwnerAndMode(fd, *old)) {
        (void)close(fd);
        return false;
    }
    ssize_t written = write(fd, sealed, kPkiVaultSize);
    if (written != static_cast<ssize_t>(kPkiVaultSize)) {
        syslog(LOG_CRIT, "unable to flush the Vault (write), %s",
               written < 0 ? strerror(errno) : "short write");
        (void)close(fd);
        return false;
    }
    if (fsync(fd) != 0) {
        int saved = errno;
        (void)close(fd);
        syslog(LOG_CRIT, "unable to flush the Vault (fsync), %s", strerror(saved));
        return false;
    }
    if (close(fd) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (close), %s", strerror(errno));
        return false;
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
    VaultReadFd vault(open(path, O_RDONLY | O_CLOEXEC));
    if (vault.fd < 0) {
        if (!quiet) {
            syslog(LOG_CRIT, "unable to load the Vault (open), %s", strerror(errno));
        }
        return false;
    }
    struct stat st;
    if (fstat(vault.fd, &st) != 0) {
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
    if (ReadFull(vault.fd, sealed, sizeof(sealed)) != sizeof(sealed)) {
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

bool PKIVaultSealAt(const char* path, const unsigned char* key, const unsigned char* nonce,
                    const unsigned char* payload) {
    unsigned char sealed[kPkiVaultSize];
    if (crypto_secretbox_easy(sealed, payload, kPkiVaultPayloadSize, nonce, key) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (encrypt)");
        return false;
    }
    char newPath[PATH_MAX];
    if (!VaultNewPath(path, newPath, sizeof(newPath))) {
        syslog(LOG_CRIT, "unable to flush the Vault (open), %s", strerror(ENAMETOOLONG));
        return false;
    }
    struct stat old;
    bool replacing = lstat(path, &old) == 0 && S_ISREG(old.st_mode);
    if (!WriteNewVault(newPath, sealed, replacing ? &old : nullptr)) {
        (void)unlink(newPath);
        return false;
    }
    if (rename(newPath, path) != 0) {
        syslog(LOG_CRIT, "unable to flush the Vault (rename), %s", strerror(errno));
        (void)unlink(newPath);
        return false;
    }
    SyncParentDir(path);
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
