// Crash states of disks from their write log: what the disks may hold after a
// power cut at some moment of the logged run. A flush makes every write of
// its disk that came before it durable; writes after a disk's last flush are
// in flight and a disk may have made any of them durable, in any order.
//   "flush"  the disks at a flush (and before the first record);
//   "prefix" the writes up to one inside an epoch (between two flushes),
//            as a disk that writes in order leaves them;
//   "subset" the durable writes plus a seeded random subset of those in flight
//            at the end of an epoch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/disk/write_log.h"

namespace orxsim {

// A disk makes a write of many sectors durable piece by piece: the crash
// states take a piece of this size (a sector, aligned to the disk's start)
// as the unit that is written whole or not at all.
inline constexpr size_t kDefaultWritePiece = 512;

struct CrashOptions {
    size_t cap = 300;         // at most this many states; the flush states are kept first
    uint64_t seed = 1;        // subsets and the choice under the cap
    int subsetsPerEpoch = 4;  // random subsets at the end of each epoch with writes in flight
};

struct CrashState {
    std::string kind;   // "flush", "prefix", "subset"
    size_t pos = 0;     // records of the log before the crash
    uint64_t seed = 0;  // subset: which writes in flight persist
};

// Splits every write of the log at the piece boundaries (0 leaves them whole).
void SplitWrites(WriteLog* log, size_t piece);

// The states to examine, in log order.
std::vector<CrashState> PlanCrashStates(const WriteLog& log, const CrashOptions& options);

// The disks' contents in a state; `disks` holds each disk's initial content on
// entry (indexed like log.disks). Writes past a disk's end are cut off.
void BuildCrashState(const WriteLog& log, const CrashState& state, std::vector<std::string>* disks);

}  // namespace orxsim
