/*
 * Turns a write log into crash states and rebuilds the disks for each one. SplitWrites cuts writes
 * at piece boundaries. PlanCrashStates walks the records once to list flush, prefix and subset
 * states, then trims them to the cap. BuildCrashState replays records up to a state's position
 * onto the caller's initial images. Positions count records, so planning and building must see the
 * same log, split or not.
 */
#include "sim/disk/crash_states.h"

#include <algorithm>
#include <random>

namespace orxsim {

namespace {

// Writes starting at or past the disk's end are dropped and those reaching past it are cut: on a
// 1000-byte disk, a 200-byte write at 900 lands only its first 100 bytes.
void Apply(const WriteLogRecord& r, std::string* disk) {
    if (r.offset >= disk->size()) {
        return;
    }
    size_t length = std::min(r.data.size(), disk->size() - static_cast<size_t>(r.offset));
    disk->replace(static_cast<size_t>(r.offset), length, r.data, 0, length);
}

// A seed per subset, so that each state can be rebuilt on its own.
uint64_t SubsetSeed(uint64_t seed, size_t pos, int n) {
    // Equal seed, position and index always give the same value: the first 64-bit draw of a
    // generator seeded through seed_seq.
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(pos), static_cast<uint32_t>(n)};
    uint64_t out[1];
    std::mt19937_64 gen(seq);
    out[0] = gen();
    return out[0];
}

}  // namespace

void SplitWrites(WriteLog* log, size_t piece) {
    if (piece == 0) {
        return;
    }
    std::vector<WriteLogRecord> split;
    for (WriteLogRecord& r : log->records) {
        if (r.kind != kLogWrite) {
            split.push_back(std::move(r));
            continue;
        }
        size_t at = 0;
        while (at < r.data.size()) {
            uint64_t offset = r.offset + at;
            // Each piece ends at the next multiple of piece. With piece 512, a 1000-byte write at
            // 500 becomes 12 bytes at 500, 512 at 512 and 476 at 1024. A write with no data leaves
            // no record.
            size_t length =
                std::min(r.data.size() - at, piece - static_cast<size_t>(offset % piece));
            split.push_back({kLogWrite, r.disk, offset, r.data.substr(at, length)});
            at += length;
        }
    }
    log->records = std::move(split);
}

std::vector<CrashState> PlanCrashStates(const WriteLog& log, const CrashOptions& options) {
    std::vector<CrashState> flushes = {{"flush", 0, 0}};
    std::vector<CrashState> prefixes;
    std::vector<CrashState> subsets;
    // Counts the writes of all disks since the last flush. An epoch with a single write in flight
    // has no subset that the flush states on either side do not already show.
    size_t inFlight = 0;
    auto endEpoch = [&](size_t pos) {
        if (inFlight >= 2) {
            for (int n = 0; n < options.subsetsPerEpoch; ++n) {
                subsets.push_back({"subset", pos, SubsetSeed(options.seed, pos, n)});
            }
        }
    };
    for (size_t i = 0; i < log.records.size(); ++i) {
        const WriteLogRecord& r = log.records[i];
        if (r.kind == kLogFlush) {
            endEpoch(i);
            flushes.push_back({"flush", i + 1, 0});
            inFlight = 0;
            continue;
        }
        ++inFlight;
        // The last write before a flush leaves what the flush state shows.
        bool lastBeforeFlush = i + 1 < log.records.size() && log.records[i + 1].kind == kLogFlush;
        if (!lastBeforeFlush) {
            prefixes.push_back({"prefix", i + 1, 0});
        }
    }
    endEpoch(log.records.size());
    // Under the cap: the flush states first, then the rest shared between the
    // subsets and the prefixes, each taking what the other leaves.
    std::vector<CrashState> chosen;
    std::mt19937_64 gen(options.seed);
    auto take = [&](std::vector<CrashState>* from, size_t room) {
        if (from->size() > room) {
            std::shuffle(from->begin(), from->end(), gen);
            from->resize(room);
        }
        chosen.insert(chosen.end(), from->begin(), from->end());
    };
    take(&flushes, options.cap);
    size_t room = options.cap - chosen.size();
    // Subsets get at least half of the room the flush states leave, and more when the prefixes
    // need less. With cap 300 and 10 flush states, 290 remain; 100 prefixes give max(145, 190) =
    // 190 to the subsets. The prefixes then take whatever the subsets left unused.
    take(&subsets, std::max(room / 2, room - std::min(room, prefixes.size())));
    take(&prefixes, options.cap - chosen.size());
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const CrashState& a, const CrashState& b) { return a.pos < b.pos; });
    return chosen;
}

void BuildCrashState(const WriteLog& log, const CrashState& state,
                     std::vector<std::string>* disks) {
    size_t end = std::min(state.pos, log.records.size());
    if (state.kind != "subset") {
        for (size_t i = 0; i < end; ++i) {
            if (log.records[i].kind == kLogWrite && log.records[i].disk < disks->size()) {
                Apply(log.records[i], &(*disks)[log.records[i].disk]);
            }
        }
        return;
    }
    // Each disk's last flush before the crash: writes before it are durable.
    std::vector<size_t> durableUntil(disks->size(), 0);
    for (size_t i = 0; i < end; ++i) {
        const WriteLogRecord& r = log.records[i];
        if (r.kind == kLogFlush && r.disk < disks->size()) {
            durableUntil[r.disk] = i;
        }
    }
    std::mt19937_64 gen(state.seed);
    for (size_t i = 0; i < end; ++i) {
        const WriteLogRecord& r = log.records[i];
        if (r.kind != kLogWrite || r.disk >= disks->size()) {
            continue;
        }
        // A flush at index i makes durable only its own disk's writes with smaller indices. With
        // no flush of that disk before the crash, durableUntil stays 0 and every write of it is in
        // flight.
        bool durable = i < durableUntil[r.disk];
        // One bit is drawn per in-flight write, in log order and only for those, so a state
        // rebuilds the same way every time. A later persisted write over the same bytes overwrites
        // an earlier one.
        bool persisted = durable || (gen() & 1) != 0;
        if (persisted) {
            Apply(r, &(*disks)[r.disk]);
        }
    }
}

}  // namespace orxsim
