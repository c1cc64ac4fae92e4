// The "checksum.quil" manifest of a directory of boot files.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kCksumManifestName = "checksum.quil";
inline constexpr const char* kCksumTool = "/usr/bin/cksum";
inline constexpr const char* kCksumScratchFile = "/tmp/cksum.tmp";

enum CksumResult : int {
    CKSUM_OK = 0,
    CKSUM_ERR_OPEN = 0x0900,
    CKSUM_ERR_SHORT_READ = 0x0A00,
    CKSUM_ERR_SCRATCH_WRITE = 0x0B00,
    CKSUM_ERR_SEEK = 0x2600,
    CKSUM_ERR_STAT = 0x2700,
    CKSUM_ERR_NO_DIR = 0x3100,
    CKSUM_ERR_NEGATIVE_OFFSET = 0x3200,
    CKSUM_ERR_MISMATCH = 0x3800,
    CKSUM_ERR_TOOL = 0x8100,
};

// mark < 0 asks for a fresh random offset; on success *mark holds the offset used.
int QUILCksumSample(const char* path, int64_t* mark, int64_t* sum, int64_t* size);
int QUILCksumVerify(const char* dir, int strict);
int QUILCksumVerifyDir(const char* dir);
int QUILCksumCompare(const char* crc, const char* size);
// 0 when dir verifies, else -1 (logged).
int QUILBootVerifyPatch(const char* dir);

// Makes the manifest line of the file name in dir, as a writer of a manifest
// does: "<checksum> <size> <name> <size + offset> <sample sum>\n" with a fresh
// sample offset. Device nodes and FIFOs get the checksum and size "0 0", a
// symbolic link "0 <target length>", as the verifier expects. Uses the scratch
// file. Returns a result code; a name that is not one field of at most 255
// characters, or a line that does not fit size, gives CKSUM_ERR_MISMATCH.
int QUILCksumMakeLine(const char* dir, const char* name, char* line, size_t size);
