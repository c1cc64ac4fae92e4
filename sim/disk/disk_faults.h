// Faults of the logging disk: what orx-writelog makes fail, and when.
//
// A fault names an image (its base name, e.g. "volume1.img") and one of:
//   IMAGE:write:N[:sticky]   the N-th write fails with EIO (sticky: every
//   IMAGE:flush:N[:sticky]   write from the N-th on); likewise the N-th flush
//   IMAGE:read:N[:sticky]    or the N-th read
//   IMAGE:bad:OFFSET+LENGTH[:read|:write]
//                            a bad area: every read and write (or only those
//                            named) touching [OFFSET, OFFSET+LENGTH) fails with EIO
//   IMAGE:limit:BYTES        a disk that runs out of room (thin provisioning):
//                            a write that reaches past BYTES fails with ENOSPC
// Calls are counted per image and kind, from 1, once the disk is armed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orxsim {

enum class DiskOp { kWrite, kFlush, kRead };

enum class FaultKind { kNth, kBadRange, kLimit };

struct DiskFault {
    std::string image;
    FaultKind kind = FaultKind::kNth;
    DiskOp op = DiskOp::kWrite;  // kNth: the kind of call counted
    uint64_t nth = 0;
    bool sticky = false;
    uint64_t offset = 0;  // kBadRange: the area; kLimit: the room (offset)
    uint64_t length = 0;
    bool onRead = true;  // kBadRange: which calls the area fails
    bool onWrite = true;
};

bool ParseDiskFault(const std::string& text, DiskFault* fault, std::string* err);

// The calls an image has had, per kind.
struct DiskCounts {
    uint64_t writes = 0;
    uint64_t flushes = 0;
    uint64_t reads = 0;
};

// The errno (negative) the call fails with, or 0. `count` is the number of
// this call among the image's calls of its kind (from 1).
int DiskFaultError(const std::vector<DiskFault>& faults, const std::string& image, DiskOp op,
                   uint64_t count, uint64_t offset, uint64_t length);

// "IMAGE writes N flushes N reads N" lines, as the daemon leaves them.
std::string FormatDiskCounts(const std::vector<std::pair<std::string, DiskCounts>>& counts);
bool ParseDiskCounts(const std::string& text,
                     std::vector<std::pair<std::string, DiskCounts>>* counts);

}  // namespace orxsim
