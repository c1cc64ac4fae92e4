/*
 * Parses fault specs for the logging disk, decides whether a disk call fails, and turns per-image
 * call counts into text and back. ParseDiskFault splits a spec at colons into one DiskFault, whose
 * fields are read according to its kind. DiskFaultError walks the faults in order and returns the
 * errno of the first one that matches the image and the call.
 */
#include "sim/disk/disk_faults.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace orxsim {

namespace {

constexpr const char* kStickyWord = "sticky";

std::vector<std::string> SplitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, ':')) {
        parts.push_back(part);
    }
    return parts;
}

bool ParseNumber(const std::string& text, uint64_t* value) {
    // Only decimal digits pass, so signs, spaces and empty text are refused. strtoull sets ERANGE
    // when the digits overflow 64 bits.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    *value = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

bool ParseOp(const std::string& word, DiskOp* op) {
    if (word == "write") {
        *op = DiskOp::kWrite;
    } else if (word == "flush") {
        *op = DiskOp::kFlush;
    } else if (word == "read") {
        *op = DiskOp::kRead;
    } else {
        return false;
    }
    return true;
}

bool ParseRange(const std::string& text, DiskFault* f) {
    size_t plus = text.find('+');
    return plus != std::string::npos && ParseNumber(text.substr(0, plus), &f->offset) &&
           ParseNumber(text.substr(plus + 1), &f->length) && f->length > 0;
}

bool Touches(const DiskFault& f, uint64_t offset, uint64_t length) {
    // Half-open overlap: an area 100+50 covers bytes 100 to 149, so a call at 149 of length 1
    // touches it and one at 150 does not.
    return offset < f.offset + f.length && f.offset < offset + length;
}

}  // namespace

bool ParseDiskFault(const std::string& text, DiskFault* fault, std::string* err) {
    std::vector<std::string> p = SplitColons(text);
    DiskFault f;
    bool ok = p.size() >= 3 && !p[0].empty() && p[0].find('/') == std::string::npos;
    if (ok) {
        f.image = p[0];
    }
    if (ok && ParseOp(p[1], &f.op)) {
        f.kind = FaultKind::kNth;
        // A fourth field is accepted only as the sticky word, so sticky is kept only when it was
        // really given.
        ok = ParseNumber(p[2], &f.nth) && f.nth > 0 &&
             (p.size() == 3 || (p.size() == 4 && p[3] == kStickyWord));
        f.sticky = p.size() == 4;
    } else if (ok && p[1] == "bad") {
        f.kind = FaultKind::kBadRange;
        // Without a fourth field the area keeps its default of failing both reads and writes;
        // "read" or "write" narrows it to that kind alone.
        ok = ParseRange(p[2], &f) && p.size() <= 4;
        if (ok && p.size() == 4) {
            ok = p[3] == "read" || p[3] == "write";
            f.onRead = p[3] == "read";
            f.onWrite = p[3] == "write";
        }
    } else if (ok && p[1] == "limit") {
        f.kind = FaultKind::kLimit;
        ok = p.size() == 3 && ParseNumber(p[2], &f.offset);
    } else {
        ok = false;
    }
    if (!ok) {
        *err = "bad disk fault: " + text;
        return false;
    }
    *fault = f;
    return true;
}

int DiskFaultError(const std::vector<DiskFault>& faults, const std::string& image, DiskOp op,
                   uint64_t count, uint64_t offset, uint64_t length) {
    for (const DiskFault& f : faults) {
        if (f.image != image) {
            continue;
        }
        switch (f.kind) {
            case FaultKind::kNth:
                // Counts start at 1 and nth is at least 1. A sticky fault fails the N-th call and
                // every later call of that kind.
                if (f.op == op && (count == f.nth || (f.sticky && count > f.nth))) {
                    return -EIO;
                }
                break;
            case FaultKind::kBadRange:
                if (((op == DiskOp::kRead && f.onRead) || (op == DiskOp::kWrite && f.onWrite)) &&
                    Touches(f, offset, length)) {
                    return -EIO;
                }
                break;
            case FaultKind::kLimit:
                // With a limit of 4096, a 96-byte write at 4000 passes and a 97-byte one fails.
                // Reads and flushes never hit a limit.
                if (op == DiskOp::kWrite && offset + length > f.offset) {
                    return -ENOSPC;
                }
                break;
        }
    }
    return 0;
}

std::string FormatDiskCounts(const std::vector<std::pair<std::string, DiskCounts>>& counts) {
    std::string text;
    for (const auto& [image, c] : counts) {
        text += image + " writes " + std::to_string(c.writes) + " flushes " +
                std::to_string(c.flushes) + " reads " + std::to_string(c.reads) + "\n";
    }
    return text;
}

bool ParseDiskCounts(const std::string& text,
                     std::vector<std::pair<std::string, DiskCounts>>* counts) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string image, w, f, r;
        DiskCounts c;
        // Each line must have exactly the shape FormatDiskCounts writes, and an empty line fails
        // too. On failure, entries parsed before the bad line stay appended, since counts is never
        // cleared.
        if (!(fields >> image >> w >> c.writes >> f >> c.flushes >> r >> c.reads) ||
            w != "writes" || f != "flushes" || r != "reads") {
            return false;
        }
        counts->emplace_back(image, c);
    }
    return true;
}

}  // namespace orxsim
