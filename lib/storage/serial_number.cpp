/*
 * Reads the serial number of the chosen kind from its file with a single read of at most
 * kSerialReadMax bytes, drops one trailing newline and copies the text into the caller's buffer.
 * An unknown kind, or a failed open or read, gives -1.
 */
#include "lib/storage/serial_number.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "lib/core/lib_error.h"
#include "lib/core/scoped.h"
#include "lib/storage/storage_paths.h"

int QUILSerialNumberGet(char* buffer, int size, int kind) {
    if (!buffer || size <= 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const char* path = nullptr;
    if (kind == kSerialKindDevice) {
        path = kSerialDeviceFile;
    } else if (kind == kSerialKindCustom) {
        path = kSerialCustomFile;
    } else {
        return -1;
    }
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        return -1;
    }
    char text[kSerialReadMax + 1] = {};
    const ssize_t count = read(fd.fd, text, kSerialReadMax);
    if (count < 0) {
        return -1;
    }
    size_t length = static_cast<size_t>(count);
    text[length] = '\0';
    if (length > 0 && text[length - 1] == '\n') {
        text[--length] = '\0';
    }
    // The text must fit together with its NUL: a buffer of size 8 takes at most 7 characters.
    if (length < static_cast<size_t>(size)) {
        memcpy(buffer, text, length + 1);
    } else {
        // A serial that does not fit is never handed out cut short.
        memset(buffer, 0, static_cast<size_t>(size));
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
    }
    return 0;
}
