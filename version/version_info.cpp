// Reads and validates the version record of the installed system and of the patch.
#include "version/version_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/scoped.h"

namespace {

constexpr const char* kSystemConfFile = "/etc.defaults/quilinfo.conf";
constexpr const char* kPatchVersionName = "VERSION";
constexpr const char* kDefaultOsName = "ORX";

// Path buffers: the system files under a root, and the patch's record.
constexpr int kSystemPathSize = 128;
constexpr int kPatchPathSize = 512;

// Value buffers; a longer value does not fit and counts as unreadable.
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
constexpr int kMajorMinorSize = 5;
constexpr int kBuildphaseSize = 17;
constexpr int kProductVersionSize = 33;
constexpr int kBuildnumberSize = 9;
constexpr int kSizeValueSize = 128;

// A record file larger than this is read again for every key instead of
// being copied once.
constexpr off_t kRecordCopyMax = 16384;

// Oldest usable version value (1.0) is above this.
constexpr int kMinVersionValue = 99;

int32_t ToInt32(const char* text) {
    int64_t value = VersionDecimal(text);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

int32_t VersionValue(int32_t major, int32_t minor) {
    // major has at most four digits (and a sign), so this cannot overflow.
    return major * 100 + minor % 100;
}

// Builds "<dir><separator><name>" into buffer; false when it does not fit,
// because a cut path would name some other file.
bool BuildPath(char* buffer, int size, const char* dir, const char* separator, const char* name) {
    int length = snprintf(buffer, size, "%s%s%s", dir, separator, name);
    return length >= 0 && length < size;
}

// The whole of a small regular file at path, read through one descriptor.
// O_NONBLOCK keeps a FIFO from blocking the open; it is then refused.
bool CopyRecord(const char* path, std::string* text) {
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > kRecordCopyMax) {
        return false;
    }
    char buffer[kRecordCopyMax + 1];
    size_t length = 0;
    while (length < sizeof(buffer)) {
        ssize_t got = read(fd.fd, buffer + length, sizeof(buffer) - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            text->assign(buffer, length);
            return true;
        }
        length += static_cast<size_t>(got);
    }
    return false;  // it grew past the limit meanwhile
}

// A record file read once for the several keys looked up in it: each lookup
// scans the copy from the start, without a system call. Anything but a
// regular file, and a file too large to copy, is not kept: every key opens
// the path again, as a lookup does.
struct RecordFile {
    explicit RecordFile(const char* filePath) : path(filePath) {
        if (path) {
            copied = CopyRecord(path, &text);
        }
    }
    const char* path;
    std::string text;
    bool copied = false;
};

// The lookup's verdict: > 0 the value fits, 0 absent, < 0 any error.
int ReadValue(const RecordFile& record, const char* key, char* buffer, int size) {
    buffer[0] = '\0';
    int result;
    // An empty copy has no stream over it; the file itself is read instead.
    ScopedFile copy(record.copied && !record.text.empty()
                        ? fmemopen(const_cast<char*>(record.text.data()), record.text.size(), "r")
                        : nullptr);
    if (copy.fp) {
        result = QLIBCStreamGetKeyValue(copy.fp, key, buffer, size, 0);
    } else {
        result = QLIBCFileGetKeyValue(record.path, key, buffer, size, 0);
    }
    if (result <= 0) {
        buffer[0] = '\0';
    }
    return result;
}

}  // namespace

bool VersionFileUsable(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 &&
           st.st_size > 0;
}

int64_t VersionDecimal(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // strtoll saturates instead of overflowing; text without digits gives 0.
    int savedErrno = errno;
    long long value = strtoll(text, nullptr, 10);
    errno = savedErrno;
    return value;
}

int GetSysVersionInfo(const char* root, SysVersionInfo* info, int* error) {
    if (root == nullptr || info == nullptr || error == nullptr) {
        ULOG("bad parameters");
        return -1;
    }

    char confPath[kSystemPathSize];
    char versionPath[kSystemPathSize];
    bool confFits = BuildPath(confPath, sizeof(confPath), root, "/", kSystemConfFile);
    bool versionFits = BuildPath(versionPath, sizeof(versionPath), root, "/", kSystemVersionFile);

    // A path that does not fit is never read: cut short it names another file.
    RecordFile conf(confFits ? confPath : nullptr);
    char unique[kUniqueSize];
    if (!confFits || ReadValue(conf, "unique", unique, sizeof(unique)) <= 0) {
        ULOG("fail to read company in %s", confPath);
        *error = VERSION_ERR_SYSTEM_UNIQUE;
        return -1;
    }

    char osName[kOsNameSize];
    if (ReadValue(conf, "os_name", osName, sizeof(osName)) <= 0) {
        snprintf(osName, sizeof(osName), "%s", kDefaultOsName);
    }

    RecordFile version(versionFits ? versionPath : nullptr);
    char major[kMajorMinorSize];
    if (!versionFits || ReadValue(version, "majorversion", major, sizeof(major)) <= 0) {
        ULOG("fail to read major version in %s", versionPath);
        *error = VERSION_ERR_SYSTEM_RECORD;
        return -1;
    }
    char minor[kMajorMinorSize];
    if (ReadValue(version, "minorversion", minor, sizeof(minor)) <= 0) {
        ULOG("fail to read minor version in %s", versionPath);
        *error = VERSION_ERR_SYSTEM_RECORD;
        return -1;
    }
    char buildphase[kBuildphaseSize];
    if (ReadValue(version, "buildphase", buildphase, sizeof(buildphase)) <= 0) {
        ULOG("fail to read buildphase in %s", versionPath);
        *error = VERSION_ERR_SYSTEM_RECORD;
        return -1;
    }
    // The product version is optional: an absent key leaves it empty.
    char productVersion[kProductVersionSize];
    if (ReadValue(version, "productversion", productVersion, sizeof(productVersion)) < 0) {
        ULOG("fail to read porduct version in %s", versionPath);
    }
    char buildnumber[kBuildnumberSize];
    if (ReadValue(version, "buildnumber", buildnumber, sizeof(buildnumber)) <= 0) {
        ULOG("fail to read buildnumber in %s", versionPath);
        *error = VERSION_ERR_SYSTEM_RECORD;
        return -1;
    }

    info->major = ToInt32(major);
    info->minor = ToInt32(minor);
    info->buildnumber = ToInt32(buildnumber);
    info->buildphase = ToInt32(buildphase);
    info->version = VersionValue(info->major, info->minor);
    snprintf(info->unique, sizeof(info->unique), "%s", unique);
    snprintf(info->os_name, sizeof(info->os_name), "%s", osName);
    snprintf(info->productversion, sizeof(info->productversion), "%s", productVersion);

    if (info->buildnumber == 0 || info->version <= kMinVersionValue) {
        ULOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, buildnumber, major,
             minor);
        *error = VERSION_ERR_SYSTEM_RECORD;
        return -1;
    }
    return 0;
}

int GetPatchVersionInfo(const char* patchDir, PatchVersionInfo* info, int* error) {
    if (patchDir == nullptr || info == nullptr || error == nullptr) {
        ULOG("bad parameters");
        return -1;
    }

    char path[kPatchPathSize];
    bool pathFits = BuildPath(path, sizeof(path), patchDir, "/", kPatchVersionName);
    if (!pathFits || !VersionFileUsable(path)) {
        ULOG("the file [%s]", path);
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }

    RecordFile record(path);
    char unique[kUniqueSize];
    if (ReadValue(record, "unique", unique, sizeof(unique)) <= 0) {
        *error = VERSION_ERR_PATCH_UNIQUE;
        return -1;
    }

    char major[kMajorMinorSize];
    if (ReadValue(record, "majorversion", major, sizeof(major)) <= 0) {
        ULOG("Fail to read new major version");
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }
    char minor[kMajorMinorSize];
    if (ReadValue(record, "minorversion", minor, sizeof(minor)) <= 0) {
        ULOG("Fail to read new minor version");
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }
    char buildphase[kBuildphaseSize];
    if (ReadValue(record, "buildphase", buildphase, sizeof(buildphase)) <= 0) {
        ULOG("Fail to read new build phase");
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }
    char productVersion[kProductVersionSize];
    if (ReadValue(record, "productversion", productVersion, sizeof(productVersion)) < 0) {
        ULOG("Fail to read new product version");
    }
    char buildnumber[kBuildnumberSize];
    if (ReadValue(record, "buildnumber", buildnumber, sizeof(buildnumber)) <= 0) {
        ULOG("Fail to read new build number");
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }

    struct SizeKey {
        const char* key;
        const char* failure;
        int64_t* field;
    };
    const SizeKey sizeKeys[] = {
        {"extractsize", "Fail to get patch size", &info->extractsize},
        {"packageextractsize", "Fail to get package size", &info->packageextractsize},
        {"indexdbextractsize", "Fail to get indexdb size", &info->indexdbextractsize},
        {"quilhdpackimgextractsize", "Fail to get quilhdpack size",
         &info->quilhdpackimgextractsize},
    };
    char sizeTexts[4][kSizeValueSize];
    for (int i = 0; i < 4; ++i) {
        if (ReadValue(record, sizeKeys[i].key, sizeTexts[i], kSizeValueSize) <= 0) {
            ULOG("%s", sizeKeys[i].failure);
            *error = VERSION_ERR_PATCH_RECORD;
            return -1;
        }
    }

    snprintf(info->unique, sizeof(info->unique), "%s", unique);
    snprintf(info->productversion, sizeof(info->productversion), "%s", productVersion);
    info->major = ToInt32(major);
    info->minor = ToInt32(minor);
    info->buildphase = ToInt32(buildphase);
    info->buildnumber = ToInt32(buildnumber);
    info->version = VersionValue(info->major, info->minor);
    for (int i = 0; i < 4; ++i) {
        *sizeKeys[i].field = VersionDecimal(sizeTexts[i]);
    }

    if (info->buildnumber == 0 || info->version <= kMinVersionValue) {
        ULOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, buildnumber, major,
             minor);
        *error = VERSION_ERR_PATCH_RECORD;
        return -1;
    }
    return 0;
}
